/*
 * Checks position lookup, the two message forms and JSON escaping. The format tests share sample()
 * and sample_lines(), whose offsets and file contents belong together: changing one shifts the
 * expected lines and columns. JSON output is also read back with nlohmann::json, so its validity
 * is judged by a separate parser.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace pxd {
namespace {

TEST(LineFinder, OffsetsBecomeLinesAndColumns) {
  line_finder lines;
  // Newlines sit at offsets 2, 5 and 6, so the lines start at 0, 3, 6 and 7. Offset 8 is one past
  // the last byte and still gets a column.
  lines.provide("t.pxd", "ab\ncd\n\nx");
  struct case_ {
    std::uint64_t offset;
    line_column want;
  };
  const case_ cases[] = {
      {0, {1, 1}}, {1, {1, 2}}, {2, {1, 3}},  // a newline is the last column of its own line
      {3, {2, 1}}, {6, {3, 1}},               // the empty line
      {7, {4, 1}}, {8, {4, 2}},               // the end of a file without a final newline
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(lines.find({"t.pxd", c.offset}), c.want);
  }
}

TEST(LineFinder, ReadsEachFileWhenFirstAskedAndKeepsWhatItRead) {
  testing::temp_dir t;
  const std::string path = t / "page.pxd";
  testing::write_file(path, "one\ntwo\n");
  line_finder lines;
  EXPECT_EQ(lines.find({path, 5}), (line_column{2, 2}));
  // Messages of one run all count against the bytes that were composed.
  testing::write_file(path, "\n\n\n\n\n\n");
  // The first lookup kept newlines 3 and 7, so offset 5 stays at 2:2; counting in the rewritten
  // file would give 6:1.
  EXPECT_EQ(lines.find({path, 5}), (line_column{2, 2}));
  // A file that cannot be read counts as empty.
  EXPECT_EQ(lines.find({t / "gone.pxd", 4}), (line_column{1, 5}));
}

problem sample() {
  problem p;
  p.where = {"inc/footer.pxd", 4};
  p.level = severity::error;
  p.rule = "include-not-found";
  p.text = "include of 'nav' finds no file";
  p.notes = {"tried 'nav', 'nav.pxd'"};
  // Innermost first: offset 9 in the header lies two bytes after the 7-byte first line, hence 2:3,
  // and offset 0 of index.pxd is 1:1.
  p.included_from = {{"inc/header.pxd", 9}, {"index.pxd", 0}};
  return p;
}

line_finder sample_lines() {
  line_finder lines;
  // The first line takes 4 bytes with its newline, so the problem's offset 4 is 2:1. Providing the
  // bytes means these paths need not exist on disk.
  lines.provide("inc/footer.pxd", "<p>\n<@?i nav@>\n");
  lines.provide("inc/header.pxd", "<head>\n<@?i footer@>\n");
  lines.provide("index.pxd", "<@?i header@>\n");
  return lines;
}

TEST(Report, TextFormIsTheCompilersForm) {
  line_finder lines = sample_lines();
  EXPECT_EQ(format_text(sample(), lines),
            "inc/footer.pxd:2:1: error: include of 'nav' finds no file [include-not-found]\n"
            "inc/footer.pxd:2:1: note: tried 'nav', 'nav.pxd'\n"
            "inc/header.pxd:2:3: note: included from here\n"
            "index.pxd:1:1: note: included from here\n");
  // Without notes or includes the text form is a single line.
  problem w;
  w.where = {"index.pxd", 3};
  w.level = severity::warning;
  w.rule = "r";
  w.text = "t";
  EXPECT_EQ(format_problem(w, report_format::text, lines), "index.pxd:1:4: warning: t [r]\n");
}

TEST(Report, JsonFormParsesBackToTheSameProblem) {
  line_finder lines = sample_lines();
  problem p = sample();
  p.text = "a \"quoted\" name\twith \x01 and \xFF bytes, caf\xC3\xA9";
  const std::string line = format_problem(p, report_format::json, lines);
  // The first newline found must be the last byte, which rules out a raw one inside the object.
  ASSERT_EQ(line.find('\n'), line.size() - 1) << "one object per line";
  const auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["file"], "inc/footer.pxd");
  EXPECT_EQ(j["line"], 2);
  EXPECT_EQ(j["column"], 1);
  EXPECT_EQ(j["severity"], "error");
  EXPECT_EQ(j["rule"], "include-not-found");
  EXPECT_EQ(j["text"], "a \"quoted\" name\twith \x01 and \xC3\xBF bytes, caf\xC3\xA9");
  EXPECT_EQ(j["notes"], nlohmann::json::array({"tried 'nav', 'nav.pxd'"}));
  ASSERT_EQ(j["include_stack"].size(), 2u);
  EXPECT_EQ(j["include_stack"][0],
            nlohmann::json::parse(R"({"file":"inc/header.pxd","line":2,"column":3})"));
  EXPECT_EQ(j["include_stack"][1],
            nlohmann::json::parse(R"({"file":"index.pxd","line":1,"column":1})"));
}

TEST(Report, JsonStringsKeepUtf8AndEscapeEverythingElse) {
  struct case_ {
    const char* name;
    std::string_view in, want;
  };
  // The control-byte case gives its length explicitly, because a string_view made from the bare
  // literal would stop at the NUL. The malformed sequences expect one escape per byte.
  const case_ cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"newline and tab", "a\nb\tc", R"("a\nb\tc")"},
      {"control bytes", std::string_view("\x01\x1f\x7f\0", 4), R"("\u0001\u001f\u007f\u0000")"},
      {"two, three and four byte UTF-8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8D\x9E",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8D\x9E\""},
      {"a lone 0xFF", "a\xFF", R"("a\u00ff")"},
      {"a sequence cut short", "\xC3", R"("\u00c3")"},
      {"an overlong form", "\xC0\x80", R"("\u00c0\u0080")"},
      {"a surrogate", "\xED\xA0\x80", R"("\u00ed\u00a0\u0080")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_string(c.in), c.want);
    // Catches a literal that equals the expected text but is not valid JSON.
    EXPECT_TRUE(nlohmann::json::parse(json_string(c.in)).is_string());
  }
}

}  // namespace
}  // namespace pxd
