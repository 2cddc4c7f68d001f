// End-to-end runs of `pxd markdown`: the body's HTML on standard output, the front matter left
// out or reported where it is wrong, and the options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace pxd::testing {
namespace {

// Feeds small Markdown pages to the command and compares standard output, standard error and
// status separately. The markdown helper puts the program and subcommand before a test's own
// arguments and passes on the working folder and the bytes for standard input. Problems in the
// front matter give status 1 without holding back the body.
const std::string PXD = PXD_PATH;

run_result markdown(const std::vector<std::string>& args, const std::string& cwd,
                    std::string_view stdin_bytes = {}) {
  std::vector<std::string> argv = {PXD, "markdown"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, cwd, stdin_bytes);
}

// The quoted title holds characters that show up again when the front matter is read as text; the
// table and the strikethrough are extensions that CommonMark lacks.
const std::string PAGE = "---\ntitle: \"Why? @home\"\n---\n# Hi\n\n| a |\n|---|\n| ~~b~~ |\n";
const std::string HTML =
    "<h1 id=\"hi\">Hi</h1>\n<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n"
    "<tr>\n<td><del>b</del></td>\n</tr>\n</tbody>\n</table>\n";

TEST(PxdMarkdown, WritesTheBodyOfAFileOrOfStandardInput) {
  temp_dir dir;
  write_file(dir / "post.md", PAGE);
  struct case_ {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  // With --no-front-matter the first fence becomes a rule, while the second underlines the title
  // line and makes it a level 2 heading. Its id keeps the lower-cased words, drops the punctuation
  // and joins them with hyphens: title-why-home.
  const case_ cases[] = {
      {"file", {"post.md"}, HTML},
      {"standard input", {"-"}, HTML},
      {"no argument: standard input", {}, HTML},
      {"CommonMark alone: the table is text",
       {"--commonmark", "post.md"},
       "<h1 id=\"hi\">Hi</h1>\n<p>| a |\n|---|\n| ~~b~~ |</p>\n"},
      {"no front matter: the fences are rules and a heading",
       {"--no-front-matter", "post.md"},
       "<hr>\n<h2 id=\"title-why-home\">title: &quot;Why? @home&quot;</h2>\n" + HTML},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = markdown(c.args, dir.path(), PAGE);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(PxdMarkdown, ProblemsAtTheFilesLineAndColumn) {
  temp_dir dir;
  write_file(dir / "bad.md", "---\ntitle: x\nmy title: y\nauthor:\n  name: Ann\n---\nBody\n");
  const auto r = markdown({"bad.md"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "bad.md:3:1: error: 'my title' cannot be a variable name: use 1 to 127 letters, "
            "digits, '_', '-' or '.' [front-matter]\n"
            "bad.md:4:1: error: 'author' holds a mapping: a page variable holds a value or a list "
            "of values [front-matter]\n");
  EXPECT_EQ(r.out, "<p>Body</p>\n") << "the body is still shown";

  // An unclosed block is reported where it opens, not at the end of input.
  const auto open = markdown({"-"}, dir.path(), "---\ntitle: x\n");
  EXPECT_EQ(open.status, 1);
  EXPECT_EQ(open.err,
            "<stdin>:1:1: error: the front matter opened here is not closed by a line '---' "
            "[front-matter]\n");

  const auto missing = markdown({"nope.md"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "pxd markdown: nope.md: No such file or directory\n");
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace pxd::testing
