/*
 * Checks the minifier, its tokenizer, @import inlining and the parallel runner. Table cases go
 * through expect_minified, which minifies in memory and from a slow source, then tests the table's
 * own answer for lost tokens and for a stable second pass. The same inputs come back in the
 * parallel tests, where the expected bytes are whatever a run on one thread gives. Import tests
 * read from a map of paths instead of the disk and start each call with an empty list of seen
 * files. Failing sources and sinks check status codes, errno values and the reported position.
 */
#include "cssmin/cssmin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "jsmin/trickle_source.h"

namespace pxd::cssmin {
namespace {

// One table row: the name labels failures, input is minified and want is the exact output. The
// views carry their own length, so a row may hold a NUL byte if it gives the length itself, as the
// last row of RECOVERY does.
struct case_ {
  const char* name;
  std::string_view input, want;
};

// The tokens that are neither whitespace nor comments: what minifying must keep, in order.
std::vector<std::string> solid(std::string_view css) {
  std::vector<std::string> out;
  // Each entry joins the kind's name to the text, so a token that keeps its bytes but is read as
  // another kind still shows up as a difference.
  for (const token& t : tokenize(css))
    if (t.kind != token_kind::whitespace && t.kind != token_kind::comment)
      out.push_back(std::string(kind_name(t.kind)) + " " + t.text);
  return out;
}

// Minifies in memory and through a source that hands out a few bytes at a time, checks both
// against want, and checks that want keeps the input's tokens and minifies to itself.
void expect_minified(const case_& c, const options& opts = {}) {
  // The ASSERT lines below return from this helper only, so the loops over the tables go on with
  // the next row after a failed one. The trace names the row.
  SCOPED_TRACE(c.name);
  std::string whole;
  ASSERT_TRUE(minify(c.input, whole, opts).ok());
  EXPECT_EQ(whole, c.want);
  // The step sets both how much the source hands out and the engine's block size. Blocks this
  // small cut names, strings and urls across buffer refills, and recognising "<!--" takes four
  // bytes, more than the smaller blocks hold.
  for (std::size_t step = 1; step <= 5; ++step) {
    std::string streamed;
    string_sink to(streamed);
    jsmin::trickle in(c.input, step);
    options small = opts;
    small.block_size = step;
    ASSERT_TRUE(cssmin::minify(in, to, small).ok());
    EXPECT_EQ(streamed, c.want) << "in blocks of " << step;
  }
  // This tests the table, not the output: a row whose want drops or merges tokens fails here even
  // if the minifier agrees with it.
  EXPECT_EQ(solid(c.want), solid(c.input));
  // A second pass must find nothing left to remove. If it did, or if the first pass had changed
  // how the text reads, the bytes would differ.
  std::string again;
  ASSERT_TRUE(minify(c.want, again, opts).ok());
  EXPECT_EQ(again, c.want);
}

// For each kind of token and place, the whitespace it needs: none where the tokens and the
// rule read the same without it, one space where they would not.
const case_ WHITESPACE[] = {
    {"rules and declarations", "a {\n  color : red ;\n  margin: 0  auto;\n}\n\nb { }",
     "a{color :red;margin:0 auto;}b{}"},
    {"descendant combinators stay, others lose their spaces",
     ".a .b > .c + .d ~ .e , f *  [x] :hover{}", ".a .b>.c+.d~.e,f * [x] :hover{}"},
    {"selectors inside brackets", ":not( .a , .b > c ) :is(a b){}", ":not(.a,.b>c) :is(a b){}"},
    {"attribute selectors", "[ a = \"b\" i ] [ c ~= d ]{}", "[a=\"b\" i] [c ~=d]{}"},
    {"calc keeps + and -, loses spaces around * and /",
     "a{width: calc( 100% - ( 2 * 3px ) / 2 + var( --x ) )}",
     "a{width:calc(100% - (2*3px)/2 + var(--x))}"},
    {"calc() in what reads as a selector", "a{*width: calc( 1px + 2px )} b:nth-child(2n + 1){}",
     "a{*width: calc(1px + 2px)}b:nth-child(2n+ 1){}"},
    {"nested math functions", "a{w:min( 1px + 2px , clamp(1px, 2vw + 1px, 3px) )}",
     "a{w:min(1px + 2px,clamp(1px,2vw + 1px,3px))}"},
    {"values: spaces between values, none after commas and slashes",
     "a{font: italic 12px / 1.5 \"A B\" , serif ; grid-area: 1 / 2 / 3}",
     "a{font:italic 12px/1.5 \"A B\",serif;grid-area:1/2/3}"},
    {"unquoted url keeps its bytes, a quoted one is a function",
     "a{b: url(  a b.png  ) ; c: url( \"x y\" ) ; d:URL(x)}",
     "a{b:url(  a b.png  );c:url( \"x y\");d:URL(x)}"},
    {"escapes: a hex escape takes one space as its end", ".a\\31  .b{} .\\31 23{} #x\\ y {}",
     ".a\\31  .b{}.\\31 23{}#x\\ y{}"},
    {"a hex escape cut by a comment: a space after it needs the comment kept",
     "a\\41/* c */ b{} a\\41/* c */{}", "a\\41/**/ b{}a\\41{}"},
    {"@media: spaces between words and brackets stay, inside brackets they go",
     "@media screen and ( min-width : 600px ) , not print and (x){a{b:c}}",
     "@media screen and (min-width:600px),not print and (x){a{b:c}}"},
    {"@media ranges", "@media ( 400px <= width <= 700px ) and ( height > 1px ){}",
     "@media (400px<=width<=700px) and (height>1px){}"},
    {"@supports with selector()", "@supports selector( a :hover ) and ( display : grid ){}",
     "@supports selector(a :hover) and (display:grid){}"},
    {"@import and @charset keep their preludes",
     "@charset \"utf-8\";\n@import url(\"a.css\") screen , print ;",
     "@charset \"utf-8\";@import url(\"a.css\") screen,print;"},
    {"custom properties keep their values' spaces",
     "a{ --x :  a  ,  b ; --y: { c  d } ; --z: ; color: var( --x , 1px  2px ) }",
     "a{--x :a , b;--y:{ c d };--z: ;color:var(--x,1px 2px)}"},
    {"!important", "a{b: c ! important ; --d: e !important}", "a{b:c!important;--d:e !important}"},
    {"numbers and units", "a{margin: -1px -2px +3px .5em; x: 1 e; y: 1 % 2}",
     "a{margin:-1px -2px +3px .5em;x:1 e;y:1 % 2}"},
    {"a unit e and a signed number would make an exponent", "a{x: 1e/**/+5 1e +5}",
     "a{x:1e/**/+5 1e +5}"},
    {"unicode ranges", "@font-face { unicode-range: U+0-7F , u+0025-00FF, U+4?? }",
     "@font-face{unicode-range:U+0-7F,u+0025-00FF,U+4??}"},
    {"CDO and CDC between rules go bare", "<!--\na{}\n-->\n<!-- b{} -->", "<!--a{}--><!--b{}-->"},
    {"a removed comment between tokens that would join leaves an empty one",
     "a/* x */b{} a/**/ b{} 1/**/px{}", "a/**/b{}a b{}1/**/px{}"},
    {"tokens that join: @, #, -, +, ., <!, / and =",
     "a{x: @ a # b - c - 1 + 1 . 5 < ! -- / * | | ~ = }",
     "a{x:@ a # b - c - 1 + 1 . 5 <! --/ * | | ~ =}"},
    {"nested rules", "a { color: red; & .b { x: y } .c :hover { } }",
     "a{color:red;& .b{x:y}.c :hover{}}"},
    {"a group rule nested in a rule holds declarations",
     "a { @media (x) { width: calc(1px + 2px); b > c { d: e } } }",
     "a{@media (x){width:calc(1px + 2px);b >c{d:e}}}"},
    {"keyframes", "@keyframes k { from { a: b } 50% , 60% { a: c } }",
     "@keyframes k{from{a:b}50%,60%{a:c}}"},
    {"a byte order mark stays in front", "\xef\xbb\xbf a{}",
     "\xef\xbb\xbf"
     "a{}"},
};

TEST(CssMinify, WhitespaceEachTokenNeeds) {
  for (const case_& c : WHITESPACE) expect_minified(c);
}

TEST(CssMinify, LicenceComments) {
  // The last comment is never closed. It still counts as a licence comment and is kept up to the
  // end of the input.
  const std::string_view input = "/*! MIT */\n/* plain */\na { /*! inner */ b: c }\n/*!end";
  expect_minified({"kept", input, "/*! MIT */a{/*! inner */b:c}/*!end"});
  // solid() leaves comments out, so the token check in expect_minified holds with the licences
  // dropped as well as with them kept.
  options none;
  none.keep_licences = false;
  expect_minified({"dropped", input, "a{b:c}"}, none);
  // A kept comment separates tokens by itself; whitespace that matters stays beside it.
  expect_minified({"beside tokens", "a /*! x */ b{} c/*! y */d{}", "a/*! x */ b{}c/*! y */d{}"});
}

// Bad strings, bad urls and unmatched brackets are copied as read: whatever follows them reads
// as it did in the input.
const case_ RECOVERY[] = {
    {"a string cut by a line break keeps the break", "a{b:\"x\n;c:d}", "a{b:\"x\n;c:d}"},
    {"a bad string at the end keeps its break", "a{b:'x\n", "a{b:'x\n"},
    {"an unterminated string at the end", "a{b:\"x", "a{b:\"x"},
    {"a line continuation inside a string", "a{b:\"x\\\ny\" }", "a{b:\"x\\\ny\"}"},
    {"a CRLF line continuation inside a string", "a{b:\"xxxxxxxxxxxxxxxx\\\r\ny\" }",
     "a{b:\"xxxxxxxxxxxxxxxx\\\r\ny\"}"},
    {"a string cut after an escaped CR keeps a CR", "a{b:\"x\\\r\r c}", "a{b:\"x\\\r\rc}"},
    {"a bad url swallows up to its )", "a{b:url(x y) c; d: url(a\"b) ; e:f}",
     "a{b:url(x y) c;d:url(a\"b);e:f}"},
    {"an escaped ) does not end a bad url", "a{b:url(x y\\) c) ; d:e}", "a{b:url(x y\\) c);d:e}"},
    {"an unterminated url at the end", "a{b:url( x", "a{b:url( x"},
    {"a lone backslash keeps the line break after it", "a \\\n b{} c\\\n", "a \\\nb{}c\\\n"},
    {"an unmatched ) is a token like another", "a ) b { c : d ) }", "a ) b{c :d )}"},
    {"} inside brackets does not close the block", "a { b: c( } d ; e : f } g{}",
     "a{b:c(} d ; e : f } g{}"},
    {"] and ) do not close a block", "a{b:[ c ) ] ; d:e}", "a{b:[c )];d:e}"},
    {"an unterminated comment at the end", "a{} /* b", "a{}"},
    {"an unterminated block at the end", "@media x { a { b : c", "@media x{a{b :c"},
    {"a stray } at the top is a token", "} a { }", "} a{}"},
    {"a NUL reads as a name character", std::string_view("a\0 b{}", 6),
     std::string_view("a\0 b{}", 6)},
};

TEST(CssMinify, ErrorRecoveryCopiesAsRead) {
  // Here the stable second pass shows that broken text stays broken in the same way. In
  // "a{b:\"x\n;c:d}" the line break ends the bad string; without it the string would run on over
  // ";c:d}" and the second declaration would be lost.
  for (const case_& c : RECOVERY) expect_minified(c);
}

TEST(CssMinify, DeepNestingKeepsItsWhitespace) {
  // The engine stacks MAX_NESTING brackets, and the next one switches it to keeping every run of
  // whitespace as one space. So the two spaces in "a  b" become one, while those around the comma
  // stay, which they would not in a selector's brackets such as ":not( .a , .b )".
  std::string deep(MAX_NESTING + 10, '(');
  deep += "a  b , c";
  std::string out;
  ASSERT_TRUE(minify(deep, out).ok());
  EXPECT_EQ(out, std::string(MAX_NESTING + 10, '(') + "a b , c");
}

TEST(CssMinify, ReadErrorIsLocatedAfterTheLastByteRead) {
  jsmin::failing_source in;
  in.bytes = "a {\n  b: c;\n  d";
  std::string out;
  string_sink to(out);
  const result r = cssmin::minify(in, to);
  EXPECT_EQ(r.code, status::read_error);
  EXPECT_EQ(r.errno_value, EIO);
  // The third line holds "  d", three bytes in columns 1 to 3, so the place after the last byte
  // read is column 4.
  EXPECT_EQ(r.line, 3);
  EXPECT_EQ(r.column, 4);
}

TEST(CssTokenize, ReadsTokensAsTheSyntaxDoes) {
  // A unicode range has no token of its own: "u+0-7f" reads as an ident, a signed number and a
  // dimension whose unit is "f". The space that ends the escape in "@a\\62 " belongs to the
  // at-keyword, and the line break that cuts the bad string is a separate whitespace token.
  const std::vector<std::pair<token_kind, std::string>> want = {
      {token_kind::ident, "u"},
      {token_kind::number, "+0"},
      {token_kind::dimension, "-7f"},
      {token_kind::whitespace, " "},
      {token_kind::url, "url( x )"},
      {token_kind::function, "url("},
      {token_kind::string, "'y'"},
      {token_kind::close_paren, ")"},
      {token_kind::cdo, "<!--"},
      {token_kind::cdc, "-->"},
      {token_kind::at_keyword, "@a\\62 "},
      {token_kind::hash, "#-x"},
      {token_kind::delim, "#"},
      {token_kind::whitespace, " "},
      {token_kind::percentage, "1.5e3%"},
      {token_kind::bad_string, "\"z"},
      {token_kind::whitespace, "\n"},
      {token_kind::comment, "/* c */"},
      {token_kind::bad_url, "url(a b)"},
  };
  // Joined in order, the expected texts give back this input byte for byte. inline_imports relies
  // on that, since it rebuilds a stylesheet by appending the texts of its tokens.
  const std::vector<token> got =
      tokenize("u+0-7f url( x )url('y')<!---->@a\\62 #-x# 1.5e3%\"z\n/* c */url(a b)");
  // Stops here on a different count, since the loop below indexes want by the positions of got.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].first) << i;
    EXPECT_EQ(got[i].text, want[i].second) << i;
  }
}

}  // namespace
}  // namespace pxd::cssmin

namespace pxd::cssmin {
namespace {

// Stands in for the disk: paths must match a key exactly, so the keys are written as resolve()
// leaves them, with "." and ".." gone and no leading slash.
class map_reader final : public import_reader {
 public:
  explicit map_reader(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  bool read(const std::string& path, std::string& bytes) override {
    reads.push_back(path);
    const auto f = files_.find(path);
    // Returning false makes inline_in record the path as unreadable and hand the stylesheet back
    // as written.
    if (f == files_.end()) return false;
    bytes = f->second;
    return true;
  }
  std::vector<std::string> reads;

 private:
  std::map<std::string, std::string> files_;
};

// Treats css as the text of css/site.css, so its relative urls resolve from "css/". The list of
// seen files is new in each call, while the outcome belongs to the caller and adds up if passed
// twice.
std::string inlined(std::string_view css, map_reader& reader, import_outcome& outcome) {
  std::vector<std::string> seen;
  return inline_imports(css, "css/site.css", reader, seen, outcome);
}

TEST(CssImports, LocalImportsAreInlinedOnceWithTheirOwn) {
  map_reader reader({{"css/base.css", "@import 'parts/a.css';\nb{}"},
                     {"css/parts/a.css", "@import url(../base.css);a{}"},
                     {"shared/c.css", "c{}"}});
  import_outcome outcome;
  // An inlined file is followed by one added line break, and the break after its @import rule
  // stays too. Hence the three after "c{}": the added one, the one after its own rule, and the one
  // after the second import of base.css, which itself leaves nothing.
  EXPECT_EQ(inlined("@charset \"utf-8\";\n@import \"base.css\";\n@import url( ../shared/c.css );\n"
                    "@import 'base.css';\nd{}",
                    reader, outcome),
            "@charset \"utf-8\";\na{}\n\nb{}\n\nc{}\n\n\nd{}");
  EXPECT_EQ(outcome.inlined,
            (std::vector<std::string>{"css/base.css", "css/parts/a.css", "shared/c.css"}));
  using cut = std::pair<std::string, std::string>;
  // A cycle is an import of a file still being inlined, recorded as the importing file and its
  // target. The second import of base.css in site.css is only a repeat: base.css has left the
  // chain by then, so it is dropped without being recorded.
  EXPECT_EQ(outcome.cycles, std::vector<cut>{cut("css/parts/a.css", "css/base.css")});
}

// Imports that name a media query, a layer, a condition, another host or an absolute path stay;
// so do the local ones beside them, which would otherwise put rules before them. Imports after
// a rule are ignored by browsers and stay as they are.
TEST(CssImports, WhatStaysAsWritten) {
  // open.css can be read, but its text ends inside a comment and a block, which would swallow
  // whatever followed it. ends_closed() refuses it.
  map_reader reader({{"css/a.css", "a{}"}, {"css/open.css", "a{/* never closed"}});
  // Each row takes its own way out. "../../a.css" climbs from "css/" past the root, so resolve()
  // gives an empty path, as it does for "?", ":" and a leading "/". In the row with two imports
  // the first is local, but the second's "print" makes both stay. "b{}" ends the scan before any
  // import is found.
  const std::string_view kept[] = {
      "@import 'a.css' screen;",
      "@import url(a.css) layer(x);",
      "@import 'a.css' supports(display: grid);",
      "@import 'https://example.com/a.css';",
      "@import '//example.com/a.css';",
      "@import '/a.css';",
      "@import 'a.css?v=1';",
      "@import '../../a.css';",
      "@import 'a.css'; @import 'x.css' print;",
      "b{} @import 'a.css';",
      "@import 'missing.css';",
      "@import 'open.css';",
  };
  for (std::string_view css : kept) {
    // A new outcome for each row, so a file inlined by one cannot be blamed on another.
    import_outcome outcome;
    EXPECT_EQ(inlined(css, reader, outcome), css);
    EXPECT_TRUE(outcome.inlined.empty()) << css;
  }
  import_outcome outcome;
  (void)inlined("@import 'missing.css';", reader, outcome);
  // The path is recorded as resolved against the importing file's folder, not as the url was
  // written.
  EXPECT_EQ(outcome.unreadable, std::vector<std::string>{"css/missing.css"});
}

// ---- the parallel runner ---------------------------------------------------------------------

// Streams input through the minifier on threads with chunks of chunk bytes.
result run_stream(std::string_view input, std::string& out, unsigned threads,
                  std::size_t chunk = 1 << 16) {
  // Hands out at most 1000 bytes at a time, so input reaches the runner in pieces that need not
  // line up with its chunks.
  jsmin::trickle in(input, 1000);
  string_sink to(out);
  options o;
  o.threads = threads;
  o.chunk_size = chunk;
  return cssmin::minify(in, to, o);
}

// The parallel run must give what one pass gives.
void expect_parallel_same(std::string_view input, std::size_t chunk) {
  std::string one, many;
  // One thread supplies the expected result, so any input will do, including corpus files that
  // have no written answer.
  const result a = run_stream(input, one, 1);
  const result b = run_stream(input, many, 4, chunk);
  ASSERT_EQ(b.code, a.code);
  ASSERT_EQ(many, one) << "chunks of " << chunk;
}

// Chunks end after a "}" where they can: these put a "}" in each place where a run from the
// guess that a rule of the style sheet just ended goes wrong, or right only in part.
const std::string_view CHUNK_EDGES[] = {
    "a{b:c}/* } x{y:z} */d{e:f}",
    "a{content:'}'}b{content:\"x}\\\"}\"}c{d:e}",
    "a{background:url(x}y.png)}b{c:url( ')}' )}d{e:url(a\\)})}",
    "a\\}b{c:d}.e\\}{f:g}\\}  h{}",
    "a{b:c}\r\n}\r\nd{e:f}\r\n@media x{g{h:i}\r\n}\r\nj {k:l}",
    "@media screen{a{b:c}d{e:f}}g h{i:j}@media print{k{l:m}@supports (n:o){p{q:r}}}s t{}",
    "a{b{c:d}e f{g:h}}i{--j:{k}l;m:n}o{}",
    "}}a{b:c}}<!--d{}-->@media x{<!--e{}-->}f{}",
    "\xef\xbb\xbf/*! keep } */a{}/*!*/}b{c:'bad\nd{e:f}\\\n}g{}",
    "a{b:1e}+2}c{d:calc(1px + 2px)}e{f:-}}g{h:\\31 }i{}",
};

TEST(CssParallel, EveryChunkSizeGivesWhatOnePassGives) {
  std::vector<std::string> inputs(std::begin(CHUNK_EDGES), std::end(CHUNK_EDGES));
  for (const case_& c : WHITESPACE) inputs.emplace_back(c.input);
  for (const case_& c : RECOVERY) inputs.emplace_back(c.input);
  // Joined, each input is read in whatever state the ones before it left, such as an open block or
  // bracket, and a byte order mark turns up away from the start.
  std::string joined;
  for (const std::string& in : inputs) joined += in + "\n";
  inputs.push_back(joined);
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    // Runs one size past the length, so the sweep covers chunks of a single byte as well as one
    // that holds the whole input.
    for (std::size_t chunk = 1; chunk <= in.size() + 1; ++chunk) expect_parallel_same(in, chunk);
  }
}

TEST(CssParallel, FuzzCorpusGivesWhatOnePassGives) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(CSSMIN_CORPUS)) {
    // Binary mode, so that the bytes, CRs included, reach the minifier as they are stored.
    std::ifstream f(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << f.rdbuf();
    const std::string in = bytes.str();
    SCOPED_TRACE(entry.path().filename().string());
    for (std::size_t chunk : {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 4096})
      expect_parallel_same(in, chunk);
    ++files;
  }
  // An empty corpus folder would otherwise pass without having compared anything.
  EXPECT_GT(files, 0u);
}

// A chunk that begins inside @media may go as deep as the limit only counting its own
// brackets; over the block's it is past it, where whitespace stays.
TEST(CssParallel, NestingLimitCountsTheBlocksBeforeTheChunk) {
  // "c{}" is closed again, so just the @media block is open when the brackets start. One pass
  // counts MAX_NESTING + 1 levels and goes past the limit; a chunk that starts inside the block
  // counts MAX_NESTING of its own and does not. The spaces in "d , e" show which count was used.
  std::string deep = "a{}@media x{c{}";
  deep += std::string(MAX_NESTING, '(') + "d , e" + std::string(MAX_NESTING, ')') + "}f{}";
  for (std::size_t chunk : {16, 4096, 8192, 8200}) expect_parallel_same(deep, chunk);
}

TEST(CssParallel, ReadAndWriteErrorsAreThoseOfOnePass) {
  std::string css;
  for (int i = 0; i < 300; ++i) css += "@media x{a{b:c}}\nd  e{f:g}\n";
  css += "h{i";
  result one, many;
  for (unsigned threads : {1u, 4u}) {
    // Each run gets a source and sink of its own, so the second does not start where the first
    // ended.
    jsmin::failing_source in;
    in.bytes = css;
    options o;
    o.threads = threads;
    o.chunk_size = 64;
    std::string out;
    string_sink to(out);
    (threads == 1 ? one : many) = cssmin::minify(in, to, o);
  }
  EXPECT_EQ(many.code, status::read_error);
  EXPECT_EQ(many.errno_value, EIO);
  EXPECT_EQ(many.line, one.line);
  EXPECT_EQ(many.column, one.column);
  // Fixed numbers as well as the comparison, which alone would pass if both runs were wrong in the
  // same way.
  EXPECT_EQ(many.line, 601);
  EXPECT_EQ(many.column, 4);

  // The source now delivers all of its bytes, so the error can come from the sink alone, and its
  // errno must come through from a run on four threads.
  jsmin::failing_sink bad_out;
  jsmin::trickle in(css, 1000);
  options o;
  o.threads = 4;
  o.chunk_size = 64;
  const result r = cssmin::minify(in, bad_out, o);
  EXPECT_EQ(r.code, status::write_error);
  EXPECT_EQ(r.errno_value, ENOSPC);
}

}  // namespace
}  // namespace pxd::cssmin
