// The site file: what it reads, where its mistakes are told, how the command line goes over it,
// and which outputs a change of it rebuilds.
#include "site/site_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "site/site.h"
#include "tests/support/test_support.h"

namespace pxd::site {
namespace {

using pxd::testing::read_file;
using pxd::testing::temp_dir;
using pxd::testing::write_file;

// The site file at t/src read back; with its problems as "LINE:COL level: text".
struct read_back {
  site_file file;
  std::vector<std::string> problems;
};

// Writes bytes over the site file of t, reads it through a descriptor of the source folder, and
// spells each problem out as one string, so that a test case can compare position, level and text
// at once. The file and rule of every problem are checked here, for all the tests that call it.
read_back read_in(const temp_dir& t, const std::string& bytes) {
  write_file(t / "src/_site.yml", bytes);
  const fd_owner src(::open((t / "src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  read_back r{read_site_file(src.get(), "src"), {}};
  line_finder lines;
  for (const problem& p : r.file.problems) {
    EXPECT_EQ(p.where.file, "src/_site.yml");
    EXPECT_EQ(p.rule, "site-file");
    // The problem names the file "src/_site.yml", as messages show it; the offset is looked up in
    // the real file under t.
    const line_column at = lines.find({t / "src/_site.yml", p.where.offset});
    r.problems.push_back(std::to_string(at.line) + ":" + std::to_string(at.column) + " " +
                         severity_name(p.level) + ": " + p.text);
  }
  return r;
}

// Each request ends in a space and the order is kept, so a comparison covers the order too. The
// whole site has an empty name and shows as "=20 ".
std::string feeds_of(const std::vector<feed_request>& feeds) {
  std::string s;
  for (const auto& f : feeds) s += f.section + "=" + std::to_string(f.count) + " ";
  return s;
}
std::string pages_of(const std::vector<paginate_request>& pages) {
  std::string s;
  for (const auto& p : pages) s += p.section + "=" + std::to_string(p.per_page) + " ";
  return s;
}

TEST(SiteFile, ReadsEveryFormOfItsKeys) {
  temp_dir t;
  // This folder holds no _site.yml, which is the one case that leaves present false.
  const fd_owner none(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(read_site_file(none.get(), t.path()).present);

  struct case_ {
    const char* name;
    std::string bytes;
    std::string feeds, paginate;
  };
  // "news/" loses its slash and comes back as news. The lists give no counts, so the defaults of
  // the two request types show: 20 for a feed, 10 for a list page. Both spellings of null, nothing
  // at all and "~", ask for nothing and are no mistake.
  const case_ cases[] = {
      {"mappings", "feeds: {blog: 5, news/: 2}\npaginate:\n  blog: 3\n", "blog=5 news=2 ",
       "blog=3 "},
      {"lists take the default counts", "feeds: [blog, \"\"]\npaginate:\n  - blog\n",
       "blog=20 =20 ", "blog=10 "},
      {"empty lists", "feeds: []\npaginate: {}\n", "", ""},
      {"null values", "feeds:\npaginate: ~\n", "", ""},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const read_back r = read_in(t, c.bytes);
    EXPECT_TRUE(r.file.present);
    EXPECT_EQ(r.problems, std::vector<std::string>());
    EXPECT_EQ(feeds_of(r.file.feeds), c.feeds);
    EXPECT_EQ(pages_of(r.file.paginate), c.paginate);
  }
  const read_back r =
      read_in(t, "# the site\nbase_url: https://example.org/\nfeed_content: true\n");
  EXPECT_EQ(r.file.base_url, "https://example.org/");
  EXPECT_TRUE(r.file.feed_content);
  EXPECT_EQ(r.problems, std::vector<std::string>());
}

TEST(SiteFile, MistakesAreToldWhereTheyStandAndTheRestIsKept) {
  temp_dir t;
  struct case_ {
    const char* name;
    std::string bytes;
    std::vector<std::string> problems;
    std::string feeds;
  };
  // Columns count from 1 and point at the entry, not at the whole setting: in "feeds: [blog, a/b,
  // ..]" the text a/b starts at column 15 and ".." at column 20. A bad count is told at its key,
  // hence 2:3 for "  blog: 0". A mistake found by sections_of costs one entry, as with "blog/"
  // after "blog"; one found by the YAML parser inside feeds, as with the same key twice, leaves no
  // feeds at all. Feeds that stand before a later unreadable line are kept.
  const case_ cases[] = {
      {"a count that is no count",
       "feeds:\n  blog: 0\n  news: 3\n  more: x\n",
       {"2:3 error: 'feeds': blog: the count is a whole number from 1 up, not \"0\"",
        "4:3 error: 'feeds': more: the count is a whole number from 1 up, not \"x\""},
       "news=3 "},
      {"a section that leaves the top",
       "feeds: [blog, a/b, ..]\n",
       {"1:15 error: 'feeds': a/b: a section is a folder at the top of the source folder",
        "1:20 error: 'feeds': ..: a section is a folder at the top of the source folder"},
       "blog=20 "},
      {"a section twice",
       "feeds: [blog, blog/]\n",
       {"1:15 error: 'feeds': the section blog is given twice"},
       "blog=20 "},
      {"a key twice",
       "feeds: {blog: 1, blog: 2}\n",
       {"1:18 error: 'blog' is given twice in 'feeds'"},
       ""},
      {"a value that is neither list nor mapping",
       "feeds: blog\n",
       {"1:1 error: 'feeds' is a mapping of sections to counts (feeds: {blog: 20}) or a list of "
        "sections (feeds: [blog])"},
       ""},
      {"a mapping inside",
       "feeds:\n  blog: {a: 1}\n",
       {"2:9 error: an entry of 'feeds' must hold a single value"},
       ""},
      {"a boolean that is none and a base URL that is a list",
       "feed_content: yes\nbase_url: [a]\n",
       {"1:1 error: 'feed_content' is true or false",
        "2:1 error: 'base_url' is the URL the site is published at (base_url: "
        "https://example.org/)"},
       ""},
      {"an unknown key is a warning",
       "feeds: [blog]\ntheme: dark\n",
       {"2:1 warning: 'theme' is no setting of the site file (base_url, feeds, paginate, "
        "feed_content): left alone"},
       "blog=20 "},
      {"not a mapping",
       "- blog\n",
       {"1:1 error: the site file must be a mapping of names to values, not a list"},
       ""},
      {"YAML that does not read",
       "feeds: [blog]\nbase_url: \"https://example.org/\n",
       {"2:12 error: double-quoted scalar without closing quote"},
       "blog=20 "},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const read_back r = read_in(t, c.bytes);
    EXPECT_EQ(r.problems, c.problems);
    EXPECT_EQ(feeds_of(r.file.feeds), c.feeds);
  }
}

TEST(SiteFile, TheCommandLineGoesOverIt) {
  site_file f;
  f.base_url = "https://a.example/";
  f.feeds = {{"blog", 5}, {"news", 5}};
  f.feeds_offset = 7;
  f.paginate = {{"blog", 3}};
  // The empty base URL leaves the file's in force. news takes the count 2 in its old place, while
  // the whole site, "", and docs are new and go to the end.
  site_settings s = merged_settings(f, "src", "", {{"news", 2}, {"", 9}}, {{"docs", 4}});
  EXPECT_EQ(s.base_url, "https://a.example/");
  EXPECT_EQ(feeds_of(s.feeds), "blog=5 news=2 =9 ");
  EXPECT_EQ(pages_of(s.paginate), "blog=3 docs=4 ");
  EXPECT_EQ(base_url_problem(s), std::nullopt);
  // Without feeds on the command line the file's stay; blog is paginated by 6 in place of 3, not
  // listed twice.
  s = merged_settings(f, "src", "https://b.example/", {}, {{"blog", 6}});
  EXPECT_EQ(s.base_url, "https://b.example/");
  EXPECT_EQ(pages_of(s.paginate), "blog=6 ");

  // Without a base URL the warning points at what asked for the feeds.
  f.base_url.clear();
  // The offset 7 set above has to come back unchanged as the place of the warning.
  const auto why = base_url_problem(merged_settings(f, "src", "", {}, {}));
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->where, (source_location{"src/_site.yml", 7}));
  EXPECT_EQ(why->rule, "base-url");
  EXPECT_EQ(why->level, severity::warning);
  // With an empty site_file the feed can only come from the command line, so the place is the
  // source folder itself, at offset 0.
  const auto from_line = base_url_problem(merged_settings({}, "src", "", {{"blog", 1}}, {}));
  ASSERT_TRUE(from_line.has_value());
  EXPECT_EQ(from_line->where, (source_location{"src", 0}));
  // No base URL and no feeds: nothing is lacking, so nothing is told.
  EXPECT_EQ(base_url_problem(merged_settings({}, "src", "", {}, {})), std::nullopt);
}

// A build that goes by the site file: its settings are the build's, and a change of them
// rebuilds the pages as a change of the command line does, while an edit that changes no setting
// rebuilds nothing.
TEST(SiteFile, ABuildGoesByItAndItsChangesRebuild) {
  temp_dir t;
  write_file(t / "src/_layouts/default.pxd", "<@?g title@>:<@?i pxd:body@>\n");
  write_file(t / "src/_inc/item.pxd", "[<@?g title@>]\n");
  write_file(t / "src/blog/index.pxd", "<@?s list_item _inc/item.pxd@><@?i pxd:list@>\n");
  for (const char* n : {"1", "2", "3"})
    write_file(t / (std::string("src/blog/p") + n + ".md"),
               std::string("---\ntitle: P") + n + "\ndate: 2024-01-0" + n + "\n---\nBody.\n");
  // Every call builds the same source folder into the same output folder, so each build below is
  // measured against the one before it and their order matters. The argument plays the part of the
  // command line's base URL; left empty, the site file's counts.
  const auto build = [&](std::string base_url = "") {
    site_options o;
    o.src = t / "src";
    o.out = t / "out";
    o.jobs = 2;
    o.list_rebuilt = true;
    o.base_url = std::move(base_url);
    return build_site(o);
  };
  write_file(t / "src/_site.yml",
             "base_url: https://example.org/\nfeeds: {blog: 2}\npaginate: {blog: 2}\n");
  build_result r = build();
  EXPECT_EQ(r.counts.errors + r.counts.warnings, 0);
  // Three posts at two to a page make a second list page. It holds P1 alone, because the list runs
  // from the newest date to the oldest.
  EXPECT_EQ(r.rebuilt, (std::vector<std::string>{"blog/feed.xml", "blog/index.html", "blog/p1.html",
                                                 "blog/p2.html", "blog/p3.html",
                                                 "blog/page/2/index.html", "sitemap.xml"}));
  EXPECT_NE(read_file(t / "out/blog/feed.xml").find("https://example.org/blog/p3.html"),
            std::string::npos);
  EXPECT_EQ(read_file(t / "out/blog/page/2/index.html"), "[P1]\n\n");

  write_file(t / "src/_site.yml",
             "# the same settings\nbase_url: https://example.org/\nfeeds: {blog: 2}\n"
             "paginate: {blog: 2}\n");
  // The file's bytes differ from the last build, its settings do not.
  EXPECT_EQ(build().rebuilt, std::vector<std::string>());
  // The command line's base URL goes over the file's: every page is made again, and those whose
  // bytes it changes are written.
  r = build("https://other.example/");
  EXPECT_NE(read_file(t / "out/blog/feed.xml").find("https://other.example/blog/p3.html"),
            std::string::npos);
  // Seven is all that the first build made: the list's two pages, three posts, the feed and the
  // sitemap.
  EXPECT_EQ(r.pages_built, 7u);

  // The base URL now stands in the file with the value the last build was given. What changes is
  // the missing paginate: all three posts return to one list, and the second page, left without a
  // source, is removed.
  write_file(t / "src/_site.yml", "base_url: https://other.example/\nfeeds: {blog: 2}\n");
  r = build();
  EXPECT_EQ(r.removed_outputs, std::vector<std::string>{"blog/page/2/index.html"});
  EXPECT_EQ(read_file(t / "out/blog/index.html"), "[P3]\n[P2]\n[P1]\n\n");

  // A mistake fails the build and is told at its place; what reads well still counts.
  write_file(t / "src/_site.yml",
             "base_url: https://other.example/\nfeeds: {blog: 2}\nx: 1\n"
             "paginate: {blog: none}\n");
  r = build();
  // The error is the count "none" and the warning is the unknown key x; both arrive in a single
  // report, under the site file's own path.
  EXPECT_EQ(r.counts.errors, 1);
  EXPECT_EQ(r.counts.warnings, 1);
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports.front().output, t / "src/_site.yml");
  // base_url and feeds still read well, so the feed is still asked for and stays in the output
  // folder despite the error.
  EXPECT_TRUE(pxd::testing::exists(t / "out/blog/feed.xml"));
}

}  // namespace
}  // namespace pxd::site
