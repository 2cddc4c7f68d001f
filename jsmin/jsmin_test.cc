/*
 * Checks a JavaScript minifier, mostly from tables that pair an input with the exact bytes wanted.
 * The rows are used three ways: minified as whole strings by expect_table, read through a source
 * in small blocks, and run on four threads with small chunks. The parallel tests hold no wanted
 * bytes: they compare with a one-thread run, so they lean on the table tests for what is correct.
 * Generated code adds lengths that the short rows lack. A row added to a table listed in TABLES
 * enters the string, streaming and parallel tests at once.
 */
#include "jsmin/jsmin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "jsmin/trickle_source.h"

namespace pxd::jsmin {
namespace {

// One row of a table. The name goes into the failure trace, since the rows of a table share the
// same check lines and a line number alone would not tell them apart.
struct case_ {
  const char* name;
  // The wanted output is for the input with a line feed added, so "a / b" is paired with "a/b\n".
  // Where nothing is left to print, as for input made up of dropped comments, it is empty and has
  // no line feed either.
  std::string_view input, want;
};

// Regular expressions hold spaces, which survive only when the slash was read as their start;
// a division loses the spaces around it.
const case_ SLASHES[] = {
    // After a value: division.
    {"after identifier", "a / b / c", "a/b/c\n"},
    {"after number", "x = 4 / 2 / 1", "x=4/2/1\n"},
    {"after string", "'a' / 2", "'a'/2\n"},
    {"after call paren", "f(a) / g(b) / 2", "f(a)/g(b)/2\n"},
    {"after bracket", "a[0] / a[1] / 2", "a[0]/a[1]/2\n"},
    {"after object literal", "x = {} / 2 / 1", "x={}/2/1\n"},
    {"after function expression", "x = function () {} / 2 / 1", "x=function(){}/2/1\n"},
    {"after class expression", "x = class {} / 2 / 1", "x=class{}/2/1\n"},
    {"after this", "this / 2 / 1", "this/2/1\n"},
    {"after postfix increment", "a++ / 2 / 1", "a++/2/1\n"},
    {"after regex", "/ a /g / 2", "/ a /g/2\n"},
    {"after template", "`x` / 2 / 1", "`x`/2/1\n"},
    {"keyword as property name", "a.return / 2 / 1; a?.typeof / 2 / 1",
     "a.return/2/1;a?.typeof/2/1\n"},
    {"after private name", "this.#x / 2 / 1", "this.#x/2/1\n"},
    {"division over a line break", "a\n/ b /g", "a/b/g\n"},
    {"divide-assign", "a /= 2 / 1", "a/=2/1\n"},
    // After an operator or punctuator: a regular expression.
    {"after assignment", "x = / a /g", "x=/ a /g\n"},
    {"after open paren", "f(/ a /)", "f(/ a /)\n"},
    {"after comma", "f(1, / a /)", "f(1,/ a /)\n"},
    {"after colon", "({ k: / a / })", "({k:/ a /})\n"},
    {"after question mark", "c ? / a / : / b /", "c?/ a /:/ b /\n"},
    {"after logical operator", "a && / b /.test(s)", "a&&/ b /.test(s)\n"},
    {"after arrow", "f = s => / a /.test(s)", "f=s=>/ a /.test(s)\n"},
    {"after arrow, star inside", "f = () => /\\*/", "f=()=>/\\*/\n"},
    {"after prefix increment", "++ / a /.lastIndex", "++/ a /.lastIndex\n"},
    {"at the start", "/ a /.test(s)", "/ a /.test(s)\n"},
    {"after semicolon", "a; / b /.test(s)", "a;/ b /.test(s)\n"},
    {"after open brace", "{ / a /.test(s) }", "{/ a /.test(s)}\n"},
    {"after template substitution start", "`${/ a /.source}`", "`${/ a /.source}`\n"},
    {"divide-assign shape as regex", "x = /=/g", "x=/=/g\n"},
    // After a keyword that takes an operand.
    {"after return", "function f() { return / a /g }", "function f(){return/ a /g}\n"},
    {"after typeof", "typeof / a /", "typeof/ a /\n"},
    {"after instanceof", "x instanceof / a /.constructor", "x instanceof/ a /.constructor\n"},
    {"after in", "k in / a /", "k in/ a /\n"},
    {"after of", "for (const m of / a /g.exec(s)) ;", "for(const m of/ a /g.exec(s));\n"},
    {"after new", "new / a /.constructor", "new/ a /.constructor\n"},
    {"after delete", "delete / a /.x", "delete/ a /.x\n"},
    {"after void", "void / a /", "void/ a /\n"},
    {"after throw", "throw / a /", "throw/ a /\n"},
    {"after case", "switch (s) { case / a /.source: }", "switch(s){case/ a /.source:}\n"},
    {"after do", "do / a /.test(s); while (0)", "do/ a /.test(s);while(0)\n"},
    {"after else", "if (a) b; else / c /.test(s)", "if(a)b;else/ c /.test(s)\n"},
    {"after yield", "function* g() { yield / a / }", "function*g(){yield/ a /}\n"},
    {"after await", "async function f() { await / a / }", "async function f(){await/ a /}\n"},
    {"after export default", "export default / a /", "export default/ a /\n"},
    {"of as a variable divides", "let of = 4; of / 2 / 1", "let of=4;of/2/1\n"},
    // After the head of a control statement: a regular expression.
    {"after if head", "if (a) / b /.test(s)", "if(a)/ b /.test(s)\n"},
    {"after while head", "while (a) / b /.exec(s)", "while(a)/ b /.exec(s)\n"},
    {"after for head", "for (;;) / b /.exec(s)", "for(;;)/ b /.exec(s)\n"},
    {"after for await head", "for await (x of y) / b /.exec(s)",
     "for await(x of y)/ b /.exec(s)\n"},
    {"after with head", "with (o) / b /.exec(s)", "with(o)/ b /.exec(s)\n"},
    {"if as a method name", "a.if(x) / 2 / 1", "a.if(x)/2/1\n"},
    {"paren of a condition's operand", "if ((a) / 2) b", "if((a)/2)b\n"},
    // After a closing brace: a block's is followed by a regular expression.
    {"after block", "{}\n/ a /.test(s)", "{}/ a /.test(s)\n"},
    {"after if block", "if (a) {} / b /.test(s)", "if(a){}/ b /.test(s)\n"},
    {"after function declaration", "function f() {}\n/ a /.test(s)",
     "function f(){}/ a /.test(s)\n"},
    {"after async function declaration", "async function f() {}\n/ a /.test(s)",
     "async function f(){}/ a /.test(s)\n"},
    {"after class declaration", "class A {}\n/ a /.test(s)", "class A{}/ a /.test(s)\n"},
    {"after class with heritage call", "class A extends mix(B, {}) {}\n/ a /.test(s)",
     "class A extends mix(B,{}){}/ a /.test(s)\n"},
    {"after label block", "l: {}\n/ a /.test(s)", "l:{}/ a /.test(s)\n"},
    {"after case block", "switch (x) { case 1: {} / a /.test(s) }",
     "switch(x){case 1:{}/ a /.test(s)}\n"},
    {"after arrow body", "f = () => {}\n/ a /.test(s)", "f=()=>{}\n/ a /.test(s)\n"},
    {"after object in ternary", "x = c ? {} : {} / 2 / 1", "x=c?{}:{}/2/1\n"},
    {"after nested object", "x = { a: { b: 1 } } / 2 / 1", "x={a:{b:1}}/2/1\n"},
    {"after object returned", "function f() { return {} / 2 / 1 }", "function f(){return{}/2/1}\n"},
    {"after block returned on a new line", "function f() { return\n{} / a /.test(s) }",
     "function f(){return\n{}/ a /.test(s)}\n"},
    {"after export default object", "export default {} / 2 / 1", "export default{}/2/1\n"},
    {"after destructuring pattern", "for (const {a} of b / 2 / 1) ;", "for(const{a}of b/2/1);\n"},
    // Regular expression bodies: classes and escapes hide slashes.
    {"slash in class", "x = /[/]/", "x=/[/]/\n"},
    {"escaped slash", "x = /\\/ /", "x=/\\/ /\n"},
    {"flags then keyword", "/a/g in x", "/a/g in x\n"},
    {"no flags then keyword", "/a/ in x", "/a/ in x\n"},
};

// Text between backquotes is copied byte for byte while code inside "${" and "}" is minified, so
// "` a ${ b + c } d `" becomes "` a ${b+c} d `". The rows with braces check that a "}" is matched
// to what it closes: in "${ { a: 1 }.a }" the first one ends the object and the second the
// substitution, while one in the text ends nothing.
const case_ TEMPLATES[] = {
    {"plain", "x = ` a  b `", "x=` a  b `\n"},
    {"substitution", "x = ` a ${ b + c } d `", "x=` a ${b+c} d `\n"},
    {"three deep", "x = ` 1 ${ ` 2 ${ ` 3 ${ d + 1 } 3 ` } 2 ` } 1 `",
     "x=` 1 ${` 2 ${` 3 ${d+1} 3 `} 2 `} 1 `\n"},
    {"object inside substitution", "`${ { a: 1 }.a }`", "`${{a:1}.a}`\n"},
    {"braces in text", "` { } ${ a } } `", "` { } ${a} } `\n"},
    {"dollar without brace", "` $ a $`", "` $ a $`\n"},
    {"escaped backquote and dollar", "`\\` \\${ a }`", "`\\` \\${ a }`\n"},
    {"line breaks in text", "`a\n  b`", "`a\n  b`\n"},
    {"tagged", "tag `x` ; tag\n`y`", "tag`x`;tag`y`\n"},
    {"division after template", "`${a}` / 2", "`${a}`/2\n"},
    {"regex in substitution", "`${ / a /.source }`", "`${/ a /.source}`\n"},
    {"string with backquote inside", "`${ '`' }`", "`${'`'}`\n"},
};

// A line break stays where it ends a statement or where a restricted production reads it.
const case_ LINE_BREAKS[] = {
    {"two statements", "a\nb", "a\nb\n"},
    {"call continues", "a\n(b)", "a(b)\n"},
    {"index continues", "a\n[b]", "a[b]\n"},
    {"operator continues", "a\n+ b\n* c", "a+b*c\n"},
    {"dot continues", "a\n.b\n?.c", "a.b?.c\n"},
    {"after operator", "a =\nb", "a=b\n"},
    {"return", "function f() { return\na }", "function f(){return\na}\n"},
    {"throw before value keeps", "throw e\nfoo()", "throw e\nfoo()\n"},
    {"break", "for (;;) { break\nl }", "for(;;){break\nl}\n"},
    {"continue", "for (;;) { continue\nl }", "for(;;){continue\nl}\n"},
    {"yield", "function* g() { yield\na }", "function*g(){yield\na}\n"},
    {"postfix increment", "a\n++b", "a\n++b\n"},
    {"postfix decrement", "a\n--b", "a\n--b\n"},
    {"postfix after", "a++\nb", "a++\nb\n"},
    {"arrow body then call", "f = () => {}\n(g)()", "f=()=>{}\n(g)()\n"},
    {"arrow body then comma", "f(() => {}\n, 1)", "f(()=>{},1)\n"},
    {"arrow expression body", "f = x => x\n(g)", "f=x=>x(g)\n"},
    {"async then function", "async\nfunction f() {}", "async\nfunction f(){}\n"},
    {"object literal then statement", "x = {}\nf()", "x={}\nf()\n"},
    {"function expression then statement", "x = function () {}\nf()", "x=function(){}\nf()\n"},
    {"block then statement", "if (a) {}\nf()", "if(a){}f()\n"},
    {"function declaration then statement", "function g() {}\nf()", "function g(){}f()\n"},
    {"class declaration then statement", "class A {}\nf()", "class A{}f()\n"},
    {"class expression then statement", "x = class {}\nf()", "x=class{}\nf()\n"},
    {"export clause then statement", "export { a }\nf()", "export{a}\nf()\n"},
    {"import then statement", "import { a } from 'b'\nf()", "import{a}from'b'\nf()\n"},
    {"control head then statement", "if (a)\nb()", "if(a)b()\n"},
    {"comment holds the break", "a /*\n*/ b", "a\nb\n"},
    {"line comment ends the line", "a // c\nb", "a\nb\n"},
    {"break needed as separator", "var\nx", "var\nx\n"},
    {"class fields", "class A { a = 1\nb = () => {}\nc\n#d\nstatic e }",
     "class A{a=1\nb=()=>{}\nc\n#d\nstatic e}\n"},
    {"crlf", "a\r\nb\r\n", "a\nb\n"},
    {"line separator",
     "a\xE2\x80\xA8"
     "b",
     "a\nb\n"},
    {"paragraph separator",
     "a\xE2\x80\xA9"
     "b",
     "a\nb\n"},
    {"do while then statement", "do {} while (a)\nb()", "do{}while(a)b()\n"},
    {"label then block", "x: {\nbreak x\n}", "x:{break x}\n"},
};

const case_ TOKENS[] = {
    {"spaces between words", "var  a   =  1", "var a=1\n"},
    {"plus plus", "a + +b; a + ++b; a++ + b; a - -b; a - --b; a-- - b",
     "a+ +b;a+ ++b;a++ +b;a- -b;a- --b;a-- -b\n"},
    {"punctuators kept apart", "a = =b; a ! =b; a < <b; a & &b; a ? ?b; a. .b; x. 5; # b; a * *b",
     "a= =b;a! =b;a< <b;a& &b;a? ?b;a. .b;x. 5;# b;a* *b\n"},
    {"hash before a line separator", "a = #\xE2\x80\xA9@", "a=#@\n"},
    {"cut escapes kept off what follows", "a\\u{ b; c\\u {26}; {d\\u{61 }",
     "a\\u{ b;c\\u {26};{d\\u{61 }\n"},
    {"longer punctuators kept apart", "a ?? =b; a >> >c; a == =d; a >>> =e",
     "a?? =b;a>> >c;a== =d;a>>> =e\n"},
    {"no html comment open", "a < !--b", "a< !--b\n"},
    {"no html comment close", "a-- > b", "a-- >b\n"},
    {"division then regex", "a / / b /", "a/ / b /\n"},
    {"integer then dot", "1 .toString(); 1.5.toFixed(); 1..x; 0x1.x",
     "1 .toString();1.5.toFixed();1..x;0x1.x\n"},
    {"number then keyword", "1 in a; 1. in a", "1 in a;1. in a\n"},
    {"numeric separators and bigint", "x = 1_000_000n + 0xFF_FFn + 1e-3 + .5e+2",
     "x=1_000_000n+0xFF_FFn+1e-3+.5e+2\n"},
    {"optional chaining and nullish", "a ?. b ?? c; a ?\?= b; a?.[0]; a?.(1)",
     "a?.b??c;a?\?=b;a?.[0];a?.(1)\n"},
    {"ternary with decimal", "a ? .5 : 1", "a?.5:1\n"},
    {"spread", "f(... a, ...b)", "f(...a,...b)\n"},
    {"long operators", "a >>>= b >>> c >> d; a **= b ** c; a &&= b; a ||= c",
     "a>>>=b>>>c>>d;a**=b**c;a&&=b;a||=c\n"},
    {"strings keep their bytes", "x = ' a \\' b ' + \" c \\\" d \"",
     "x=' a \\' b '+\" c \\\" d \"\n"},
    {"string line continuation", "x = 'a\\\nb'", "x='a\\\nb'\n"},
    {"string crlf continuation", "x = 'a\\\r\nb'", "x='a\\\r\nb'\n"},
    {"string with line separator",
     "x = 'a\xE2\x80\xA8"
     "b'",
     "x='a\xE2\x80\xA8"
     "b'\n"},
    {"unicode escape identifier", "var \\u0061b = 1; \\u{62} = 2", "var \\u0061b=1;\\u{62}=2\n"},
    {"non-ascii identifiers", "var caf\xC3\xA9 = \xCF\x80 + \xE6\x97\xA5",
     "var caf\xC3\xA9=\xCF\x80+\xE6\x97\xA5\n"},
    {"unicode spaces",
     "a\xC2\xA0=\xE2\x80\x83"
     "b\xE3\x80\x80+\xEF\xBB\xBF"
     "c",
     "a=b+c\n"},
    {"cut multi-byte character before a line break", "a\xE2\x80\nb", "a\xE2\x80\nb\n"},
    {"byte order mark", "\xEF\xBB\xBFvar a", "var a\n"},
    {"no hashbang made", " #!a; # !b", "# !a;# !b\n"},
    {"hashbang kept", "#!/usr/bin/env node\nvar a = 1", "#!/usr/bin/env node\nvar a=1\n"},
    {"comments dropped", "a /* x */ + /** y */ b // z", "a+b\n"},
    {"comment between words", "a/**/b", "a b\n"},
    {"empty input", "", ""},
    {"only comments", "/* a */ // b\n", ""},
    {"private names", "class A { #a = 1; #b() { return #a in this && this.#a } }",
     "class A{#a=1;#b(){return#a in this&&this.#a}}\n"},
    {"private field lines", "class Edge {\n  #accept\n  #error\n}",
     "class Edge{#accept\n#error}\n"},
    {"regex at line end", "const re = /^v[0-5]\\./\nfunction readdir() {}",
     "const re=/^v[0-5]\\./\nfunction readdir(){}\n"},
    {"getter and static block", "class A { static { a() } get x() { return 1 } }",
     "class A{static{a()}get x(){return 1}}\n"},
    {"keyword then string", "return 'a'", "return'a'\n"},
};

// Valid programs that a reading by tokens alone once changed or refused: where the grammar
// ends a statement at a line break the tokens around it do not show, where a word is an
// operator or a name, and comments only scripts have.
const case_ KEPT_PROGRAMS[] = {
    {"function expression body on its own line", "var f = function ()\n{}\ng()",
     "var f=function(){}\ng()\n"},
    {"yield, await and let as names divide",
     "x = yield / 2\ny = await / 2\nz = let / 2\nlet / 2 / 1",
     "x=yield/2\ny=await/2\nz=let/2\nlet/2/1\n"},
    {"yield and await as operators",
     "function* g() { x = yield / a /g }\nf = async () => await / b /",
     "function*g(){x=yield/ a /g}f=async()=>await/ b /\n"},
    {"a function inside a generator or async function has a context of its own",
     "function* g() { function h() { return yield / 2 } }\n"
     "async function f() { return function () { return await / 2 } }",
     "function*g(){function h(){return yield/2}}async function f(){return function(){return "
     "await/2}}\n"},
    {"await at the top of a module", "import a from 'b'\nawait / a /g.exec(s)",
     "import a from'b'\nawait/ a /g.exec(s)\n"},
    {"html open comment", "x = 1 <!-- y\ny = 2", "x=1<!-- y\ny=2\n"},
    {"html close comment at a line start", "x = 1\n--> y\ny = 2", "x=1\n--> y\ny=2\n"},
    {"html close comment after a comment's line break", "x = 1 /*\n*/ --> y\ny = 2",
     "x=1\n--> y\ny=2\n"},
    {"html open comment after a less-than", "a < <!-- b\nc", "a< <!-- b\nc\n"},
    {"catch without binding, then a regular expression", "try {} catch {}\n/ a /.exec(s)",
     "try{}catch{}/ a /.exec(s)\n"},
    {"declaration without initialiser before a call or index", "var a\n(f)()\nlet b, c\n[d] = e",
     "var a\n(f)()\nlet b,c\n[d]=e\n"},
    {"declaration without initialiser before a template, sign or slash",
     "var a\n`t`\nvar b\n+c\nvar d\n/ e /g.exec(s)",
     "var a\n`t`\nvar b\n+c\nvar d\n/ e /g.exec(s)\n"},
    {"module name before a call or index", "import a from \"b\"\n(f)()\nexport * from 'c'\n[d].e()",
     "import a from\"b\"\n(f)()\nexport*from'c'\n[d].e()\n"},
    {"import attributes", "import a from 'b' with { type: 'json' }\n(f)()",
     "import a from'b'with{type:'json'}\n(f)()\n"},
    {"postfix before a call or index", "a++\n(f)()\nb--\n[c].d()", "a++\n(f)()\nb--\n[c].d()\n"},
    {"label of a break or continue", "l: for (;;) { break l\n(f)(); continue l\n[a].b() }",
     "l:for(;;){break l\n(f)();continue l\n[a].b()}\n"},
    {"class field before a computed key or a generator", "class A { a\n[b]\nc\n*d() {} }",
     "class A{a\n[b]\nc\n*d(){}}\n"},
    {"decimal after a word", "function f() { return .4 }", "function f(){return.4}\n"},
};

const case_ LICENCES[] = {
    {"bang comment", "/*! keep  me */\nvar a", "/*! keep  me */\nvar a\n"},
    {"license tag", "a /** @license MIT */ b", "a/** @license MIT */b\n"},
    {"preserve tag", "a; /* @preserve */\nb", "a;/* @preserve */\nb\n"},
    {"line comment with tag", "a // @license MIT\nb", "a// @license MIT\nb\n"},
    {"plain comment dropped", "/* copyright */ a", "a\n"},
    {"kept after division", "a / /*! x */ b", "a/ /*! x */b\n"},
    {"kept line comment after division", "a / // @license x\nb", "a/ // @license x\nb\n"},
};

// A case's input as a file holds it, ending in a line break.
std::string as_file(std::string_view input) { return std::string(input) + "\n"; }

// Each input is minified as a file (want), and as it stands: where it ends in no line break the
// output ends in none either, so that minified input does not grow.
void expect_table(const char* group, const case_* begin, const case_* end, const options& o) {
  // The checks in this loop are EXPECT and not ASSERT, so a failing row does not stop the rows
  // after it and one run shows the whole table's failures.
  for (const case_* c = begin; c != end; ++c) {
    SCOPED_TRACE(std::string(group) + ": " + c->name);
    std::string out;
    result r = minify(as_file(c->input), out, o);
    EXPECT_TRUE(r.ok()) << r.message << " at " << r.line << ":" << r.column;
    EXPECT_EQ(out, c->want);
    std::string_view bare = c->want;
    // The wanted text loses its line feed only when the input had none of its own. "a\nb" wants
    // "a\nb\n" as a file and "a\nb" here, while "a\r\nb\r\n" wants "a\nb\n" both times. An empty
    // want has nothing to remove.
    if (!c->input.ends_with('\n') && bare.ends_with('\n')) bare.remove_suffix(1);
    // The string is used for both runs. Emptying it makes the second comparison hold for the
    // second run alone, whether minify appends to its output or replaces it.
    out.clear();
    r = minify(c->input, out, o);
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(out, bare);
  }
}

// Takes the table's length from its type, so a row can be added or removed without a count to keep
// in step. A pointer would not match this overload, so tables must be passed as arrays. Left out,
// the options are the defaults.
template <std::size_t N>
void expect_table(const char* group, const case_ (&t)[N], const options& o = {}) {
  expect_table(group, t, t + N, o);
}

TEST(JsminTest, SlashIsRegexOrDivisionByContext) { expect_table("slash", SLASHES); }
TEST(JsminTest, TemplatesNest) { expect_table("template", TEMPLATES); }
TEST(JsminTest, LineBreaksStayWhereTheGrammarReadsThem) { expect_table("break", LINE_BREAKS); }
TEST(JsminTest, TokensKeptApartAndLiteralsCopied) { expect_table("token", TOKENS); }
// Passes only while the default options keep licence comments; the next test turns that setting
// off.
TEST(JsminTest, LicenceCommentsKept) { expect_table("licence", LICENCES); }
TEST(JsminTest, ValidProgramsKeepTheirMeaning) { expect_table("kept", KEPT_PROGRAMS); }

// With the option off, marked comments go the way of plain ones. The line break after a dropped
// line comment is not part of it and still separates the statements: "a // @license\nb" gives
// "a\nb".
TEST(JsminTest, LicenceCommentsDroppedOnRequest) {
  options o;
  o.keep_licences = false;
  const case_ t[] = {
      {"bang", "/*! x */ a", "a\n"},
      {"tag", "a // @license\nb", "a\nb\n"},
  };
  // This table is local and not in TABLES, because its wanted bytes hold only with these options,
  // while the streaming test uses the default for licences.
  expect_table("no licences", t, o);
}

// The limit applies to where the marker may begin and not to how long a kept comment may be. The
// first half puts the marker too far in and wants the comment dropped; the second puts it at the
// front of a comment over three times the limit and wants it whole.
TEST(JsminTest, LicenceMarkerLooksOnlyIntoTheStartOfAComment) {
  const std::string late = "/*" + std::string(LICENCE_SCAN_LIMIT + 10, ' ') + "@license */a";
  std::string out;
  ASSERT_TRUE(minify(late, out).ok());
  EXPECT_EQ(out, "a");
  // The filler follows "@license" with no space between, so the marker must be found without a
  // word end after it. Nothing in this text can be removed, which is why the output is compared
  // with the input itself.
  const std::string early = "/* @license" + std::string(3 * LICENCE_SCAN_LIMIT, 'x') + " */a";
  // The comment's length grows with the limit, and the two block sizes read it in larger and
  // smaller pieces. A comment found to be kept must come out complete however many blocks it
  // spans, including what was read before the marker was known.
  for (std::size_t block : {std::size_t{1} << 16, std::size_t{1000}}) {
    SCOPED_TRACE(block);
    trickle in(early, block);
    std::string streamed;
    string_sink s(streamed);
    options o;
    o.block_size = block;
    ASSERT_TRUE(minify(in, s, o).ok());
    EXPECT_EQ(streamed, early);
  }
}

// Every table of cases that succeed.
const std::pair<const case_*, const case_*> TABLES[] = {
    {std::begin(SLASHES), std::end(SLASHES)},
    {std::begin(TEMPLATES), std::end(TEMPLATES)},
    {std::begin(LINE_BREAKS), std::end(LINE_BREAKS)},
    {std::begin(TOKENS), std::end(TOKENS)},
    {std::begin(LICENCES), std::end(LICENCES)},
    {std::begin(KEPT_PROGRAMS), std::end(KEPT_PROGRAMS)},
};

// Block borders must not show in the output. The small steps put borders inside tokens such as
// ">>>=", inside "${", inside escapes and between the three bytes of a line separator, places
// where the minifier has to hold back a decision until more input arrives.
TEST(JsminTest, StreamingGivesTheSameBytesAtEveryBlockSize) {
  for (std::size_t step : {1, 2, 3, 5, 17}) {
    for (const auto& [begin, end] : TABLES) {
      for (const case_* c = begin; c != end; ++c) {
        SCOPED_TRACE(std::string(c->name) + ", step " + std::to_string(step));
        // Kept in a named string and not passed as a temporary, so that its bytes outlive the
        // source even if the source merely views them.
        const std::string file = as_file(c->input);
        trickle in(file, step);
        std::string out;
        string_sink s(out);
        options o;
        // The minifier's block and the source's step are set to the same size, so neither one
        // hides the borders made by the other.
        o.block_size = step;
        const result r = minify(in, s, o);
        EXPECT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(out, c->want);
      }
    }
  }
}

// An input that must be refused, with the exact message and the place where the unfinished or
// unmatched construct starts, which is not where the scan ran out. "a = 'abc" is reported at
// column 5, the opening quote, and not at the end.
struct error_case {
  const char* name;
  std::string_view input;
  std::string_view message;
  // Both count from 1, and the column counts bytes, not characters: the test adds column - 1 to
  // the line's first byte to get the offset. Non-ASCII text ahead of an error on the same line
  // would therefore move the column by more than one for each character.
  std::int64_t line, column;
};

// With templates nested, the innermost open one is named: "`${`${`" gives column 7, the third
// backquote. A substitution left open is reported as its template, at the backquote and not at the
// "${". A closing bracket of the wrong kind is itself the error, so "(a]" names the "]" at column
// 3 and not the "(" that is still open.
const error_case ERRORS[] = {
    {"string at end", "a = 'abc", "unterminated string literal", 1, 5},
    {"string at line end", "a = \"abc\nb\"", "unterminated string literal", 1, 5},
    {"string after escaped quote", "\n  x = 'a\\'", "unterminated string literal", 2, 7},
    {"template", "a\nb = `x ${ y } z", "unterminated template literal", 2, 5},
    {"template in substitution", "x = `a ${ `b ${c}", "unterminated template literal", 1, 11},
    {"substitution never closed", "x = `a ${ b", "unterminated template literal", 1, 5},
    {"template three deep", "`${`${`", "unterminated template literal", 1, 7},
    {"regex at end", "x = /ab", "unterminated regular expression literal", 1, 5},
    {"regex at line end", "x = /ab\n/", "unterminated regular expression literal", 1, 5},
    {"regex class hides slash", "x = /[/", "unterminated regular expression literal", 1, 5},
    {"regex escaped line end", "x = /a\\\n/", "unterminated regular expression literal", 1, 5},
    {"regex at line separator", "x = /a\xE2\x80\xA8/", "unterminated regular expression literal", 1,
     5},
    {"comment", "a\n  /* b", "unterminated comment", 2, 3},
    {"licence comment", "/*! b", "unterminated comment", 1, 1},
    {"close paren", "a)", "unmatched ')'", 1, 2},
    {"close brace", "\n}", "unmatched '}'", 2, 1},
    {"close bracket in paren", "(a]", "unmatched ']'", 1, 3},
    {"open brace", "if (a) {\n", "unmatched '{'", 1, 8},
    {"open paren", "f(", "unmatched '('", 1, 2},
    {"open bracket", " [", "unmatched '['", 1, 2},
    // Line and paragraph separators end lines as line feeds do, in the gaps and in literals.
    {"after a line separator", "a\xE2\x80\xA8 'b", "unterminated string literal", 2, 2},
    {"after a separator in a comment", "/*\xE2\x80\xA9*/ 'b", "unterminated string literal", 2, 4},
    {"after a separator in a string",
     "'a\xE2\x80\xA8"
     "b' + 'c",
     "unterminated string literal", 2, 6},
    {"after a separator in a template", "`\xE2\x80\xA9` + 'c", "unterminated string literal", 2, 5},
};

TEST(JsminTest, ErrorsNameTheConstructAndWhereItStarts) {
  // Step 0 stands for the overload that takes the whole string; 1 and 4 are block sizes for the
  // stream. Zero is never passed on as a block size.
  for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
    for (const error_case& c : ERRORS) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      result r;
      if (step == 0) {
        std::string out;
        r = minify(c.input, out);
      } else {
        trickle in(c.input, step);
        std::string out;
        string_sink s(out);
        options o;
        o.block_size = step;
        r = minify(in, s, o);
      }
      EXPECT_EQ(r.code, status::syntax_error);
      EXPECT_EQ(r.message, c.message);
      EXPECT_EQ(r.line, c.line);
      EXPECT_EQ(r.column, c.column);
      std::size_t line_start = 0;
      for (std::int64_t l = 1; l < c.line; ++l) {
        const std::size_t feed = c.input.find('\n', line_start);
        // A search that finds nothing gives npos, the largest size_t, so min and the comparison
        // below choose whichever line end exists and comes first.
        const std::size_t separator = std::min(c.input.find("\xE2\x80\xA8", line_start),
                                               c.input.find("\xE2\x80\xA9", line_start));
        // A line feed takes one byte and either separator three in UTF-8. The row must hold at
        // least line - 1 line ends, or both searches fail and the sum wraps round. Carriage
        // returns are not looked for, so a row cannot count on one to end a line.
        line_start = feed < separator ? feed + 1 : separator + 3;
      }
      EXPECT_EQ(r.offset, static_cast<std::int64_t>(line_start) + c.column - 1);
    }
  }
}

// Minifying its own output must change nothing. The inputs hold line breaks that have to stay, as
// in "a++\n(f)()", where removing the break would join the call to the postfix expression. One
// ends in a line feed and keeps it; the others end in none and must gain none.
TEST(JsminTest, MinifiedInputStaysAsItIs) {
  for (std::string_view minified : {"return.4", "var \\u0061b=1;a=\\u{62}+c", "a=1\nb=2",
                                    "x=function(){}\ng()\n", "a++\n(f)()"}) {
    SCOPED_TRACE(minified);
    std::string out;
    ASSERT_TRUE(minify(minified, out).ok());
    EXPECT_EQ(out, minified);
  }
}

TEST(JsminTest, NestingDeeperThanTheLimitIsRefused) {
  // One bracket more than allowed and none closed. The error has to be the depth and not
  // "unmatched '['", so the limit must be noticed as the bracket is opened, before the end of the
  // input is reached.
  const std::string deep(MAX_NESTING + 1, '[');
  std::string out;
  const result r = minify(deep, out);
  EXPECT_EQ(r.code, status::syntax_error);
  EXPECT_EQ(r.message, "nesting too deep");
  // Everything is on one line, so the column is also the count of brackets: the first MAX_NESTING
  // of them are accepted and the next one is refused.
  EXPECT_EQ(r.column, static_cast<std::int64_t>(MAX_NESTING + 1));
  // Balanced nesting of 1000 levels must pass, so lowering MAX_NESTING below 1000 makes this part
  // fail.
  const std::string fits = std::string(1000, '[') + std::string(1000, ']');
  out.clear();
  EXPECT_TRUE(minify(fits, out).ok());
  EXPECT_EQ(out, fits);
}

// Read and write failures have status codes of their own, apart from syntax errors, and hand on
// the errno value of the source or sink that failed: EIO for the read, ENOSPC for the write.
TEST(JsminTest, ReadAndWriteFailuresCarryErrno) {
  failing_source bad_in;
  bad_in.bytes = "a";
  std::string out;
  string_sink s(out);
  result r = minify(bad_in, s);
  EXPECT_EQ(r.code, status::read_error);
  EXPECT_EQ(r.errno_value, EIO);

  failing_sink bad_out;
  // With nothing left to write, even this short output cannot be delivered. The input is valid and
  // its source works, so the write is the one thing that can go wrong.
  bad_out.left = 0;
  trickle in("var a = 1", 4);
  r = minify(in, bad_out);
  EXPECT_EQ(r.code, status::write_error);
  EXPECT_EQ(r.errno_value, ENOSPC);
}

// Returns just the texts of the tokens, which keeps the expectations below short. A tokenizer
// error is reported here as a failure, but the tokens gathered so far are still returned and
// compared.
std::vector<std::string> texts(std::string_view input) {
  std::vector<token> tokens;
  const result r = tokenize(input, tokens);
  EXPECT_TRUE(r.ok()) << r.message;
  std::vector<std::string> out;
  for (const token& t : tokens) out.push_back(t.text);
  return out;
}

TEST(JsminTest, TokensSplitTemplatesAsParsersDo) {
  using v = std::vector<std::string>;
  // A template comes out as its delimiters, its stretches of text and the code tokens between
  // them. A stretch of text is reported even when empty: after the last "}" there is an empty one
  // before the closing backquote, and "``" gives three tokens, the middle one empty. Code has no
  // such filler, so "${" is followed directly by the inner backquote.
  EXPECT_EQ(texts("`a${b}c${`d`}`"),
            (v{"`", "a", "${", "b", "}", "c", "${", "`", "d", "`", "}", "", "`"}));
  EXPECT_EQ(texts("``"), (v{"`", "", "`"}));
  EXPECT_EQ(texts("x = a / b / c"), (v{"x", "=", "a", "/", "b", "/", "c"}));
  // A regular expression is one token together with its flags, while a division above gives a "/"
  // token for each slash.
  EXPECT_EQ(texts("x = /a/g.b"), (v{"x", "=", "/a/g", ".", "b"}));
  // The hashbang line yields no token. "#p" is one token, the hash included, and so is "1_0n" with
  // its separator and suffix.
  EXPECT_EQ(texts("#!x\nthis.#p?.q ?? 1_0n"), (v{"this", ".", "#p", "?.", "q", "??", "1_0n"}));
  std::vector<token> tokens;
  ASSERT_TRUE(tokenize("a '' 1 #b ; /c/", tokens).ok());
  // ASSERT ends the test here when the count is wrong; otherwise the checks below could index past
  // the end of the vector.
  ASSERT_EQ(tokens.size(), 6u);
  EXPECT_EQ(tokens[0].kind, token_kind::name);
  EXPECT_EQ(tokens[1].kind, token_kind::string);
  EXPECT_EQ(tokens[2].kind, token_kind::number);
  EXPECT_EQ(tokens[3].kind, token_kind::private_name);
  EXPECT_EQ(tokens[4].kind, token_kind::punctuator);
  EXPECT_EQ(tokens[5].kind, token_kind::regex);
}

// Minifies through a source and sink, as a stream, with the given threads and chunk size.
result run_stream(std::string_view input, std::string& out, unsigned threads,
                  std::size_t chunk = 1 << 16) {
  // Output goes into the caller's string, which is not emptied first, so callers pass a new one
  // for each run.
  trickle in(input, 1000);
  string_sink s(out);
  options o;
  o.threads = threads;
  o.chunk_size = chunk;
  return minify(in, s, o);
}

// The parallel run must give what one pass gives: the bytes, the error and its place.
void expect_parallel_same(std::string_view input, std::size_t chunk) {
  // Only the second run gets the chunk size; the first, on one thread, is the reference. The
  // output is compared after an error too, so the bytes written before the failure must also
  // agree. An input that both runs treat wrongly in the same way passes here; the tables with
  // wanted bytes are there to catch that.
  std::string one, many;
  const result a = run_stream(input, one, 1);
  const result b = run_stream(input, many, 4, chunk);
  EXPECT_EQ(b.code, a.code);
  EXPECT_EQ(b.message, a.message);
  EXPECT_EQ(b.line, a.line);
  EXPECT_EQ(b.column, a.column);
  EXPECT_EQ(b.offset, a.offset);
  EXPECT_EQ(many, one);
}

// The smallest sizes are shorter than most words and place chunk starts inside tokens. The largest
// holds any single row of the tables whole, and cuts the generated sources of 24000 bytes or more
// into at least six pieces.
constexpr std::size_t CHUNK_SIZES[] = {1, 2, 7, 64, 4096};

TEST(JsminParallelTest, ReadAndWriteFailuresCarryErrno) {
  // Many chunks' worth of code, then a failed read.
  failing_source bad_in;
  // 200 lines of 31 bytes make 6200 bytes, about 24 chunks of 256, so work is spread over the
  // threads by the time the read fails. The error still has to reach the caller as it does with
  // one thread.
  for (int i = 0; i < 200; ++i) bad_in.bytes += "function f() { return a / 2; }\n";
  options o;
  o.threads = 4;
  o.chunk_size = 256;
  std::string out;
  string_sink s(out);
  result r = minify(bad_in, s, o);
  EXPECT_EQ(r.code, status::read_error);
  EXPECT_EQ(r.errno_value, EIO);

  // Unlike the earlier test, the sink keeps its default allowance, which must run out before the
  // whole output is written for this to pass.
  failing_sink bad_out;
  trickle in(bad_in.bytes, 1000);
  r = minify(in, bad_out, o);
  EXPECT_EQ(r.code, status::write_error);
  EXPECT_EQ(r.errno_value, ENOSPC);
}

// Runs the inputs of the tables, those that succeed and those that fail, once by themselves and
// once joined. Inputs are taken as they stand, without the line feed that as_file adds.
TEST(JsminParallelTest, EveryCaseAtEveryChunkSize) {
  std::vector<std::string_view> inputs;
  for (const auto& [begin, end] : TABLES)
    for (const case_* c = begin; c != end; ++c) inputs.push_back(c->input);
  // The failing inputs go in last. In the joined text an error ahead of the valid rows would
  // become the one the result reports, and the rows behind it would count for little.
  for (const error_case& c : ERRORS) inputs.push_back(c.input);
  // All of them in one file, so that each starts from what the others leave.
  std::string joined;
  // The added line feed ends line comments and unfinished strings, so that a row does not simply
  // run into the next one.
  for (std::string_view in : inputs) {
    joined += in;
    joined += '\n';
  }
  for (std::size_t chunk : CHUNK_SIZES) {
    for (std::string_view in : inputs) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + ": " + std::string(in));
      expect_parallel_same(in, chunk);
    }
    SCOPED_TRACE("chunk " + std::to_string(chunk) + ", all cases in one file");
    expect_parallel_same(joined, chunk);
  }
}

// Code shaped like real libraries, from a seed: nested functions, object literals, classes,
// arrow bodies, control heads, templates whose text spans lines and holds ";" and "}", comments
// and strings holding them too, code without semicolons, and every kind of "}" before a line
// break and a slash, so that chunks start inside all of these.
class code_maker {
 public:
  // The generator turns a state of zero into zero again and would then repeat itself for good;
  // adding 1 keeps seed 0 away from that.
  explicit code_maker(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}

  // The size is a minimum: the loop ends after a whole statement, so the text overshoots and is
  // never cut inside a shape. The wrapper puts the statements inside a function, where the shape
  // with "return" is allowed. A second call on the same object would carry on from the current
  // state and give different text.
  std::string make(std::size_t size) {
    std::string out = "(function (root) {\n'use strict';\n";
    while (out.size() < size) statement(out, 0);
    out += "})(this);\n";
    return out;
  }

 private:
  // A statement's shape: its parts, with a body of statements between two parts and a name for
  // each "@".
  static constexpr std::string_view SHAPES[][3] = {
      {"function @(a, b) {\n", "}\n/ x /g.test(s);\n"},
      {"var @ = function (x) {\n", "}\n/ 2 / y;\n"},
      {"const @ = (a) => {\n", "}\n(g);\n"},
      {"exports.@ = {\n  k: 1,\n  m: function () {\n",
       "  },\n  s: 'a;}',\n  t: c ? {} : [1, 2]\n}\n"},
      {"class @ extends B {\n  #p = 1\n  m() {\n", "  }\n  static { a(); }\n}\n"},
      {"if (@) {\n", "} else {\n", "}\n"},
      {"for (let i = 0;\n i < n;\n i++) {\n", "}\n"},
      {"x = @ ? function () {\n", "} : b;\n"},
      {"s = `line ${ f(function () {\n", "}) } ;\n text } ${ `in ${ a; } ;\n` }`;\n"},
      {"/* comment ; } (\n more ; */\n"},
      {"// line comment ; }\n"},
      {"r = /[;}]+\\/;/g.test(s) / 2;\n"},
      {"a = b\n(c)\nlet @ = 1\n++c\n"},
      {"x = \"str;\\\n continued; }\";\n"},
      {"switch (x) {\n  case 1: y = 2;\n  break;\n  default: z = c ? 1 : 2;\n}\n"},
      {"/*! licence ; */\n"},
      {"async function* @() {\n  yield* await x;\n", "}\n"},
      {"y = { a: 1 }\n/foo;/g.exec(s)\n"},
      {"for (const k of @) {\n", "}\n"},
      {"f(function () {\n", "}, () => {\n", "}\n);\n"},
      {"return a\n/ b / c\n"},
      {"l: do {\n", "} while (a)\n"},
      {"t = c ? (a,\n  function () {\n", "  }) : d\n"},
      {"@ = a.\nreturn\n(x) + b.\nif\n(y) + c.\nconst\n/ 2 / z;\n"},
      {"t = c ? function () {\n", "} : d\nl: {\n}\n/ x /g.exec(s)\n"},
      {"x = class extends (function () {\n", "}) {\n}\n/ x /g.exec(s)\n"},
      {"@.@(@, '@');\n"},
  };

  // A xorshift generator on 32 bits, giving a value from 0 to n - 1; n must not be zero. It uses
  // plain unsigned arithmetic, so a seed gives the same code with any standard library, which the
  // distributions in <random> do not promise.
  std::uint32_t next(std::uint32_t n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ % n;
  }

  // Draws a new name at each "@", even inside quotes, so "@.@(@, '@')" may become "a.of(x1,
  // 'get')". Among the names are "of", "async" and "get", which the grammar treats as keywords in
  // some places and as plain names in others.
  void part(std::string& out, std::string_view text) {
    static const char* const NAMES[] = {"a", "b", "value", "of", "async", "get", "x1", "$el"};
    for (char c : text) {
      if (c == '@') {
        // The 8 must match the number of names: a larger value would read past the array, a
        // smaller one would leave names unused.
        out += NAMES[next(8)];
      } else {
        out += c;
      }
    }
  }

  void statement(std::string& out, int depth) {
    // Stops the recursion. Depths 0 to 5 may choose a shape with bodies; at depth 6 a flat
    // division is written instead.
    if (depth > 5) {
      part(out, "@ = @ / 2;\n");
      return;
    }
    const auto& shape = SHAPES[next(std::size(SHAPES))];
    part(out, shape[0]);
    // Shapes with fewer than three parts have empty views in the rest, which end the loop. The
    // "if" shape has three parts and so gets two bodies, one on each side of "} else {"; a comment
    // has one part and gets none.
    for (std::size_t i = 1; i < 3 && !shape[i].empty(); ++i) {
      // One to four statements, so a body is never left empty.
      const std::uint32_t n = 1 + next(4);
      for (std::uint32_t k = 0; k < n; ++k) statement(out, depth + 1);
      part(out, shape[i]);
    }
  }

  // One stream of numbers serves the choice of shapes, the body sizes and the names. An added
  // draw, a changed order or a new row in SHAPES therefore changes the text from every seed, and a
  // seed picked for what its code contains, such as 49 below, may no longer contain it.
  std::uint32_t state_;
};

TEST(JsminParallelTest, RealLookingSourcesAtEveryChunkSize) {
  // Among these seeds, some put a chunk's start where taking it from a wrong state, or with a
  // wrong guess of an open level's ternary count or pending class, shows in the output (49 the
  // ternary count).
  for (std::uint32_t seed : {1, 2, 3, 4, 5, 6, 49}) {
    const std::string code = code_maker(seed).make(24000);
    // The same cut short in the middle, and with a brace taken out: errors late in a long run.
    const std::string cut = code.substr(0, code.size() * 2 / 3);
    std::string unbalanced = code;
    // Searches backwards from the middle for a "}" and removes it. The brace may lie in a comment,
    // a string or template text, where its loss unbalances nothing, so the test asks for equal
    // results and does not insist on an error.
    unbalanced.erase(unbalanced.rfind('}', code.size() / 2), 1);
    for (std::size_t chunk : CHUNK_SIZES) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", chunk " + std::to_string(chunk));
      expect_parallel_same(code, chunk);
      expect_parallel_same(cut, chunk);
      expect_parallel_same(unbalanced, chunk);
    }
  }
}

TEST(JsminParallelTest, LongLiteralsWithNoSemicolonAtEveryChunkSize) {
  // Most chunks of these hold no ";" and no statement keyword: a run takes its state from its
  // first ",", inside an object literal, an array or a call's arguments that it guesses, with
  // ternaries, and keys whose colons it must not take for labels: "m: {z: 1} / 2 / 3" read as
  // a label and a block would make "/ 2 /" a regular expression.
  std::string code = "var table = {\n";
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    // The "${n}" here is JavaScript text and not the C++ variable, which is added by the pluses.
    // The string, the regular expression and the template hold ";", "," and "]" that a run
    // starting inside or near them must not take for punctuation.
    code += "  k" + n + ": [" + n + ", 'a;b', {x: c ? 1 : 2, y: /,]/g} / 2, `t${n},`],\n";
    code += "  m" + n + ": {z: 1} / 2 / 3,\n  n" + n + ": {z: 2} / 2 / 3,\n";
  }
  code += "}\nf(\n";
  for (int i = 0; i < 400; ++i) code += "  a" + std::to_string(i) + " ? b : [c, {d: e}],\n";
  // The last slashes follow the closing parenthesis of a call, so they divide and lose their
  // spaces. Knowing that takes the start of the call, hundreds of lines earlier.
  code += "  g)\n/ h / i\n";
  for (std::size_t chunk : CHUNK_SIZES) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    expect_parallel_same(code, chunk);
    // And cut short inside the literal, for an error far from where the runs started.
    expect_parallel_same(code.substr(0, code.size() / 2), chunk);
  }
}

TEST(JsminParallelTest, WhatEndsAStatementAndWhatAWordIsAtEveryChunkSize) {
  // Chunks that start inside generators and async functions (where `yield` and `await` take a
  // regular expression), in a list of declared names, between a function's head and its body,
  // and around HTML-like comments: what a run took for these in a level it did not see open
  // must be what the level holds.
  std::string code;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    // Inside the generator both slashes after each "yield" delimit a regular expression, so the
    // spaces in "/ 2 /" must stay; with "yield" as a plain name they would be two divisions and
    // the spaces would go.
    code += "function* g" + n + "(a,\n b) {\n  x = yield / a" + n + " /g;\n  y = yield / 2 / 1\n";
    // The line break after "q" has to stay, because "q" is declared without a value and the
    // parenthesis starts a new statement. The list begins a line earlier, so a chunk may start
    // with "q" and not see the "var".
    code += "  var p" + n + ",\n  q\n  (f)(q)\n}\n";
    code += "h = async function (c)\n{\n  await / b /;\n  z = c ? await / d / 1 : 2;\n}\n";
    // This arrow function is not async, so "await" is a name and the slashes divide, the opposite
    // of the function generated just before it.
    code += "k = (d) => { w = await / 2 / 1; let r\n[r] = [d] }\n";
    code += "o = { *m() { yield / e /; }, async n(s,\n t) { await / f /g } }\n";
    // The comment holds a ";", closing and opening brackets and a lone backquote. A run that
    // missed the "<!--" would take them for code and get both the nesting and the template state
    // wrong.
    code += "u = 1 <!-- html ; } ( `\nl: for (;;) { break l\n[u].v() }\n";
  }
  for (std::size_t chunk : CHUNK_SIZES) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    expect_parallel_same(code, chunk);
  }
  // A run that starts among a generator's parameters, at every place a chunk may start: it
  // sees the ")" close and the body open, but not what the parentheses began.
  std::string heads;
  for (int i = 0; i < 8; ++i) heads += "function* e(\n a,\n b) {\n x = yield / a /g }\n";
  // The comment in front grows a byte at a time. 64 paddings move the heads through one full cycle
  // of the larger chunk size and two of the smaller, so chunk borders fall on each position in the
  // 43 bytes of a head.
  for (std::size_t pad = 0; pad < 64; ++pad) {
    SCOPED_TRACE("padding " + std::to_string(pad));
    expect_parallel_same("//" + std::string(pad, 'x') + "\n" + heads, 32);
    expect_parallel_same("//" + std::string(pad, 'x') + "\n" + heads, 64);
  }
}

}  // namespace
}  // namespace pxd::jsmin
