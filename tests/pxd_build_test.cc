// End-to-end runs of the built `pxd build` and `pxd deps` in a scratch folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "pxd_version.h"
#include "tests/support/test_support.h"

namespace pxd::testing {
namespace {

// Runs the built pxd on small sites in a scratch folder and checks the output tree, the messages
// and the exit status. The fixture's helpers form a chain: site writes the sources, build runs pxd
// with -v, written and summary read its standard error, and page reads what lies in the output
// folder. Tests of rebuilding build once, change something and build again over the record left in
// the output, then compare the "wrote" lines with the pages the change should reach. The helpers
// share root, so it has to name the right folder before they are called.
const std::string PXD = PXD_PATH;
const std::string PAGEMAKE = PAGEMAKE_PATH;

// The files under folder, relative to it, sorted; folders themselves are not listed.
std::vector<std::string> tree(const std::string& folder, const std::string& prefix = "") {
  std::vector<std::string> files;
  for (const auto& name : list_dir(folder)) {
    // lstat does not follow links, so a link to a folder is listed as one entry and not walked
    // into.
    struct stat st;
    const std::string path = folder + "/" + name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The prefix grows on the way down: for blog/deep/er.html it is "", then "blog/", then
      // "blog/deep/".
      for (auto& f : tree(path, prefix + name + "/")) files.push_back(std::move(f));
    } else {
      files.push_back(prefix + name);
    }
  }
  // Joining the folders in name order is not yet path order: a folder a comes before a.html, but
  // the path a.html sorts before a/x because '.' is below '/'.
  std::sort(files.begin(), files.end());
  return files;
}

// Sets a file's modification time a few seconds ahead, so a change is seen even where the
// file system's clock is coarse.
void touch_later(const std::string& path, int seconds = 5) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  // utimensat sets both times, so the access time is passed back unchanged. The new modification
  // time counts from the file's present one and not from the clock, so repeated calls keep moving
  // it forward.
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Gives each test a scratch folder and the helpers that build a site in it. Sources lie in src and
// pages go to out, both relative to root.
class PxdBuild : public ::testing::Test {
 protected:
  // pxd with the arguments, run in the scratch folder.
  run_result pxd(std::vector<std::string> args) {
    args.insert(args.begin(), PXD);
    return run(args, root);
  }
  // pxd build -v SRC OUT plus the extra arguments.
  run_result build(std::vector<std::string> extra = {}) {
    // The -v is what makes pxd print the "wrote" and "removed" lines that the tests read. The
    // extra arguments follow the two folders, so options are also tried after the operands.
    std::vector<std::string> args = {"build", "-v", "src", "out"};
    args.insert(args.end(), extra.begin(), extra.end());
    return pxd(args);
  }
  // The files a -v build wrote, from its "wrote" lines.
  static std::vector<std::string> written(const run_result& r) {
    // Keeps the order in which the build told them, and the tests compare that order too. The
    // prefix "wrote out/" has 10 characters, so "wrote out/blog/b.html" gives "blog/b.html"; it
    // matches only builds into out.
    std::vector<std::string> files;
    for (const auto& l : lines_of(r.err))
      if (l.starts_with("wrote out/")) files.push_back(l.substr(10));
    return files;
  }
  // Standard error with the build's time and the output folder's name left out.
  static std::string timeless(const std::string& err, const std::string& out = "out") {
    // Makes two builds comparable: "(12 ms)" becomes "(T)", and with out1 as the folder
    // "out1/a.html" becomes "OUT/a.html".
    return std::regex_replace(std::regex_replace(err, std::regex(R"(\(\d+ ms\))"), "(T)"),
                              std::regex(out + "/"), "OUT/");
  }
  static std::string summary(const run_result& r) {
    // The summary is the last line on standard error, after the problems and the "wrote" lines.
    const auto lines = lines_of(timeless(r.err));
    return lines.empty() ? "" : lines.back();
  }
  void site(std::initializer_list<std::pair<const char*, const char*>> files) {
    // The contents are C strings, so they end at the first NUL byte. Texts that are computed go
    // through write_file instead.
    for (const auto& [name, bytes] : files) write_file(root + "/" + name, bytes);
  }
  std::string page(const std::string& rel) { return read_file(root + "/out/" + rel); }

  // Has to be declared before root, because members are initialised in order of declaration and
  // root takes its value from it.
  temp_dir t;
  std::string root = t.path();  // where pxd runs and the site lies
};

TEST_F(PxdBuild, MirrorsTheTreeAndCopiesAssets) {
  site({{"src/index.pxd", "home\n"},
        {"src/blog/post.plexidon", "post\n"},
        {"src/blog/deep/er.pxd", "deeper\n"},
        {"src/style.css", "body{}"},
        {"src/img/logo.png", "\x89PNG\r\n\x1a\n\xff"},
        {"src/_inc/head.pxd", "partial\n"},
        {"src/blog/_draft.pxd", "draft\n"},
        {"src/.git/HEAD", "ref\n"},
        {"src/.hidden.css", "x"}});
  const auto r = build();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(t / "out"), (std::vector<std::string>{"blog/deep/er.html", "blog/post.html",
                                                       "img/logo.png", "index.html", "style.css"}));
  EXPECT_EQ(page("blog/deep/er.html"), "deeper\n");
  EXPECT_EQ(page("img/logo.png"), read_file(t / "src/img/logo.png"));
  EXPECT_EQ(summary(r),
            "pxd build: 3 pages built, 2 files copied, 0 up to date, 0 removed, 0 errors, "
            "0 warnings (T)");
  // Folders get what mkdir -p gives them, so a web server can read the site.
  struct stat st;
  ASSERT_EQ(::stat((t / "out/blog/deep").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
}

TEST_F(PxdBuild, FilesThatHostsReadAreCopied) {
  site({{"src/.well-known/security.txt", "Contact: x\n"},
        {"src/_redirects", "/a /b\n"},
        {"src/_headers", "/*\n"},
        {"src/.nojekyll", ""},
        {"src/CNAME", "example.org\n"},
        {"src/.htaccess", "Options -Indexes\n"},
        {"src/blog/.htaccess", "Options -Indexes\n"},
        {"src/blog/_redirects", "a partial's name below the top\n"},
        {"src/.git/config", "x\n"}});
  ASSERT_EQ(build().status, 0);
  EXPECT_EQ(tree(t / "out"),
            (std::vector<std::string>{".htaccess", ".nojekyll", ".well-known/security.txt", "CNAME",
                                      "_headers", "_redirects", "blog/.htaccess"}));
}

TEST_F(PxdBuild, TwoSourcesOfOnePageAreAnErrorNamingBoth) {
  // Both a.pxd and a.plexidon would become out/a.html. The page b shows that the clash does not
  // stop the rest of the site.
  site({{"src/a.pxd", "from pxd\n"}, {"src/a.plexidon", "from plexidon\n"}, {"src/b.pxd", "b\n"}});
  const auto r = build();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("src/a.pxd"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("src/a.plexidon"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[page-collision]"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(t / "out/a.html")) << "neither is taken";
  EXPECT_EQ(page("b.html"), "b\n");
}

TEST_F(PxdBuild, OutputInsideTheSourceIsLeftOutOfTheWalk) {
  site({{"src/a.pxd", "a\n"}});
  std::vector<std::string> args = {"build", "src/", "src/site/"};
  ASSERT_EQ(pxd(args).status, 0);
  const auto again = pxd({"build", "-v", "src", "src/site"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(tree(t / "src/site"), (std::vector<std::string>{"a.html"}));
  EXPECT_EQ(pxd({"build", "src", "src/"}).status, 1) << "the source itself as output";
}

// The files that an error was reported in, sorted, from a run's text messages.
std::vector<std::string> files_with_errors(const run_result& r) {
  std::vector<std::string> files;
  for (const auto& l : lines_of(r.err))
    if (l.find(": error: ") != std::string::npos) files.push_back(l.substr(0, l.find(':')));
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(PxdBuild, CheckOfTheSourceFolderLooksAtThePagesTheBuildComposes) {
  // Every template fails the same way, so each run names every template it looked at.
  const char* bad = "<@?x@>\n";
  site({{"src/index.pxd", bad},
        {"src/nested/deep/p.plexidon", bad},
        {"src/nested/_draft.pxd", bad},
        {"src/_inc/head.pxd", bad},
        {"src/.hidden/x.pxd", bad},
        {"src/.x.pxd", bad},
        {"src/folder.pxd/inner.pxd", bad},
        {"src/notes.txt", "text\n"},
        {"shared/s.pxd", bad},
        {"shared/_s.pxd", bad}});
  ASSERT_EQ(::symlink("../shared", (t / "src/linked").c_str()), 0);
  ASSERT_EQ(::symlink("nested/deep/p.plexidon", (t / "src/alias.pxd").c_str()), 0);
  ASSERT_EQ(::symlink("..", (t / "src/nested/up").c_str()), 0);  // a loop back to src
  const auto checked = pxd({"check", "-q", "src"});
  const auto built = pxd({"build", "-q", "src", "out"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(built.status, 1);
  const std::vector<std::string> expected = {"src/alias.pxd", "src/folder.pxd/inner.pxd",
                                             "src/index.pxd", "src/linked/s.pxd",
                                             "src/nested/deep/p.plexidon"};
  EXPECT_EQ(files_with_errors(checked), expected) << checked.err;
  EXPECT_EQ(files_with_errors(built), expected) << built.err;
}

TEST_F(PxdBuild, PagesEqualWhatPagemakeWritesInTheSourceFolder) {
  // The includes are named from the source folder even in blog/post.pxd, which asks for
  // _inc/head.pxd and not ../_inc/head.pxd. That is why pagemake runs in src below.
  site({{"src/_inc/head.pxd", "<@?s pxd_include_path _inc/@><title><@?g title@></title>\n"},
        {"src/_inc/nav.pxd", "# a comment line\n<nav>home</nav>\n"},
        {"src/index.pxd",
         "<@?s pxd_include_path _inc/@><@?s title Home@><@?i head@><@?i nav@>\n"
         "<p><@?u 0 4 substring@></p>\n#dropped\nlast"},
        {"src/blog/post.pxd", "<@?i _inc/head.pxd@>post <@?b@> <@?x@> end\n"}});
  ASSERT_EQ(build().status, 1) << "the unknown command x is an error";
  for (const std::string rel : {"index", "blog/post"}) {
    SCOPED_TRACE(rel);
    const std::string want = t / ("want/" + rel + ".html");
    // The status is dropped because pagemake returns 1 even after a clean page. Its pages go to
    // want, outside src, so they do not become sources of the site.
    run({PAGEMAKE, rel + ".pxd", want}, t / "src");
    EXPECT_EQ(page(rel + ".html"), read_file(want));
  }
}

TEST_F(PxdBuild, DefinesAndIncludeFoldersStartEveryPage) {
  // The folder given with -I lies beside src and is named from where pxd runs, while own/ in the
  // template is named from inside src. Two newlines end each page: one from the included head.pxd,
  // one from the template itself.
  site({{"src/a.pxd", "<@?s mine a@><@?g title@>/<@?g mine@>/<@?i head@>\n"},
        {"src/b.pxd", "<@?g title@>/<@?g mine@>/<@?s pxd_include_path own/@><@?i head@>\n"},
        {"src/own/head.pxd", "own head\n"},
        {"shared/head.pxd", "shared head\n"}});
  const auto r = build({"-D", "title=Hello", "-I", "shared"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(page("a.html"), "Hello/a/shared head\n\n");
  // A fresh store for every page: b does not see what a set, whatever the order.
  EXPECT_EQ(page("b.html"), "Hello/PXD_UNDEFINED/own head\n\n") << "the template's path wins";
  // The same as pagemake of the template with the define set in front of it.
  write_file(t / "src/with_define.pxd", "<@?s title Hello@>" + read_file(t / "src/b.pxd"));
  // pagemake gets no include folder here and needs none, since b sets its own path before it
  // includes head.
  run({PAGEMAKE, "with_define.pxd", t / "want.html"}, t / "src");
  EXPECT_EQ(page("b.html"), read_file(t / "want.html"));
}

TEST_F(PxdBuild, OneJobAndManyGiveTheSamePagesAndMessages) {
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    write_file(t / ("src/p" + n + ".pxd"), "<@?s n " + n + "@>page <@?g n@><@?i _inc/part@>" +
                                               (i % 7 == 0 ? "<@?q@>" : "") + "\n");
  }
  write_file(t / "src/_inc/part.pxd", " part\n");
  const auto one = pxd({"build", "-j", "1", "src", "out1"});
  const auto many = pxd({"build", "-j", "8", "src", "out8"});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(many.status, 1);
  EXPECT_EQ(timeless(one.err, "out1"), timeless(many.err, "out8"));
  for (const auto& f : tree(t / "out1")) {
    EXPECT_EQ(read_file(t / "out1/" + f), read_file(t / "out8/" + f)) << f;
  }
}

TEST_F(PxdBuild, RebuildsExactlyWhatAChangeReaches) {
  struct case_ {
    const char* name;
    std::function<void(const std::string& root)> change;
    std::vector<std::string> extra;  // arguments of the second build
    std::vector<std::string> rebuilt;
    std::vector<std::string> removed;
  };
  const case_ cases[] = {
      {"nothing changed", [](const std::string&) {}, {}, {}, {}},
      {"a template",
       [](const std::string& r) { touch_later(r + "/src/a.pxd"); },
       {},
       {"a.html"},
       {}},
      {"an include",
       [](const std::string& r) { touch_later(r + "/src/_inc/head.pxd"); },
       {},
       {"a.html", "blog/b.html"},
       {}},
      {"a missing candidate appears",
       [](const std::string& r) { write_file(r + "/src/_inc/nav", "new nav\n"); },
       {},
       {"blog/b.html"},
       {}},
      {"a define",
       [](const std::string&) {},
       {"-D", "x=1"},
       {"a.html", "blog/b.html", "c.html"},
       {}},
      {"a page deleted",
       [](const std::string& r) { ::unlink((r + "/out/c.html").c_str()); },
       {},
       {"c.html"},
       {}},
      {"a page edited",
       [](const std::string& r) { write_file(r + "/out/c.html", "mine\n"); },
       {},
       {"c.html"},
       {}},
      {"an asset",
       [](const std::string& r) { write_file(r + "/src/s.css", "b{}"); },
       {},
       {"s.css"},
       {}},
      {"a source deleted",
       [](const std::string& r) { ::unlink((r + "/src/c.pxd").c_str()); },
       {},
       {},
       {"c.html"}},
      {"forced",
       [](const std::string&) {},
       {"--force"},
       {"a.html", "blog/b.html", "c.html", "s.css"},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root = t / ("case" + std::to_string(n++));  // each case in a folder of its own
    site({{"src/_inc/head.pxd", "head\n"},
          {"src/a.pxd", "<@?i _inc/head@>a<@?i _inc/head@>\n"},
          {"src/blog/b.pxd", "<@?s pxd_include_path _inc/@><@?i head@><@?i nav@>b\n"},
          {"src/_inc/nav.pxd", "nav\n"},
          {"src/c.pxd", "c\n"},
          {"src/s.css", "a{}"}});
    const auto first = build();
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(written(first).size(), 4u) << first.err;
    c.change(root);
    const auto second = build(c.extra);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(written(second), c.rebuilt) << second.err;
    std::vector<std::string> removed;
    for (const auto& l : lines_of(second.err))
      if (l.starts_with("removed out/")) removed.push_back(l.substr(12));
    EXPECT_EQ(removed, c.removed);
    for (const auto& f : c.removed) EXPECT_FALSE(exists(root + "/out/" + f));
    // The record the second build wrote knows everything it made.
    std::vector<std::string> again = c.extra;
    std::erase(again, "--force");
    const auto third = build(again);
    EXPECT_EQ(written(third), std::vector<std::string>{}) << third.err;
    // Whatever was rebuilt, the pages are what a cold build gives.
    ASSERT_EQ(pxd({"build", "src", "cold"}).status, 0);
    for (const auto& f : tree(root + "/cold")) {
      EXPECT_EQ(read_file(root + "/cold/" + f), page(f)) << f;
    }
  }
}

// Many builds in a row, each over the record of the one before: most pages rebuilt in turn (so
// the record drops the looks they left behind), a page that starts to include a file no page
// included before, a no-op, a change every page sees. More pages than the build holds made at
// once, so that workers wait for their turn.
TEST_F(PxdBuild, TheRecordStaysRightOverManyBuilds) {
  constexpr int PAGES = 400;
  const auto name = [](int i) { return "p" + std::to_string(100 + i); };
  write_file(root + "/src/_inc/head.pxd", "head\n");
  write_file(root + "/src/_inc/nav.pxd", "nav\n");
  std::vector<std::string> all;
  for (int i = 0; i < PAGES; ++i) {
    write_file(root + "/src/" + name(i) + ".pxd", "<@?i _inc/head@>" + name(i) + "\n");
    all.push_back(name(i) + ".html");
  }
  ASSERT_EQ(written(build()), all);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> touched;
    for (int i = 0; i < PAGES * 4 / 5; ++i) {
      touch_later(root + "/src/" + name(i) + ".pxd", 5 * round);
      touched.push_back(name(i) + ".html");
    }
    EXPECT_EQ(written(build({"-j", "4"})), touched);
  }
  write_file(root + "/src/" + name(5) + ".pxd", "<@?i _inc/head@><@?i _inc/nav@>\n");
  EXPECT_EQ(written(build()), std::vector<std::string>{name(5) + ".html"});
  EXPECT_EQ(written(build()), std::vector<std::string>{});
  touch_later(root + "/src/_inc/nav.pxd");
  EXPECT_EQ(written(build()), std::vector<std::string>{name(5) + ".html"});
  touch_later(root + "/src/_inc/head.pxd");
  EXPECT_EQ(written(build()), all);
  EXPECT_EQ(written(build()), std::vector<std::string>{});
  EXPECT_EQ(list_dir(root + "/out"), all) << "no temporary or staging folder is left";
  ASSERT_EQ(pxd({"build", "src", "cold"}).status, 0);
  for (const auto& f : all) EXPECT_EQ(read_file(root + "/cold/" + f), page(f)) << f;
}

// The first page takes long to make while hundreds of small ones after it are done: they wait
// for their turn to be handed over, and none is lost or handed over twice.
TEST_F(PxdBuild, ASlowFirstPageHoldsTheOthersBackWithoutLosingAny) {
  write_file(root + "/src/_inc/big.pxd", std::string(8 << 20, 'x') + "\n");
  // Named so that it sorts before the 600 pages called b1000 to b1599 and is first in line to be
  // handed over.
  write_file(root + "/src/a.pxd", "<@?i _inc/big@>\n");
  std::vector<std::string> all = {"a.html"};
  for (int i = 0; i < 600; ++i) {
    const std::string name = "b" + std::to_string(1000 + i);
    write_file(root + "/src/" + name + ".pxd", name + "\n");
    all.push_back(name + ".html");
  }
  // Compares order as well as content: a.html has to be told first even though it takes longest.
  ASSERT_EQ(written(build({"-j", "4"})), all);
  EXPECT_EQ(page("b1599.html"), "b1599\n");
  // The 8,388,608 letters are followed by two newlines, one from the include and one from the
  // template.
  EXPECT_EQ(page("a.html").size(), (8u << 20) + 2);
  EXPECT_EQ(written(build()), std::vector<std::string>{}) << "the record names every page";
}

TEST_F(PxdBuild, NothingButItsOwnFilesIsTouchedInTheOutput) {
  // keep.txt is there before the first build, so it never belonged to pxd. gone.html does belong
  // to it until the test edits it.
  site({{"src/a.pxd", "a\n"}, {"src/gone.pxd", "g\n"}, {"out/keep.txt", "mine\n"}});
  ASSERT_EQ(build().status, 0);
  // The edit has to come before the next build, which would otherwise remove the page because its
  // source is gone.
  write_file(t / "out/gone.html", "edited by hand\n");
  ::unlink((t / "src/gone.pxd").c_str());
  // What a build killed while it replaced pages left: the next build removes it.
  write_file(t / "out/.pxd-staging/.pxdtmp.dead01/.pxdtmp.old123", "old page\n");
  const auto r = build();
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(exists(t / "out/.pxd-staging"));
  EXPECT_EQ(read_file(t / "out/keep.txt"), "mine\n");
  EXPECT_EQ(read_file(t / "out/gone.html"), "edited by hand\n")
      << "a file changed since the build wrote it is not the build's any more";
}

TEST_F(PxdBuild, TheRecordLiesBesideTheOutputAsARegularFile) {
  site({{"src/a.pxd", "a\n"}, {"out/.pxd-record", "an earlier version's record\n"}});
  ASSERT_EQ(build().status, 0);
  EXPECT_EQ(tree(t / "out"), std::vector<std::string>{"a.html"}) << "nothing else is deployed";
  struct stat st;
  ASSERT_EQ(::lstat((t / ".out.pxd-record").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(written(build()), std::vector<std::string>{}) << "and it is read back";
  // A link in the record's place is replaced, never written through.
  write_file(t / "precious.txt", "precious\n");
  ASSERT_EQ(::unlink((t / ".out.pxd-record").c_str()), 0);
  ASSERT_EQ(::symlink("precious.txt", (t / ".out.pxd-record").c_str()), 0);
  touch_later(t / "src/a.pxd");
  ASSERT_EQ(build().status, 0);
  EXPECT_EQ(read_file(t / "precious.txt"), "precious\n");
  ASSERT_EQ(::lstat((t / ".out.pxd-record").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(PxdBuild, ASourceInsideTheOutputIsRefused) {
  site({{"o/s/a.pxd", "a\n"}});
  const auto r = pxd({"build", "o/s", "o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the source folder o/s lies inside the output folder o"), std::string::npos)
      << r.err;
  EXPECT_EQ(tree(t / "o"), std::vector<std::string>{"s/a.pxd"});
}

TEST_F(PxdBuild, AnExtensionWithoutADotGetsOne) {
  site({{"src/about.pxd", "a\n"}});
  ASSERT_EQ(build({"--ext", "htm"}).status, 0);
  EXPECT_EQ(tree(t / "out"), std::vector<std::string>{"about.htm"});
}

// A folder that cannot be read is not a folder that is gone. Root reads any folder, so the
// walk is starved of descriptors instead: a deep folder is then out of its reach.
TEST_F(PxdBuild, AnUnreadableSourceFolderKeepsItsPagesAndFails) {
  std::string deep = "src";
  for (int i = 1; i <= 30; ++i) deep += "/d" + std::to_string(i);
  site({{"src/index.pxd", "top\n"}});
  write_file(t / (deep + "/p.pxd"), "deep\n");
  ASSERT_EQ(build().status, 0);
  const std::string page = deep.substr(4) + "/p.html";
  const auto starved = [&](const std::string& command) {
    return run({"/bin/sh", "-c", "ulimit -n 16; exec \"$0\" " + command, PXD}, root);
  };
  const auto r = starved("build -j 1 src out");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot be read: Too many open files"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(t / ("out/" + page)), "deep\n");
  // The record still knows the page: with the folder readable again, nothing is redone, and
  // a source really gone takes its page along.
  EXPECT_EQ(written(build()), std::vector<std::string>{});
  ASSERT_EQ(::unlink((t / (deep + "/p.pxd")).c_str()), 0);
  EXPECT_EQ(build().status, 0);
  EXPECT_FALSE(exists(t / ("out/" + page)));
  const auto checked = starved("check -q src");
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.err.find("cannot be read: Too many open files"), std::string::npos)
      << checked.err;
}

TEST_F(PxdBuild, AFileSizeLimitIsAWriteError) {
  site({{"src/small.pxd", "s\n"}});
  write_file(t / "src/big.pxd", std::string(100000, 'x') + "\n");
  // 20 blocks of 512 bytes in the shell's ulimit: the page does not fit, the rest does.
  const auto r = run({"/bin/sh", "-c", "ulimit -f 20; exec \"$0\" build src out", PXD}, root);
  EXPECT_EQ(r.status, 1) << "not killed by SIGXFSZ";
  EXPECT_NE(r.err.find("cannot write out/big.html: File too large"), std::string::npos) << r.err;
  EXPECT_EQ(page("small.html"), "s\n");
}

TEST_F(PxdBuild, AFolderEmptiedByARemovalGoesWithIt) {
  site({{"src/a.pxd", "a\n"}, {"src/blog/deep/p.pxd", "p\n"}, {"src/keep/q.pxd", "q\n"}});
  ASSERT_EQ(build().status, 0);
  write_file(t / "out/keep/mine.txt", "mine\n");
  ASSERT_EQ(::mkdir((t / "out/empty").c_str(), 0777), 0);
  ASSERT_EQ(::unlink((t / "src/blog/deep/p.pxd").c_str()), 0);
  ASSERT_EQ(::unlink((t / "src/keep/q.pxd").c_str()), 0);
  ASSERT_EQ(build().status, 0);
  EXPECT_FALSE(exists(t / "out/blog"));
  EXPECT_EQ(tree(t / "out"), (std::vector<std::string>{"a.html", "keep/mine.txt"}));
  EXPECT_TRUE(exists(t / "out/empty")) << "an empty folder the build did not empty is not its";
}

TEST_F(PxdBuild, ErrorsFailTheBuildButThePageIsWritten) {
  site({{"src/bad.pxd", "a<@?x@>b\n"}, {"src/good.pxd", "fine\n"}});
  const auto r = build();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(page("bad.html").find("Plexidon unknown command x"), std::string::npos);
  EXPECT_NE(r.err.find("src/bad.pxd:1:"), std::string::npos) << r.err;
  // Unchanged, the page is not composed again, but its errors and the status are told again.
  const auto again = build();
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(written(again), std::vector<std::string>{});
  // The first run told the problems of bad.pxd before its first "wrote" line. The text up to there
  // is what the second run must repeat, followed by a summary that counts both pages as up to date
  // and still one error.
  EXPECT_EQ(timeless(again.err), timeless(r.err).substr(0, timeless(r.err).find("wrote")) +
                                     "pxd build: 0 pages built, 0 files copied, 2 up to date, "
                                     "0 removed, 1 error, 0 warnings (T)\n");
}

// Fault this guards: mistakes that corrupt a page (a tag that lost its closing mark, a '?' read
// as a command, a value cut at the store's limit) built with exit status 0 as warnings, and
// --werror existed for check alone.
TEST_F(PxdBuild, MistakesThatCorruptAPageFailItAndWerrorFailsWarnings) {
  const struct {
    const char* name;
    const char* page;
    const char* rule;
  } corrupting[] = {
      {"run-on tag", "<@?s title Terns@><h1><@?g title</h1>\n<p>Sea birds.</p>\n", "run-on-tag"},
      {"a '?' in a value", "<@?s title What is a tern?@>\n", "question-mark"},
  };
  for (const auto& c : corrupting) {
    SCOPED_TRACE(c.name);
    site({{"src/p.pxd", c.page}});
    const auto r = build({"--force"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("error: ")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("[") + c.rule + "]"), std::string::npos) << r.err;
  }
  site({{"src/p.pxd", "<@?g unset@>\n"}});
  EXPECT_EQ(build({"--force"}).status, 0) << "a warning alone";
  const auto strict = build({"--force", "--werror"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("[unset-variable]"), std::string::npos) << strict.err;
}

TEST_F(PxdBuild, MinifiesScriptAndStylesheetCopiesOnRequest) {
  site({{"src/app.js", "function  add ( a, b ) {\n  // sum\n  return a + b;\n}\n"},
        {"src/style.css", "a  {  }\n"},
        {"src/a.pxd", "a\n"}});
  ASSERT_EQ(build().status, 0);
  const std::string plain = page("app.js");
  EXPECT_EQ(plain, read_file(t / "src/app.js"));
  const auto minified = build({"--minify"});
  EXPECT_EQ(minified.status, 0) << minified.err;
  EXPECT_EQ(written(minified), (std::vector<std::string>{"app.js", "style.css"}))
      << "only the script and the stylesheet are redone";
  EXPECT_LT(page("app.js").size(), plain.size());
  EXPECT_EQ(page("app.js").find("// sum"), std::string::npos);
  EXPECT_EQ(page("style.css"), "a{}");
  EXPECT_EQ(written(build({"--minify"})), std::vector<std::string>{});
  EXPECT_EQ(written(build()), (std::vector<std::string>{"app.js", "style.css"}))
      << "and back without it";
  EXPECT_EQ(page("app.js"), plain);
  EXPECT_EQ(page("style.css"), "a  {  }\n");

  write_file(t / "src/bad.js", "var s = 'never closed;\n");
  const auto bad = build({"--minify"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("src/bad.js:1:"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("[minify]"), std::string::npos) << bad.err;
  EXPECT_EQ(page("bad.js"), read_file(t / "src/bad.js")) << "copied as it stands";
}

// A folder named like a script or a stylesheet is one output: its files of that extension
// joined in byte order of their paths, each after a comment naming it, minified on request;
// adding, editing or removing a part makes that output again, and nothing else.
TEST_F(PxdBuild, BundleFoldersAndTheirParts) {
  site({{"src/js/site.js/20-b.js", "var b = 2;\n"},
        {"src/js/site.js/10-a.js", "function  a ( ) { return 1 }\n"},
        {"src/js/site.js/notes.txt", "not a part\n"},
        {"src/css/all.css/base.css", "a  {  color: red }\n"},
        {"src/index.pxd", "<script src=\"js/site.js\"></script>\n"}});
  const auto first = build();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(written(first), (std::vector<std::string>{"css/all.css", "index.html", "js/site.js"}));
  EXPECT_EQ(page("js/site.js"),
            "\n/* js/site.js/10-a.js */\nfunction  a ( ) { return 1 }\n"
            "\n/* js/site.js/20-b.js */\nvar b = 2;\n");
  EXPECT_EQ(tree(root + "/out"),
            (std::vector<std::string>{"css/all.css", "index.html", "js/site.js"}))
      << "parts are not mirrored";
  EXPECT_EQ(written(build()), std::vector<std::string>{});

  write_file(root + "/src/js/site.js/15-c.js", "c();\n");
  EXPECT_EQ(written(build()), std::vector<std::string>{"js/site.js"}) << "a part added";
  EXPECT_NE(page("js/site.js").find("c();"), std::string::npos);
  write_file(root + "/src/js/site.js/15-c.js", "d();\n");
  touch_later(root + "/src/js/site.js/15-c.js");
  EXPECT_EQ(written(build()), std::vector<std::string>{"js/site.js"}) << "a part edited";
  EXPECT_NE(page("js/site.js").find("d();"), std::string::npos);
  ASSERT_EQ(::unlink((root + "/src/js/site.js/15-c.js").c_str()), 0);
  EXPECT_EQ(written(build()), std::vector<std::string>{"js/site.js"}) << "a part removed";
  EXPECT_EQ(page("js/site.js").find("d();"), std::string::npos);

  const auto minified = build({"--minify"});
  EXPECT_EQ(written(minified), (std::vector<std::string>{"css/all.css", "js/site.js"}));
  EXPECT_EQ(page("js/site.js"), "function a(){return 1}var b=2;\n");
  EXPECT_EQ(page("css/all.css"), "a{color:red}");

  write_file(root + "/src/js/site.js/30-bad.js", "var s = 'never closed;\n");
  const auto bad = build({"--minify"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("src/js/site.js/30-bad.js:1:"), std::string::npos) << bad.err;
  EXPECT_NE(page("js/site.js").find("never closed"), std::string::npos) << "bundled as joined";
}

TEST_F(PxdBuild, BundleFolderInsideABundleFolderIsAnError) {
  site({{"src/a.js/b.js/c.js", "c();\n"}, {"src/a.js/d.js", "d();\n"}, {"src/p.pxd", "p\n"}});
  const auto r = build();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("src/a.js/b.js"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[bundle]"), std::string::npos) << r.err;
  EXPECT_EQ(tree(root + "/out"), std::vector<std::string>{"p.html"});
}

// Under --minify, and in a bundle always, a stylesheet's local imports are inlined, each once,
// and become its dependencies; a cycle is cut with a warning; other imports stay.
TEST_F(PxdBuild, InlinesLocalStylesheetImports) {
  site({{"src/site.css", "@import 'lib/reset.css';\n@import 'lib/reset.css';\n.x { y: z }\n"},
        {"src/lib/reset.css", "@import '../site.css';\nhtml { margin: 0 }\n"},
        {"src/far.css", "@import 'lib/reset.css' screen;\n"},
        {"src/all.css/1.css", "@import '../lib/reset.css';\na { b: c }\n"},
        {"src/p.pxd", "p\n"}});
  const auto plain = build();
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(page("site.css"), read_file(t / "src/site.css")) << "copied as it is";
  EXPECT_NE(page("all.css").find("html { margin: 0 }"), std::string::npos) << page("all.css");
  EXPECT_EQ(page("all.css").find("@import"), std::string::npos) << page("all.css");
  // The bundle's record lists its parts, then what they import: more than its parts.
  EXPECT_EQ(written(build()), std::vector<std::string>{}) << "nothing changed";

  const auto minified = build({"--minify"});
  EXPECT_EQ(minified.status, 0) << minified.err;
  EXPECT_EQ(page("site.css"), "html{margin:0}.x{y:z}");
  EXPECT_EQ(page("far.css"), "@import 'lib/reset.css' screen;");
  EXPECT_NE(minified.err.find("src/lib/reset.css:1:1: warning: an @import of src/site.css would "
                              "close a cycle: it is left out [import-cycle]"),
            std::string::npos)
      << minified.err;

  write_file(t / "src/lib/reset.css", "html { margin: 1px }\n");
  touch_later(t / "src/lib/reset.css");
  const auto again = build({"--minify"});
  EXPECT_EQ(written(again), (std::vector<std::string>{"all.css", "lib/reset.css", "site.css"}))
      << "the importers are made again with it";
  EXPECT_EQ(page("site.css"), "html{margin:1px}.x{y:z}");
  EXPECT_EQ(page("all.css"), "html{margin:1px}a{b:c}");

  // A stylesheet a part imported becomes a part of its own: the bundle is made again.
  write_file(t / "src/all.css/0.css", "@import '../lib/reset.css';\n");
  write_file(t / "src/all.css/1.css", "a { b: c }\n");
  ASSERT_EQ(build({"--minify"}).status, 0);
  ASSERT_EQ(::rename((t / "src/all.css/0.css").c_str(), (t / "src/all.css/2.css").c_str()), 0);
  EXPECT_EQ(written(build({"--minify"})), std::vector<std::string>{"all.css"});
  EXPECT_EQ(page("all.css"), "a{b:c}html{margin:1px}");
}

TEST_F(PxdBuild, UsageErrors) {
  site({{"src/a.pxd", "a\n"}});
  struct case_ {
    const char* name;
    std::vector<std::string> args;
  };
  const case_ cases[] = {
      {"no output folder", {"build", "src"}},
      {"zero jobs", {"build", "-j", "0", "src", "out"}},
      {"define without a name", {"build", "-D", "=x", "src", "out"}},
      {"value too long", {"build", "-D", "v=" + std::string(4097, 'x'), "src", "out"}},
      {"unknown format", {"build", "--format", "xml", "src", "out"}},
      {"extension with a slash", {"build", "--ext", "/../../escaped", "src", "out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = pxd(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Try 'pxd build --help'"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(t / "out"));
  }
  EXPECT_NE(pxd({"build", "-j", "0", "src", "out"}).err.find("a whole number from 1 up, not 0"),
            std::string::npos);
  // One spelling of the include folders for every command, check's old one accepted too.
  EXPECT_EQ(pxd({"build", "--include-dir", "src", "src", "out"}).status, 0);
  const auto missing = pxd({"build", "nowhere", "out"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nowhere"), std::string::npos);
}

// Names that make reads as syntax: what it can be told is escaped, and a page whose rule would
// need what it cannot is an error naming the file, its rule left out of a Makefile that stays
// whole. Each rule is held to what make itself makes of it.
TEST_F(PxdBuild, DepsSpellNamesAsMakeReadsThem) {
  const std::vector<std::string> spellable = {"a:b", "sp ace", "h#sh", "d$l", "x\\ y", "st*r"};
  const std::vector<std::string> unspellable = {"e;f", "g=h", "c%d", "par(en)", "ta\tb", "tr;"};
  write_file(t / "src/_i#c/i:c.pxd", "inc\n");
  for (const auto& n : spellable) write_file(t / ("src/" + n + ".pxd"), "<@?i _i#c/i:c.pxd@>\n");
  for (const auto& n : unspellable) write_file(t / ("src/" + n + ".pxd"), "x\n");
  const auto rules = pxd({"deps", "src", "out"});
  EXPECT_EQ(rules.status, 1);
  for (const auto& n : unspellable) {
    SCOPED_TRACE(n);
    EXPECT_NE(rules.err.find("out/" + n + ".html:1:1: error: make cannot name this file"),
              std::string::npos)
        << rules.err;
    EXPECT_EQ(rules.out.find(n), std::string::npos) << rules.out;
  }
  write_file(t / "deps.mk", rules.out);
  write_file(t / "Makefile",
             "out/%.html: src/%.pxd\n"
             "\t$(file >>made,$@|$^)\n"
             "include deps.mk\n");
  for (const auto& n : spellable) {
    SCOPED_TRACE(n);
    ::unlink((t / "made").c_str());
    const auto make = run({"/usr/bin/make", "-s", "out/" + n + ".html"}, t.path());
    EXPECT_EQ(make.status, 0) << make.err;
    EXPECT_EQ(read_file(t / "made"), "out/" + n + ".html|src/" + n + ".pxd src/_i#c/i:c.pxd\n");
  }
}

// pxd run in cwd with its standard error on a terminal and its standard output discarded:
// what the terminal showed (its line ends as \r\n), or "" when no terminal could be had.
std::string on_terminal(const std::vector<std::string>& args, const std::string& cwd,
                        bool no_color) {
  int terminal = -1;
  // The child starts with all three standard descriptors on the new terminal. Only its standard
  // output is moved away afterwards, so what the parent reads is standard error.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return "";
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(126);
    // The child inherits the test's environment, where NO_COLOR may or may not be set, so both
    // cases set it outright.
    if (no_color) {
      ::setenv("NO_COLOR", "1", 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string shown;
  char buf[4096];
  // The terminal reads as EIO once the program and its descriptors are gone.
  for (ssize_t n; (n = ::read(terminal, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
  ::close(terminal);
  // Collects the ended child so that no zombie stays behind. Its status is not passed on; callers
  // judge by the text shown.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return shown;
}

TEST_F(PxdBuild, ProgressOnATerminalIsErasedBeforeAnythingElseIsTold) {
  site({{"src/a.pxd", "a\n"}, {"src/b.pxd", "<@?x@>b\n"}, {"src/c.pxd", "c\n"}});
  const std::string shown = on_terminal({PXD, "build", "src", "out"}, root, false);
  ASSERT_FALSE(shown.empty()) << "no terminal";
  // The last page is always drawn; every line told after a drawing starts on an erased line.
  EXPECT_NE(shown.find("\r[3/3] out/"), std::string::npos) << shown;
  const auto summary = shown.find("pxd build: 3 pages built");
  ASSERT_NE(summary, std::string::npos) << shown;
  // Takes the last drawing before the summary and looks for an erase after it. "\r[" cannot match
  // an erase, whose \r is followed by the escape character. If there is no erase, find gives npos,
  // the largest value, and the check fails.
  EXPECT_LT(shown.find("\r\033[K", shown.rfind("\r[", summary)), summary) << shown;
  const auto problem = shown.find("src/b.pxd:1:");
  ASSERT_NE(problem, std::string::npos) << shown;
  // A drawing before the problem is not certain, so the erase is required only where there was
  // one.
  if (const auto drawn = shown.rfind("\r[", problem); drawn != std::string::npos) {
    EXPECT_LT(shown.find("\r\033[K", drawn), problem) << shown;
  }
  // Between pages that tell nothing the line stays up: it is erased once, for the summary.
  site({{"clean/a.pxd", "a\n"}, {"clean/b.pxd", "b\n"}, {"clean/c.pxd", "c\n"}});
  const std::string clean = on_terminal({PXD, "build", "clean", "out2"}, root, false);
  const auto erased = clean.find("\r\033[K");
  ASSERT_NE(erased, std::string::npos) << clean;
  // The erase sequence is 4 characters long and "pxd build:" is 10, so the summary must follow the
  // first erase directly.
  EXPECT_EQ(clean.substr(erased + 4, 10), "pxd build:") << clean;
  // Neither with -q nor where NO_COLOR asks for plain output.
  for (const bool no_color : {false, true}) {
    // The first pass adds -q after "build" and the second sets NO_COLOR without -q, so each is
    // tried alone. With --force the pages are made again, although the earlier build left them up
    // to date.
    std::vector<std::string> args = {PXD, "build", "--force", "src", "out"};
    if (!no_color) args.insert(args.begin() + 2, "-q");
    const std::string plain = on_terminal(args, root, no_color);
    EXPECT_EQ(plain.find("\033["), std::string::npos) << plain;
    EXPECT_NE(plain.find("src/b.pxd:1:"), std::string::npos) << plain;
  }
}

TEST_F(PxdBuild, QuietKeepsOnlyProblems) {
  site({{"src/a.pxd", "a\n"}, {"src/b.pxd", "<@?x@>\n"}});
  const auto r = pxd({"build", "-q", "src", "out"});
  EXPECT_EQ(r.status, 1);
  for (const auto& l : lines_of(r.err)) EXPECT_NE(l.find("src/b.pxd"), std::string::npos) << l;
  // Needed because the loop above would also pass with nothing on standard error.
  EXPECT_FALSE(r.err.empty());
}

TEST_F(PxdBuild, DepsRulesDriveMake) {
  site({{"src/_inc/head.pxd", "head\n"},
        {"src/_inc/foot.pxd", "foot\n"},
        {"src/a.pxd", "<@?i _inc/head@>a<@?i _inc/foot@>\n"},
        {"src/blog/b.pxd", "<@?i _inc/foot@>b\n"},
        {"src/c.pxd", "c\n"}});
  const auto rules = pxd({"deps", "src", "out"});
  ASSERT_EQ(rules.status, 0) << rules.err;
  // A page's own template comes first, then its includes in the order they are read. The rules
  // without prerequisites at the end are for make: a name that has such a rule may be missing
  // without stopping it.
  EXPECT_EQ(rules.out,
            "out/a.html: src/a.pxd src/_inc/head.pxd src/_inc/foot.pxd\n"
            "out/blog/b.html: src/blog/b.pxd src/_inc/foot.pxd\n"
            "out/c.html: src/c.pxd\n"
            "\nsrc/_inc/foot.pxd:\n"
            "\nsrc/_inc/head.pxd:\n");
  EXPECT_FALSE(exists(t / "out")) << "deps writes nothing";
  ASSERT_EQ(build().status, 0);
  // The output now holds a record, and the rules must be the same as those found without one.
  EXPECT_EQ(pxd({"deps", "src", "out"}).out, rules.out) << "read from the record";

  write_file(t / "deps.mk", rules.out);
  // The rules in deps.mk have no commands, so they only add prerequisites to the pattern rule
  // here. "|| true" is needed because pagemake returns 1 after a clean page. The include comes
  // last, so that all stays the first target and thus the default.
  write_file(t / "Makefile",
             "PAGES := out/a.html out/blog/b.html out/c.html\n"
             "all: $(PAGES)\n"
             "out/%.html: src/%.pxd\n"
             "\tcd src && " +
                 PAGEMAKE +
                 " $*.pxd ../$@ || true\n"
                 "include deps.mk\n");
  touch_later(t / "src/_inc/foot.pxd");
  // With -n make prints the commands and runs none. foot.pxd is used by a and blog/b but not by c,
  // hence two lines.
  const auto make = run({"/usr/bin/make", "-n"}, t.path());
  ASSERT_EQ(make.status, 0) << make.err;
  const auto lines = lines_of(make.out);
  ASSERT_EQ(lines.size(), 2u) << make.out;
  EXPECT_NE(lines[0].find(" a.pxd ../out/a.html"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" blog/b.pxd ../out/blog/b.html"), std::string::npos) << lines[1];
  ::unlink((t / "src/_inc/head.pxd").c_str());
  EXPECT_EQ(run({"/usr/bin/make", "-n"}, t.path()).status, 0) << "a deleted include breaks no rule";
}

// --- Markdown pages

// A layout that shows which one it is and the page's title around the body.
std::string layout(const char* name) {
  return std::string(name) + " <@?g title@>\n<@?i pxd:body@>end\n";
}

TEST_F(PxdBuild, MarkdownPagesFindTheirLayoutInOrder) {
  site({{"src/_layouts/default.pxd", layout("default").c_str()},
        {"src/_layouts/blog.pxd", layout("blog").c_str()},
        {"src/_layouts/post.pxd", layout("post").c_str()},
        {"src/_layouts/docs/page.pxd", layout("docs/page").c_str()},
        {"src/about.md", "---\ntitle: About\n---\nHi\n"},
        {"src/blog/one.md", "---\ntitle: One\n---\nHi\n"},
        {"src/blog/deep/two.md", "---\ntitle: Two\n---\nHi\n"},
        {"src/blog/three.md", "---\ntitle: Three\nlayout: post\n---\nHi\n"},
        {"src/news/four.md", "Hi\n"},
        {"src/docs/five.md", "---\nlayout: docs/page\n---\nHi\n"}});
  const auto r = build();
  EXPECT_EQ(r.status, 0) << r.err;
  const struct {
    const char* page;
    const char* want;
  } cases[] = {
      {"about.html", "default About\n<p>Hi</p>\nend\n"},
      {"blog/one.html", "blog One\n<p>Hi</p>\nend\n"},
      {"blog/deep/two.html", "blog Two\n<p>Hi</p>\nend\n"},  // the section is the top folder
      {"blog/three.html", "post Three\n<p>Hi</p>\nend\n"},
      {"news/four.html", "default PXD_UNDEFINED\n<p>Hi</p>\nend\n"},
      {"docs/five.html", "docs/page PXD_UNDEFINED\n<p>Hi</p>\nend\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(page(c.page), c.want);
  }
}

TEST_F(PxdBuild, MarkdownPageWithoutItsLayoutIsAnError) {
  site({{"src/blog/a.md", "Hi\n"},
        {"src/b.md", "---\ntitle: B\nlayout: nope\n---\nHi\n"},
        {"src/c.md", "---\nlayout: ../x\n---\nHi\n"},
        {"src/_layouts/blog.pxd", "<@?i pxd:body@>"}});
  std::remove((root + "/src/_layouts/blog.pxd").c_str());
  const auto r = build();
  EXPECT_EQ(r.status, 1);
  const std::string err = timeless(r.err);
  for (const char* want : {
           "src/b.md:1:1: error: no layout for this page [layout-not-found]\n"
           "src/b.md:1:1: note: tried src/_layouts/nope.pxd\n",
           "src/blog/a.md:1:1: error: no layout for this page [layout-not-found]\n"
           "src/blog/a.md:1:1: note: tried src/_layouts/blog.pxd\n"
           "src/blog/a.md:1:1: note: tried src/_layouts/default.pxd\n",
           "src/c.md:1:1: error: layout: ../x: a layout is named by its path under _layouts/, "
           "without '..', '.' or empty parts [layout-not-found]\n",
       })
    EXPECT_NE(err.find(want), std::string::npos) << want << "\nin:\n" << err;
}

TEST_F(PxdBuild, TheBodyIsPlacedByAReservedIncludeNoFileShadows) {
  site({{"src/_layouts/default.pxd", "[<@?i pxd:body@>]\n"},
        {"src/pxd:body", "file\n"},
        {"src/pxd:body.pxd", "file\n"},
        {"src/a.md", "*Tags are text:* <@?g title@>\n"},
        {"src/t.pxd", "<@?i pxd:body@>\n"}});
  const auto r = build();
  EXPECT_EQ(page("a.html"), "[<p><em>Tags are text:</em> &lt;@?g title@&gt;</p>\n]\n");
  // In a template of its own the name is not placed, and a file of that name is read as ever.
  EXPECT_EQ(page("t.html"), "file\n\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

// Front matter is written in an editor, not in a tag: a '?' or '@' and a value far past the
// 127 bytes of pagemake's store reach the page whole.
TEST_F(PxdBuild, FrontMatterValuesReachThePageWhole) {
  const std::string long_value(300, 'd');
  const std::string post =
      "---\ntitle: \"What is a tern? @home\"\ndescription: " + long_value + "\n---\nbody\n";
  site({{"src/_layouts/default.pxd", "<@?g title@>|<@?g description@>\n"},
        {"src/a.md", post.c_str()}});
  const auto r = build();
  EXPECT_EQ(page("a.html"), "What is a tern? @home|" + long_value + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(PxdBuild, BuiltInVariablesAtTheRootAndTwoFoldersDown) {
  const char* show =
      "<@?g pxd_page@> <@?g pxd_root@> <@?g pxd_source@> <@?g pxd_version@> <@?g "
      "pxd_build_time@>\n";
  site({{"src/_layouts/default.pxd", show},
        {"src/a.md", "x\n"},
        {"src/one/two/b.md", "x\n"},
        {"src/t.pxd", show},
        {"src/one/two/u.pxd", show}});
  const auto r = build();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string version(KIT_VERSION);
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)");
  const struct {
    const char* page;
    std::string starts;
  } cases[] = {
      {"a.html", "a.html ./ a.md " + version + " "},
      {"one/two/b.html", "one/two/b.html ../../ one/two/b.md " + version + " "},
      {"t.html", "t.html ./ t.pxd " + version + " "},
      {"one/two/u.html", "one/two/u.html ../../ one/two/u.pxd " + version + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string got = page(c.page);
    ASSERT_EQ(got.substr(0, c.starts.size()), c.starts);
    EXPECT_TRUE(std::regex_match(got.substr(c.starts.size()), time)) << got;
  }
}

TEST_F(PxdBuild, AMarkdownFileAndATemplateOfOnePageCollide) {
  site(
      {{"src/_layouts/default.pxd", "<@?i pxd:body@>"}, {"src/a.md", "x\n"}, {"src/a.pxd", "y\n"}});
  const auto r = build();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("src/a.md"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("src/a.pxd"), std::string::npos) << r.err;
}

TEST_F(PxdBuild, MarkdownRebuildsFollowBodyFrontMatterAndLayout) {
  site({{"src/_layouts/default.pxd", "<@?g title@> <@?i pxd:body@><@?i _inc/foot@>"},
        {"src/_layouts/blog.pxd", "blog <@?i pxd:body@>"},
        {"src/_inc/foot.pxd", "foot\n"},
        {"src/a.md", "---\ntitle: A\n---\na\n"},
        {"src/b.md", "b\n"},
        {"src/blog/c.md", "c\n"},
        {"src/blog/d.md", "d\n"}});
  ASSERT_EQ(build().status, 0);
  struct step {
    const char* name;
    const char* file;
    const char* bytes;
    std::vector<std::string> rebuilt;
  };
  const step steps[] = {
      {"a body edit rebuilds that page alone", "src/blog/c.md", "c, longer\n", {"blog/c.html"}},
      {"a front-matter edit too", "src/a.md", "---\ntitle: Longer A\n---\na\n", {"a.html"}},
      {"a layout edit rebuilds its pages",
       "src/_layouts/blog.pxd",
       "BLOG <@?i pxd:body@>",
       {"blog/c.html", "blog/d.html"}},
      {"and what the layout includes", "src/_inc/foot.pxd", "the foot\n", {"a.html", "b.html"}},
      {"a new section layout takes the section's pages over",
       "src/_layouts/blog.pxd",
       nullptr,
       {"blog/c.html", "blog/d.html"}},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.bytes != nullptr) {
      write_file(t / s.file, s.bytes);
      touch_later(t / s.file);
    } else {
      std::remove((t / s.file).c_str());
    }
    const auto r = build();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(written(r), s.rebuilt);
  }
  EXPECT_EQ(page("a.html"), "Longer A <p>a</p>\nthe foot\n\n");
  EXPECT_EQ(page("blog/c.html"), "PXD_UNDEFINED <p>c, longer</p>\nthe foot\n\n");
}

TEST_F(PxdBuild, MarkdownSiteIsTheSameOnOneThreadAndOnEight) {
  site({{"src/_layouts/default.pxd", "<@?g title@>|<@?g pxd_root@>|<@?i pxd:body@>"}});
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    write_file(t / ("src/s" + std::to_string(i % 4) + "/p" + n + ".md"),
               "---\ntitle: Page " + n + "\n---\n# Heading " + n + "\n\nText *" + n + "*.\n");
  }
  const auto one = pxd({"build", "-j", "1", "src", "out1"});
  const auto eight = pxd({"build", "-j", "8", "src", "out8"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(eight.status, 0) << eight.err;
  const auto files = tree(t / "out1");
  ASSERT_EQ(files.size(), 60u);
  EXPECT_EQ(tree(t / "out8"), files);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(read_file(t / ("out8/" + f)), read_file(t / ("out1/" + f)));
  }
}

}  // namespace
}  // namespace pxd::testing

namespace pxd::testing {
namespace {

// The starter site builds and checks without a word, its links all found, and pxd new writes
// into nothing that holds a file.
TEST(PxdNew, AStarterSiteThatBuildsAndChecksClean) {
  temp_dir t;
  const auto made = run({PXD, "new", "site"}, t.path());
  ASSERT_EQ(made.status, 0) << made.err;
  // Its site file asks for the feed, under a base URL: the quick start's build needs no option.
  const auto built = run({PXD, "build", "-q", "site", "out"}, t.path());
  EXPECT_EQ(built.status, 0);
  EXPECT_EQ(built.err, "");
  const auto checked = run({PXD, "check", "--werror", "-q", "site"}, t.path());
  EXPECT_EQ(checked.status, 0) << checked.err;
  const auto links = run({PXD, "check", "--links", "out"}, t.path());
  EXPECT_EQ(links.status, 0) << links.err;
  EXPECT_NE(links.err.find(", 0 broken"), std::string::npos) << links.err;
  const std::vector<std::string> outputs = tree(t / "out");
  for (const char* want :
       {"index.html", "about.html", "blog/index.html", "blog/first-post.html", "tags/index.html",
        "tags/news.html", "blog/feed.xml", "sitemap.xml", "css/site.css", "js/site.js"})
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), want), outputs.end()) << want;
  // The draft waits for --drafts.
  EXPECT_EQ(std::find(outputs.begin(), outputs.end(), "blog/third-post.html"), outputs.end());

  write_file(t / "taken/notes.txt", "mine\n");
  const auto refused = run({PXD, "new", "taken"}, t.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the folder is not empty; nothing written"), std::string::npos);
  EXPECT_EQ(tree(t / "taken"), std::vector<std::string>{"notes.txt"});
}

}  // namespace
}  // namespace pxd::testing
