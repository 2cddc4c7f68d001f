// Hostile input for the built programs: templates that never end by themselves, nesting far
// past every limit, arguments of 100 MB, bytes that mean end of input, odd names, and outputs
// that would land on a source file. Each case must end, report what it refused, and leave every
// source file as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "pxd_version.h"
#include "tests/support/test_support.h"

namespace pxd::testing {
namespace {

const std::string PAGEMAKE = PAGEMAKE_PATH;
const std::string SITEBATCH = SITEBATCH_PATH;
const std::string JSCONCAT = JSCONCAT_PATH;

using files = std::map<std::string, std::string>;

void write_all(const temp_dir& t, const files& fs) {
  for (const auto& [rel, bytes] : fs) write_file(t / rel, bytes);
}

// Every file is still there with its bytes.
void expect_untouched(const temp_dir& t, const files& fs) {
  for (const auto& [rel, bytes] : fs) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(read_file(t / rel), bytes);
  }
}

// Runs a program that inherits a ceiling of 256 MiB on the size of any file it writes, so that
// a regression to a page that never ends kills it (SIGXFSZ) and fails the test instead of
// filling the disk.
run_result bounded_run(const std::vector<std::string>& argv, const std::string& cwd) {
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit capped = old;
  capped.rlim_cur = std::min<rlim_t>(old.rlim_max, rlim_t{256} << 20);
  ::setrlimit(RLIMIT_FSIZE, &capped);
  run_result r = run(argv, cwd);
  ::setrlimit(RLIMIT_FSIZE, &old);
  return r;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

bool sanitizer_spoke(const std::string& err) {
  return err.find("Sanitizer") != std::string::npos ||
         err.find("runtime error:") != std::string::npos;
}

// A template on which pagemake fails, and the page it must leave all the same.
struct failing_page {
  const char* name;
  std::string tmpl, page;
};

// Runs pagemake on each template in a fresh folder: status 1, nothing from the sanitizers, the
// page of the case and, with template_kept, the template file as it was.
void expect_failing_pages(const std::vector<failing_page>& cases, bool template_kept) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir t;
    write_file(t / "t.pxd", c.tmpl);
    const auto r = bounded_run({PAGEMAKE, "t.pxd", "page.html"}, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(sanitizer_spoke(r.err));
    EXPECT_TRUE(read_file(t / "page.html") == c.page) << "the page differs";
    if (template_kept) {
      EXPECT_TRUE(read_file(t / "t.pxd") == c.tmpl);
    }
  }
}

TEST(Hostile, IncludeCyclesEnd) {
  const std::string EARLIER_PAGE = "earlier page\n";
  struct case_ {
    const char* name;
    files templates;
    std::string page_starts, diag_has;
    std::size_t marks;  // how often '~' stands in the page
  };
  const std::string big(70000, 'y');
  const std::string own_page_diag =
      "[pxdcommands] pxd_handle_include: File \"page.html\" not "
      "included: it is the page being written.\n";
  const case_ cases[] = {
      {"includes itself",
       {{"t.pxd", "~<@?i t.pxd@>\n"}},
       std::string(65, '~') + "\nPlexidon include error. File \"t.pxd\" not included",
       "includes nested deeper than 64.\n",
       65},
      {"two include each other",
       {{"t.pxd", "~<@?i u.pxd@>\n"}, {"u.pxd", "-<@?i t.pxd@>\n"}},
       "~-~-~-~-",
       "includes nested deeper than 64.\n",
       33},
      // Once 2^64 compositions: every copy stayed within the depth limit.
      {"includes itself twice",
       {{"t.pxd", "~<@?i t.pxd@><@?i t.pxd@>\n"}},
       std::string(65, '~'),
       "10000 templates already included in this page.\n",
       1 + 10000},
      // Once without end: the page read on into the copy of itself that it was writing. Pages
      // too small for that doubled at every include of themselves, also inside an argument.
      // Now the include is refused and the page fails: the page of the earlier run stays.
      {"includes its own page",
       {{"t.pxd", "~" + big + "\n<@?i page.html@>\nend\n"}},
       EARLIER_PAGE,
       own_page_diag,
       0},
      {"includes its own page often",
       {{"t.pxd", "~" + repeat("<@?i page.html@>", 40) + "\n"}},
       EARLIER_PAGE,
       own_page_diag,
       0},
      {"includes its own page in arguments",
       {{"t.pxd", "~" + big + repeat("<@?u 0 999999999 ?i page.html@>", 40) + "\n"}},
       EARLIER_PAGE,
       own_page_diag,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir t;
    write_all(t, c.templates);
    // The page an include could reach exists from an earlier run.
    write_file(t / "page.html", EARLIER_PAGE);
    const auto r = bounded_run({PAGEMAKE, "t.pxd", "page.html"}, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(sanitizer_spoke(r.err));
    EXPECT_NE(r.err.find(c.diag_has), std::string::npos);
    const std::string page = read_file(t / "page.html");
    EXPECT_TRUE(page.starts_with(c.page_starts)) << page.substr(0, 200);
    EXPECT_EQ(static_cast<std::size_t>(std::count(page.begin(), page.end(), '~')), c.marks);
    EXPECT_LT(page.size(), 10u << 20);
    expect_untouched(t, c.templates);
  }
}

// Every command can hold another in its arguments; 5000 of them end at the nesting limit with
// a report, without exhausting the stack, and the page is composed to its end. Commands of more
// than one argument go on reading theirs past the closing mark, so only the one-argument
// commands leave the text after the tag standing.
TEST(Hostile, NestingThousandsDeep) {
  struct case_ {
    const char* name;
    std::string tag;
    bool limited;  // the nesting limit is met
    bool tail;     // the text after the tag reaches the page
  };
  const case_ cases[] = {
      {"get", "<@?g " + repeat("?g ", 5000) + "x@>", true, true},
      {"set", "<@" + repeat("?s ", 5000) + "x y@>", true, false},
      {"move", "<@" + repeat("?m ", 5000) + "x y@>", true, false},
      {"substring", "<@" + repeat("?u ", 5000) + "0 1 x@>", true, false},
      {"mixed", "<@" + repeat("?g ?s ?u ?m ?i ", 1000) + "x@>", true, false},
      {"tags in tags", repeat("<@", 5000) + repeat("@>", 5000), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir t;
    write_file(t / "t.pxd", "A" + c.tag + "|\n");
    const auto r = bounded_run({PAGEMAKE, "t.pxd", "page.html"}, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(sanitizer_spoke(r.err));
    EXPECT_EQ(r.err.find("nested deeper than 1000, not run.\n") != std::string::npos, c.limited);
    const std::string page = read_file(t / "page.html");
    EXPECT_TRUE(page.starts_with("A"));
    EXPECT_TRUE(page.ends_with(c.tail ? "|\n" : "\n"));
  }
}

TEST(Hostile, HundredMegabyteArguments) {
  constexpr std::size_t MB100 = 100u << 20;
  const std::string failed_s =
      "\nPlexidon command handler for s returned an error code.\n"
      "\nPlexidon command processor error.\n";
  expect_failing_pages(
      {
          {"value, cut to the slot", "<@?s v " + std::string(MB100, 'v') + "@>[<@?g v@>]\n",
           failed_s + "[" + std::string(127, 'v') + "]\n"},
          {"substring text, end piece", "<@?u -3 3 " + std::string(MB100, 'a') + "xyz@>|\n",
           "xyz|\n"},
      },
      false);
}

// 0xFF is the engine's end of input wherever it stands in text; NUL is a text byte like any.
TEST(Hostile, TemplatesOfNulAndFfBytes) {
  constexpr std::size_t MB = 1u << 20;
  std::string alternating;
  for (std::size_t i = 0; i < MB; ++i) alternating += i % 2 == 0 ? '\0' : '\xFF';
  expect_failing_pages(
      {
          {"only NUL", std::string(MB, '\0'), std::string(MB - 1, '\0') + "\n"},
          {"only 0xFF", std::string(MB, '\xFF'), "\n"},
          {"NUL and 0xFF in turn", alternating, "\n"},
          {"NUL inside a tag", "A<@" + std::string(MB, '\0') + "?b@>B\n",
           "A" + std::string(ENGINE_BANNER) + "B\n"},
          {"0xFF inside a tag", "A<@" + std::string(MB, '\xFF') + "@>B\n",
           "A\nPlexidon syntax error: EOF reached before closing command tag --- stopped with this "
           "pxd file\n\npxd_inline_command_processor returned an error status.\n\n"},
      },
      true);
}

// Spaces, newlines and quotes in folder and file names are ordinary bytes of a path.
TEST(Hostile, OddNamesInFolders) {
  const std::string src = "src dir\n'q\"/", dst = "out dir\n\"q'/";
  const std::vector<std::string> names = {"a b.pxd", "new\nline.pxd", "it's \"q\".plexidon",
                                          "-dash.pxd"};
  temp_dir t;
  for (const auto& n : names) write_file(t / src + n, n + "<@?b@>\n");
  const auto r = run({SITEBATCH, src, dst}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count(r.err, "SUCCESS!\n"), names.size()) << r.err;
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    const std::string page = n.substr(0, n.rfind('.')) + ".html";
    EXPECT_NE(r.err.find("[sitebatch] " + src + n + " -> " + dst + page + " SUCCESS!\n"),
              std::string::npos);
    EXPECT_EQ(read_file(t / dst + page), n + std::string(ENGINE_BANNER) + "\n");
    EXPECT_EQ(read_file(t / src + n), n + "<@?b@>\n");
  }

  write_file(t / src + "it's \"q\".js", "Q");
  write_file(t / src + "a b.js", "A");
  const auto b = run({JSCONCAT, dst + "all \"q\".js", src, ".js"}, t.path());
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(b.err, "[jsbundle] bundling file a b.js\n[jsbundle] bundling file it's \"q\".js\n");
  EXPECT_EQ(read_file(t / dst + "all \"q\".js"),
            "\n/* " + src + "a b.js */\nA\n/* " + src + "it's \"q\".js */\nQ");
}

// Pages written into the templates' own folder, named by other spellings of it, must leave
// every template as it was; pages that are no template are still written.
TEST(Hostile, SitebatchNeverWritesOverItsTemplates) {
  const files templates = {
      {"src/a.pxd", "A\n"}, {"src/a.plexidon", "A2\n"}, {"src/b.plexidon", "B\n"}};
  struct case_ {
    const char* name;
    std::string src, dst, ext, new_page;
  };
  const case_ cases[] = {
      {"dot slash", "src/", "./src/", ".pxd", "src/b.pxd"},
      {"doubled slash", "src/", "src//", ".plexidon", ""},
      {"linked folder as destination", "src/", "link/", ".pxd", "src/b.pxd"},
      {"linked folder as source", "link/", "src/", ".plexidon", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir t;
    write_all(t, templates);
    ASSERT_EQ(::symlink("src", (t / "link").c_str()), 0);
    const auto r = run({SITEBATCH, c.src, c.dst, c.ext}, t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count(r.err, "is a template; not overwriting it.\n"), c.new_page.empty() ? 3u : 2u)
        << r.err;
    expect_untouched(t, templates);
    if (!c.new_page.empty()) {
      EXPECT_EQ(read_file(t / c.new_page), "B\n");
    }
  }
}

// A page that cannot be written fails with a report, and the run goes on to the next page.
TEST(Hostile, SitebatchPagesThatCannotBeWritten) {
  struct case_ {
    const char* name;
    std::string dst, err;
  };
  const case_ cases[] = {
      {"under a regular file", "blocker/",
       "[sitebatch] src/a.pxd -> blocker/a.html [tape] pxd_compose_page: cannot open "
       "blocker/a.html for writing: Not a directory\nFAILURE!!!\n"},
      {"full disk", "full/",
       "[sitebatch] src/a.pxd -> full/a.html [tape] pxd_compose_page: cannot write "
       "full/a.html: No space left on device\nFAILURE!!!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir t;
    const files sources = {{"src/a.pxd", "A\n"}, {"blocker", "B"}};
    write_all(t, sources);
    ::mkdir((t / "full").c_str(), 0700);
    ASSERT_EQ(::symlink("/dev/full", (t / "full/a.html").c_str()), 0);
    const auto r = run({SITEBATCH, "src/", c.dst}, t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    expect_untouched(t, sources);
  }
}

// Every spelling of the template as the page is refused before the page is opened.
TEST(Hostile, PagemakeRefusesAnySpellingOfItsTemplate) {
  temp_dir t;
  write_file(t / "dir/in.pxd", "keep\n");
  ASSERT_EQ(::link((t / "dir/in.pxd").c_str(), (t / "hard.pxd").c_str()), 0);
  for (const std::string page : {"dir/../dir/in.pxd", "dir//in.pxd", "hard.pxd"}) {
    SCOPED_TRACE(page);
    const auto r = run({PAGEMAKE, "dir/in.pxd", page}, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[tape] pxd_compose_page: " + page +
                         " is the template dir/in.pxd itself; not overwriting it.\n");
    EXPECT_EQ(read_file(t / "dir/in.pxd"), "keep\n");
  }
}

}  // namespace
}  // namespace pxd::testing
