#include "jsbundle/jsbundle.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pxd {
namespace {

TEST(MatchesExtension, Table) {
  struct case_ {
    std::string_view name, extension;
    bool want;
  };
  using namespace std::string_view_literals;
  const case_ cases[] = {
      // Plain names.
      {"app.js", ".js", true},
      {"app.css", ".js", false},
      {"app", ".js", false},
      {"appjs", ".js", false},
      // Only the tail from the last '.' counts.
      {"app.min.js", ".js", true},
      {"app.min.js", ".min.js", false},
      {"app.js.bak", ".js", false},
      {"app.js.", ".js", false},
      {"app.", ".", true},
      // Compared exactly: case, length, the leading dot.
      {"APP.JS", ".js", false},
      {"app.JS", ".JS", true},
      {"app.jsx", ".js", false},
      {"app.j", ".js", false},
      {"app.js", "js", false},
      {"app.js", "", false},
      {"app.js ", ".js", false},
      // Names that start with a dot.
      {".js", ".js", true},
      {".config.js", ".js", true},
      {".jsrc", ".js", false},
      // The directory's own entries never match, even the extension ".".
      {".", ".", false},
      {"..", ".", false},
      {"..", "..", false},
      {"...", ".", true},
      // Bytes above 0x7F are compared like any other.
      {"caf\xC3\xA9.js", ".js", true},
      {"a.\xFF", ".\xFF", true},
      {"a.\xFF", ".\xFE", false},
      {"a.\0js"sv, ".\0js"sv, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.name << "\" with \"" << c.extension << '"');
    EXPECT_EQ(matches_extension(c.name, c.extension), c.want);
  }
}

TEST(SeparatorComment, CommentEndsAreBroken) {
  struct case_ {
    std::string_view path, want;
  };
  const case_ cases[] = {
      {"src/a.js", "\n/* src/a.js */\n"},   {"x *y/a.js", "\n/* x *y/a.js */\n"},
      {"a*/b.js", "\n/* a*\\/b.js */\n"},   {"**//*/x", "\n/* **\\//*\\/x */\n"},
      {"a/*b*/c/", "\n/* a/*b*\\/c/ */\n"}, {"trailing*", "\n/* trailing* */\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(separator_comment(c.path), c.want);
  }
}

}  // namespace
}  // namespace pxd
