/*
 * Checks dates, XML escaping, the feed and sitemap documents, and tag file names against exact
 * expected values. Dates, escaping and tag names are compared as strings, mostly from tables whose
 * rows are named in the failure trace. Documents instead go through parsed(), which has a Python
 * parser turn the XML into a JSON tree; children() and text_of() then pick elements out of it. The
 * document tests thus compare what a reader would receive, so layout and the choice of escapes may
 * change freely, while a lost element or a doubly escaped text fails.
 */
#include "feeds/feeds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "tests/support/test_support.h"

namespace pxd::feeds {
namespace {

using nlohmann::json;
using pxd::testing::run;
using pxd::testing::temp_dir;
using pxd::testing::write_file;

// The document as Python's XML parser reads it; fails the test when it is not well-formed or an
// element named in dates holds no RFC 3339 date-time.
json parsed(const std::string& xml, const std::string& dates) {
  const temp_dir dir;
  write_file(dir / "doc.xml", xml);
  const auto r = run({PYTHON3_PATH, XML_TREE_PATH, dir / "doc.xml", "--dates", dates});
  // EXPECT and not ASSERT, because a fatal GoogleTest assertion needs a function that returns
  // void. The message carries the parser's complaint and the whole document.
  EXPECT_EQ(r.status, 0) << r.err << xml;
  return r.status == 0 ? json::parse(r.out) : json::object();
}

// The children of e named tag, in order.
std::vector<json> children(const json& e, const std::string& tag) {
  // Direct children only, so asking a feed for its title does not find the titles of its entries.
  // The result is empty when there is no match, which is how the tests show that an optional
  // element was left out.
  std::vector<json> out;
  for (const json& c : e["children"])
    if (c["tag"] == tag) out.push_back(c);
  return out;
}

// Demands exactly one such child: a missing element and a repeated one both fail. With none it
// returns an empty string, so the remaining checks still run.
std::string text_of(const json& e, const std::string& tag) {
  const auto c = children(e, tag);
  EXPECT_EQ(c.size(), 1u) << "one <" << tag << "> in <" << e["tag"] << ">";
  return c.empty() ? "" : c[0]["text"].get<std::string>();
}

// An unreadable date fails the test but yields 1970-01-01 in its place, so the caller can go on
// and report its other checks.
date_time at(std::string_view text) {
  const auto d = parse_date(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(date_time{});
}

// ---------------------------------------------------------------------------------------------
// Dates

TEST(Dates, ReadAndWrittenAsRfc3339) {
  struct case_ {
    const char* name;
    std::string_view input, want;
  };
  // Several rows cross a boundary in UTC: 23:00 on 2025-12-31 at -05:30 is 04:30 on 2026-01-01, so
  // the offset has to be applied before the day is worked out, or the wrong year is written. The
  // 1969 row has negative seconds, where division that rounds toward zero would land on the wrong
  // day. 2000 is a leap year because it divides by 400.
  const case_ cases[] = {
      {"day alone is midnight UTC", "2026-03-01", "2026-03-01T00:00:00Z"},
      {"space and minutes", "2026-03-01 09:30", "2026-03-01T09:30:00Z"},
      {"T and seconds", "2026-03-01T09:30:15", "2026-03-01T09:30:15Z"},
      {"Z", "2026-03-01T09:30:15Z", "2026-03-01T09:30:15Z"},
      {"lower-case t and z", "2026-03-01t09:30:15z", "2026-03-01T09:30:15Z"},
      {"fraction dropped", "2026-03-01T09:30:15.250Z", "2026-03-01T09:30:15Z"},
      {"offset kept", "2026-03-01T00:30:00+01:00", "2026-03-01T00:30:00+01:00"},
      {"negative offset across a year", "2025-12-31T23:00:00-05:30", "2025-12-31T23:00:00-05:30"},
      {"leap day", "2024-02-29", "2024-02-29T00:00:00Z"},
      {"year 2000 was leap", "2000-02-29", "2000-02-29T00:00:00Z"},
      {"before 1970", "1969-07-20T20:17:40Z", "1969-07-20T20:17:40Z"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rfc3339(at(c.input)), c.want);
  }
  // The same moment whatever the offset it was written in.
  EXPECT_EQ(at("2026-03-01T00:30:00+01:00").unix_seconds, at("2026-02-28T23:30:00Z").unix_seconds);
  // Pins the absolute scale: one day after the epoch is 24 * 3600 seconds. The round trips above
  // would still pass if reading and writing were both shifted by the same amount.
  EXPECT_EQ(at("1970-01-02").unix_seconds, 86400);
}

TEST(Dates, RefusedWhenNoRealMoment) {
  // Each text breaks one rule: a part missing or not at full width, a day the calendar lacks (1900
  // divides by 100 but not by 400, so it had no 29 February), an hour, minute or second past its
  // range (a leap second :60 included), an offset without its colon, a point with no digits after
  // it, or text left over after a complete date.
  for (const char* bad :
       {"", "2026", "2026-3-1", "2026-02-30", "1900-02-29", "2026-13-01", "2026-00-10",
        "2026-01-01T24:00", "2026-01-01T10:60", "2026-01-01T10:00:60", "2026-01-01T10",
        "2026-01-01T10:00+0100", "2026-01-01T10:00:00.Z", "2026-01-01T10:00:00Zjunk", "2026-01-01x",
        "yesterday"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_date(bad).has_value());
  }
}

TEST(Dates, OutsideFourDigitYearsWrittenAtTheEdge) {
  // Half the 64-bit range lies some 146 billion years from 1970, far outside the four year digits
  // RFC 3339 has room for. The result is held at the first or last second that can be written, so
  // it keeps its fixed width and stays a valid date.
  EXPECT_EQ(rfc3339({INT64_MAX / 2, 0}), "9999-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339({INT64_MIN / 2, 0}), "0000-01-01T00:00:00Z");
}

// ---------------------------------------------------------------------------------------------
// Escaping

TEST(Escaping, MarkupAndCharactersXmlCannotHold) {
  struct case_ {
    const char* name;
    std::string_view input, text, attribute;
  };
  // Rows differ in whether a character is replaced or dropped. U+FFFE is well-formed UTF-8 that
  // XML forbids, so it vanishes; bytes that do not decode become one U+FFFD each, so the three
  // bytes of an encoded surrogate give three. A carriage return is a reference even in text, since
  // a parser would otherwise turn it into a newline. DEL (0x7F) is allowed by XML 1.0 and stays.
  // The row with a NUL gives its length, 6, because a plain literal would end at the NUL.
  const case_ cases[] = {
      {"markup", "a<b>&\"c'", "a&lt;b&gt;&amp;\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
      {"CDATA end", "]]>", "]]&gt;", "]]&gt;"},
      {"white space", "a\tb\nc\r", "a\tb\nc&#13;", "a&#9;b&#10;c&#13;"},
      {"control characters dropped", std::string_view("a\0b\x01\x1f\x7f", 6), "ab\x7f", "ab\x7f"},
      {"U+FFFE and U+FFFF dropped", "a\xEF\xBF\xBE\xEF\xBF\xBF", "a", "a"},
      {"UTF-8 kept", "caf\xC3\xA9 \xF0\x9F\x8D\x9E", "caf\xC3\xA9 \xF0\x9F\x8D\x9E",
       "caf\xC3\xA9 \xF0\x9F\x8D\x9E"},
      {"stray bytes replaced", "a\xFF\xC3", "a\xEF\xBF\xBD\xEF\xBF\xBD",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate replaced", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong replaced", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xml_text(c.input), c.text);
    EXPECT_EQ(xml_attribute(c.input), c.attribute);
  }
}

// ---------------------------------------------------------------------------------------------
// Documents, read back by an XML parser

// Texts that break a writer that does not escape, or writes what XML cannot hold.
const std::string HOSTILE = "Bread & <b>butter</b> \"]]> \x01\x02\xFF caf\xC3\xA9\r\n";

TEST(Atom, RequiredElementsDatesAndTextsReadBack) {
  // The id and author are left unset on purpose, to exercise what stands in for them. The two
  // entries are opposites: the first has an id and a summary but no content, the second has
  // content and its base but neither of the others, so each optional part is seen both present and
  // left out.
  atom_feed f;
  f.title = HOSTILE;
  // An ampersand and quotes in the link test both kinds of escaping at once, as this URL is
  // written in the href attribute and also as the text of the id element.
  f.link = "https://example.org/blog/?a=1&b=\"2\"";
  f.self_link = "https://example.org/blog/feed.xml";
  f.updated = at("2026-03-02T10:00:00+02:00");
  f.entries.push_back({.title = "Rye",
                       .link = "https://example.org/blog/rye.html",
                       .id = "tag:example.org,2026:rye",
                       .updated = at("2026-03-02"),
                       .summary = HOSTILE,
                       .content_html = "",
                       .content_base = ""});
  f.entries.push_back({.title = "Crumb",
                       .link = "https://example.org/blog/crumb.html",
                       .id = "",
                       .updated = at("2026-02-01T08:00:00Z"),
                       .summary = "",
                       .content_html = "<p>A <em>soft</em> crumb &amp; crust</p>",
                       .content_base = "https://example.org/blog/crumb.html?a&b"});
  const json feed = parsed(atom_xml(f), "updated");

  EXPECT_EQ(feed["tag"], "feed");
  EXPECT_EQ(feed["ns"], "http://www.w3.org/2005/Atom");
  // What the parser reads is the text given, less what XML cannot hold.
  const std::string readable = "Bread & <b>butter</b> \"]]> \xEF\xBF\xBD caf\xC3\xA9\r\n";
  // The two control characters are gone, the lone 0xFF has become U+FFFD, and the final "\r\n" is
  // still two characters, which holds only because the carriage return was written as a reference.
  EXPECT_EQ(text_of(feed, "title"), readable);
  EXPECT_EQ(text_of(feed, "id"), f.link);  // the link stands for a missing id
  EXPECT_EQ(text_of(feed, "updated"), "2026-03-02T10:00:00+02:00");
  // No author was set, so the title stands in, with the same escaping.
  EXPECT_EQ(text_of(children(feed, "author").at(0), "name"), readable);
  // Pairs in a set, so the order in which the feed writes its two links does not matter.
  std::set<std::pair<std::string, std::string>> links;
  for (const json& l : children(feed, "link"))
    links.insert({l["attrs"]["rel"].get<std::string>(), l["attrs"]["href"].get<std::string>()});
  EXPECT_EQ(links, (std::set<std::pair<std::string, std::string>>{{"alternate", f.link},
                                                                  {"self", f.self_link}}));

  const auto entries = children(feed, "entry");
  // Fatal, since the lines below index both entries.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(text_of(entries[0], "title"), "Rye");
  EXPECT_EQ(text_of(entries[0], "id"), "tag:example.org,2026:rye");
  EXPECT_EQ(text_of(entries[0], "updated"), "2026-03-02T00:00:00Z");
  EXPECT_EQ(text_of(entries[0], "summary"), readable);
  EXPECT_TRUE(children(entries[0], "content").empty());
  EXPECT_EQ(children(entries[0], "link").at(0)["attrs"]["href"], f.entries[0].link);

  EXPECT_EQ(text_of(entries[1], "id"), f.entries[1].link);
  EXPECT_TRUE(children(entries[1], "summary").empty());
  const auto content = children(entries[1], "content");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0]["attrs"]["type"], "html");
  // The parser reports the attribute under its namespace, not its prefix. The prefix xml is bound
  // to this URI by the XML standard itself, so the feed has no need to declare it.
  EXPECT_EQ(content[0]["attrs"]["{http://www.w3.org/XML/1998/namespace}base"],
            f.entries[1].content_base);
  EXPECT_EQ(content[0]["text"], f.entries[1].content_html);  // the HTML itself, not a child tree
  EXPECT_TRUE(content[0]["children"].empty());
}

TEST(Atom, FeedWithoutEntriesIsStillADocument) {
  // With updated left at its default of zero seconds, the required element is still written, as
  // the epoch. The author differs from the title here, which shows that a given author is not
  // overridden.
  atom_feed f;
  f.title = "Empty";
  f.link = "https://example.org/";
  f.author = "Harbour Lane";
  const json feed = parsed(atom_xml(f), "updated");
  EXPECT_EQ(text_of(feed, "updated"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(text_of(children(feed, "author").at(0), "name"), "Harbour Lane");
  EXPECT_TRUE(children(feed, "entry").empty());
}

TEST(Sitemap, UrlsInOrderWithLastmodWhereKnown) {
  const sitemap_url urls[] = {
      {"https://example.org/", at("2026-01-05")},
      {"https://example.org/a?x=1&y=<2>", std::nullopt},
      {"https://example.org/caf\xC3\xA9.html", at("2026-01-05T12:00:00-08:00")},
  };
  const json set = parsed(sitemap_xml(urls), "lastmod");
  EXPECT_EQ(set["tag"], "urlset");
  EXPECT_EQ(set["ns"], "http://www.sitemaps.org/schemas/sitemap/0.9");
  const auto got = children(set, "url");
  ASSERT_EQ(got.size(), 3u);
  // Compared with the unescaped input: the parser has undone the references, so an URL escaped
  // twice would differ.
  EXPECT_EQ(text_of(got[0], "loc"), urls[0].loc);
  EXPECT_EQ(text_of(got[0], "lastmod"), "2026-01-05T00:00:00Z");
  EXPECT_EQ(text_of(got[1], "loc"), urls[1].loc);
  EXPECT_TRUE(children(got[1], "lastmod").empty());
  EXPECT_EQ(text_of(got[2], "lastmod"), "2026-01-05T12:00:00-08:00");

  // No URLs still gives a well-formed document, with a root that has no url children.
  EXPECT_EQ(children(parsed(sitemap_xml({}), "lastmod"), "url").size(), 0u);

  // The first two cover a sitemap with a known time and one without. The index has the same
  // namespace as a sitemap; the root and child element names tell them apart.
  const json index = parsed(sitemap_index_xml(std::span(urls).first(2)), "lastmod");
  EXPECT_EQ(index["tag"], "sitemapindex");
  EXPECT_EQ(index["ns"], "http://www.sitemaps.org/schemas/sitemap/0.9");
  const auto maps = children(index, "sitemap");
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(text_of(maps[0], "loc"), urls[0].loc);
  EXPECT_EQ(text_of(maps[0], "lastmod"), "2026-01-05T00:00:00Z");
  EXPECT_EQ(text_of(maps[1], "loc"), urls[1].loc);
}

// ---------------------------------------------------------------------------------------------
// Tag file names

bool valid_utf8(std::string_view s) {
  // Relies on xml_text putting U+FFFD where bytes do not decode. A text that really contains
  // U+FFFD would be reported as invalid too, so use it only on names known to hold none.
  return xml_text(s).find("\xEF\xBF\xBD") == std::string::npos;
}

TEST(TagNames, HostileNamesStayInTheirFolder) {
  struct case_ {
    const char* name;
    std::string_view tag, want;
  };
  // Separators collapse and are trimmed together with dots: "../../etc/passwd" turns its slashes
  // into dashes, "..-..-etc-passwd", and then loses the whole leading run of dots and dashes.
  // Lower case applies to ASCII alone, so the Greek capital stays as it is. No-break space and the
  // C1 control are valid UTF-8 but count as separators. Some literals are split before "b" because
  // a hex escape would take the b as another digit.
  const case_ cases[] = {
      {"plain", "bread", "bread"},
      {"case and spaces", "Sour Dough  Bread", "sour-dough-bread"},
      {"tabs and newlines", "a\t\n b", "a-b"},
      {"parent folder", "..", "tag"},
      {"climbing path", "../../etc/passwd", "etc-passwd"},
      {"absolute path", "/etc/passwd", "etc-passwd"},
      {"hidden file", ".htaccess", "htaccess"},
      {"dots inside kept, at the end not", "v1.2.", "v1.2"},
      {"backslashes", "..\\..\\win", "win"},
      {"empty", "", "tag"},
      {"only spaces", "   ", "tag"},
      {"only punctuation", "?#%&", "tag"},
      {"URL syntax", "a?b#c%20d", "a-b-c-20d"},
      {"NUL and controls", std::string_view("a\0b\x1b[31m", 8), "a-b-31m"},
      {"leading dash is no option", "-rf", "rf"},
      {"markup", "<script>alert(1)</script>", "script-alert-1-script"},
      {"quotes", "it's \"ok\"", "it-s-ok"},
      {"C sharp and C++", "C# C++", "c-c"},
      {"underscore kept", "snake_case", "snake_case"},
      {"Greek kept", "\xCE\xA8\xCF\x89\xCE\xBC\xCE\xAF", "\xCE\xA8\xCF\x89\xCE\xBC\xCE\xAF"},
      {"no-break space is a separator",
       "a\xC2\xA0"
       "b",
       "a-b"},
      {"stray bytes",
       "a\xFF\xFE"
       "b",
       "a-b"},
      {"C1 control",
       "a\xC2\x85"
       "b",
       "a-b"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = tag_file_name(c.tag);
    EXPECT_EQ(got, c.want);
    // Checked apart from the expected name, so that a row added with a bad expectation still
    // cannot accept a slash or a leading dot.
    EXPECT_EQ(got.find('/'), std::string::npos);
    EXPECT_NE(got.front(), '.');
  }
}

TEST(TagNames, LongNamesCutWhereACharacterBegins) {
  std::string greek;
  // 100 characters of two bytes are 200 bytes, well over the limit of 120, where 60 of them fit.
  for (int i = 0; i < 100; ++i) greek += "\xCE\xA8";
  const std::string got = tag_file_name(greek);
  EXPECT_LE(got.size(), TAG_NAME_MAX);
  // Dropping a two-byte character that does not fit whole costs at most one byte of the limit; a
  // shorter name would mean too much was cut.
  EXPECT_GE(got.size(), TAG_NAME_MAX - 1);
  EXPECT_TRUE(valid_utf8(got));
  EXPECT_EQ(tag_file_name(std::string(1000, 'a') + "/x"), std::string(TAG_NAME_MAX, 'a'));
  // A cut that leaves a separator at the end drops it.
  EXPECT_EQ(tag_file_name(std::string(TAG_NAME_MAX - 1, 'a') + " b"),
            std::string(TAG_NAME_MAX - 1, 'a'));
}

TEST(TagNames, CollisionsGetDistinctNamesWhateverTheOrder) {
  // "C#", "C++" and "c" all reduce to "c", which the tag "c" keeps. "-2" is passed over because
  // the tag "c-2" owns that name, so "C#" gets "c-3" and "C++" gets "c-4" ('#' sorts before '+').
  // The empty tag and ".." both reduce to "tag" and neither is spelled that way, so the first in
  // byte order, the empty one, takes the bare name.
  std::vector<std::string> tags = {"c-2", "C#", "c", "C++", "Rust", "rust", "..", ""};
  const std::map<std::string, std::string> want = {
      {"c-2", "c-2"},   {"c", "c"},         {"C#", "c-3"}, {"C++", "c-4"},
      {"rust", "rust"}, {"Rust", "rust-2"}, {"", "tag"},   {"..", "tag-2"}};
  EXPECT_EQ(tag_file_names(tags), want);
  // The result must depend on the set alone; otherwise reordering pages would rename tag files and
  // break links to them.
  std::reverse(tags.begin(), tags.end());
  EXPECT_EQ(tag_file_names(tags), want);

  // At the length limit the suffix still fits.
  const std::vector<std::string> long_tags = {std::string(200, 'a'), std::string(200, 'A')};
  const auto names = tag_file_names(long_tags);
  EXPECT_EQ(names.at(long_tags[1]), std::string(TAG_NAME_MAX, 'a'));  // "A..." sorts first
  // The stem is shortened to make room for the suffix, 118 + 2 = 120 bytes. Cutting after adding
  // the suffix would remove it and bring the collision back.
  EXPECT_EQ(names.at(long_tags[0]), std::string(TAG_NAME_MAX - 2, 'a') + "-2");
}

}  // namespace
}  // namespace pxd::feeds
