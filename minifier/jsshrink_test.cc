// End-to-end runs of jsshrink in a scratch folder: exit status, both outputs and the bytes of the
// output file, compared exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "minifier/minifier.h"
#include "tests/support/test_support.h"

namespace pxd {
namespace {

using namespace std::string_literals;
using testing::read_file;
using testing::temp_dir;
using testing::write_file;

// Each test gets its own fixture object and so its own scratch folder, which lets tests reuse
// names such as a.js. The program runs with that folder as its working directory, so relative
// arguments and the t / "name" paths mean the same files.
class Jsshrink : public ::testing::Test {
 protected:
  // The list is taken by value because the program path is inserted as argument zero; callers pass
  // just what follows it.
  testing::run_result jsshrink(std::vector<std::string> args) {
    args.insert(args.begin(), JSSHRINK_PATH);
    return testing::run(args, t.path());
  }
  temp_dir t;
};

TEST_F(Jsshrink, UsageWithFewerThanTwoArguments) {
  const std::vector<std::vector<std::string>> arg_lists = {{}, {"a.js"}};
  for (const auto& args : arg_lists) {
    SCOPED_TRACE(args.size());
    const auto r = jsshrink(args);
    EXPECT_EQ(r.status, 1);
    // Usage goes to standard output, although the status is 1.
    EXPECT_EQ(r.out, "usage: "s + JSSHRINK_PATH + " source.js output.min.js\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(testing::list_dir(t.path()).empty()) << "no file is opened";
  }
}

TEST_F(Jsshrink, MinifiesIntoNewFolders) {
  struct case_ {
    const char* name;
    std::string source;
    std::vector<std::string> extra_args;
    std::string want;
  };
  // The leading newline is real output: the pass starts with a newline in the_a and writes it
  // before the first token. With an empty source, END follows at once and nothing is written. In
  // "a - -b" the space between the two minus signs must survive, or they would fuse into a
  // decrement.
  const case_ cases[] = {
      {"statement", "var a = 1;\n", {}, "\nvar a=1;"},
      {"empty source", "", {}, ""},
      {"extra arguments ignored", "a - -b", {"extra.js", "more"}, "\na- -b"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh outN/deep per case means both folder levels have to be created on every run.
    const std::string out = "out" + std::to_string(i++) + "/deep/a.min.js";
    write_file(t / "src/a.js", c.source);
    std::vector<std::string> args = {"src/a.js", out};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const auto r = jsshrink(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(t / out), c.want);
    EXPECT_FALSE(testing::exists(t / "extra.js"));
  }
}

// Several blocks of input and output: the file path must give the bytes of the in-memory pass.
TEST_F(Jsshrink, LargeFileMatchesTheInMemoryPass) {
  std::string text;
  // The minified text is still several times the sink's 262144-byte file buffer, so flushes fall
  // mid-text. Each record holds traps: a comment marker and an escaped quote inside a string, a
  // slash inside a regex class, and a CRLF.
  for (int i = 0; text.size() < 1'500'000; ++i) {
    text += "/* block " + std::to_string(i) + " */\r\nfunction f" + std::to_string(i) +
            "(a, b) {\n\treturn a - -b + 'str\\'ing // " + std::to_string(i) +
            "' + /re[/]x/g.source; // tail\n}\n";
  }
  write_file(t / "big.js", text);
  const auto r = jsshrink({"big.js", "big.min.js"});
  ASSERT_EQ(r.status, 0) << r.err;
  const minify_result want = minify_bytes(text);
  ASSERT_EQ(want.error, minify_error::none);
  EXPECT_EQ(read_file(t / "big.min.js"), want.out);
}

TEST_F(Jsshrink, InputErrorsKeepTheOutputWritten) {
  struct case_ {
    std::string source, err, kept;
  };
  // The kept text ends where the scan stopped. For "x = /a//" the second slash is peeked before
  // the first is written, so "/a" remains, and the set error is reported though there is no
  // bracket.
  const case_ cases[] = {
      {"a /* c", "JSMIN Error: Unterminated comment.\n", "\na"},
      {"s = 'abc", "JSMIN Error: Unterminated string literal.\n", "\ns='abc"},
      {"x = /[a", "JSMIN Error: Unterminated set in Regular Expression literal.\n", "\nx=/[a"},
      {"x = /a//", "JSMIN Error: Unterminated set in Regular Expression literal.\n", "\nx=/a"},
      {"x = /ab", "JSMIN Error: Unterminated Regular Expression literal.\n", "\nx=/ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    write_file(t / "bad.js", c.source);
    const auto r = jsshrink({"bad.js", "bad.min.js"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Every case reuses bad.min.js and expects different bytes, so a stale output from the
    // previous case would fail here.
    EXPECT_EQ(read_file(t / "bad.min.js"), c.kept);
  }
}

TEST_F(Jsshrink, FileFailures) {
  write_file(t / "a.js", "var a = 1;");
  write_file(t / "blocker", "a regular file, not a folder");
  ASSERT_EQ(::mkdir((t / "srcdir").c_str(), 0700), 0);
  struct case_ {
    const char* name;
    std::vector<std::string> args;
    std::string err;
    std::string out = "";
  };
  // A folder can be opened for reading and fails at its first read, hence "read" rather than
  // "open". For /dev/full the few bytes stay buffered until the final flush, which is where the
  // write fails.
  const case_ cases[] = {
      {"missing source",
       {"missing.js", "m.min.js"},
       "jsshrink: cannot open missing.js: No such file or directory\n"},
      {"output below a regular file",
       {"a.js", "blocker/a.min.js"},
       "jsshrink: cannot open blocker/a.min.js: Not a directory\n"},
      // The opener's own line for a name without a slash leaves the reason intact.
      {"output is a folder",
       {"a.js", "srcdir"},
       "jsshrink: cannot open srcdir: Is a directory\n",
       "[fopenmkdir] filename contains no slash.\n"},
      {"source is a folder",
       {"srcdir", "d.min.js"},
       "jsshrink: cannot read srcdir: Is a directory\n"},
      {"full disk",
       {"a.js", "/dev/full"},
       "jsshrink: cannot write /dev/full: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = jsshrink(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // A source that cannot be opened or read leaves no output behind.
  EXPECT_FALSE(testing::exists(t / "m.min.js"));
  // The output was already prepared when the read failed; without the commit it never appears
  // under its name.
  EXPECT_FALSE(testing::exists(t / "d.min.js"));
  EXPECT_EQ(read_file(t / "a.js"), "var a = 1;");
}

// An input error and a failed write are both reported.
TEST_F(Jsshrink, InputErrorOnAFullDisk) {
  write_file(t / "bad.js", "a /* c");
  const auto r = jsshrink({"bad.js", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  // The order is fixed: failure_text puts the input error before the file error.
  EXPECT_EQ(r.err,
            "JSMIN Error: Unterminated comment.\n"
            "jsshrink: cannot write /dev/full: No space left on device\n");
}

// Opening the output first would empty the source: every spelling of the source is refused
// before anything is opened.
TEST_F(Jsshrink, RefusesToOverwriteTheSource) {
  const std::string source = "var keep = 'me';\n";
  write_file(t / "dir/a.js", source);
  // A hard link and a symbolic link reach the source under unrelated names, so comparing path
  // strings would not catch them.
  ASSERT_EQ(::link((t / "dir/a.js").c_str(), (t / "hard.js").c_str()), 0);
  ASSERT_EQ(::symlink("dir/a.js", (t / "soft.js").c_str()), 0);
  for (const std::string out :
       {"dir/a.js", "./dir/a.js", "dir/../dir/a.js", "hard.js", "soft.js"}) {
    SCOPED_TRACE(out);
    const auto r = jsshrink({"dir/a.js", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "jsshrink: cannot write " + out + ": it is the source file\n");
    EXPECT_EQ(read_file(t / "dir/a.js"), source);
  }
}

}  // namespace
}  // namespace pxd
