// End-to-end runs of the built `pxd check`: the example site checks clean, a copy of it with one
// planted fault of each kind gives exactly the expected messages (text and JSON), and the exit
// statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "report/report.h"
#include "tests/support/test_support.h"

namespace pxd::testing {
namespace {

// Runs the built program as a child process and compares its exit status, standard output and
// standard error with what each test expects. Small helpers build the command line, pick the
// site's pages and turn a piece of text into the place a message should name. The largest test
// first edits a temporary copy of the site, then derives the expected messages from the edited
// files, and only then runs the checker, so the places match the bytes it reads. The later tests
// write tiny templates of their own into fresh folders.
const std::string PXD = PXD_PATH;
const std::string SOURCE_DIR = PROJECT_SOURCE_DIR;
const std::string SITE = "examples/site";

// Puts the program's path before args, which begin with the subcommand. Paths in args are relative
// to cwd, and messages repeat them as given, so the expected texts can use short names.
run_result pxd(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {PXD};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, cwd);
}

bool is_template(const std::string& name) {
  // The last dot counts, so "a.b.pxd" is judged by ".pxd". The npos test must come first, since
  // substr would throw on it. Case matters: "e.PXD" is not a template.
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos &&
         (name.substr(dot) == ".pxd" || name.substr(dot) == ".plexidon");
}

// The example site's pages: its templates beside each other (its includes live in a folder).
std::vector<std::string> site_pages(const std::string& root) {
  // Names come back relative to root, as "examples/site/index.pxd", so the checker has to run with
  // root as its working folder to find them.
  std::vector<std::string> pages;
  for (const std::string& name : list_dir(root + "/" + SITE))
    if (is_template(name)) pages.push_back(SITE + "/" + name);
  return pages;
}

TEST(PxdCheck, TheExampleSiteChecksClean) {
  const std::vector<std::string> pages = site_pages(SOURCE_DIR);
  // With no pages the command would be a bare "check", which fails for want of a path and says
  // nothing about the site.
  ASSERT_FALSE(pages.empty());
  std::vector<std::string> args = {"check"};
  args.insert(args.end(), pages.begin(), pages.end());
  const auto r = pxd(args, SOURCE_DIR);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Run without -q, so this also holds that a clean run prints no summary line.
  EXPECT_EQ(r.err, "");
}

// "FILE:LINE:COL: " of the first place text stands in file.
std::string place_of(const std::string& root, const std::string& file, const std::string& text) {
  // Reads the file as it stands at the time of the call, so call this after the last edit: two
  // lines put on top of a page move everything below by two.
  const std::string bytes = read_file(root + "/" + file);
  const std::size_t at = bytes.find(text);
  EXPECT_NE(at, std::string::npos) << text << " in " << file;
  line_finder lines;
  lines.provide(file, bytes);
  const line_column lc = lines.find({file, at});
  return file + ":" + std::to_string(lc.line) + ":" + std::to_string(lc.column) + ": ";
}

// Counts newlines, so for a file that ends in one, text appended later begins on line count + 1,
// or count + 2 once a line is also put on top.
std::size_t lines_in(const std::string& path) {
  const std::string bytes = read_file(path);
  return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// ", 'ENTRYname', 'ENTRYname.pxd'" for each entry of the include path a template sets, in the
// order the engine searches them: from the last entry.
std::string candidates_along_include_path(const std::string& bytes, const std::string& name) {
  const std::size_t set = bytes.find("?s pxd_include_path ") + 20;
  std::istringstream entries(bytes.substr(set, bytes.find('@', set) - set));
  std::vector<std::string> path;
  for (std::string e; entries >> e;) path.push_back(e);
  std::string tried;
  for (auto e = path.rbegin(); e != path.rend(); ++e)
    tried += ", '" + *e + name + "', '" + *e + name + ".pxd'";
  return tried;
}

// The JSON lines, parsed back, are the problems of the text form one for one: the first line
// "FILE:LINE:COL: SEVERITY: TEXT [RULE]" of each, its notes and the summary left aside.
void expect_json_lines_restate(const std::string& json_lines, const std::string& text) {
  std::vector<std::string> firsts;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.find(": note: ") == std::string::npos && l.rfind("pxd check:", 0) != 0)
      firsts.push_back(l);
  std::istringstream lines(json_lines);
  std::size_t k = 0;
  for (std::string l; std::getline(lines, l); ++k) {
    const auto o = nlohmann::json::parse(l);
    ASSERT_LT(k, firsts.size());
    EXPECT_EQ(o["file"].get<std::string>() + ":" + std::to_string(o["line"].get<int>()) + ":" +
                  std::to_string(o["column"].get<int>()) + ": " + o["severity"].get<std::string>() +
                  ": " + o["text"].get<std::string>() + " [" + o["rule"].get<std::string>() + "]",
              firsts[k]);
  }
  EXPECT_EQ(k, firsts.size());
}

// Gives each test its own copy of the examples to damage, so the source tree is left alone and
// faults don't carry over between tests.
class PlantedFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy lands at examples/ below the temporary folder, so paths that start with SITE work
    // in both trees. A failed assertion here keeps the test body from running.
    ASSERT_EQ(run({"/bin/cp", "-r", SOURCE_DIR + "/examples", t_.path()}).status, 0);
    // The folder is recognised by its header.pxd under either name. If both had one, "inc", tried
    // last, would be kept.
    for (const std::string dir : {"_inc", "inc"})
      if (exists(t_ / (SITE + "/" + dir + "/header.pxd"))) inc_ = SITE + "/" + dir;
    ASSERT_FALSE(inc_.empty()) << "where are the example site's includes?";
  }
  std::string file(const std::string& rel) { return t_ / rel; }
  void prepend(const std::string& rel, const std::string& text) {
    write_file(file(rel), text + read_file(file(rel)));
  }
  void append(const std::string& rel, const std::string& text) {
    write_file(file(rel), read_file(file(rel)) + text);
  }
  temp_dir t_;
  // Relative to the copy's root and without a final slash, for use both in file() and in expected
  // messages.
  std::string inc_;
};

TEST_F(PlantedFaults, GiveExactlyTheExpectedMessages) {
  const std::string index = SITE + "/index.pxd", journal = SITE + "/journal.plexidon",
                    menu = SITE + "/menu.pxd", visit = SITE + "/visit.pxd";
  const std::string footer = inc_ + "/footer.pxd", nav = inc_ + "/nav.pxd";
  const std::string root = t_.path();
  const std::size_t visit_lines = lines_in(file(visit)), menu_lines = lines_in(file(menu));

  prepend(index, "<@?x@>\n");                                       // unknown-command
  prepend(index, "<@?s motto " + std::string(4100, 'm') + "@>\n");  // too-long
  append(visit, "<@?b");                                            // unclosed-tag
  append(journal, "<@?i nosuch@>\n");                               // include-not-found
  prepend(journal, "<@?m gone x@><@?u 2 -9 short@>\n");             // move-unset, substring-range
  ASSERT_EQ(::mkdir((t_ / "nosuch").c_str(), 0700), 0);             // include-folder
  prepend(menu, "<@?g price@>\n");                                  // unset-variable
  append(menu, "tail\xFF\n");                                       // end-byte
  prepend(visit, "<@?s q Why?@>\n");                                // question-mark
  prepend(footer, "<@ oops ?b @>\n");                               // text-in-tag
  std::string nav_bytes = read_file(file(nav));
  ASSERT_EQ(nav_bytes.back(), '\n');
  nav_bytes.pop_back();
  const std::string nav_last(1, nav_bytes.back());
  write_file(file(nav), nav_bytes);  // no-final-newline

  const std::string tried = "'nosuch' (a folder), 'nosuch.pxd'" +
                            candidates_along_include_path(read_file(file(journal)), "nosuch");

  const std::string from_index_footer = place_of(root, index, "?i footer");
  const std::string n = "note: included from here\n";
  const std::string undefined =
      "note: pagemake writes PXD_UNDEFINED here; under sitebatch the page shows whatever an "
      "earlier page set\n";
  const std::string want =
      // index.pxd, in page order: its own faults, then those of what it includes
      index +
      ":1:4108: error: the value of 'motto' is cut to 4096 bytes, and the page gets an error "
      "note for it [too-long]\n" +
      index + ":2:3: error: unknown command 'x': the page gets an error note [unknown-command]\n" +
      nav + ":" + std::to_string(lines_in(file(nav)) + 1) + ":" +
      std::to_string(nav_bytes.size() - 1 - nav_bytes.rfind('\n')) +
      ": warning: the template does not end with a newline: its last byte '" + nav_last +
      "' is dropped for the newline that ends every composition [no-final-newline]\n" +
      place_of(root, inc_ + "/header.pxd", "?i nav") + n + place_of(root, index, "?i header") + n +
      footer +
      ":1:4: warning: 'oops' inside a tag is dropped: only what commands write reaches the page "
      "[text-in-tag]\n" +
      from_index_footer + n +
      // journal.plexidon
      journal +
      ":1:3: error: rename of 'gone', which this page has not set: nothing is renamed, and the "
      "page gets an error note [move-unset]\n" +
      journal +
      ":1:21: warning: length -9 cuts before the offset 2 (the text has 5 bytes): the whole "
      "rest is written [substring-range]\n" +
      place_of(root, journal, "nosuch") +
      "warning: 'nosuch' is a folder: the include passes over it [include-folder]\n" +
      place_of(root, journal, "nosuch") +
      "error: include of 'nosuch' finds no file [include-not-found]\n" +
      place_of(root, journal, "nosuch") + "note: tried, in order: " + tried + "\n" +
      // menu.pxd
      menu + ":1:6: warning: 'price' is read before this page sets it [unset-variable]\n" + menu +
      ":1:6: " + undefined + menu + ":" + std::to_string(menu_lines + 2) +
      ":5: warning: a 0xFF byte reads as the end of the input: what it stands in (the template, "
      "a tag or an argument) ends here [end-byte]\n" +
      // visit.pxd
      visit +
      ":1:11: error: this '?' starts a command inside the argument, and '@' names none: the "
      "argument ends here and the page gets an error note [question-mark]\n" +
      visit + ":1:11: note: a '?' cannot stand in an argument; in the page's text it can\n" +
      visit + ":" + std::to_string(visit_lines + 2) +
      ":1: error: tag is not closed before the end of the template: the page gets a syntax "
      "error note [unclosed-tag]\n" +
      // a page the command line names that is not there
      SITE +
      "/gone.pxd:1:1: error: cannot open the template: No such file or directory "
      "[read-error]\n" +
      "pxd check: 5 templates, 7 errors, 6 warnings\n";

  std::vector<std::string> args = {"check"};
  const std::vector<std::string> pages = site_pages(root);
  args.insert(args.end(), pages.begin(), pages.end());
  args.push_back(SITE + "/gone.pxd");
  const auto r = pxd(args, root);
  EXPECT_EQ(r.err, want);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);

  // The same problems as JSON lines on standard output, one object each.
  args.insert(args.begin() + 1, {"--format", "json", "-q"});
  const auto j = pxd(args, root);
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.err, "");
  expect_json_lines_restate(j.out, r.err);
}

TEST(PxdCheck, ExitStatuses) {
  temp_dir t;
  write_file(t / "clean.pxd", "<@?s t x@><@?g t@>\n");
  write_file(t / "warns.pxd", "<@?g t@>\n");
  write_file(t / "fails.pxd", "<@?x@>\n");
  struct case_ {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string TRY = "Try 'pxd check --help' for more information.\n";
  const case_ cases[] = {
      {"clean", {"clean.pxd"}, 0, ""},
      {"warnings alone", {"-q", "warns.pxd"}, 0, "*"},
      {"warnings with --werror", {"--werror", "-q", "warns.pxd"}, 1, "*"},
      {"-D sets it first", {"--werror", "-D", "t=x", "warns.pxd"}, 0, ""},
      {"-D joined, and no value", {"--werror", "-Dt", "warns.pxd"}, 0, ""},
      {"errors", {"-q", "fails.pxd", "clean.pxd"}, 1, "*"},
      {"a missing template",
       {"-q", "gone.pxd"},
       1,
       "gone.pxd:1:1: error: cannot open the template: No such file or directory [read-error]\n"},
      {"no path", {}, 2, "pxd check: PATH is required\n" + TRY},
      {"a format it has not",
       {"--format", "xml", "clean.pxd"},
       2,
       "pxd check: --format: xml not in {text,json}\n" + TRY},
      {"-D longer than a variable holds",
       {"-D", "t=" + std::string(4097, 'v'), "clean.pxd"},
       2,
       "pxd check: -D t: a variable's value holds 4096 bytes at most\n" + TRY},
      {"-D with a name longer than a variable's",
       {"-D", std::string(128, 'n') + "=v", "clean.pxd"},
       2,
       "pxd check: -D " + std::string(40, 'n') + ": a variable's name holds 127 bytes at most\n" +
           TRY},
      {"-D without a name",
       {"-D", "=x", "clean.pxd"},
       2,
       "pxd check: -D =x: no variable name before '='\n" + TRY},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = pxd(args, t.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.err != "*") {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// An editor hands its unsaved buffer through a pipe; the places are those of the piped bytes.
TEST(PxdCheck, ATemplateThroughAPipe) {
  // Calls run directly because the pxd helper passes no standard input. The fault is the '?' at
  // column 3 of the second piped line.
  const auto r = run({PXD, "check", "-q", "/dev/stdin"}, "", "text\n<@?x@>\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "/dev/stdin:2:3: error: unknown command 'x': the page gets an error note "
            "[unknown-command]\n");
}

TEST(PxdCheck, AFolderMeansItsTemplatesInByteOrder) {
  temp_dir t;
  // All files hold the same fault, so a file that is checked shows up in the messages. Names
  // starting with '_' or '.', files below such a folder and other extensions, "e.PXD" among them,
  // must stay out.
  for (const std::string name : {"b.pxd", "a.plexidon", "sub/c.pxd", "_partial.pxd", ".hidden.pxd",
                                 "_drafts/d.pxd", "notes.txt", "e.PXD"})
    write_file(t / ("site/" + name), "<@?x@>\n");
  const auto r = pxd({"check", "-q", "site"}, t.path());
  EXPECT_EQ(r.status, 1);
  std::string files;
  std::istringstream lines(r.err);
  // The file name is the text before the first colon; -q keeps the summary line from being taken
  // for one.
  for (std::string l; std::getline(lines, l);) files += l.substr(0, l.find(':')) + " ";
  EXPECT_EQ(files, "site/a.plexidon site/b.pxd site/sub/c.pxd ");
  EXPECT_EQ(pxd({"check", "-q", "site/_partial.pxd"}, t.path()).status, 1)
      << "a file named on the command line is checked whatever its name";
}

// A list is checked as the build composes it: from the pages of the folder checked, and its own
// faults located at the include.
TEST(PxdCheck, ListsOfTheFoldersPages) {
  temp_dir t;
  write_file(t / "site/_layouts/default.pxd", "<@?i pxd:body@>\n");
  write_file(t / "site/_inc/item.pxd", "<@?g title@>\n");
  write_file(t / "site/blog/a.md", "---\ntitle: A\n---\nText\n");
  write_file(t / "site/index.pxd",
             "<@?s list_section blog@><@?s list_item _inc/item.pxd@><@?i pxd:list@>\n");
  EXPECT_EQ(pxd({"check", "--werror", "site"}, t.path()).status, 0);
  write_file(t / "site/index.pxd",
             "<@?s list_item _inc/item.pxd@>\n<@?s list_limit -1@><@?i pxd:list@>\n");
  const auto r = pxd({"check", "-q", "site"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "site/index.pxd:2:23: error: include of 'pxd:list' is refused: list_limit is \"-1\": "
            "not a count of pages [list]\n");
}

// A folder's site file is read as pxd build reads it: its mistakes at their place, and why the
// feeds it asks for are not written, once for the folder whatever asks for them; pxd build says
// the same.
TEST(PxdCheck, TheSiteFileAndAMissingBaseUrl) {
  temp_dir t;
  write_file(t / "site/index.pxd", "home\n");
  write_file(t / "site/_site.yml", "feeds: [blog, news]\npaginate: {blog: ten}\n");
  const std::string mistake =
      "site/_site.yml:2:12: error: 'paginate': blog: the count is a whole number from 1 up, "
      "not \"ten\" [site-file]\n";
  const std::string no_base =
      "site/_site.yml:1:1: warning: no feed and no sitemap.xml is written without a base URL "
      "(base_url in _site.yml, or --base-url): they name pages by their absolute URLs "
      "[base-url]\n";
  auto r = pxd({"check", "-q", "site", "--feed", "docs"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, mistake + no_base);
  r = pxd({"build", "-q", "site", "out", "--feed", "docs"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, mistake + no_base);

  write_file(t / "site/_site.yml", "paginate: [blog]\n");
  EXPECT_EQ(pxd({"check", "--werror", "-q", "site"}, t.path()).err, "");
  r = pxd({"check", "-q", "site", "--feed", "blog=5"}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "site:1:1: warning: no feed and no sitemap.xml is written without a base URL "
            "(base_url in _site.yml, or --base-url): they name pages by their absolute URLs "
            "[base-url]\n");
  r = pxd({"check", "-q", "site", "--feed", "blog=5", "--base-url", "https://example.org/"},
          t.path());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(pxd({"check", "site", "--feed", "a/b"}, t.path()).status, 2);
}

// A list page split in pages, by the site file or the command line, is checked as its first
// page: the variables of a split page are set.
TEST(PxdCheck, AListSplitInPagesAsItsFirstPage) {
  temp_dir t;
  write_file(t / "site/_layouts/default.pxd", "<@?i pxd:body@>\n");
  write_file(t / "site/_inc/item.pxd", "<@?g title@>\n");
  write_file(t / "site/blog/a.md", "---\ntitle: A\n---\nText\n");
  write_file(t / "site/blog/b.md", "---\ntitle: B\n---\nText\n");
  write_file(t / "site/blog/index.pxd",
             "<@?s list_item _inc/item.pxd@><@?i pxd:list@><@?g pxd_list_page@>/"
             "<@?g pxd_list_pages@> <@?g pxd_list_next_page@>\n");
  EXPECT_EQ(pxd({"check", "-q", "--werror", "site"}, t.path()).status, 1) << "not split";
  EXPECT_EQ(pxd({"check", "-q", "--werror", "--paginate", "blog=1", "site"}, t.path()).status, 0);
  write_file(t / "site/_site.yml", "paginate:\n  blog: 1\n");
  const auto r = pxd({"check", "-q", "--werror", "site"}, t.path());
  EXPECT_EQ(r.status, 0) << r.err;
}

// The layouts of the tags' pages are named by no page: they are checked as the pages of the
// first tag and of all tags.
TEST(PxdCheck, TheTagsPagesThroughTheirLayouts) {
  temp_dir t;
  write_file(t / "site/_layouts/default.pxd", "<@?i pxd:body@>\n");
  write_file(t / "site/blog/a.md", "---\ntitle: A\ntags: [red, blue]\n---\nText\n");
  write_file(t / "site/_layouts/tag.pxd", "<@?g pxd_tag@><@?g pxd_tag_count@><@?g list_tag@>\n");
  write_file(t / "site/_layouts/tags.pxd", "<@?i _inc/missing@>\n");
  const auto r = pxd({"check", "-q", "site"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "site/_layouts/tags.pxd:1:6: error: include of '_inc/missing' finds no file "
      "[include-not-found]\n"
      "site/_layouts/tags.pxd:1:6: note: tried, in order: '_inc/missing', "
      "'_inc/missing.pxd'\n"
      "site/_layouts/tags.pxd:1:6: note: pxd_include_path is not set, so no folder was "
      "searched\n"
      "site/_layouts/tags.pxd:1:6: note: composed as tags/index.html, the page of all tags\n");
  write_file(t / "site/_layouts/tags.pxd", "\n");
  write_file(t / "site/_layouts/tag.pxd", "<@?g pxd_tag@><@?g colour@>\n");
  EXPECT_EQ(pxd({"check", "-q", "site"}, t.path()).err,
            "site/_layouts/tag.pxd:1:20: warning: 'colour' is read before this page sets it "
            "[unset-variable]\n"
            "site/_layouts/tag.pxd:1:20: note: pagemake writes PXD_UNDEFINED here; under "
            "sitebatch the page shows whatever an earlier page set\n"
            "site/_layouts/tag.pxd:1:20: note: composed as tags/blue.html, the page of a tag\n");
}

// Markdown pages are checked as the build composes them: front matter, layout lookup, and the
// layout's problems with the page they were composed for.
TEST(PxdCheck, MarkdownPagesThroughTheirLayouts) {
  temp_dir t;
  write_file(t / "site/_layouts/default.pxd", "<@?g pxd_root@><@?g author@><@?i pxd:body@>\n");
  write_file(t / "site/good.md", "---\nauthor: Ann\n---\nText\n");
  write_file(t / "site/bad.md", "---\ntitle: x\ntitle: y\n---\nText\n");
  write_file(t / "site/blog/post.md", "---\nlayout: post\n---\nText\n");
  const auto r = pxd({"check", "-q", "site"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "site/bad.md:3:1: error: 'title' is given twice [front-matter]\n"
            "site/_layouts/default.pxd:1:21: warning: 'author' is read before this page sets it "
            "[unset-variable]\n"
            "site/_layouts/default.pxd:1:21: note: pagemake writes PXD_UNDEFINED here; under "
            "sitebatch the page shows whatever an earlier page set\n"
            "site/_layouts/default.pxd:1:21: note: composed as the layout of site/bad.md\n"
            "site/blog/post.md:1:1: error: no layout for this page [layout-not-found]\n"
            "site/blog/post.md:1:1: note: tried site/_layouts/post.pxd\n");
}

// Checked from the folder above the site, as a CI recipe runs `pxd check src && pxd build src
// out`: what check says of the folder is what the build finds, and a FIFO named like a template
// is left out with a warning instead of waiting for a writer.
TEST(PxdCheck, AFolderIsCheckedAsABuildOfItComposesIt) {
  temp_dir t;
  write_file(t / "site/index.pxd", "<@?i _inc/head.pxd@>body\n");
  write_file(t / "site/_inc/head.pxd", "head\n");
  write_file(t / "site/uses.pxd", "<@?i extra.pxd@>\n");
  write_file(t / "inc/extra.pxd", "extra\n");
  write_file(t / "site/missing.pxd", "<@?i nowhere.pxd@>\n");
  ASSERT_EQ(::mkfifo((t / "site/pipe.pxd").c_str(), 0600), 0);
  const auto r =
      run({"/usr/bin/timeout", "60", PXD, "check", "-q", "--include", "inc", "site"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "site/pipe.pxd:1:1: warning: left out: not a regular file or a folder "
            "[unreadable-source]\n"
            "site/missing.pxd:1:6: error: include of 'nowhere.pxd' finds no file "
            "[include-not-found]\n"
            "site/missing.pxd:1:6: note: tried, in order: 'nowhere.pxd', 'nowhere.pxd.pxd', "
            "'../inc/nowhere.pxd', '../inc/nowhere.pxd.pxd'\n"
            "site/missing.pxd:1:6: note: relative include names resolve against the folder site, "
            "as pxd build resolves them\n");
}

}  // namespace
}  // namespace pxd::testing
