// End-to-end runs of the built pagemake in a scratch folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/engine_support.h"
#include "tests/support/test_support.h"

namespace pxd::testing {
namespace {

// Each test gets its own scratch folder, writes templates into it, starts the program there
// through run and compares the exit status, both output streams and the bytes of the page.
// Relative names in the arguments resolve against that folder, because run is given its path. The
// status cannot tell success from failure: a clean page is expected to give 1, just like a usage
// error or a failed open. Standard error and the page itself therefore carry the verdict.
const std::string PAGEMAKE = PAGEMAKE_PATH;

TEST(Pagemake, UsageForAnyArgumentCountButTwo) {
  temp_dir t;
  // The program's own name is the first element, so these are 0, 1, 3 and 4 arguments, and the
  // traced size is one more than that.
  const std::vector<std::vector<std::string>> calls = {
      {PAGEMAKE}, {PAGEMAKE, "a"}, {PAGEMAKE, "a", "b", "c"}, {PAGEMAKE, "a", "b", "c", "d"}};
  for (const auto& argv : calls) {
    SCOPED_TRACE(argv.size());
    const auto r = run(argv, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "usage: " + PAGEMAKE + " source-file destination-file\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(list_dir(t.path()).empty()) << "no file touched";
}

TEST(Pagemake, ComposesAndCreatesParents) {
  temp_dir t;
  // The line starting with # must leave nothing behind, not even its newline, and out/a/b does not
  // exist before the run.
  write_file(t / "in.pxd", "#note\n<p><@?b@></p>\n");
  const auto r = run({PAGEMAKE, "in.pxd", "out/a/b/page.html"}, t.path());
  EXPECT_EQ(r.status, 1) << "1 even after a clean page";
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "") << "a clean page leaves standard error empty";
  EXPECT_EQ(read_file(t / "out/a/b/page.html"), "<p>" + std::string(BANNER) + "</p>\n");
}

// pxd inserts an included stylesheet byte for byte and holds 4,096-byte values; pagemake keeps
// the language of its own: every include a template, values cut at 127 bytes.
TEST(Pagemake, IncludesStylesheetsAsTemplatesAndCutsValuesAt127) {
  temp_dir t;
  write_file(t / "s.css", "a {}\n#main {\n}\n");
  // The stylesheet's "#main {" line is dropped as a template comment, leaving "a {}" and "}".
  // Setting 200 bytes puts the error text into the page where the tag stood, yet the first 127
  // bytes are stored, so the later g prints 127 x's.
  write_file(t / "in.pxd",
             "<style><@?i s.css@></style><@?s v " + std::string(200, 'x') + "@><@?g v@>\n");
  const auto r = run({PAGEMAKE, "in.pxd", "page.html"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(t / "page.html"),
            "<style>a {}\n}\n</style>\nPlexidon command handler for s returned an error code.\n"
            "\nPlexidon command processor error.\n" +
                std::string(127, 'x') + "\n");
}

TEST(Pagemake, EmptyTemplateAndNoSlashDestination) {
  temp_dir t;
  write_file(t / "empty.pxd", "");
  const auto r = run({PAGEMAKE, "empty.pxd", "page.html"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out + r.err, "");
  // Even an empty template gives a page of one newline.
  EXPECT_EQ(read_file(t / "page.html"), "\n");
}

TEST(Pagemake, ReadsAFifo) {
  temp_dir t;
  // The last argument is fed to the program as standard input, which /dev/stdin names. A pipe has
  // no size to ask for and cannot be rewound.
  const auto r = run({PAGEMAKE, "/dev/stdin", "page.html"}, t.path(), "A<@?b@>B\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(t / "page.html"), "A" + std::string(BANNER) + "B\n");
}

// Failures that must neither destroy a file nor pass unnoticed.
TEST(Pagemake, Failures) {
  temp_dir t;
  write_file(t / "in.pxd", "text\n");
  write_file(t / "file", "x");
  ASSERT_EQ(::symlink("in.pxd", (t / "link.pxd").c_str()), 0);
  ::mkdir((t / "dir").c_str(), 0700);
  struct case_ {
    const char* name;
    std::string src, dst, err;
    std::string out = "";
  };
  // /dev/full opens normally and fails only on writing, so its message differs from the cases
  // where opening fails.
  const case_ cases[] = {
      {"missing template", "nope.pxd", "p1.html",
       "[tape] pxd_compose_page: cannot open nope.pxd: No such file or directory\n"},
      {"template is a folder", "dir", "p2.html",
       "[tape] pxd_compose_page: cannot open dir: Is a directory\n"},
      {"page is its own template", "in.pxd", "./in.pxd",
       "[tape] pxd_compose_page: ./in.pxd is the template in.pxd itself; not overwriting it.\n"},
      {"page is a link to its template", "in.pxd", "link.pxd",
       "[tape] pxd_compose_page: link.pxd is the template in.pxd itself; not overwriting it.\n"},
      {"page under a regular file", "in.pxd", "file/page.html",
       "[tape] pxd_compose_page: cannot open file/page.html for writing: Not a directory\n"},
      {"full disk", "in.pxd", "/dev/full",
       "[tape] pxd_compose_page: cannot write /dev/full: No space left on device\n"},
      // Like any name without '/' that cannot be opened, with the opener's line on stdout.
      {"empty destination", "in.pxd", "",
       "[tape] pxd_compose_page: cannot open  for writing: No such file or directory\n",
       "[fopenmkdir] filename contains no slash.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run({PAGEMAKE, c.src, c.dst}, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Written in place, the destination would be emptied as soon as it was opened.
  const auto r = run({"/bin/sh", "-c", "\"$0\" in.pxd /dev/stdout >> in.pxd", PAGEMAKE}, t.path());
  // The shell appends with >> because > would empty the template before the program started. Here
  // /dev/stdout and in.pxd are one file under unrelated names, so comparing names would not catch
  // it.
  EXPECT_EQ(r.err,
            "[tape] pxd_compose_page: /dev/stdout is the template in.pxd itself; not overwriting "
            "it.\n");
  // Checked after all the runs, this also covers the table's two cases that name the template as
  // its own page.
  EXPECT_EQ(read_file(t / "in.pxd"), "text\n") << "the template survives";
  EXPECT_FALSE(exists(t / "p1.html")) << "a template that cannot be opened made a page";
  EXPECT_FALSE(exists(t / "p2.html"));
}

}  // namespace
}  // namespace pxd::testing
