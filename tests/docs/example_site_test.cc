// The example site as a newcomer meets it: composed by sitebatch and by pagemake from the
// repository root and from its own folder, and by pxd build, built whole by examples/build-site.sh,
// built by the README's first command on a fresh copy of the tree without GoogleTest, and every
// link of its pages followed by check_links.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "pxd_version.h"
#include "tests/support/test_support.h"

namespace pxd::testing {
namespace {

const std::string SOURCE_DIR = PXD_SOURCE_DIR;
const std::string BIN_DIR = PXD_BIN_DIR;
const std::string SITE = SOURCE_DIR + "/examples/site";
const std::string BUILD_SITE = SOURCE_DIR + "/examples/build-site.sh";
const std::string CHECK_LINKS = SOURCE_DIR + "/tests/docs/check_links.sh";

struct page {
  std::string templ, html, title;
};
const page PAGES[] = {{"index.pxd", "index.html", "Home"},
                      {"journal.plexidon", "journal.html", "Journal"},
                      {"menu.pxd", "menu.html", "Menu"},
                      {"visit.pxd", "visit.html", "Visit us"}};
const std::vector<std::string> BUILT = {"index.html", "journal.html", "menu.html",
                                        "site.js",    "style.css",    "visit.html"};

// Runs a shell command in cwd with the built programs first on PATH; args are $1, $2, ...
// Standard error is folded into the output, in the order the reader would see it.
run_result shell(const std::string& command, const std::string& cwd,
                 const std::vector<std::string>& args = {}, const std::string& bin = BIN_DIR) {
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "PATH=\"" + bin + ":$PATH\"; exec 2>&1\n" + command, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, cwd);
}

bool have(const std::string& program) { return shell("command -v " + program, "").status == 0; }

// sitebatch exits 0 whatever became of its pages: a clean run is one SUCCESS! line a page.
void expect_clean_sitebatch(const run_result& r) {
  EXPECT_EQ(r.status, 0);
  const auto lines = lines_of(r.out);
  EXPECT_EQ(lines.size(), std::size(PAGES)) << r.out;
  for (const auto& l : lines)
    EXPECT_TRUE(l.starts_with("[sitebatch] ") && l.ends_with(" SUCCESS!")) << l;
}

// What every page must show: its title, the navigation with its own link marked and no other,
// the footer with the kit's version, the script, and no trace of a problem.
void expect_good_page(const page& p, const std::string& html) {
  SCOPED_TRACE(p.html);
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n"));
  EXPECT_NE(html.find("<title>" + p.title + " | Harbour Lane Bakery</title>"), std::string::npos);
  for (const page& other : PAGES) {
    const std::string mark = other.html == p.html ? "page" : "false";
    EXPECT_NE(html.find("<a href=\"" + other.html + "\" aria-current=\"" + mark + "\">"),
              std::string::npos)
        << "the link to " << other.html << " is not marked " << mark;
  }
  EXPECT_NE(html.find("Built with pxd " + std::string(KIT_VERSION) + ".</p>\n</footer>\n"),
            std::string::npos);
  EXPECT_NE(html.find("<script src=\"site.js\"></script>\n</body>\n</html>\n"), std::string::npos);
  EXPECT_EQ(html.find("Plexidon"), std::string::npos) << "a page note";
  EXPECT_EQ(html.find("PXD_UNDEFINED"), std::string::npos);
}

TEST(ExampleSite, ComposesTheSameFromTheRootAndFromItsOwnFolder) {
  temp_dir t;
  expect_clean_sitebatch(shell("sitebatch examples/site/ \"$1\"", SOURCE_DIR, {t / "root/"}));
  expect_clean_sitebatch(shell("sitebatch ./ \"$1\"", SITE, {t / "own/"}));
  const std::vector<std::string> html = {"index.html", "journal.html", "menu.html", "visit.html"};
  EXPECT_EQ(list_dir(t / "root"), html);
  EXPECT_EQ(list_dir(t / "own"), html);
  for (const page& p : PAGES) {
    SCOPED_TRACE(p.templ);
    const std::string want = read_file(t / "root/" + p.html);
    expect_good_page(p, want);
    EXPECT_EQ(read_file(t / "own/" + p.html), want);
    // pagemake exits 1 even after a clean page: clean is silent.
    EXPECT_EQ(shell("pagemake examples/site/\"$1\" \"$2\"", SOURCE_DIR,
                    {p.templ, t / "pagemake-root/" + p.html})
                  .out,
              "");
    EXPECT_EQ(shell("pagemake \"$1\" \"$2\"", SITE, {p.templ, t / "pagemake-own/" + p.html}).out,
              "");
    EXPECT_EQ(read_file(t / "pagemake-root/" + p.html), want);
    EXPECT_EQ(read_file(t / "pagemake-own/" + p.html), want);
  }
  // pxd build takes the pages, the stylesheet and the script's bundle folder, and leaves the
  // '_' folders out.
  const auto built = shell("pxd build -q examples/site/ \"$1\"", SOURCE_DIR, {t / "pxd"});
  EXPECT_EQ(built.status, 0) << built.out;
  std::vector<std::string> listed = list_dir(t / "pxd");  // its own record is a hidden file
  std::erase_if(listed, [](const std::string& name) { return name.starts_with("."); });
  EXPECT_EQ(listed, (std::vector<std::string>{"index.html", "journal", "journal.html", "menu.html",
                                              "site.js", "style.css", "visit.html"}));
  const std::string bundled = read_file(t / "pxd/site.js");
  EXPECT_LT(bundled.find("/* site.js/10-hours.js */"), bundled.find("/* site.js/20-open-now.js */"))
      << bundled;
  // The journal's posts, Markdown through their section's layout.
  EXPECT_EQ(list_dir(t / "pxd/journal"),
            (std::vector<std::string>{"forty-years.html", "new-oven.html", "slower-rye.html"}));
  const std::string post = read_file(t / "pxd/journal/slower-rye.html");
  for (const char* want : {"<title>A slower rye | Harbour Lane Bakery</title>",
                           "<link rel=\"stylesheet\" href=\"../style.css\">",
                           "<h2 id=\"what-changed\">What changed</h2>", "in bread, rye</p>"})
    EXPECT_NE(post.find(want), std::string::npos) << want << " in\n" << post;
  for (const page& p : PAGES)
    EXPECT_EQ(read_file(t / "pxd/" + p.html), read_file(t / "root/" + p.html)) << p.html;
  EXPECT_NE(read_file(t / "root/journal.html")
                .find("<p>We moved the rye to a slower, colder proof this &hellip;</p>"),
            std::string::npos);
}

TEST(ExampleSite, BuildScriptMakesTheWholeSite) {
  temp_dir t;
  const auto r = shell("\"$1\" examples/site/ \"$2\"", SOURCE_DIR, {BUILD_SITE, t / "out"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(list_dir(t / "out"), BUILT);
  for (const page& p : PAGES) expect_good_page(p, read_file(t / "out/" + p.html));
  EXPECT_EQ(read_file(t / "out/style.css"), read_file(SITE + "/style.css"));
  // Both scripts, minified, in the order of their names: the caller after what it calls, and
  // no comment left.
  const std::string js = read_file(t / "out/site.js");
  const std::size_t defined = js.find("function isOpen(date){"),
                    used = js.find("isOpen(new Date())");
  EXPECT_NE(defined, std::string::npos) << js;
  EXPECT_NE(used, std::string::npos) << js;
  EXPECT_LT(defined, used);
  EXPECT_EQ(js.find("//"), std::string::npos) << js;
  EXPECT_EQ(js.find("/*"), std::string::npos) << js;
  const auto links = shell("sh \"$1\" \"$2\"", "", {CHECK_LINKS, t / "out"});
  EXPECT_EQ(links.status, 0) << links.out;
  EXPECT_TRUE(links.out.ends_with(" 0 broken\n")) << links.out;
}

TEST(ExampleSite, BuildScriptFailsWhenAPageHasAProblem) {
  temp_dir t;
  ASSERT_EQ(shell("cp -R \"$1\" site", t.path(), {SITE}).status, 0);
  write_file(t / "site/broken.pxd", "<@?s pxd_include_path _inc/@><@?i nowhere@>\n");
  const auto r = shell("\"$1\" site \"$2\"", t.path(), {BUILD_SITE, t / "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("File \"nowhere\" not found."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a page reported a problem"), std::string::npos) << r.out;
}

TEST(ExampleSite, ScriptParses) {
  if (!have("node")) GTEST_SKIP() << "node is not installed";
  temp_dir t;
  ASSERT_EQ(shell("\"$1\" examples/site/ \"$2\"", SOURCE_DIR, {BUILD_SITE, t / "out"}).status, 0);
  const auto r = shell("node --check \"$1\"", "", {t / "out/site.js"});
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(CheckLinks, NamesEveryBrokenLinkAndNoOther) {
  temp_dir t;
  write_file(t / "index.html",
             "<a href=\"a.html\">a</a> <a href=\"missing.html\">m</a> <a href=\"sub/\">s</a>\n"
             "<a href=\"https://example.org/\">e</a> <a href=\"mailto:x@example.org\">x</a>\n"
             "<a href=\"#top\">t</a> <img src=\"img/logo.png?v=2\"> <a href=\"empty/\">e</a>\n");
  write_file(t / "a.html", "<a href=\"index.html#top\">back</a>\n");
  write_file(t / "img/logo.png", "");
  write_file(t / "empty/notes.txt", "");
  write_file(t / "sub/index.html", "<a href=\"../a.html\">a</a><link href=\"/gone.css\">\n");
  const auto r = shell("sh \"$1\" \"$2\"", "", {CHECK_LINKS, t.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, t / "index.html: missing.html\n" + t / "index.html: empty/\n" +
                       t / "sub/index.html: /gone.css\n" + "3 pages, 8 links followed, 3 broken\n");
}

// The README's first command, as written, in a copy of the tree's files (what a fresh clone
// holds) on a machine with only a compiler, CMake and make: cmake is called through a wrapper
// that keeps find_package from finding GoogleTest, CLI11 and pkg-config (which finds md4c
// and libfyaml), and nproc says 4, the processors ctest keeps for this test.
// What the command makes must be ignored by git.
TEST(ExampleSite, ReadmeFirstCommandWithOnlyACompilerAndCMake) {
  if (!have("git") || shell("git -C \"$1\" rev-parse", "", {SOURCE_DIR}).status != 0)
    GTEST_SKIP() << "no git checkout to copy the tree from";
  std::string command;
  const auto readme = lines_of(read_file(SOURCE_DIR + "/README.md"));
  const auto marker = std::find(readme.begin(), readme.end(), "<!-- example quickstart -->");
  ASSERT_NE(marker, readme.end()) << "the README marks no first command";
  ASSERT_TRUE(marker + 1 != readme.end() && marker[1].starts_with("```"));
  for (auto l = marker + 2; l != readme.end() && !l->starts_with("```"); ++l)
    if (!l->empty() && !l->starts_with("#")) command += *l + "\n";
  ASSERT_FALSE(command.empty());

  temp_dir t;
  ASSERT_EQ(shell("mkdir src", t.path()).status, 0);
  const auto copied = shell(
      "git ls-files -z --cached --others --exclude-standard |"
      " tar --null -T - --ignore-failed-read -cf - | tar -C \"$1\" -xf -",
      SOURCE_DIR, {t / "src"});
  ASSERT_EQ(copied.status, 0) << copied.out;
  write_file(
      t / "bin/cmake",
      "#!/bin/sh\n"
      "case \" $* \" in *\" -S \"*) exec '" PXD_CMAKE_COMMAND
      "' \"$@\" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"
      " -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON ;; esac\n"
      "exec '" PXD_CMAKE_COMMAND "' \"$@\"\n");
  write_file(t / "bin/nproc", "#!/bin/sh\necho 4\n");
  ASSERT_EQ(shell("chmod +x bin/cmake bin/nproc", t.path()).status, 0);
  // What git would offer to add: everything the command makes must be among what it ignores.
  const std::string untracked = "git ls-files --others --exclude-standard";
  ASSERT_EQ(shell("git init -q", t / "src").status, 0);
  const auto before = shell(untracked, t / "src");

  const auto r = shell(command, t / "src", {}, t / "bin");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto was = lines_of(before.out), now = lines_of(shell(untracked, t / "src").out);
  std::vector<std::string> not_ignored;
  std::set_difference(now.begin(), now.end(), was.begin(), was.end(),
                      std::back_inserter(not_ignored));
  EXPECT_EQ(not_ignored, std::vector<std::string>{}) << ".gitignore misses what the command made";
  EXPECT_NE(r.out.find("GoogleTest not found"), std::string::npos) << "GoogleTest was used";
  EXPECT_NE(r.out.find("CLI11, md4c or libfyaml not found"), std::string::npos) << "CLI11 was used";
  EXPECT_EQ(list_dir(t / "src/out/site"), BUILT);
  const auto links = shell("sh \"$1\" \"$2\"", "", {CHECK_LINKS, t / "src/out/site"});
  EXPECT_EQ(links.status, 0) << links.out;
}

}  // namespace
}  // namespace pxd::testing
