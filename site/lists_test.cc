// Lists of pages drawn from the index: what they show, in which order, and which edits make a
// build compose them again.
#include "site/lists.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pxdcommands/pxdcommands.h"
#include "site/site.h"
#include "tests/support/test_support.h"

namespace pxd::site {
namespace {

using pxd::testing::read_file;
using pxd::testing::temp_dir;
using pxd::testing::write_file;

std::string post(const std::string& front, const std::string& body = "Body.\n") {
  return "---\n" + front + "---\n" + body;
}

// A file written anew, and the outputs the build after it must write.
struct edit {
  const char* what;
  const char* file;
  std::string bytes;
  std::vector<std::string> rebuilt;
};

class SiteLists : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(t / "src/_layouts/default.pxd", "<@?g title@>:<@?i pxd:body@>\n");
    write_file(t / "src/_inc/item.pxd", "[<@?g title@>]\n");
    write_file(t / "src/blog/a.md", post("title: Apple\ndate: 2024-05-01\nweight: 3\n"
                                         "tags: [fruit, red one]\n"));
    write_file(t / "src/blog/b.md", post("title: Cherry\ndate: 2024-07-09\nweight: 1\n"
                                         "tags: [fruit]\n"));
    write_file(t / "src/blog/c.md", post("title: Banana\ndate: 2023-12-31\n"));
    write_file(t / "src/notes/n.md", post("title: Note\ndate: 2025-01-01\ntags: [red one]\n"));
  }
  build_result build(bool drafts = false, std::string base_url = "",
                     std::vector<std::pair<std::string, std::size_t>> feeds = {}) {
    site_options o;
    o.drafts = drafts;
    o.base_url = std::move(base_url);
    o.feeds = std::move(feeds);
    o.src = t / "src";
    o.out = t / "out";
    o.jobs = jobs;
    o.list_rebuilt = true;
    return build_site(o);
  }
  // The list page at rel, built from a template that sets first and then lists.
  std::string listed(const std::string& settings, const std::string& rel = "index.pxd") {
    write_file(t / ("src/" + rel), settings + "<@?s list_item _inc/item.pxd@><@?i pxd:list@>\n");
    const build_result r = build();
    EXPECT_EQ(r.counts.errors, 0u) << settings;
    return read_file(t / ("out/" + rel.substr(0, rel.size() - 4) + ".html"));
  }
  temp_dir t;
  unsigned jobs = 2;
};

TEST_F(SiteLists, SectionTagOrderAndLimit) {
  struct case_ {
    const char* settings;
    const char* shown;
  };
  const case_ cases[] = {
      {"", "[Note]\n[Cherry]\n[Apple]\n[Banana]\n\n"},  // every page of the site, newest first
      {"<@?s list_section blog@>", "[Cherry]\n[Apple]\n[Banana]\n\n"},
      {"<@?s list_section blog@><@?s list_order title@>", "[Apple]\n[Banana]\n[Cherry]\n\n"},
      // Without a weight a page goes last; ties in the order of the sources.
      {"<@?s list_section blog@><@?s list_order weight@>", "[Cherry]\n[Apple]\n[Banana]\n\n"},
      {"<@?s list_order path@>", "[Apple]\n[Cherry]\n[Banana]\n[Note]\n\n"},
      {"<@?s list_section blog@><@?s list_limit 2@>", "[Cherry]\n[Apple]\n\n"},
      {"<@?s list_tag red one@>", "[Note]\n[Apple]\n\n"},
      {"<@?s list_tag red@>", "\n"},  // a tag is matched whole
      {"<@?s list_section nowhere@>", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.settings), c.shown) << c.settings;
}

TEST_F(SiteLists, TheItemSeesTheMemberAndThePageIsLeftAsItWas) {
  write_file(t / "src/_inc/item.pxd",
             "<a href=\"<@?g pxd_root@><@?g pxd_page@>\"><@?g title@></a> <@?g date@> "
             "<@?g site@>;<@?s site changed@>\n");
  // Two folders down, the way back to the root is the listing page's.
  EXPECT_EQ(listed("<@?s title Home@><@?s site S@><@?s list_section notes@>", "x/y/index.pxd"),
            "<a href=\"../../notes/n.html\">Note</a> 2025-01-01 S;\n\n");
  EXPECT_EQ(read_file(t / "out/notes/n.html"), "Note:<p>Body.</p>\n\n");
  write_file(t / "src/index.pxd",
             "<@?s title Home@><@?s list_section notes@><@?s list_item _inc/item.pxd@>"
             "<@?i pxd:list@>|<@?g title@>|<@?g site@>|<@?g pxd_page@>\n");
  (void)build();
  EXPECT_EQ(read_file(t / "out/index.html"),
            "<a href=\"./notes/n.html\">Note</a> 2025-01-01 PXD_UNDEFINED;\n|Home|PXD_UNDEFINED|"
            "index.html\n");
}

TEST_F(SiteLists, WhatCannotBeListedFailsThePage) {
  struct case_ {
    const char* settings;
    const char* said;
  };
  const case_ cases[] = {
      {"<@?s list_order newest@><@?s list_item _inc/item.pxd@>", "list_order is \"newest\""},
      {"<@?s list_limit ten@><@?s list_item _inc/item.pxd@>", "list_limit is \"ten\""},
      {"", "list_item names no template"},
  };
  for (const auto& c : cases) {
    write_file(t / "src/index.pxd", std::string(c.settings) + "<@?i pxd:list@>\n");
    const build_result r = build();
    EXPECT_EQ(r.counts.errors, 1u) << c.settings;
    ASSERT_EQ(r.reports.size(), 1u) << c.settings;
    ASSERT_EQ(r.reports[0].problems.size(), 1u) << c.settings;
    EXPECT_NE(r.reports[0].problems[0].text.find(c.said), std::string::npos)
        << r.reports[0].problems[0].text;
  }
}

// Each edit after a build of the same site; the outputs the next build writes.
TEST_F(SiteLists, AListIsComposedAgainOnlyWhenWhatItShowsChanged) {
  write_file(t / "src/index.pxd",
             "<@?s list_section blog@><@?s list_limit 2@><@?s list_item _inc/item.pxd@>"
             "<@?i pxd:list@>\n");
  write_file(t / "src/fruit.pxd",
             "<@?s list_tag fruit@><@?s list_item _inc/item.pxd@><@?i pxd:list@>\n");
  const edit cases[] = {
      // an edit without bytes removes the file
      {"a body",
       "src/blog/a.md",
       post("title: Apple\ndate: 2024-05-01\nweight: 3\ntags: [fruit, red one]\n", "New.\n"),
       {"blog/a.html"}},
      {"a title",
       "src/blog/a.md",
       post("title: Apricot\ndate: 2024-05-01\ntags: [fruit, red one]\n"),
       {"blog/a.html", "fruit.html", "index.html"}},
      {"a value that no list shows",
       "src/blog/a.md",
       post("title: Apricot\ndate: 2024-05-01\ntags: [fruit, red one]\ndescription: Sweet\n"),
       {"blog/a.html"}},
      {"a member past the limit",
       "src/blog/c.md",
       post("title: Plum\ndate: 2023-12-31\n"),
       {"blog/c.html"}},
      {"the order",
       "src/blog/c.md",
       post("title: Plum\ndate: 2026-01-01\n"),
       {"blog/c.html", "index.html"}},
      {"a new member",
       "src/blog/d.md",
       post("title: Date\ndate: 2020-01-01\ntags: [fruit]\n"),
       {"blog/d.html", "fruit.html"}},
      {"a member gone", "src/blog/b.md", "", {"fruit.html", "index.html"}},
      {"the item", "src/_inc/item.pxd", "(<@?g title@>)\n", {"fruit.html", "index.html"}},
      {"another section", "src/notes/n.md", post("title: Other\n"), {"notes/n.html"}},
  };
  ASSERT_EQ(build().counts.errors, 0u);
  for (const auto& c : cases) {
    if (c.bytes.empty()) {
      ASSERT_EQ(std::remove((t / c.file).c_str()), 0);
    } else {
      write_file(t / c.file, c.bytes);
    }
    const build_result r = build();
    EXPECT_EQ(r.counts.errors, 0u) << c.what;
    std::vector<std::string> written = r.rebuilt;
    std::erase_if(written, [&](const std::string& o) {
      return std::find(r.removed_outputs.begin(), r.removed_outputs.end(), o) !=
             r.removed_outputs.end();
    });
    EXPECT_EQ(written, c.rebuilt) << c.what;
  }
  EXPECT_EQ(read_file(t / "out/index.html"), "(Plum)\n(Apricot)\n\n");
}

// The front matter of the pages is kept beside the record so that a build need not read every
// page to list them; what is kept there is never believed over the pages themselves.
TEST_F(SiteLists, TheKeptFrontMatterIsOnlyAHelp) {
  const std::string settings = "<@?s list_section blog@><@?s list_order title@>";
  const std::string cache = t / ".out.pxd-index";
  EXPECT_EQ(listed(settings), "[Apple]\n[Banana]\n[Cherry]\n\n");
  ASSERT_TRUE(pxd::testing::exists(cache));
  const auto edit_and_list = [&](const char* title) {
    write_file(t / "src/blog/c.md", post(std::string("title: ") + title + "\ndate: 2023-12-31\n"));
    return listed(settings);
  };
  // Torn, emptied, or another file in its place: the pages are read again.
  write_file(cache, read_file(cache).substr(0, 100));
  EXPECT_EQ(edit_and_list("Blueberry"), "[Apple]\n[Blueberry]\n[Cherry]\n\n");
  write_file(cache, "");
  EXPECT_EQ(edit_and_list("Date"), "[Apple]\n[Cherry]\n[Date]\n\n");
  // A link in its place is replaced, not followed.
  const std::string elsewhere = t / "elsewhere";
  write_file(elsewhere, "mine\n");
  ASSERT_EQ(std::remove(cache.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), cache.c_str()), 0);
  EXPECT_EQ(edit_and_list("Banana"), "[Apple]\n[Banana]\n[Cherry]\n\n");
  EXPECT_EQ(read_file(elsewhere), "mine\n");
  struct stat st;
  ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(edit_and_list("Fig"), "[Apple]\n[Cherry]\n[Fig]\n\n");
}

// A build in which no page's front matter changed takes the lists and the pages made for the
// index as the earlier build left them, but only when the record names the kept front matter as
// the one its lists were stated from, and when the tags' layouts are those it was drawn with.
TEST_F(SiteLists, ListsAreTakenAsTheyWereOnlyFromTheIndexTheRecordNames) {
  const std::string settings = "<@?s list_section blog@><@?s list_order title@>";
  const std::string record = t / ".out.pxd-record";
  EXPECT_EQ(listed(settings), "[Apple]\n[Banana]\n[Cherry]\n\n");
  // The list page and the record of this build, put back after the next: the record then says
  // the list shows Banana, and the kept front matter (of the next build) says Blueberry.
  const std::string saved = t / "saved.html";
  ASSERT_EQ(::link((t / "out/index.html").c_str(), saved.c_str()), 0);
  const std::string first_record = read_file(record);
  write_file(t / "src/blog/c.md", post("title: Blueberry\ndate: 2023-12-31\n"));
  ASSERT_EQ(build().counts.errors, 0u);
  EXPECT_EQ(read_file(t / "out/index.html"), "[Apple]\n[Blueberry]\n[Cherry]\n\n");
  ASSERT_EQ(std::rename(saved.c_str(), (t / "out/index.html").c_str()), 0);
  write_file(record, first_record);
  ASSERT_EQ(build().counts.errors, 0u);
  EXPECT_EQ(read_file(t / "out/index.html"), "[Apple]\n[Blueberry]\n[Cherry]\n\n");

  // A tag's layout added with no page changed: the tags' pages come.
  write_file(t / "src/_layouts/tag.pxd",
             "<@?g pxd_tag@>:<@?s list_item _inc/item.pxd@><@?i pxd:list@>\n");
  build_result r = build();
  EXPECT_EQ(r.counts.errors, 0u);
  EXPECT_EQ(r.rebuilt, (std::vector<std::string>{"tags/fruit.html", "tags/red-one.html"}));
  EXPECT_EQ(read_file(t / "out/tags/fruit.html"), "fruit:[Cherry]\n[Apple]\n\n");
  // Its page made again from the earlier build's pages when it is gone.
  ASSERT_EQ(std::remove((t / "out/tags/fruit.html").c_str()), 0);
  r = build();
  EXPECT_EQ(r.rebuilt, (std::vector<std::string>{"tags/fruit.html"}));
  EXPECT_EQ(read_file(t / "out/tags/fruit.html"), "fruit:[Cherry]\n[Apple]\n\n");
}

// Front matter changed without a page moving between sections, tags or drafts: the lists of the
// sections and tags the changed page stands in, and those of the whole site, show it.
TEST_F(SiteLists, AChangedPageIsShownByEveryListItStandsIn) {
  const std::string item = "<@?s list_item _inc/item.pxd@><@?i pxd:list@>\n";
  write_file(t / "src/blog.pxd", "<@?s list_section blog@>" + item);
  write_file(t / "src/notes.pxd", "<@?s list_section notes@>" + item);
  write_file(t / "src/red.pxd", "<@?s list_tag red one@>" + item);
  write_file(t / "src/fruit.pxd", "<@?s list_tag fruit@>" + item);
  write_file(t / "src/all.pxd", item);
  ASSERT_EQ(build().counts.errors, 0u);
  const edit cases[] = {
      {"a title",
       "src/notes/n.md",
       post("title: Memo\ndate: 2025-01-01\ntags: [red one]\n"),
       {"all.html", "notes.html", "notes/n.html", "red.html"}},
      {"a date that moves the page ahead of others",
       "src/blog/a.md",
       post("title: Apple\ndate: 2026-05-01\nweight: 3\ntags: [fruit, red one]\n"),
       {"all.html", "blog.html", "blog/a.html", "fruit.html", "red.html"}},
  };
  for (const auto& c : cases) {
    write_file(t / c.file, c.bytes);
    const build_result r = build();
    EXPECT_EQ(r.counts.errors, 0u) << c.what;
    EXPECT_EQ(r.rebuilt, c.rebuilt) << c.what;
  }
  EXPECT_EQ(read_file(t / "out/red.html"), "[Apple]\n[Memo]\n\n");
  EXPECT_EQ(read_file(t / "out/all.html"), "[Apple]\n[Memo]\n[Cherry]\n[Banana]\n\n");
}

// A page may include so many templates; the items of its lists have a budget each and spend
// none of the page's, all but a list inside an item, which spends the item's.
TEST_F(SiteLists, AnArchiveOfMorePagesThanAPageMayIncludeButNoListOfItself) {
  constexpr int POSTS = PXD_MAX_INCLUDES_PER_PAGE + 1;
  jobs = 8;
  for (int i = 0; i < POSTS; ++i)
    write_file(t / ("src/archive/" + std::to_string(i) + ".md"), post("title: T\n"));
  write_file(t / "src/_inc/line.pxd", ".\n");
  write_file(t / "src/_inc/dot.pxd", "<@?i _inc/line@>\n");
  write_file(t / "src/archive.pxd",
             "<@?s list_section archive@><@?s list_item _inc/dot.pxd@><@?i pxd:list@>"
             "<@?i _inc/line@>\n");
  ASSERT_EQ(build().counts.errors, 0u);
  const std::string archive = read_file(t / "out/archive.html");
  EXPECT_EQ(std::count(archive.begin(), archive.end(), '.'), POSTS + 1) << "and the footer";
  // An item that lists the items again is told once for each item of the page's list, where
  // it first goes too deep, not once for every item at every depth.
  write_file(t / "src/_inc/again.pxd", "<@?i pxd:list@>\n");
  write_file(t / "src/self.pxd",
             "<@?s list_section blog@><@?s list_item _inc/again.pxd@><@?i pxd:list@>\n");
  const build_result r = build();
  std::vector<std::string> told;
  for (const output_report& rep : r.reports)
    for (const problem& p : rep.problems)
      if (p.level == severity::error) told.push_back(p.rule + ": " + p.text);
  EXPECT_EQ(told, std::vector<std::string>(
                      3, "list: include of 'pxd:list' is refused: lists nested deeper than 64"));
}

TEST_F(SiteLists, DraftsAreNeitherBuiltNorListedUnlessAskedFor) {
  write_file(t / "src/blog/d.md", post("title: Draft\ndate: 2030-01-01\ndraft: true\n"));
  write_file(t / "src/index.pxd",
             "<@?s list_section blog@><@?s list_limit 1@><@?s list_item _inc/item.pxd@>"
             "<@?i pxd:list@>\n");
  const auto shown = [&](bool drafts) {
    const build_result r = build(drafts);
    EXPECT_EQ(r.counts.errors, 0u);
    return read_file(t / "out/index.html") +
           (pxd::testing::exists(t / "out/blog/d.html") ? "with d" : "without d");
  };
  EXPECT_EQ(shown(false), "[Cherry]\n\nwithout d");
  EXPECT_EQ(shown(true), "[Draft]\n\nwith d");
  EXPECT_EQ(shown(false), "[Cherry]\n\nwithout d");  // and its page of the build before gone
}

// A build whose pages list nothing reads no front matter but that of the pages it makes: a post
// that became a draft still goes, and a list page added later still sees every member.
TEST_F(SiteLists, WithoutListsBeforeDraftsAndNewListsAreStillRight) {
  ASSERT_EQ(build().counts.errors, 0u);
  ASSERT_TRUE(pxd::testing::exists(t / "out/blog/b.html"));
  write_file(t / "src/blog/b.md", post("title: Cherry\ndate: 2024-07-09\ndraft: true\n"));
  ASSERT_EQ(build().counts.errors, 0u);
  EXPECT_FALSE(pxd::testing::exists(t / "out/blog/b.html")) << "a draft now";
  EXPECT_EQ(listed("<@?s list_section blog@>"), "[Apple]\n[Banana]\n\n");
}

TEST_F(SiteLists, APagePerTagAndOneOfAllTags) {
  write_file(t / "src/_layouts/tag.pxd",
             "<@?g pxd_tag@>=<@?g pxd_tag_count@>@<@?g pxd_page@>:<@?s list_item _inc/item.pxd@>"
             "<@?i pxd:list@>\n");
  write_file(t / "src/_layouts/tags.pxd", "<@?s list_item _inc/tag.pxd@><@?i pxd:tags@>\n");
  write_file(t / "src/_inc/tag.pxd",
             "<@?g pxd_root@><@?g pxd_tag_page@> <@?g pxd_tag@> <@?g pxd_tag_count@>\n");
  write_file(t / "src/notes/x.md",
             post("title: Hostile\ndate: 2000-01-01\ntags: [../../etc/passwd, .hidden, '/']\n"));
  build_result r = build();
  EXPECT_EQ(r.counts.errors, 0u);
  EXPECT_EQ(r.rebuilt,
            (std::vector<std::string>{"blog/a.html", "blog/b.html", "blog/c.html", "notes/n.html",
                                      "notes/x.html", "tags/etc-passwd.html", "tags/fruit.html",
                                      "tags/hidden.html", "tags/index.html", "tags/red-one.html",
                                      "tags/tag.html"}));
  EXPECT_EQ(read_file(t / "out/tags/red-one.html"),
            "red one=2@tags/red-one.html:[Note]\n[Apple]\n\n");
  EXPECT_EQ(read_file(t / "out/tags/etc-passwd.html"),
            "../../etc/passwd=1@tags/etc-passwd.html:[Hostile]\n\n");
  EXPECT_EQ(read_file(t / "out/tags/index.html"),
            "../tags/etc-passwd.html ../../etc/passwd 1\n"
            "../tags/hidden.html .hidden 1\n"
            "../tags/tag.html / 1\n"
            "../tags/fruit.html fruit 2\n"
            "../tags/red-one.html red one 2\n\n");

  // A tag no page carries any more takes its page with it; the count changes on the others'.
  write_file(t / "src/notes/x.md", post("title: Hostile\ndate: 2000-01-01\ntags: [fruit]\n"));
  r = build();
  EXPECT_EQ(r.rebuilt,
            (std::vector<std::string>{"notes/x.html", "tags/fruit.html", "tags/index.html"}));
  EXPECT_EQ(r.removed_outputs, (std::vector<std::string>{"tags/etc-passwd.html", "tags/hidden.html",
                                                         "tags/tag.html"}));
  EXPECT_FALSE(pxd::testing::exists(t / "out/tags/tag.html"));
}

TEST_F(SiteLists, AFeedAndASitemapOnlyWithABaseUrl) {
  write_file(t / "src/index.pxd", "home\n");
  const std::vector<std::pair<std::string, std::size_t>> feeds = {{"blog", 2}};
  build_result r = build(false, "", feeds);
  EXPECT_EQ(r.counts.warnings, 1u);
  EXPECT_FALSE(pxd::testing::exists(t / "out/blog/feed.xml"));
  EXPECT_FALSE(pxd::testing::exists(t / "out/sitemap.xml"));

  r = build(false, "https://example.org", feeds);
  EXPECT_EQ(r.counts.warnings, 0u);
  const std::string feed = read_file(t / "out/blog/feed.xml");
  // The newest two, newest first, the feed as new as its newest entry.
  const auto cherry = feed.find("<title>Cherry</title>");
  const auto apple = feed.find("<title>Apple</title>");
  EXPECT_NE(feed.find("<link rel=\"self\" href=\"https://example.org/blog/feed.xml\"/>"),
            std::string::npos);
  EXPECT_NE(feed.find("  <updated>2024-07-09T00:00:00Z</updated>"), std::string::npos) << feed;
  EXPECT_NE(feed.find("<id>https://example.org/blog/b.html</id>"), std::string::npos) << feed;
  EXPECT_LT(cherry, apple);
  EXPECT_NE(apple, std::string::npos);
  EXPECT_EQ(feed.find("Banana"), std::string::npos);
  const std::string map = read_file(t / "out/sitemap.xml");
  // A page without a date is dated by its source.
  EXPECT_NE(map.find("<loc>https://example.org/index.html</loc>\n    <lastmod>"), std::string::npos)
      << map;
  EXPECT_NE(map.find("<loc>https://example.org/notes/n.html</loc>\n"
                     "    <lastmod>2025-01-01T00:00:00Z</lastmod>"),
            std::string::npos)
      << map;

  const edit cases[] = {
      {"a body",
       "src/blog/b.md",
       post("title: Cherry\ndate: 2024-07-09\nweight: 1\ntags: [fruit]\n", "New.\n"),
       {"blog/b.html"}},
      {"a title",
       "src/blog/b.md",
       post("title: Sour cherry\ndate: 2024-07-09\n"),
       {"blog/b.html", "blog/feed.xml"}},
      {"a date",
       "src/notes/n.md",
       post("title: Note\ndate: 2025-01-02\n"),
       {"notes/n.html", "sitemap.xml"}},
      {"a new page", "src/about.pxd", "about\n", {"about.html", "sitemap.xml"}},
  };
  for (const auto& c : cases) {
    write_file(t / c.file, c.bytes);
    EXPECT_EQ(build(false, "https://example.org", feeds).rebuilt, c.rebuilt) << c.what;
  }
  // Without the base URL they are an earlier build's outputs that no longer are made.
  r = build(false, "", feeds);
  EXPECT_EQ(r.removed_outputs, (std::vector<std::string>{"blog/feed.xml", "sitemap.xml"}));
}

// A feed that shows the members' bodies is made again when a body it shows changes; without
// content it is not, as above.
TEST_F(SiteLists, AFeedWithContentFollowsTheBodiesItShows) {
  write_file(t / "src/_site.yml",
             "base_url: https://example.org/\nfeeds: {blog: 2}\nfeed_content: true\n");
  build_result r = build();
  EXPECT_EQ(r.counts.errors + r.counts.warnings, 0);
  const std::string feed = read_file(t / "out/blog/feed.xml");
  EXPECT_NE(feed.find("<content type=\"html\" xml:base=\"https://example.org/blog/b.html\">"
                      "&lt;p&gt;Body.&lt;/p&gt;\n</content>"),
            std::string::npos)
      << feed;

  const edit cases[] = {
      {"the body of a member shown",
       "src/blog/b.md",
       post("title: Cherry\ndate: 2024-07-09\nweight: 1\ntags: [fruit]\n", "A <b>new</b> body.\n"),
       {"blog/b.html", "blog/feed.xml"}},
      {"the body of a member left out",
       "src/blog/c.md",
       post("title: Banana\ndate: 2023-12-31\n", "Another body.\n"),
       {"blog/c.html"}},
      {"a page of another section",
       "src/notes/n.md",
       post("title: Note\ndate: 2025-01-01\ntags: [red one]\n", "Noted.\n"),
       {"notes/n.html"}},
  };
  for (const auto& c : cases) {
    write_file(t / c.file, c.bytes);
    EXPECT_EQ(build().rebuilt, c.rebuilt) << c.what;
  }
  EXPECT_NE(
      read_file(t / "out/blog/feed.xml").find("&lt;p&gt;A &lt;b&gt;new&lt;/b&gt; body.&lt;/p&gt;"),
      std::string::npos);

  // Without content the feed leaves the bodies out, and a body's edit is the page's alone.
  write_file(t / "src/_site.yml", "base_url: https://example.org/\nfeeds: {blog: 2}\n");
  (void)build();
  EXPECT_EQ(read_file(t / "out/blog/feed.xml").find("<content"), std::string::npos);
  write_file(t / "src/blog/b.md",
             post("title: Cherry\ndate: 2024-07-09\nweight: 1\ntags: [fruit]\n", "Third.\n"));
  EXPECT_EQ(build().rebuilt, std::vector<std::string>{"blog/b.html"});
}

// Sets a file's time of change to the moment at unix seconds.
void set_mtime(const std::string& path, std::int64_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The sitemap read back by an XML parser: each <loc> with its <lastmod>.
std::map<std::string, std::string> sitemap_of(const temp_dir& t) {
  const auto r =
      pxd::testing::run({PYTHON3_PATH, XML_TREE_PATH, t / "out/sitemap.xml", "--dates", "lastmod"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> urls;
  if (r.status != 0) return urls;
  const nlohmann::json set = nlohmann::json::parse(r.out);
  EXPECT_EQ(set["tag"], "urlset");
  EXPECT_EQ(set["ns"], "http://www.sitemaps.org/schemas/sitemap/0.9");
  for (const nlohmann::json& url : set["children"]) {
    EXPECT_EQ(url["tag"], "url");
    std::string loc, lastmod;
    for (const nlohmann::json& c : url["children"])
      (c["tag"] == "loc" ? loc : lastmod) = c["text"].get<std::string>();
    EXPECT_TRUE(urls.emplace(loc, lastmod).second) << loc << " twice";
  }
  return urls;
}

// The sitemap lists the pages of the sources, of the tags and of a split list, each dated by its
// front matter or else by the time its source (or its layout) changed; it is made again when
// what it shows changes, and only then.
TEST_F(SiteLists, TheSitemapListsEveryPageWithItsDate) {
  write_file(t / "src/_site.yml", "base_url: https://example.org/\npaginate: {blog: 2}\n");
  write_file(t / "src/index.pxd", "home\n");
  write_file(t / "src/blog/index.pxd", "<@?s list_item _inc/item.pxd@><@?i pxd:list@>\n");
  write_file(t / "src/blog/d.md", post("title: Draft\ndate: 2024-01-01\ndraft: true\n"));
  write_file(t / "src/_layouts/tag.pxd", "<@?s list_item _inc/item.pxd@><@?i pxd:list@>\n");
  set_mtime(t / "src/index.pxd", 1748779200);         // 2025-06-01T12:00:00Z
  set_mtime(t / "src/blog/index.pxd", 1748779201);    // 2025-06-01T12:00:01Z
  set_mtime(t / "src/_layouts/tag.pxd", 1735689599);  // 2024-12-31T23:59:59Z
  build_result r = build();
  EXPECT_EQ(r.counts.errors + r.counts.warnings, 0);
  const std::string at = "https://example.org/";
  std::map<std::string, std::string> want = {
      {at + "index.html", "2025-06-01T12:00:00Z"},
      {at + "blog/index.html", "2025-06-01T12:00:01Z"},
      {at + "blog/page/2/index.html", "2025-06-01T12:00:01Z"},
      {at + "blog/a.html", "2024-05-01T00:00:00Z"},
      {at + "blog/b.html", "2024-07-09T00:00:00Z"},
      {at + "blog/c.html", "2023-12-31T00:00:00Z"},
      {at + "notes/n.html", "2025-01-01T00:00:00Z"},
      {at + "tags/fruit.html", "2024-12-31T23:59:59Z"},
      {at + "tags/red-one.html", "2024-12-31T23:59:59Z"},
  };
  EXPECT_EQ(sitemap_of(t), want);

  const edit cases[] = {
      {"a body of a page with a date",
       "src/blog/c.md",
       post("title: Banana\ndate: 2023-12-31\n", "Ripe.\n"),
       {"blog/c.html"}},
      {"a page without a date", "src/index.pxd", "home again\n", {"index.html", "sitemap.xml"}},
      // The list's second page, where c stands, shows no tags.
      {"a tag that gives a page",
       "src/blog/c.md",
       post("title: Banana\ndate: 2023-12-31\ntags: [yellow]\n", "Ripe.\n"),
       {"blog/c.html", "sitemap.xml", "tags/yellow.html"}},
      // Every page of the list shows how many pages there are.
      {"a page more for the split list",
       "src/blog/e.md",
       post("title: Elder\ndate: 2022-01-01\n"),
       {"blog/e.html", "blog/index.html", "blog/page/2/index.html", "sitemap.xml"}},
      {"the layout of the tags",
       "src/_layouts/tag.pxd",
       "<@?s list_item _inc/item.pxd@><@?i pxd:list@>.\n",
       {"sitemap.xml", "tags/fruit.html", "tags/red-one.html", "tags/yellow.html"}},
  };
  for (const auto& c : cases) {
    write_file(t / c.file, c.bytes);
    if (std::string(c.file) == "src/index.pxd") set_mtime(t / c.file, 1751371200);
    if (std::string(c.file) == "src/_layouts/tag.pxd") set_mtime(t / c.file, 1751371201);
    EXPECT_EQ(build().rebuilt, c.rebuilt) << c.what;
  }
  want[at + "index.html"] = "2025-07-01T12:00:00Z";
  want[at + "blog/e.html"] = "2022-01-01T00:00:00Z";
  for (const char* tag : {"fruit", "red-one", "yellow"})
    want[at + "tags/" + tag + ".html"] = "2025-07-01T12:00:01Z";
  EXPECT_EQ(sitemap_of(t), want);
}

// The pages a list of `members` posts split 2 a page gives, each as "output: items | variables".
std::vector<std::string> paginated(std::size_t members) {
  temp_dir t;
  write_file(t / "src/_layouts/default.pxd", "<@?i pxd:body@>\n");
  write_file(t / "src/_inc/item.pxd", "<@?g title@>,\n");
  write_file(t / "src/blog/index.pxd",
             "<@?s list_item _inc/item.pxd@><@?i pxd:list@>|<@?g pxd_list_page@>/"
             "<@?g pxd_list_pages@> of <@?g pxd_list_count@> <@?g pxd_list_prev_page@> "
             "<@?g pxd_list_next_page@>\n");
  for (std::size_t k = 1; k <= members; ++k)
    write_file(
        t / ("src/blog/p" + std::to_string(k) + ".md"),
        post("title: P" + std::to_string(k) + "\ndate: 2024-01-0" + std::to_string(k) + "\n"));
  site_options o;
  o.src = t / "src";
  o.out = t / "out";
  o.paginate = {{"blog", 2}};
  const build_result r = build_site(o);
  EXPECT_EQ(r.counts.errors, 0u);
  std::vector<std::string> pages;
  for (const std::string out :
       {"blog/index.html", "blog/page/2/index.html", "blog/page/3/index.html"})
    if (pxd::testing::exists(t / ("out/" + out)))
      pages.push_back(out + ": " + read_file(t / ("out/" + out)));
  return pages;
}

TEST(ListPages, SplitNMembersAPage) {
  using pages = std::vector<std::string>;
  EXPECT_EQ(paginated(0), (pages{"blog/index.html: |1/1 of 0  \n"}));
  EXPECT_EQ(paginated(1), (pages{"blog/index.html: P1,\n|1/1 of 1  \n"}));
  EXPECT_EQ(paginated(2), (pages{"blog/index.html: P2,\nP1,\n|1/1 of 2  \n"}));
  EXPECT_EQ(paginated(3), (pages{"blog/index.html: P3,\nP2,\n|1/2 of 3  blog/page/2/index.html\n",
                                 "blog/page/2/index.html: P1,\n|2/2 of 3 blog/index.html \n"}));
}

// The pages made for the index, as the kept front matter stores them, read back; an output or
// a layout outside OUT or SRC makes the whole list a stranger's.
TEST(GeneratedPages, ReadBackAsWrittenUnlessTheyLeaveTheFolder) {
  generated_page tag;
  tag.output = "tags/red-one.html";
  tag.layout = "_layouts/tag.pxd";
  tag.variables = {{"pxd_tag", "red one"}, {"pxd_tag_count", "2"}};
  generated_page sitemap;
  sitemap.output = "sitemap.xml";
  sitemap.layout = "pxd:list/sitemap";
  sitemap.how = generated_page::made::sitemap;
  sitemap.listed = {{tag.output, tag.layout}};
  const std::vector<generated_page> pages = {tag, sitemap};
  const auto back = parse_generated(generated_bytes(pages));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].output, tag.output);
  EXPECT_EQ((*back)[0].variables, tag.variables);
  EXPECT_EQ((*back)[1].how, generated_page::made::sitemap);
  EXPECT_EQ((*back)[1].listed, sitemap.listed);
  // A feed's layout is the key of what it shows, which for the site's root ends in '/'.
  generated_page feed;
  feed.output = "feed.xml";
  feed.layout = "pxd:list/date/20/date,description,pxd_page,title/section/";
  feed.how = generated_page::made::feed;
  EXPECT_TRUE(parse_generated(generated_bytes(std::vector{feed})));
  for (const char* outside : {"../outside.html", "/etc/passwd", "tags/../../x.html", ""}) {
    generated_page bad = tag;
    bad.output = outside;
    EXPECT_FALSE(parse_generated(generated_bytes(std::vector{bad}))) << outside;
    bad = tag;
    bad.layout = outside;
    EXPECT_FALSE(parse_generated(generated_bytes(std::vector{bad}))) << outside;
    bad = sitemap;
    bad.listed = {{outside, "x.pxd"}};
    EXPECT_FALSE(parse_generated(generated_bytes(std::vector{bad}))) << outside;
  }
}

TEST(ListKeys, ReadBackAsWritten) {
  for (const list_request& r :
       {list_request{}, list_request{list_request::from::section, "blog", list_order::title, 5},
        list_request{list_request::from::tag, "a/b c", list_order::weight, 0},
        list_request{list_request::from::section, "blog", list_order::date, 0, 10, 3, ""},
        list_request{list_request::from::tag, "x/y", list_order::date, 2, 0, 1, "date,title"}}) {
    const auto back = parse_list_key(list_key(r));
    ASSERT_TRUE(back.has_value()) << list_key(r);
    EXPECT_EQ(*back, r);
  }
  EXPECT_FALSE(parse_list_key("pxd:list/newest/0/site"));
  EXPECT_FALSE(parse_list_key("blog/a.md"));
}

}  // namespace
}  // namespace pxd::site
