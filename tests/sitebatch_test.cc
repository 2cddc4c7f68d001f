// End-to-end runs of the built sitebatch in a scratch folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace pxd::testing {
namespace {

// Runs the sitebatch program as a separate process: a test fills a scratch folder, starts the
// binary with run() and compares exit status, both outputs and the files left behind. The folder
// arguments are relative and resolve against the scratch folder, so expected messages hold no
// random folder name. The child changes folder before it starts the program, so a relative
// SITEBATCH would be looked up there too. Where several pages are made, their order is the
// folder's own, so tests sort the lines, search for them or branch on the order seen.
const std::string SITEBATCH = SITEBATCH_PATH;

// Sorts its own copy, so temporaries can be passed. Duplicates are kept, so a comparison also
// checks how often a line such as FAILURE!!! occurs.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Sitebatch, UsageAndMissingSource) {
  temp_dir t;
  const std::string usage =
      "usage: " + SITEBATCH + " source-dir/ destination-dir/ [destination .extension=.html]\n";
  // No argument, one and four are refused; two or three are accepted.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {SITEBATCH}, {SITEBATCH, "a/"}, {SITEBATCH, "a/", "b/", ".h", "x"}}) {
    const auto r = run(argv, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
  }
  // A missing source is told by the status alone; joining the two outputs checks that both are
  // empty.
  const auto missing = run({SITEBATCH, "nothing/", "out/"}, t.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out + missing.err, "");
  ::mkdir((t / "empty").c_str(), 0700);
  const auto empty = run({SITEBATCH, "empty/", "out/"}, t.path());
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out + empty.err, "");
  // The destination folder is not created when there is no page to put in it.
  EXPECT_FALSE(exists(t / "out"));
}

TEST(Sitebatch, WhichEntriesBecomePages) {
  temp_dir t;
  // The match is on the exact ending, case included, and the dot is part of it. A name that is
  // nothing but the ending counts, with an empty stem, so .pxd becomes .html. Each file holds its
  // own name, which shows in the page which template made it.
  for (const char* name : {"index.pxd", "about.plexidon", "a.b.pxd", ".pxd", "notes.txt",
                           "page.PXD", "page.pxd~", "pxd", "x.plexidon.bak"})
    write_file(t / "src/" + name, std::string(name) + "\n");
  ::mkdir((t / "src/img").c_str(), 0700);
  ::mkdir((t / "src/folder.pxd").c_str(), 0700);  // matched by name, then fails to open
  const auto r = run({SITEBATCH, "src/", "out/"}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Six lines for five entries: the diagnostic for folder.pxd ends its line, so FAILURE!!! stands
  // on one of its own. Skipped entries such as img leave no line at all.
  EXPECT_EQ(sorted(lines_of(r.err)),
            sorted({"[sitebatch] src/index.pxd -> out/index.html SUCCESS!",
                    "[sitebatch] src/about.plexidon -> out/about.html SUCCESS!",
                    "[sitebatch] src/a.b.pxd -> out/a.b.html SUCCESS!",
                    "[sitebatch] src/.pxd -> out/.html SUCCESS!",
                    "[sitebatch] src/folder.pxd -> out/folder.html [tape] pxd_compose_page: cannot "
                    "open src/folder.pxd: Is a directory",
                    "FAILURE!!!"}));
  EXPECT_EQ(list_dir(t / "out"),
            (std::vector<std::string>{".html", "a.b.html", "about.html", "index.html"}));
  EXPECT_EQ(read_file(t / "out/about.html"), "about.plexidon\n");
}

TEST(Sitebatch, PageExtensionIsUsedUnchanged) {
  // extra is appended to the arguments, so {} passes no extension and gives .html, while {""}
  // passes an empty one and gives a bare stem.
  struct case_ {
    const char* name;
    std::vector<std::string> extra;
    std::string page;
  };
  const case_ cases[] = {{"default", {}, "index.html"},
                         {"htm", {".htm"}, "index.htm"},
                         {"empty", {""}, "index"},
                         {"no dot", {"txt"}, "indextxt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so the listing below can hold only that case's page.
    temp_dir t;
    write_file(t / "src/index.pxd", "hi\n");
    std::vector<std::string> argv = {SITEBATCH, "src/", "out/"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(run(argv, t.path()).status, 0);
    EXPECT_EQ(list_dir(t / "out"), std::vector<std::string>{c.page});
  }
}

TEST(Sitebatch, VariablesCarryOverToLaterPages) {
  temp_dir t;
  // Each page sets its own variable and reads the other's, so whichever is composed first finds
  // nothing. With a.pxd first, a prints PXD_UNDEFINED and b prints yes.
  write_file(t / "src/a.pxd", "<@?s from_a yes@>a:<@?g from_b@>\n");
  write_file(t / "src/b.pxd", "<@?s from_b yes@>b:<@?g from_a@>\n");
  const auto r = run({SITEBATCH, "src/", "out/"}, t.path());
  // These two checks stop the test, because lines[0] is read below.
  ASSERT_EQ(r.status, 0);
  const auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 2u);
  // The folder's own order decides which page comes first.
  const bool a_first = lines[0].find("src/a.pxd") != std::string::npos;
  EXPECT_EQ(read_file(t / "out/a.html"), a_first ? "a:PXD_UNDEFINED\n" : "a:yes\n");
  EXPECT_EQ(read_file(t / "out/b.html"), a_first ? "b:yes\n" : "b:PXD_UNDEFINED\n");
}

TEST(Sitebatch, NeverWritesOverItsTemplates) {
  temp_dir t;
  write_file(t / "src/a.pxd", "A\n");
  write_file(t / "src/a.plexidon", "from plexidon\n");
  write_file(t / "src/b.plexidon", "B\n");
  // With one folder as source and destination and .pxd as extension, a.pxd maps to itself and
  // a.plexidon maps onto a.pxd, so both are refused. Only b.plexidon has a free target.
  const auto r = run({SITEBATCH, "src/", "src/", ".pxd"}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sorted(lines_of(r.err)),
            sorted({"[sitebatch] src/a.pxd -> src/a.pxd [sitebatch] src/a.pxd is a template; not "
                    "overwriting it.",
                    "FAILURE!!!",
                    "[sitebatch] src/a.plexidon -> src/a.pxd [sitebatch] src/a.pxd is a "
                    "template; not overwriting it.",
                    "FAILURE!!!", "[sitebatch] src/b.plexidon -> src/b.pxd SUCCESS!"}));
  EXPECT_EQ(read_file(t / "src/a.pxd"), "A\n");
  EXPECT_EQ(read_file(t / "src/a.plexidon"), "from plexidon\n");
  EXPECT_EQ(read_file(t / "src/b.pxd"), "B\n") << "a new page is written";
  // Two lines for each refused page and one for b.plexidon make five; composing b.pxd as well
  // would add more.
  EXPECT_EQ(lines_of(r.err).size(), 5u) << "the new b.pxd is not taken for a template";
}

TEST(Sitebatch, LongPathsAreOrdinaryPaths) {
  temp_dir t;
  // Each name stays under the usual 255-byte limit while the path grows long: 121 + 121 + 104
  // makes 346 characters for the source.
  const std::string deep = std::string(120, 'd') + "/" + std::string(120, 'e') + "/";
  const std::string name = std::string(100, 'p') + ".pxd";
  write_file(t / deep + name, "long\n");
  const auto r = run({SITEBATCH, deep, "out/" + deep}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("SUCCESS!"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(t / "out/" + deep + std::string(100, 'p') + ".html"), "long\n");
}

}  // namespace
}  // namespace pxd::testing

namespace pxd::testing {
namespace {

// Each of these fails its own page only, leaves the earlier page as it was, and the run goes on.
TEST(Sitebatch, EntriesThatFailAlone) {
  const std::string earlier = "earlier page\n";
  temp_dir t;
  write_file(t / "src/ok.pxd", "ok\n");
  // Once sitebatch waited for ever on it.
  ASSERT_EQ(::mkfifo((t / "src/pipe.pxd").c_str(), 0600), 0);
  // Once "cannot read", then SUCCESS! with half the include in the page.
  write_file(t / "src/mem.pxd", "<@?i /proc/self/mem@>\n");
  // A page is already in place, so the test can tell one left alone from one removed, emptied or
  // half written.
  write_file(t / "out/mem.html", earlier);
  // Once both SUCCESS!, the second page silently replacing the first.
  write_file(t / "src/twin.pxd", "pxd\n");
  write_file(t / "src/twin.plexidon", "plexidon\n");
  const auto r = run({SITEBATCH, "src/", "out/"}, t.path());
  EXPECT_EQ(r.status, 0);
  const auto lines = lines_of(r.err);
  // Compares whole lines, so extra text before or after a message fails the check.
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("[sitebatch] src/ok.pxd -> out/ok.html SUCCESS!")) << r.err;
  EXPECT_TRUE(
      has("[sitebatch] src/pipe.pxd -> out/pipe.html [sitebatch] src/pipe.pxd is a FIFO, "
          "not a template file; not composing it."))
      << r.err;
  EXPECT_FALSE(exists(t / "out/pipe.html"));
  EXPECT_NE(r.err.find("cannot read \"/proc/self/mem\""), std::string::npos) << r.err;
  EXPECT_EQ(read_file(t / "out/mem.html"), earlier);
  // The folder's order decides which twin comes first; the first keeps the page.
  const bool pxd_first = has("[sitebatch] src/twin.pxd -> out/twin.html SUCCESS!");
  const std::string first = pxd_first ? "src/twin.pxd" : "src/twin.plexidon";
  const std::string second = pxd_first ? "src/twin.plexidon" : "src/twin.pxd";
  EXPECT_TRUE(has("[sitebatch] " + second + " -> out/twin.html [sitebatch] " + first + " and " +
                  second + " both make out/twin.html; keeping the page of " + first + "."))
      << r.err;
  EXPECT_EQ(read_file(t / "out/twin.html"), pxd_first ? "pxd\n" : "plexidon\n");
  // One failure each for the pipe, the unreadable include and the second twin.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "FAILURE!!!"), 3) << r.err;
  // The exact listing also proves that failed pages leave no partial or temporary files in the
  // destination.
  EXPECT_EQ(list_dir(t / "out"), (std::vector<std::string>{"mem.html", "ok.html", "twin.html"}));
}

}  // namespace
}  // namespace pxd::testing
