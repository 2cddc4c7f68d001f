/*
 * Checks the HTML tokenizer on short strings first, then the whole link check on small sites
 * written to a temporary folder. For the tokenizer, a listener flattens the tags it is handed into
 * one string, so a case is a pair of input and expected text; offsets go to a separate list that
 * one test reads. For the check, a fixture writes a base site, a test adds its own pages, and only
 * then does the check run and its problems become text to compare. The base site holds one broken
 * link of its own, which turns up in the results of each test that uses the fixture.
 */
#include "links/links.h"

#include <gtest/gtest.h>

#include "links/html.h"
#include "tests/support/test_support.h"

namespace pxd::links {
namespace {

using pxd::testing::temp_dir;
using pxd::testing::write_file;

// ---------------------------------------------------------------------------------------------
// The tokenizer

// The tags as "name a=v b=v" for a start tag, "/name" for an end tag, "name/" when self-closing,
// apart by " | ".
class recorder final : public html_listener {
 public:
  // Appends to what earlier calls left, so one recorder serves one document. An attribute without
  // a value still gets its "=": "hidden" comes out as "hidden=".
  void tag(const html_tag& t) override {
    if (!out.empty()) out += " | ";
    // The std::string in the middle makes both "+" join text; two bare literals could not be
    // added.
    out += (t.end ? "/" : "") + std::string(t.name) + (t.self_closing ? "/" : "");
    for (const html_attribute& a : t.attributes)
      out += " " + std::string(a.name) + "=" + std::string(a.value);
    // One flat list: the tag's own offset, then those of its attributes, before the next tag adds
    // anything. A tag with two attributes thus takes three entries.
    offsets.push_back(t.offset);
    for (const html_attribute& a : t.attributes) offsets.push_back(a.offset);
  }
  std::string out;
  std::vector<std::size_t> offsets;
};

// A fresh recorder for each call keeps the tags of one case out of the next. Offsets are dropped
// here; a test that needs them drives a recorder itself.
std::string tags_of(std::string_view html) {
  recorder r;
  tokenize_html(html, r);
  return r.out;
}

TEST(Tokenizer, TagsAndAttributes) {
  struct case_ {
    const char* name;
    std::string_view input, want;
  };
  // Text that is no tag, and a tag cut off by the end of input, must leave no trace in the wanted
  // string. The script cases differ in one point: in "<!--<script></script><a>-->" the first end
  // tag closes only the inner script, so <a> is still text, whereas "<!-- x </script>" has no
  // inner script and ends at once.
  const case_ cases[] = {
      // Tags and attributes
      {"case folded", "<A HREF=\"X\">t</A>", "a href=X | /a"},
      {"every kind of value", "<a href=x title='y z' hidden data-q=\"'\">",
       "a href=x title=y z hidden= data-q='"},
      {"spaces around =", "<a href = \"x\" >", "a href=x"},
      {"first of two names stands", "<a href=1 HREF=2 id=3>", "a href=1 id=3"},
      {"self-closing", "<br/><img src=\"a\" />", "br/ | img/ src=a"},
      {"a slash ends no unquoted value", "<img src=a/>", "img src=a/"},
      {"no space between attributes", "<a href=\"x\"title=\"y\">", "a href=x title=y"},
      {"a leading = is part of the name", "<a =x>", "a =x="},
      {"a stray slash", "<a / href=x>", "a href=x"},
      {"end tags carry no attributes", "</a href=x>", "/a"},
      {"line breaks inside tags", "<a\nhref\n=\n'x'\r\n>", "a href=x"},
      // What is not a tag
      {"text '<'", "a < b <3 <> < a>", ""},
      {"cut off by the end", "<a href=x><b title=\"y", "a href=x"},
      {"cut off in the name", "<a href=x><abc", "a href=x"},
      {"empty end tag", "</><a>", "a"},
      {"bogus comments", "<?xml version=\"1.0\"?><! x ><a>", "a"},
      {"end tag of no letter", "</ <b> ><a>", "a"},
      {"doctype", "<!DOCTYPE html><html lang=en>", "html lang=en"},
      // Comments
      {"comment", "<!-- <a href=no> --><b>", "b"},
      {"abrupt comments", "<!--><a><!---><b>", "a | b"},
      {"--!> ends a comment", "<!-- x --!><a>", "a"},
      {"dashes before the end", "<!-- x ---><a>", "a"},
      {"-- inside a comment", "<!-- a -- b <c> --><a>", "a"},
      {"unclosed comment", "<a><!-- <b>", "a"},
      // Raw text
      {"script", "<script>if (a<b) x='<a href=no>'</script><a>", "script | /script | a"},
      {"script end of any case", "<script>x</SCRIPT ><a>", "script | /script | a"},
      {"script end needs its name whole", "<script></scripts><a></script><b>",
       "script | /script | b"},
      {"scripts is not script", "<scripts><a>", "scripts | a"},
      {"commented script in a script", "<script><!--<script></script><a>--></script><b>",
       "script | /script | b"},
      {"escaped script ends at its end tag", "<script><!-- x </script><b>", "script | /script | b"},
      {"<!--> in a script is whole", "<script><!--></script><b>", "script | /script | b"},
      {"style", "<style>a<b{}</style><a>", "style | /style | a"},
      {"title", "<title><a href=no></title><a>", "title | /title | a"},
      {"textarea", "<textarea><a></textarea>", "textarea | /textarea"},
      {"unclosed style", "<style><a>", "style"},
      {"plaintext", "<plaintext></plaintext><a>", "plaintext"},
      {"noscript is read", "<noscript><a href=x></noscript>", "noscript | a href=x | /noscript"},
  };
  for (const case_& c : cases) {
    // Puts the case's name into a failure message. As the check below is an EXPECT, a failing case
    // does not stop the ones after it.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tags_of(c.input), c.want);
  }
}

// Enough attributes to test the search for duplicates beyond a handful. The names n0 to n19 come
// round twice with the values 0 to 39: n0=0 is kept and n0=20, from the second round, must be
// dropped.
TEST(Tokenizer, ManyAttributesKeepTheFirstOfEachName) {
  std::string tag = "<a";
  std::string want = "a";
  for (int i = 0; i < 40; ++i) {
    tag += " n" + std::to_string(i % 20) + "=" + std::to_string(i);
    if (i < 20) want += " n" + std::to_string(i) + "=" + std::to_string(i);
  }
  EXPECT_EQ(tags_of(tag + ">"), want);
}

TEST(Tokenizer, CharacterReferencesInValues) {
  struct case_ {
    const char* name;
    std::string_view value, want;
  };
  // References that cannot be decoded stay as written, while numbers that name no valid character
  // become U+FFFD, three bytes each. Numbers from 0x80 to 0x9F are read as windows-1252: 150 is
  // 0x96, an en dash, so E2 80 93 is wanted; 0x81 has no character there and stays U+0081, C2 81.
  const case_ cases[] = {
      {"named", "a&amp;b&lt;&quot;", "a&b<\""},
      {"old name without ';'", "&amp x &lt", "& x <"},
      {"old name before = or a letter stays", "?a=1&copy=2&ampx&notit;", "?a=1&copy=2&ampx&notit;"},
      {"old name before other bytes", "&copy.", "\xC2\xA9."},
      {"longest name", "&notin;", "\xE2\x88\x89"},
      {"two characters", "&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},
      {"unknown", "&nosuch; &", "&nosuch; &"},
      {"decimal and hex", "&#65;&#x42;&#X43", "ABC"},
      {"astral", "&#x1F35E;", "\xF0\x9F\x8D\x9E"},
      {"no digits", "&#; &#x;", "&#; &#x;"},
      {"NUL, surrogate, too large", "&#0;&#xD800;&#x110000;&#99999999999;",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"C1 as windows-1252", "&#150;&#x80;&#x81;", "\xE2\x80\x93\xE2\x82\xAC\xC2\x81"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    // The value is put between double quotes as it stands, so a case must write a quote as &quot;;
    // a bare one would end the value early.
    EXPECT_EQ(tags_of("<a title=\"" + std::string(c.value) + "\">"),
              "a title=" + std::string(c.want));
    // The same in an unquoted value, where '>' and white space end it instead.
    if (c.value.find_first_of(" >") == std::string_view::npos) {
      EXPECT_EQ(tags_of("<a title=" + std::string(c.value) + ">"),
                "a title=" + std::string(c.want));
    }
  }
}

// Offsets count bytes from the start of the input, not from the line or the tag.
TEST(Tokenizer, OffsetsOfTagsAndAttributes) {
  recorder r;
  tokenize_html("ab<a href=x\n id='y'>\n<!-- -->\n<img src=z>", r);
  // The first tag is at 2 with attributes at 5 and 13. The comment fills 21 to 28 and adds no
  // entry, so the next tag is at 30 and its src at 35.
  EXPECT_EQ(r.offsets, (std::vector<std::size_t>{2, 5, 13, 30, 35}));
}

// ---------------------------------------------------------------------------------------------
// The check

struct site_fixture {
  temp_dir dir;
  // Built from dir, so it must stay declared after it: members are initialized in the order of
  // their declaration.
  std::string out = dir / "out";

  site_fixture() {
    write_file(out + "/about.html", "<h1 id=\"about\">About</h1>");
    write_file(out + "/style.css", "");
    write_file(out + "/img/a.png", "");
    write_file(out + "/img/b.png", "");
    // An empty page still counts as a page. Its name has a non-ASCII letter and a space, so a link
    // reaches it only once its percent escapes are decoded.
    write_file(out + "/caf\xC3\xA9 x.html", "");
    write_file(out + "/blog/index.html", "<h1 id=\"blog\">Blog</h1>");
    write_file(out + "/blog/post.html",
               "<h1 id=\"intro\">Post</h1>\n"
               "<a name=\"old\"></a><input name=\"q\"><p id=\"sp\xC3\xA4t\">\n"
               "<a href=\"../about.html#about\">up</a>\n"
               "<a href=\"post.html\">self</a> <a href=\"../blog/\">list</a>\n"
               "<a href=\"/missing/\">gone</a>\n");
  }

  // Gives the fatal message, if there is one, followed by each problem in the order found, as one
  // text. Pass r to look at the counts as well; it gets a copy, since the problems are still read
  // afterwards.
  std::string check(const check_options& o, check_result* r = nullptr) const {
    const check_result got = check_links(o);
    if (r != nullptr) *r = got;
    line_finder lines;
    std::string text = got.fatal;
    for (const problem& p : got.problems) text += format_text(p, lines);
    return text;
  }
};

TEST(Check, LinksFilesAndFragments) {
  site_fixture site;
  // One link a line: the lines of the broken ones are in the messages below.
  write_file(
      site.out + "/index.html",
      "<!DOCTYPE html><p id=here>\n"
      "<a href=\"about.html\">\n"                                            // 2
      "<a href=\"/about\">\n"                                                // 3: pretty URL
      "<a href=\"blog/\"> <a href=\"blog\">\n"                               // 4: folders
      "<a href=\"./blog/post.html#intro\">\n"                                // 5
      "<a href=\"blog/post.html?x=1#old\">\n"                                // 6: <a name>
      "<a href=\"#top\"> <a href=\"#\"> <a href=\"#here\"> <a href=\"\">\n"  // 7
      "<link rel=stylesheet href=\"style.css\">\n"                           // 8
      "<img src=\"img/a.png\" srcset=\"img/a.png 1x,img/b.png 2x\">\n"       // 9
      "<a href=\"https://example.org/x\"> <script src=\"//cdn.example/x.js\"></script>\n"
      "<a href=\"mailto:x@example.org\"> <a href=\"tel:123\">\n"                 // 11
      "<a href=\"caf%C3%A9%20x.html\"> <a href=\"blog/post.html#sp%C3%A4t\">\n"  // 12
      "<a href=\"img/a.png#page=2\"> <a href=\"&#x61;bout.html\"> <a href=\"  about.html \">\n"
      "<!-- <a href=\"commented.html\"> --><script>x='<a href=\"inscript.html\">'</script>\n"
      "<a href=\"missing.html\">\n"                                           // 15
      "<a href=\"blog/post.html#nope\"> <a href=\"#gone\">\n"                 // 16
      "<img srcset=\"img/a.png 1x, img/c.png 2x\">\n"                         // 17
      "<a href=\"../up.html\"> <a href=\"img/\"> <a href=\"about.html/\">\n"  // 18
      "<a href=\"blog/post.html#q\"> <a href=\"blog/post.html#spät\">\n");    // 19
  // jobs stays 0, one thread per processor, so the exact text expected below also requires an
  // order that does not depend on the threads.
  check_options o;
  o.out = site.out;
  o.sources["index.html"] = "src/index.pxd";
  check_result r;
  const std::string out = site.out + "/";
  const std::string note = ": note: the page was made from src/index.pxd\n";
  EXPECT_EQ(site.check(o, &r),
            // Pages in byte order of their paths; the page without a source named has no note.
            out + "blog/post.html:5:4: error: link \"/missing/\" names no file: " + out +
                "missing/index.html is not there [broken-link]\n" + out +
                "index.html:15:4: error: link \"missing.html\" names no file: " + out +
                "missing.html is not there [broken-link]\n" + out + "index.html:15:4" + note + out +
                "index.html:16:4: error: link \"blog/post.html#nope\" names no element "
                "\"nope\" in " +
                out + "blog/post.html [broken-link]\n" + out + "index.html:16:4" + note + out +
                "index.html:16:35: error: link \"#gone\" names no element \"gone\" in " + out +
                "index.html [broken-link]\n" + out + "index.html:16:35" + note + out +
                "index.html:17:6: error: link \"img/c.png\" names no file: " + out +
                "img/c.png is not there [broken-link]\n" + out + "index.html:17:6" + note + out +
                "index.html:18:4: error: link \"../up.html\" leads above the top folder of the "
                "site [broken-link]\n" +
                out + "index.html:18:4" + note + out +
                "index.html:18:26: error: link \"img/\" names no file: " + out +
                "img/index.html is not there [broken-link]\n" + out + "index.html:18:26" + note +
                out + "index.html:18:42: error: link \"about.html/\" names no file: " + out +
                "about.html/index.html is not there [broken-link]\n" + out + "index.html:18:42" +
                note + out +
                "index.html:19:4: error: link \"blog/post.html#q\" names no element "
                "\"q\" in " +
                out + "blog/post.html [broken-link]\n" + out + "index.html:19:4" + note);
  // The fixture's four HTML files and index.html; the style sheet and the images are not pages.
  EXPECT_EQ(r.pages, 5u);
  EXPECT_EQ(r.external, 2u);
  EXPECT_EQ(r.other, 2u);
  // index.html: lines 2 to 9 (1+1+2+1+1+3+1+3), 12 to 19 (2+3+0+1+2+2+3+2); blog/post.html: 4.
  EXPECT_EQ(r.links, 13u + 15u + 4u);
}

TEST(Check, BaseHrefMovesRelativeLinks) {
  site_fixture site;
  // The first <base> stands and the second is ignored. Even a bare fragment moves with it: "#blog"
  // is found in blog/index.html, but "#intro" is not, as that id is in blog/post.html.
  write_file(site.out + "/base.html",
             "<base href=\"blog/\"><base href=\"img/\">\n"
             "<a href=\"post.html#intro\"> <a href=\"#blog\">\n"
             "<a href=\"#intro\">\n");
  write_file(site.out + "/elsewhere.html",
             "<base href=\"https://example.org/\">\n"
             "<a href=\"nowhere.html\"> <a href=\"/x\"> <a href=\"#x\"> <a href=\"mailto:x\">\n");
  check_options o;
  o.out = site.out;
  check_result r;
  const std::string text = site.check(o, &r);
  // Compares the first line only. base.html sorts before blog/post.html, and with no sources given
  // there are no notes, so that line is the whole first problem.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            site.out + "/base.html:3:4: error: link \"#intro\" names no element \"intro\" in " +
                site.out + "/blog/index.html [broken-link]\n");
  EXPECT_EQ(r.problems.size(), 2u);  // and blog/post.html's own
  // With a base on another host, "nowhere.html", "/x" and "#x" all lead there. The <base> itself
  // is not counted, and mailto: keeps its own scheme and goes to other.
  EXPECT_EQ(r.external, 3u);
  EXPECT_EQ(r.other, 1u);
}

TEST(Check, FolderThatCannotBeRead) {
  const temp_dir dir;
  write_file(dir / "file", "");
  // A path that does not exist and one that is a file, not a folder: both must end in the fatal
  // message.
  for (const std::string& out : {dir / "none", dir / "file"}) {
    check_options o;
    o.out = out;
    const check_result r = check_links(o);
    // rfind from position 0 tests for a prefix, so the reason after the colon is left open.
    // r.fatal is printed on failure to show it.
    EXPECT_EQ(r.fatal.rfind("cannot read " + out + ": ", 0), 0u) << r.fatal;
    EXPECT_EQ(r.pages, 0u);
  }
}

}  // namespace
}  // namespace pxd::links
