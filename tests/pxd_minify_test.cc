// End-to-end runs of `pxd minify`: where the output goes, what an error leaves behind, and the
// statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace pxd::testing {
namespace {

// Checks the minifier's exact bytes for scripts and stylesheets, then what remains on disk when a
// run fails. The minify helper puts the program and subcommand before the arguments of a case, and
// the tests mostly loop over tables of such cases. Status 1 stands for bad input or a failed file
// operation, 2 for wrong usage.
const std::string PXD = PXD_PATH;

run_result minify(const std::vector<std::string>& args, const std::string& cwd,
                  std::string_view stdin_bytes = {}) {
  std::vector<std::string> argv = {PXD, "minify"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, cwd, stdin_bytes);
}

// Each piece tests a different rule: the licence comment stays and the plain one goes, the regular
// expression is kept whole, and spaces inside the template's braces go while those in its text
// stay.
const std::string SOURCE =
    "/*! MIT */\nconst re = /^v[0-5]\\./  // version\nlet n = `a ${ b } c`\n";
// The line break after the regular expression has to stay: without it, let would be read as the
// expression's flags.
const std::string MINIFIED = "/*! MIT */\nconst re=/^v[0-5]\\./\nlet n=`a ${b} c`\n";

TEST(PxdMinify, WritesFileOrStandardOutput) {
  struct case_ {
    const char* name;
    std::vector<std::string> args;
    bool to_file;
  };
  // Nothing creates the out folder beforehand, so the cases that write to out/min.js also need the
  // command to make it.
  const case_ cases[] = {
      {"file to file", {"in.js", "out/min.js"}, true},
      {"file to standard output", {"in.js"}, false},
      {"file to dash", {"in.js", "-"}, false},
      {"standard input to file", {"-", "out/min.js"}, true},
      {"standard input to standard output", {"-"}, false},
      {"no arguments: a pipe", {}, false},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir / "in.js", SOURCE);
    const auto r = minify(c.args, dir.path(), SOURCE);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (c.to_file) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(read_file(dir / "out/min.js"), MINIFIED);
    } else {
      EXPECT_EQ(r.out, MINIFIED);
    }
  }
}

// A name ending in .css is a stylesheet; --type says what standard input or another name is.
TEST(PxdMinify, ChoosesTheStylesheetMinifierByNameOrType) {
  const std::string css = "/*! MIT */\na > b  { margin : 0  auto }  /* note */\n";
  // The space before the colon stays here, unlike in the script result below; in a CSS selector
  // such a space can change the meaning, as a :hover differs from a:hover. The one between 0 and
  // auto keeps two values apart.
  const std::string css_min = "/*! MIT */a>b{margin :0 auto}";
  struct case_ {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  const case_ cases[] = {
      {"by extension", {"in.css"}, css_min},
      {"standard input as css", {"--type", "css", "-"}, css_min},
      {"another name as css", {"--type", "css", "in.txt"}, css_min},
      // The script minifier keeps the line break after a licence comment and adds a last one.
      {"a .css name as a script", {"--type", "js", "in.css"}, "/*! MIT */\na>b{margin:0 auto}\n"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir / "in.css", css);
    write_file(dir / "in.txt", css);
    const auto r = minify(c.args, dir.path(), css);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
  temp_dir dir;
  EXPECT_EQ(minify({"--type", "html", "-"}, dir.path(), css).status, 2) << "an unknown type";
}

TEST(PxdMinify, LicencesDroppedOnRequest) {
  temp_dir dir;
  write_file(dir / "in.js", SOURCE);
  const auto r = minify({"--no-licences", "in.js"}, dir.path());
  EXPECT_EQ(r.status, 0);
  // The line break after the licence goes with it, so the output starts at the first statement.
  EXPECT_EQ(r.out, "const re=/^v[0-5]\\./\nlet n=`a ${b} c`\n");
}

// An input error leaves an existing output as it was, writes nothing to standard output and
// leaves no temporary file behind.
TEST(PxdMinify, ErrorsLeaveTheOutputUntouched) {
  struct case_ {
    const char* name;
    std::string source;
    std::string err;
  };
  const case_ cases[] = {
      {"string", "a = 1\nb = 'x", "bad.js:2:5: error: unterminated string literal\n"},
      {"template", "x = `a ${ `b` }", "bad.js:1:5: error: unterminated template literal\n"},
      {"regex", "x = /a\n/", "bad.js:1:5: error: unterminated regular expression literal\n"},
      {"comment", "/* a", "bad.js:1:1: error: unterminated comment\n"},
      {"bracket", "f(a]", "bad.js:1:4: error: unmatched ']'\n"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_file(dir / "bad.js", c.source);
    write_file(dir / "old.js", "old bytes");
    auto r = minify({"bad.js", "old.js"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(dir / "old.js"), "old bytes");
    // The exact listing would show a temporary file left beside the output.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"bad.js", "old.js"}));

    // The second run has no output file, and standard output must still be empty, so nothing may
    // be written before the whole input has proved good.
    r = minify({"bad.js"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  const auto piped = minify({"-"}, "", "'x");
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err, "<stdin>:1:1: error: unterminated string literal\n");
}

TEST(PxdMinify, FileFailuresAndUsage) {
  temp_dir dir;
  write_file(dir / "in.js", SOURCE);
  write_file(dir / "plain", "x");
  struct case_ {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string TRY = "Try 'pxd minify --help' for more information.\n";
  // An empty err means that some message is required but its wording is left open. /dev/full is a
  // Linux device on which every write fails for lack of space, which gives a write error without
  // filling a disk.
  const case_ cases[] = {
      {"missing input", {"nope.js"}, 1, "pxd minify: nope.js: No such file or directory\n"},
      {"input is a folder", {"."}, 1, "pxd minify: .: Is a directory\n"},
      {"output on a full device",
       {"in.js", "/dev/full"},
       1,
       "pxd minify: /dev/full: No space left on device\n"},
      {"output below a file", {"in.js", "plain/out.js"}, 1, ""},
      {"too many arguments", {"in.js", "out.js", "more.js"}, 2, ""},
      {"unknown option", {"--frob", "in.js"}, 2, ""},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = minify(c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      EXPECT_NE(r.err, "");
      // Usage errors still have to end in the pointer to --help, whatever the rest says.
      if (c.status == 2) {
        EXPECT_NE(r.err.find(TRY), std::string::npos) << r.err;
      }
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // All cases share one folder, so this single listing shows that none of them left an output or a
  // temporary file.
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"in.js", "plain"}));
}

}  // namespace
}  // namespace pxd::testing
