/*
 * Checks the Markdown module from outside, through read_front_matter, render_html and
 * render_html_of. The front-matter tests feed whole files in and compare the name and value pairs,
 * the byte where the body starts, and the line and column of the first error. The HTML tests
 * compare complete output strings, so a changed attribute or newline fails them. Most tests are
 * tables of cases run in a loop, with SCOPED_TRACE naming the case in a failure message. The last
 * test differs: it places its input against a protected memory page, so that an overread stops the
 * run.
 */
#include "markdown/markdown.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace pxd::markdown {
namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Drops the offsets and keeps the order, so one comparison against a literal list catches a
// missing, extra or reordered variable.
pairs names_and_values(const front_matter& fm) {
  pairs out;
  for (const variable& v : fm.variables) out.emplace_back(v.name, v.value);
  return out;
}

// "LINE:COL" of a byte offset, both 1-based, as the report module prints them.
std::string line_column(std::string_view text, std::uint64_t offset) {
  // The byte at offset is not itself counted, so a newline belongs to the line it ends. Columns
  // count bytes, not characters. In "---\ntitle: x\nmy title: y\n" offset 13 passes two newlines
  // (4 + 9 bytes) and gives "3:1". An offset beyond the text gives the position of its end.
  std::uint64_t line = 1, column = 1;
  for (std::uint64_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::to_string(line) + ":" + std::to_string(column);
}

const std::string LONG_DESCRIPTION(300, 'd');

TEST(FrontMatter, ValuesReachThePageWhole) {
  struct case_ {
    const char* name;
    std::string file;
    pairs want;
  };
  // The folded case joins its two lines with one space, and ">-" strips the final newline, hence
  // LONG_DESCRIPTION + " end". A joined list cannot be split again: the items "one" and "two,
  // three" come out as "one, two, three".
  const case_ cases[] = {
      // --- scalars, as written
      {"plain string", "---\ntitle: Hello, world\n---\n", {{"title", "Hello, world"}}},
      {"double quotes keep '?' and '@'",
       "---\ntitle: \"Ask? Mail me@home: now\"\n---\n",
       {{"title", "Ask? Mail me@home: now"}}},
      {"single quotes", "---\ntitle: 'It''s @ 5?'\n---\n", {{"title", "It's @ 5?"}}},
      {"escapes of double quotes",
       "---\ntitle: \"a\\tb \\u00e9\"\n---\n",
       {{"title", "a\tb \xC3\xA9"}}},
      {"numbers as written",
       "---\nweight: 12\nprice: 1.50\n---\n",
       {{"weight", "12"}, {"price", "1.50"}}},
      {"booleans as written",
       "---\ndraft: false\nfeatured: yes\n---\n",
       {{"draft", "false"}, {"featured", "yes"}}},
      {"dates as written",
       "---\ndate: 2024-03-05\nupdated: 2024-03-05T10:00:00+01:00\n---\n",
       {{"date", "2024-03-05"}, {"updated", "2024-03-05T10:00:00+01:00"}}},
      {"null and empty are empty",
       "---\na:\nb: ~\nc: null\nd: ''\n---\n",
       {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}}},
      {"a long folded value",
       "---\ndescription: >-\n  " + LONG_DESCRIPTION + "\n  end\n---\n",
       {{"description", LONG_DESCRIPTION + " end"}}},
      // --- lists of scalars, joined
      {"flow list",
       "---\ntags: [c++, \"static sites\", 3]\n---\n",
       {{"tags", "c++, static sites, 3"}}},
      {"block list", "---\ntags:\n  - one\n  - 'two, three'\n---\n", {{"tags", "one, two, three"}}},
      {"empty list", "---\ntags: []\n---\n", {{"tags", ""}}},
      // --- the block itself
      {"names with '_', '-', '.'", "---\nog.image_url-2: x\n---\n", {{"og.image_url-2", "x"}}},
      {"comments", "---\n# about the page\ntitle: x # not this\n---\n", {{"title", "x"}}},
      {"empty block", "---\n---\nbody\n", {}},
      {"CRLF lines", "---\r\ntitle: x\r\n---\r\nbody\r\n", {{"title", "x"}}},
      {"no front matter", "# Title\n---\nnot: front matter\n", {}},
      {"four dashes are a rule, not a fence", "----\ntitle: x\n----\n", {}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const front_matter fm = read_front_matter(c.file);
    EXPECT_EQ(names_and_values(fm), c.want);
    // ADD_FAILURE does not end the test, so a case that reports several errors lists them with
    // their positions, and the later cases still run.
    for (const front_matter_error& e : fm.errors)
      ADD_FAILURE() << line_column(c.file, e.offset) << ": " << e.text;
  }
}

TEST(FrontMatter, BodyStartsAfterTheClosingFence) {
  const struct {
    std::string file;
    std::string body;
  } cases[] = {
      {"---\ntitle: x\n---\n# Body\n", "# Body\n"},
      {"---\ntitle: x\n---", ""},
      {"---\r\ntitle: x\r\n--- \r\nBody", "Body"},
      {"No front matter\n", "No front matter\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const front_matter fm = read_front_matter(c.file);
    // substr accepts an offset equal to the size and returns an empty string, which is what a
    // closing fence without a newline needs; a larger offset would throw. In the CRLF case the
    // body starts at 5 + 10 + 6 = 21, since the space after the closing fence belongs to the fence
    // line.
    EXPECT_EQ(c.file.substr(fm.body_offset), c.body);
    const std::uint64_t key_at = c.file.find("title");
    // The file without front matter has no variable to look at, and find returns npos for it.
    // Elsewhere the key stands at 4 after "---\n" and at 5 after "---\r\n".
    if (!fm.variables.empty()) {
      EXPECT_EQ(fm.variables[0].offset, key_at);
    }
  }
}

TEST(FrontMatter, ErrorsAtTheFilesLineAndColumn) {
  struct case_ {
    const char* name;
    std::string file;
    std::string where;  // LINE:COL of the first error
    std::string text_has;
    pairs kept;  // the variables read all the same
  };
  // The column shows what an error points at: the key for a nested mapping (3:1), but the inner
  // bracket for a list in a list (2:11). For a quoted name it is the byte after the quote (2:2),
  // and for an alias the name after the asterisk (3:5). The 128-byte name is one over the limit.
  // The kept column shows that reading goes on after a bad value: "next" survives the error at
  // "author".
  const case_ cases[] = {
      {"never closed", "---\ntitle: x\n# Body\n", "1:1", "not closed", {}},
      {"a name with a space",
       "---\ntitle: x\nmy title: y\n---\n",
       "3:1",
       "'my title' cannot be a variable name",
       {{"title", "x"}}},
      {"a quoted name with '@', at its first byte",
       "---\n\"a@b\": y\n---\n",
       "2:2",
       "cannot be a variable name",
       {}},
      {"a name too long",
       "---\n" + std::string(128, 'n') + ": y\n---\n",
       "2:1",
       "cannot be a variable name",
       {}},
      {"a nested mapping, at its key",
       "---\ntitle: x\nauthor:\n  name: Ann\nnext: y\n---\n",
       "3:1",
       "'author' holds a mapping",
       {{"title", "x"}, {"next", "y"}}},
      {"a list in a list", "---\ntags: [a, [b]]\n---\n", "2:11", "must be a single value", {}},
      {"a mapping in a list",
       "---\ntags:\n  - a\n  - k: v\n---\n",
       "4:5",
       "must be a single value",
       {}},
      {"a key given twice",
       "---\ntitle: x\ntitle: y\n---\n",
       "3:1",
       "'title' is given twice",
       {{"title", "x"}}},
      {"a list at the top", "---\n- a\n- b\n---\n", "2:1", "not a list", {}},
      {"text at the top", "---\njust some words\n---\n", "2:1", "must be a mapping", {}},
      {"an alias, at its name", "---\na: &x one\nb: *x\n---\n", "3:5", "alias", {{"a", "one"}}},
      {"an unclosed quote",
       "---\ntitle: x\nsub: \"open\nend: 1\n---\n",
       "3:6",
       "double-quoted",
       {{"title", "x"}}},
      {"a byte that is not UTF-8", "---\ntitle: x\n%\x80\n---\n", "3:2", "not UTF-8 text", {}},
      {"a control character", "---\ntitle: a\x01b\n---\n", "2:9", "control character", {}},
      {"a tab as indentation", "---\ntags:\n\t- a\n---\n", "3:1", "", {}},
      // The YAML library crashed tearing its parser down after this one.
      {"a tab after a complex key's ':'", "---\n? r:\t?\n---\n", "2:5", "tab", {}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const front_matter fm = read_front_matter(c.file);
    // Must be an ASSERT: the lines below read errors[0], which does not exist in an empty vector.
    ASSERT_FALSE(fm.errors.empty());
    EXPECT_EQ(line_column(c.file, fm.errors[0].offset), c.where) << fm.errors[0].text;
    // Looks for a fragment only, so the rest of a message can be reworded without touching the
    // table.
    EXPECT_NE(fm.errors[0].text.find(c.text_has), std::string::npos) << fm.errors[0].text;
    EXPECT_EQ(names_and_values(fm), c.kept);
  }
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and cannot stand in a function
// that returns a string. A failed render is therefore reported here, and the caller's comparison
// still runs. The default options turn on both the extensions and the heading ids.
std::string html_of(std::string_view markdown, render_options options = {}) {
  std::string out;
  EXPECT_TRUE(render_html(markdown, options, out));
  return out;
}

TEST(Html, HeadingIdsAreSlugsUniqueWithinThePage) {
  struct case_ {
    const char* name;
    std::string_view markdown, want;
  };
  // In "C++ & you" the pluses and the ampersand go and the two spaces around it stay, giving
  // "c--you". In the repeats case the third heading's own slug "a-1" is already taken by the
  // second, so it becomes "a-1-1", and the fourth heading moves on to "a-2". The UTF-8 literals
  // are split because a hex escape swallows following hex digits: "\x9C" directly before "ber"
  // would read the b and e as part of the number.
  const case_ cases[] = {
      {"punctuation left out", "# Hello, World!\n", "<h1 id=\"hello-world\">Hello, World!</h1>\n"},
      {"each space a dash", "## C++ & you\n", "<h2 id=\"c--you\">C++ &amp; you</h2>\n"},
      {"code and emphasis give their text", "### The `pxd` *tool*\n",
       "<h3 id=\"the-pxd-tool\">The <code>pxd</code> <em>tool</em></h3>\n"},
      {"entities as the characters", "# Tom &amp; Jerry&#33;\n",
       "<h1 id=\"tom--jerry\">Tom &amp; Jerry!</h1>\n"},
      {"raw HTML tags are no text", "# <span>Big</span> news\n",
       "<h1 id=\"big-news\"><span>Big</span> news</h1>\n"},
      {"letters beyond ASCII lower-cased, their punctuation left out",
       "# \xC3\x9C"
       "ber Stra\xC3\x9F"
       "e \xE2\x80\x94 \xC3\x84rger\n",
       "<h1 id=\"\xC3\xBC"
       "ber-stra\xC3\x9F"
       "e--\xC3\xA4rger\">\xC3\x9C"
       "ber Stra\xC3\x9F"
       "e \xE2\x80\x94 \xC3\x84rger</h1>\n"},
      {"setext headings too", "Intro\n=====\n", "<h1 id=\"intro\">Intro</h1>\n"},
      {"nothing left: a name still", "# !?!\n", "<h1 id=\"section\">!?!</h1>\n"},
      {"repeats numbered, a taken number skipped", "# A\n# A\n# A-1\n# A\n",
       "<h1 id=\"a\">A</h1>\n<h1 id=\"a-1\">A</h1>\n<h1 id=\"a-1-1\">A-1</h1>\n"
       "<h1 id=\"a-2\">A</h1>\n"},
      {"an image's text is not the heading's", "# ![logo](l.png) Home\n",
       "<h1 id=\"-home\"><img src=\"l.png\" alt=\"logo\"> Home</h1>\n"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_of(c.markdown), c.want);
  }
  render_options no_ids;
  no_ids.heading_ids = false;
  EXPECT_EQ(html_of("# A\n", no_ids), "<h1>A</h1>\n");
}

// A page of everything a post holds, byte for byte.
TEST(Html, PageAsExpected) {
  // The text starts right after the opening parenthesis because front matter counts only from the
  // first byte; a line break there would make the block part of the body.
  const std::string_view page = R"(---
title: A post
---
# A post

Some *emphasis*, **strong**, ~~gone~~ and a [link](/a%20b?x=1&y=2 "T").
See https://example.com/x too.

- one
- [x] done

```cpp
int main() { return a < b; }
```

| left | right |
|:-----|------:|
| 1    | `2`   |

<div class="note">raw <b>HTML</b></div>

Tags in the body are text: <@?g title@>
)";
  const std::string want =
      R"(<h1 id="a-post">A post</h1>
<p>Some <em>emphasis</em>, <strong>strong</strong>, <del>gone</del> and a <a href="/a%20b?x=1&amp;y=2" title="T">link</a>.
See <a href="https://example.com/x">https://example.com/x</a> too.</p>
<ul>
<li>one</li>
<li class="task-list-item"><input type="checkbox" class="task-list-item-checkbox" disabled checked>done</li>
</ul>
<pre><code class="language-cpp">int main() { return a &lt; b; }
</code></pre>
<table>
<thead>
<tr>
<th align="left">left</th>
<th align="right">right</th>
</tr>
</thead>
<tbody>
<tr>
<td align="left">1</td>
<td align="right"><code>2</code></td>
</tr>
</tbody>
</table>
<div class="note">raw <b>HTML</b></div>
<p>Tags in the body are text: &lt;@?g title@&gt;</p>
)";
  const front_matter fm = read_front_matter(page);
  // The body starts at byte 22 (4 + 14 + 4), so the title line must not appear in the HTML.
  EXPECT_EQ(html_of(page.substr(fm.body_offset)), want);
  // Off, the extensions are text.
  render_options commonmark;
  commonmark.github_extensions = false;
  const std::string plain = html_of("~~a~~ www.example.com\n", commonmark);
  EXPECT_EQ(plain, "<p>~~a~~ www.example.com</p>\n");
}

// md4c's own renderer closes the alt attribute at the end of an image inside an image's text,
// so the rest of the text and the outer image's title land outside the tag.
TEST(Html, ImageInAnImagesTextKeepsTheAttributeWhole) {
  // The inner image contributes only its text "c" to the outer alt; its destination "d" leaves no
  // trace.
  EXPECT_EQ(html_of("![a ![c](d) more](e \"t\")\n"),
            "<p><img src=\"e\" alt=\"a c more\" title=\"t\"></p>\n");
}

// A body that ends in a link's destination holding an unfinished UTF-8 sequence makes md4c read
// past the bytes it is given. The body lies at the very end of a page, the next page unmapped:
// reading past it is a crash, not a read of whatever follows in memory.
TEST(Html, BodyAtTheEndOfMappedMemoryRenders) {
  const std::string_view cases[] = {"$[i](\xda\xff!0s", "[a](b\xdc", "![x](\xf0\x9f"};
  // Asked for at run time because mprotect works on whole pages and their size depends on the
  // system.
  const long page = sysconf(_SC_PAGESIZE);
  char* map = static_cast<char*>(mmap(nullptr, 2 * static_cast<std::size_t>(page),
                                      PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  // The second page stays mapped but loses all access, so no other mapping can land there and a
  // read of its first byte faults.
  ASSERT_EQ(mprotect(map + page, static_cast<std::size_t>(page), PROT_NONE), 0);
  for (std::string_view text : cases) {
    // Puts the last byte of the text directly before the protected page. With 4096-byte pages the
    // 6-byte "[a](b\xdc" starts at 4090 and ends at 4095.
    char* at = map + page - text.size();
    std::memcpy(at, text.data(), text.size());
    std::string html;
    ASSERT_TRUE(render_html(std::string_view(at, text.size()), render_options{}, html)) << text;
    // The links are never closed, so they come out as plain text, with the malformed bytes
    // unchanged.
    EXPECT_EQ(html, "<p>" + std::string(text) + "</p>\n") << text;
    // Rendered where it stands in a file read whole, after its front matter: the same HTML, and
    // the file as it was.
    const std::string file = "---\ntitle: x\n---\n" + std::string(text);
    // render_html_of alters its argument while parsing, so it gets a copy, and file stays as the
    // reference.
    std::string in_place = file, again;
    // The front matter takes 17 bytes, so that is where the body starts here.
    ASSERT_TRUE(render_html_of(in_place, file.size() - text.size(), render_options{}, again));
    EXPECT_EQ(again, html);
    // String equality covers the length too, so padding left at the end would fail here even
    // though it is only zero bytes.
    EXPECT_EQ(in_place, file);
  }
  munmap(map, 2 * static_cast<std::size_t>(page));
}

}  // namespace
}  // namespace pxd::markdown
