// End-to-end runs of the link check: pxd build --check-links and pxd check --links OUT on a
// small built site, their messages at the built pages' lines with the sources that made them,
// the JSON form, and the exit statuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace pxd::testing {
namespace {

// Runs the link checker over a small three-page site with known links and compares its messages
// and exit statuses with exact text. The fixture writes the sources into a temporary folder, a
// test may then overwrite or add some, and the pxd helper starts the program on them. A test that
// checks out has to build it first, since check --links is given the built folder alone.
const std::string PXD = PXD_PATH;

// GoogleTest makes a new fixture for each test, so a test that rewrites a source leaves the others
// the clean site.
class PxdLinks : public ::testing::Test {
 protected:
  // The expected totals come from these pages: the start page has two inside links and one to
  // another host, the blog index two and the post one, hence 5 inside and 1 outside. The link to
  // first lacks .html and still has to resolve.
  PxdLinks() {
    write_file(t / "src/index.pxd",
               "<@ ?s title Home@><!DOCTYPE html>\n<title><@?g title@></title>\n"
               "<a href=\"blog/\">blog</a> <a href=\"blog/first.html#more\">more</a>\n"
               "<a href=\"https://example.org/\">elsewhere</a>\n");
    write_file(t / "src/blog/index.pxd", "<a href=\"first\">first</a> <a href=\"../\">home</a>\n");
    write_file(t / "src/blog/first.pxd", "<h2 id=\"more\">More</h2><img src=\"../logo.png\">\n");
    write_file(t / "src/logo.png", "png");
  }
  run_result pxd(std::vector<std::string> args) {
    // args is a copy, so putting the program in front leaves the caller's vector alone.
    args.insert(args.begin(), PXD);
    return run(args, t.path());
  }
  temp_dir t;
};

TEST_F(PxdLinks, CleanSiteChecksClean) {
  const auto b = pxd({"build", "-q", "--check-links", "src", "out"});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.err, "");
  const auto c = pxd({"check", "--links", "out"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err,
            "pxd check: 3 pages, 5 links inside the site, 0 broken; 1 link to other hosts, not "
            "fetched\n");
}

TEST_F(PxdLinks, BrokenLinkAndFragmentAtTheirLines) {
  // One rewrite breaks two of the five links: the id more becomes less, and no logo.gif exists.
  write_file(t / "src/blog/first.pxd", "<h2 id=\"less\">More</h2>\n<img src=\"../logo.gif\">\n");
  const auto b = pxd({"build", "--check-links", "src", "out"});
  EXPECT_EQ(b.status, 1);
  // The column is that of the attribute, not of its tag: the first link and the space after it
  // fill columns 1 to 25, the second tag's opening takes 26 to 28, so href stands at 29.
  const std::string want_index =
      "out/index.html:3:29: error: link \"blog/first.html#more\" names no element \"more\" in "
      "out/blog/first.html [broken-link]\n";
  const std::string want_first =
      "out/blog/first.html:2:6: error: link \"../logo.gif\" names no file: out/logo.gif is not "
      "there [broken-link]\n";
  // Joining both errors and their notes into one search string also fixes the order: the blog page
  // before the start page, each note right after its error.
  EXPECT_NE(b.err.find(want_first +
                       "out/blog/first.html:2:6: note: the page was made from "
                       "src/blog/first.pxd\n" +
                       want_index +
                       "out/index.html:3:29: note: the page was made from src/index.pxd\n"
                       "pxd build: 3 pages, 5 links inside the site, 2 broken; 1 link to other "
                       "hosts, not fetched\n"),
            std::string::npos)
      << b.err;

  // Without the source folder, the record still tells which source made the page.
  const auto c = pxd({"check", "-q", "--links", "out/", "--format", "json"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "");
  // JSON output is one object per line, so each line is parsed by itself.
  std::istringstream lines(c.out);
  std::vector<nlohmann::json> got;
  for (std::string l; std::getline(lines, l);) got.push_back(nlohmann::json::parse(l));
  // Stops the test on a wrong count, since the checks below index both elements.
  ASSERT_EQ(got.size(), 2u) << c.out;
  EXPECT_EQ(got[1]["file"], "out/index.html");
  EXPECT_EQ(got[1]["line"], 3);
  EXPECT_EQ(got[1]["column"], 29);
  EXPECT_EQ(got[1]["rule"], "broken-link");
  EXPECT_EQ(got[1]["notes"], nlohmann::json::array({"the page was made from index.pxd of the "
                                                    "source folder"}));
  EXPECT_EQ(got[0]["file"], "out/blog/first.html");
  EXPECT_EQ(got[0]["line"], 2);

  // An HTML file copied as it stands is named as its own source.
  write_file(t / "src/old.html", "<p>\n<a href=\"blog/first.html#more\">");
  // The new page's link is broken because the post still has the id less.
  const auto o = pxd({"build", "-q", "--check-links", "src", "out"});
  EXPECT_NE(o.err.find("out/old.html:2:4: note: the page was made from src/old.html\n"),
            std::string::npos)
      << o.err;

  // A folder no build made: the pages alone, no notes.
  write_file(t / "plain/a.html", "<a href=\"b.html\">");
  const auto p = pxd({"check", "-q", "--links", "plain"});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err,
            "plain/a.html:1:4: error: link \"b.html\" names no file: plain/b.html is not there "
            "[broken-link]\n");
}

TEST_F(PxdLinks, StatusesOfWhatCannotBeChecked) {
  struct case_ {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // A folder that cannot be read gives 1, a wrong command line gives 2 with a pointer to --help.
  const case_ cases[] = {
      {"no folder",
       {"check", "--links", "gone"},
       1,
       "pxd check: cannot read gone: No such file or directory\n"},
      {"a file for a folder",
       {"check", "--links", "src/logo.png"},
       1,
       "pxd check: cannot read src/logo.png: Not a directory\n"},
      {"nothing to check",
       {"check"},
       2,
       "pxd check: PATH is required\nTry 'pxd check --help' for more information.\n"},
      {"--links without its folder",
       {"check", "--links"},
       2,
       "pxd check: --links: 1 required OUT missing\nTry 'pxd check --help' for more "
       "information.\n"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = pxd(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace pxd::testing
