// Tables of input and exact output for the minifying pass, run in memory. Every row runs with the
// scanning shortcuts on and off and with blocks from one byte up, and all runs must agree: a
// shortcut that crossed a block edge or left the state different would show as a mismatch.
#include "minifier/minifier.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace pxd {
namespace {

using namespace std::string_literals;

// Blocks below 16 bytes take the scalar tails of the scans, 17 and 33 mix both kinds.
constexpr std::size_t BLOCK_SIZES[] = {1, 2, 3, 7, 17, 33, 4096, minify_options{}.block_size};

// Runs source with every configuration, checks that they agree with the character-at-a-time
// path over large blocks, and returns that path's result.
minify_result minify_everywhere(std::string_view source) {
  // The baseline: shortcuts off and the default block, 1 << 17 bytes, so a test input fits in one
  // block. Braces fill minify_options by position, so block_size has to stay the first field and
  // fast_paths the second.
  const minify_result want = minify_bytes(source, {minify_options{}.block_size, false});
  for (const bool fast : {false, true}) {
    // Eight sizes with both settings give sixteen runs. One of them repeats the baseline
    // configuration, so it also catches a pass that carries state from one call to the next.
    for (const std::size_t block : BLOCK_SIZES) {
      const minify_result got = minify_bytes(source, {block, fast});
      // EXPECT rather than ASSERT lets the loops go on, so one failure lists each configuration
      // that differs. A mismatch only at small blocks points to a block edge, one only with fast
      // paths on to a shortcut.
      EXPECT_EQ(got.out, want.out) << "fast paths " << fast << ", block " << block;
      EXPECT_EQ(got.error, want.error) << "fast paths " << fast << ", block " << block;
    }
  }
  return want;
}

// The texts are std::string because some rows contain a NUL. Such a row needs the s suffix on its
// literal: a plain "a\0b" would convert through const char* and stop after the a.
struct case_ {
  const char* name;
  std::string input, want;
};

// For inputs that must minify without an error. Since minify_everywhere hands back the baseline
// result, one exact comparison here covers the other configurations as well.
void run_table(const std::vector<case_>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const minify_result r = minify_everywhere(c.input);
    EXPECT_EQ(r.error, minify_error::none);
    EXPECT_EQ(r.out, c.want);
  }
}

// The pass acts as if a newline stood before the input, which is why many results start with one.
// It stays before an identifier, a brace or a bang and goes before a quote, a semicolon or a
// slash. The two window rows put 15 blanks and a newline after "x*", exactly 16 bytes of
// whitespace. The separator left between the operators is the last byte of the run: the newline
// there, but a space once a blank follows it.
TEST(MinifyPass, DecisionTable) {
  run_table({
      {"empty input", "", ""},
      {"final newline dropped", "var a = 1;\n", "\nvar a=1;"},
      {"identifier first keeps the leading newline", "a", "\na"},
      {"brace first keeps it", "{x}", "\n{x}"},
      {"bang first keeps it", "!x", "\n!x"},
      {"string first drops it", "'x';", "'x';"},
      {"semicolon first drops it", ";a", ";a"},
      {"slash first drops it and opens no literal", "/ a /", "/a/"},
      {"blanks collapse to one space", "a  \t  b", "\na b"},
      {"space only between identifier characters", "a = b ;", "\na=b;"},
      {"space before a newline", "a \nb", "\na\nb"},
      {"blank lines collapse", "a\n\n\nb", "\na\nb"},
      {"indentation after a newline", "a\n    b", "\na\nb"},
      {"newline kept before an open paren", "a\n(b)", "\na\n(b)"},
      {"newline dropped after a semicolon", "a;\n(b)", "\na;(b)"},
      {"newline kept after a close brace", "{a}\nx", "\n{a}\nx"},
      {"newline kept after a close bracket", "]\n!x", "]\n!x"},
      {"newline kept after a quote", "'s'\nx", "'s'\nx"},
      {"newline kept after a plus", "a+\n+b", "\na+\n+b"},
      {"newline dropped before an equals sign", "a\n=b", "\na=b"},
      {"newline dropped after a comma", "a,\nb", "\na,b"},
      {"indented close brace", "x;\n  }", "\nx;}"},
      {"carriage return and newline", "a\r\nb", "\na\nb"},
      {"lone carriage return", "a\rb", "\na\nb"},
      {"NUL between identifiers", "a\0b"s, "\na b"},
      {"vertical tab between identifiers", "a\vb", "\na b"},
      {"form feed between identifiers", "a\fb", "\na b"},
      // Runs longer than the 16-byte windows of the scans, and whitespace that fills one exactly.
      {"long identifiers", std::string(40, 'a') + "  " + std::string(40, 'b'),
       "\n" + std::string(40, 'a') + " " + std::string(40, 'b')},
      {"long indentation", "a\n" + std::string(40, ' ') + "(b)", "\na\n(b)"},
      {"window of blanks ending in a newline", "x*" + std::string(15, ' ') + "\n-y", "\nx*\n-y"},
      {"newline then a blank past a window", "x*" + std::string(15, ' ') + "\n -y", "\nx* -y"},
  });
}

// Dropping the blank in "a - -b" would produce "a--b", a decrement, so a separator between two
// operators survives. In "a - - b" the first blank goes because it follows an identifier and
// precedes a minus, the second stays between the minuses, and the third goes before b, giving "a-
// -b". The rule also covers pairs that could not fuse, such as star and minus.
TEST(MinifyPass, OperatorRule) {
  run_table({
      {"minus minus", "a - -b", "\na- -b"},
      {"plus increment", "a + ++b", "\na+ ++b"},
      {"increment plus", "x++ + y", "\nx++ +y"},
      {"comment counts as a space", "a -/**/-b", "\na- -b"},
      {"star minus", "a * -b", "\na* -b"},
      {"both sides spaced", "a - - b", "\na- -b"},
      {"newline between operators", "a-\n-b", "\na-\n-b"},
      {"one operator only", "a - b", "\na-b"},
      {"operators already apart by an identifier", "a - b - c", "\na-b-c"},
  });
}

// A backslash takes the next byte with it whatever that is. In '\\' the second backslash is
// therefore used up and the quote closes the string; otherwise the literal would swallow "; t" and
// end in unterminated_string. Control bytes are replaced one for one: tab and NUL turn into a
// space, a carriage return into a newline. CR LF in a template thus becomes two newlines, while
// outside literals the pair collapses to one.
TEST(MinifyPass, StringAndTemplateLiterals) {
  run_table({
      {"two slashes in a string", "s = 'http://x';", "\ns='http://x';"},
      {"comment markers in a string", "s = \"/* no */\";", "\ns=\"/* no */\";"},
      {"spaces in a string", "s = 'a  b';", "\ns='a  b';"},
      {"escaped quote", "s = 'it\\'s';", "\ns='it\\'s';"},
      {"escaped backslash before the quote", "s = '\\\\'; t", "\ns='\\\\';t"},
      {"escaped newline", "'a\\\nb'", "'a\\\nb'"},
      {"other quotes inside", "s = \"it's `x`\" ;", "\ns=\"it's `x`\";"},
      {"template keeps its lines", "s = `a\n  b`;", "\ns=`a\n  b`;"},
      {"template substitution left alone", "s = `${ a + b }`", "\ns=`${ a + b }`"},
      {"tab inside a string", "s = 'a\tb';", "\ns='a b';"},
      {"NUL inside a string", "'a\0b'"s, "'a b'"},
      {"carriage return inside a template", "s = `a\rb`;", "\ns=`a\nb`;"},
      {"CR LF inside a template", "`a\r\nb`", "`a\n\nb`"},
      {"identifier bytes inside a string", "'\xFF\x7F\xC3\xA9'", "'\xFF\x7F\xC3\xA9'"},
  });
}

// Whether a slash divides or opens a literal is decided from the character before it, not from the
// grammar, so after the word return or a newline it divides. The blank in "a / /re/g" must stay,
// since "//" would start a line comment. Inside a class a bare slash does not close the literal:
// /[/]x/ ends at the third slash.
TEST(MinifyPass, RegularExpressionLiterals) {
  run_table({
      {"division", "x = a / b / c;", "\nx=a/b/c;"},
      {"after a slash", "x = a / /re/g;", "\nx=a/ /re/g;"},
      {"after a star", "x = a * /re/g;", "\nx=a* /re/g;"},
      {"slash in a class", "x = /[/]x/;", "\nx=/[/]x/;"},
      {"escaped slash", "x = /a\\/b/;", "\nx=/a\\/b/;"},
      {"escaped close bracket in a class", "x = /[\\]/]/;", "\nx=/[\\]/]/;"},
      {"escaped comment markers", "x = /a\\/\\*b/;", "\nx=/a\\/\\*b/;"},
      {"spaces inside are kept", "f(/ a  b /)", "\nf(/ a  b /)"},
      {"quote inside opens no string", "x = /'/;", "\nx=/'/;"},
      {"after return is division", "return /a b/", "\nreturn/a b/"},
      {"after a newline is division", "a\n/b/", "\na/b/"},
      {"tab inside is a space", "x = /a\tb/;", "\nx=/a b/;"},
  });
}

// After each of the 17 openers a slash starts a literal whose spaces survive; after any other
// punctuation the same text is ordinary code and its spaces go.
TEST(MinifyPass, RegularExpressionOpeners) {
  const std::string openers = "!&(*+,-/:;=?[{|}~";
  for (const char o : openers) {
    SCOPED_TRACE("opener "s + o);
    // Only a slash or a star keeps its blank before the literal. After a plus or a minus the blank
    // goes, so "x+ / a /" becomes "x+/ a /".
    const std::string gap = o == '/' || o == '*' ? " " : "";
    EXPECT_EQ(minify_everywhere("x"s + o + " / a /").out, "\nx"s + o + gap + "/ a /");
  }
  // A close parenthesis and a close bracket are here although a close brace is an opener: "x) / a
  // /" is read as two divisions and shrinks to "x)/a/".
  for (const char o : std::string_view(")].<>%^#@")) {
    SCOPED_TRACE("not an opener "s + o);
    EXPECT_EQ(minify_everywhere("x"s + o + " / a /").out, "\nx"s + o + "/a/");
  }
}

TEST(MinifyPass, Comments) {
  run_table({
      {"line comment at the end", "a // c", "\na"},
      {"line comment keeps its newline", "a // c\nb", "\na\nb"},
      {"line comment ended by a carriage return", "a // c\rb", "\na\nb"},
      {"empty line comment at the end", "a //", "\na"},
      {"line comment first", "// c\nx", "\nx"},
      {"block comment is a space", "a/* c */b", "\na b"},
      {"block comment between blanks", "a /* c */ b", "\na b"},
      {"block comment between punctuation", "(/* c */)", "\n()"},
      {"run of stars closes", "a /** c **/ b", "\na b"},
      {"slash right after the opening", "a /*/ x */ b", "\na b"},
      {"comment spanning lines", "a /* 1\n2\r\n3 */ b", "\na b"},
      {"control bytes in a comment", "a /* \0\x01\xFF */ b"s, "\na b"},
  });
}

// When the first byte is 0xEF, three bytes are skipped in all without a look at the other two:
// 0xEF, A and B go and c remains. Later in the input 0xEF is ordinary. 0xFF is tried because, held
// in a signed char, it equals the usual EOF value of -1. Some literals are split because a hex
// escape takes in each hex digit that follows, so "\xEFAB" would be a single escape.
TEST(MinifyPass, ByteOrderMarkAndIdentifierBytes) {
  run_table({
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a",
       "\na"},
      {"any three bytes after 0xEF",
       "\xEF"
       "AB c",
       "\nc"},
      {"0xEF alone", "\xEF", ""},
      {"0xEF later is an identifier byte", "a \xEF\xBB\xBF", "\na \xEF\xBB\xBF"},
      {"0xFF keeps its space", "a \xFF b", "\na \xFF b"},
      {"0xFF does not end the input",
       "a\xFF\xFF"
       "b c",
       "\na\xFF\xFF"
       "b c"},
      {"DEL keeps its space", "a \x7F b", "\na \x7F b"},
      {"UTF-8 name", "var \xC3\xA9 = 1", "\nvar \xC3\xA9=1"},
      {"backslash is an identifier character", "a \\u0041 b", "\na \\u0041 b"},
      {"dollar and underscore", "$ _ a", "\n$ _ a"},
  });
}

// The output stops at different points by error. An unclosed comment leaves nothing, not even its
// space, while an unclosed literal leaves what was copied, a final backslash included. For "/a//"
// the error comes before the closing slash is written, so the output ends in "/a".
TEST(MinifyPass, InputErrorsKeepTheOutput) {
  struct error_case {
    const char* name;
    std::string input;
    minify_error error;
    // A string_view makes the check against the returned const char* compare text; two plain
    // pointers would be compared by address.
    std::string_view message;
    std::string out;  // what was written before the error
  };
  const error_case cases[] = {
      {"comment without end", "a /* c", minify_error::unterminated_comment, "Unterminated comment.",
       "\na"},
      {"comment ending in a star", "a /* c *", minify_error::unterminated_comment,
       "Unterminated comment.", "\na"},
      {"string without end", "s = 'abc", minify_error::unterminated_string,
       "Unterminated string literal.", "\ns='abc"},
      {"backslash at the end of a string", "s = 'ab\\", minify_error::unterminated_string,
       "Unterminated string literal.", "\ns='ab\\"},
      {"template without end", "`a\nb", minify_error::unterminated_string,
       "Unterminated string literal.", "`a\nb"},
      {"class without end", "x = /[a", minify_error::unterminated_set,
       "Unterminated set in Regular Expression literal.", "\nx=/[a"},
      {"backslash at the end of a class", "x = /[\\", minify_error::unterminated_set,
       "Unterminated set in Regular Expression literal.", "\nx=/[\\"},
      {"slash right after a literal", "x = /a//", minify_error::unterminated_set,
       "Unterminated set in Regular Expression literal.", "\nx=/a"},
      {"star right after a literal", "x = /a/*b*/", minify_error::unterminated_set,
       "Unterminated set in Regular Expression literal.", "\nx=/a"},
      {"literal without end", "x = /ab", minify_error::unterminated_regex,
       "Unterminated Regular Expression literal.", "\nx=/ab"},
      {"newline does not end a literal", "x = /a\nb", minify_error::unterminated_regex,
       "Unterminated Regular Expression literal.", "\nx=/a\nb"},
      {"backslash at the end of a literal", "x = /a\\", minify_error::unterminated_regex,
       "Unterminated Regular Expression literal.", "\nx=/a\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const minify_result r = minify_everywhere(c.input);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(minify_error_message(r.error), c.message);
    EXPECT_EQ(r.out, c.out);
  }
}

// Random mixtures of the bytes that steer the pass, so that comments, literals, blank runs and
// identifier runs start and end at every offset of a block.
TEST(MinifyPass, ShortcutsAgreeOnRandomInput) {
  // The blank appears twice, which doubles its share and makes runs of whitespace more frequent.
  // The literal is split before the 0 so that the digit does not join the hex escape.
  const std::string alphabet =
      "ab_$\\  \t\n\r/*+-'\"`[](){}!~=;,.\xFF\xEF"
      "0\x01";
  // A fixed seed repeats the same inputs from run to run with a given standard library; the
  // distributions may map the engine's numbers differently in another.
  std::mt19937 rng(20240605);
  for (int i = 0; i < 4000; ++i) {
    // Both bounds are inclusive: empty input occurs, and 120 bytes span several 16-byte windows
    // and blocks of 33.
    std::uniform_int_distribution<std::size_t> length(0, 120);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string input;
    for (std::size_t n = length(rng); n > 0; --n) input += alphabet[pick(rng)];
    SCOPED_TRACE(::testing::PrintToString(input));
    // The result is ignored because many of these inputs end inside a comment or a literal. Only
    // agreement counts, in the error as well as in the bytes.
    minify_everywhere(input);
    if (HasFailure()) break;  // one shrinkable example is enough
  }
}

// Text shaped like real code: long identifier runs, deep indentation, documentation comments and
// long strings, where the shortcuts take most of the bytes.
TEST(MinifyPass, ShortcutsAgreeOnCodeLikeText) {
  // One copy fits in a 4096-byte block while forty do not, so the long text also crosses edges of
  // that size. The quotes and slashes in the plain comment must open no literal, and the blank in
  // "- -secondValue" must survive.
  const std::string unit =
      "/**\n * Returns the sum.\n * @param {number} a\n */\r\n"
      "function addNumbers(firstValue, secondValue) {\n"
      "    // plain comment with 'quotes' and /slashes/\n"
      "    var message = \"total: \" + (firstValue + secondValue) + '\\n';\n"
      "    var pattern = /[a-z\\/]+\\d*/gi, tpl = `line one\n\tline two ${message}`;\n"
      "    return firstValue - -secondValue + ++counter;\t\t\n"
      "}\n\n\n";
  std::string text;
  for (int i = 0; i < 40; ++i) text += unit;
  const minify_result one = minify_everywhere(unit);
  // ASSERT, because the expected text for the forty copies is built from this output and would
  // mean nothing after an error.
  ASSERT_EQ(one.error, minify_error::none);
  EXPECT_EQ(one.out.rfind("\nfunction addNumbers(firstValue,secondValue){", 0), 0u) << one.out;
  // Each copy starts after a close brace and a newline, just as the first starts after the
  // leading newline, so the copies minify alike.
  std::string want;
  // Plain joining works because the newlines at the end of a unit are dropped, leaving a close
  // brace last. In the long text the blank lines, the documentation comment and its CR LF shrink
  // to the single newline that starts the next copy.
  for (int i = 0; i < 40; ++i) want += one.out;
  EXPECT_EQ(minify_everywhere(text).out, want);
}

}  // namespace
}  // namespace pxd
