// End-to-end runs of jsconcat in a scratch folder: exit status, both outputs and the bundle's
// bytes, compared exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace pxd {
namespace {

using namespace std::string_literals;
using testing::temp_dir;

// One entry of the scratch tree, its path relative to the scratch folder.
struct node {
  // Selects the system call make_tree uses for the entry; bytes is read for a file or a link only,
  // and d and p leave it empty.
  enum kind_ { file, dir, link, fifo } kind;
  std::string path;
  std::string bytes;  // contents of a file, target of a link
};
// Takes a std::string so that contents may hold NUL. A case with a NUL inside needs the s suffix
// on its literal, since a plain literal converted to std::string ends at the first NUL.
node f(std::string path, std::string bytes) {
  return {node::file, std::move(path), std::move(bytes)};
}
node d(std::string path) { return {node::dir, std::move(path), {}}; }
node p(std::string path) { return {node::fifo, std::move(path), {}}; }
// The target is stored in the link as it stands, so a relative one resolves from the link's own
// folder: "../lib/real.txt" in src/r.js leads to lib/real.txt. The target need not exist, which is
// how src/dead.js comes to dangle.
node l(std::string path, std::string target) {
  return {node::link, std::move(path), std::move(target)};
}

// Creates the entries in the order listed. mkdir, symlink and mkfifo make no parent folders, so a
// link or FIFO needs its folder made by an earlier entry, as in {d("src"), l("src/r.js", ...)}. A
// failed ASSERT returns from this function only; a caller that must stop as well has to wrap the
// call, as check() does.
void make_tree(const temp_dir& t, const std::vector<node>& tree) {
  for (const auto& n : tree) {
    const std::string p = t / n.path;
    switch (n.kind) {
      case node::file:
        testing::write_file(p, n.bytes);
        break;
      case node::dir:
        // mkdir fails on a folder that already exists, so d("src/lib.js") has to be listed before
        // the file inside it.
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
        break;
      case node::link:
        ASSERT_EQ(::symlink(n.bytes.c_str(), p.c_str()), 0) << p;
        break;
      case node::fifo:
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
        break;
    }
  }
}

// What the bundle holds for one file: its separator comment, then its bytes.
std::string part(const std::string& path, const std::string& bytes) {
  return "\n/* " + path + " */\n" + bytes;
}
// Takes the bare entry name, whereas part() and the error messages take the directory argument
// joined to the name.
std::string bundling(const std::string& name) { return "[jsbundle] bundling file " + name + "\n"; }

// The cases give relative paths such as "out/bundle.js" and count on the scratch folder, passed as
// the second argument of run(), being the working folder.
testing::run_result jsconcat(const temp_dir& t, const std::vector<std::string>& args) {
  std::vector<std::string> argv{JSCONCAT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run(argv, t.path());
}

// The tables fill this with designated initializers, which must follow the order of the fields
// here; a field left out takes its default. Moving a field means reordering the cases that name
// it.
struct case_ {
  const char* name;
  std::vector<node> tree;
  // args[0] must be the bundle path, because check() looks there for the result. Argument lists
  // that may be empty cannot go through check().
  std::vector<std::string> args = {"out/bundle.js", "src/", ".js"};
  // The bundle's bytes after the run; nullopt when no regular file may stand at the bundle path.
  std::optional<std::string> want_bundle;
  // Both streams are compared whole, so these defaults demand silence: a case that expects a
  // message has to state every line of it, in order.
  std::string want_err = "";
  std::string want_out = "";
  int want_status = 0;
};

// Runs one case in a scratch folder of its own, so nothing carries over from the case before. The
// trace adds the case's name to a failure, which would otherwise show only a line shared by all
// cases.
void check(const case_& c) {
  SCOPED_TRACE(c.name);
  temp_dir t;
  // A fatal failure inside make_tree ends only that function; the wrapper ends check() too, so the
  // program is not run on half a tree. The loop in the calling test still goes on to the next
  // case.
  ASSERT_NO_FATAL_FAILURE(make_tree(t, c.tree));
  const auto r = jsconcat(t, c.args);
  // These three are EXPECT, so a wrong status does not hide the error output and the bundle, which
  // usually tell why.
  EXPECT_EQ(r.status, c.want_status);
  EXPECT_EQ(r.out, c.want_out);
  EXPECT_EQ(r.err, c.want_err);
  const std::string bundle = t / c.args[0];
  // An empty string and nullopt differ: "" demands that an empty bundle exists, as for a folder
  // with no match, while nullopt demands that no regular file is there.
  if (c.want_bundle) {
    ASSERT_TRUE(testing::exists(bundle));
    EXPECT_EQ(testing::read_file(bundle), *c.want_bundle);
  } else {
    struct stat st;
    // st is read only when lstat succeeded. For the bundle path "src" it succeeds but finds a
    // directory, which passes; for "blocker/bundle.js" it fails because blocker is a file, which
    // passes too. lstat does not follow a link at the path itself.
    EXPECT_FALSE(::lstat(bundle.c_str(), &st) == 0 && S_ISREG(st.st_mode));
  }
}

// Bytes of every value, 0xFF and NUL among them, over more than one read block.
std::string big_bytes() {
  // The length is odd, so it is no multiple of an even block size and the last read of such a
  // block comes up short.
  std::string s(300007, '\0');
  // As 7 is odd, i * 7 runs through all 256 values in each stretch of 256 bytes; byte 73, for one,
  // is 511 & 0xFF = 0xFF. The term i / 256 shifts each stretch by one against the one before: byte
  // 0 is 0, byte 256 is (1792 + 1) & 0xFF = 1. A stretch dropped or repeated therefore changes the
  // comparison.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return s;
}

// Every case here keeps the default status 0. Where an entry matches, the announcements in
// want_err come in the same order as the parts in want_bundle, so both pin the sorting.
TEST(Jsconcat, Bundles) {
  const std::string big = big_bytes();
  const case_ cases[] = {
      // Layout.
      {.name = "empty directory", .tree = {d("src")}, .want_bundle = ""},
      {.name = "no matching file",
       .tree = {f("src/a.css", "x"), f("src/js", "x"), f("src/APP.JS", "x")},
       .want_bundle = ""},
      {.name = "two files, exact bytes",
       .tree = {f("src/b.js", "B"), f("src/a.js", "A")},
       .want_bundle = "\n/* src/a.js */\nA\n/* src/b.js */\nB",
       .want_err = "[jsbundle] bundling file a.js\n[jsbundle] bundling file b.js\n"},
      {.name = "bytes kept as they are",
       .tree = {f("src/a.js", "\xFF\0\xFF\r\n\xFE"s), f("src/b.js", "\n\n")},
       .want_bundle = part("src/a.js", "\xFF\0\xFF\r\n\xFE"s) + part("src/b.js", "\n\n"),
       .want_err = bundling("a.js") + bundling("b.js")},
      {.name = "file longer than a read block",
       .tree = {f("src/big.js", big), f("src/z.js", "Z")},
       .want_bundle = part("src/big.js", big) + part("src/z.js", "Z"),
       .want_err = bundling("big.js") + bundling("z.js")},
      {.name = "empty file",
       .tree = {f("src/a.js", ""), f("src/b.js", "B")},
       .want_bundle = part("src/a.js", "") + part("src/b.js", "B"),
       .want_err = bundling("a.js") + bundling("b.js")},
      {.name = "existing bundle truncated, parents made",
       .tree = {f("out/deep/bundle.js", "old bundle, longer than the new one"), f("src/a.js", "A")},
       .args = {"out/deep/bundle.js", "src/", ".js"},
       .want_bundle = part("src/a.js", "A"),
       .want_err = bundling("a.js")},
      {.name = "directory argument used unchanged",
       .tree = {f("src/a.js", "A")},
       .args = {"out/bundle.js", "./src//", ".js"},
       .want_bundle = part("./src//a.js", "A"),
       .want_err = bundling("a.js")},
      // Once the rest of the folder name ran as code when the bundle was loaded.
      {.name = "comment end in the folder name",
       .tree = {f("a*/b/c.js", "C")},
       .args = {"out/bundle.js", "a*/b/", ".js"},
       .want_bundle = "\n/* a*\\/b/c.js */\nC",
       .want_err = bundling("c.js")},
      {.name = "names written unescaped",
       .tree = {f("src/%s%n.js", "P"), f("src/new\nline.js", "N"), f("src/x *y.js", "X")},
       .want_bundle =
           part("src/%s%n.js", "P") + part("src/new\nline.js", "N") + part("src/x *y.js", "X"),
       .want_err = bundling("%s%n.js") + bundling("new\nline.js") + bundling("x *y.js")},

      // Order: ascending bytes; digits, upper case, '_', lower case, then bytes above 0x7F; a
      // name before the longer names it begins.
      {.name = "byte order",
       .tree = {f("src/~.js", "~"), f("src/b.js", "b"), f("src/a.js.js", "ajj"),
                f("src/a.js", "aj"), f("src/a.b.js", "ab"), f("src/a-.js", "a-"),
                f("src/_.js", "_"), f("src/B.js", "B"), f("src/9.js", "9"), f("src/10.js", "10"),
                f("src/\xC3\xA9.js", "e")},
       .want_bundle = part("src/10.js", "10") + part("src/9.js", "9") + part("src/B.js", "B") +
                      part("src/_.js", "_") + part("src/a-.js", "a-") + part("src/a.b.js", "ab") +
                      part("src/a.js", "aj") + part("src/a.js.js", "ajj") + part("src/b.js", "b") +
                      part("src/~.js", "~") + part("src/\xC3\xA9.js", "e"),
       .want_err = bundling("10.js") + bundling("9.js") + bundling("B.js") + bundling("_.js") +
                   bundling("a-.js") + bundling("a.b.js") + bundling("a.js") + bundling("a.js.js") +
                   bundling("b.js") + bundling("~.js") + bundling("\xC3\xA9.js")},

      // Matching: the tail from the last '.', exactly.
      {.name = "dot files and the tail",
       .tree = {f("src/.config.js", "c"), f("src/.js", "j"), f("src/app.min.js", "m"),
                f("src/APP.JS", "U"), f("src/app.js.bak", "k"), f("src/app.jsx", "x"),
                f("src/js", "n"), f("src/.jsrc", "r")},
       .want_bundle =
           part("src/.config.js", "c") + part("src/.js", "j") + part("src/app.min.js", "m"),
       .want_err = bundling(".config.js") + bundling(".js") + bundling("app.min.js")},
      {.name = "extension without its dot",
       .tree = {f("src/a.js", "A"), f("src/js", "J"), f("src/ajs", "J")},
       .args = {"out/bundle.js", "src/", "js"},
       .want_bundle = ""},
      {.name = "extension with two dots",
       .tree = {f("src/app.min.js", "M"), f("src/.min.js", "M")},
       .args = {"out/bundle.js", "src/", ".min.js"},
       .want_bundle = ""},
      {.name = "upper-case extension",
       .tree = {f("src/APP.JS", "U"), f("src/app.js", "l")},
       .args = {"out/bundle.js", "src/", ".JS"},
       .want_bundle = part("src/APP.JS", "U"),
       .want_err = bundling("APP.JS")},
      {.name = "extension '.' skips the directory's own entries",
       .tree = {f("src/a.", "A"), f("src/b", "B")},
       .args = {"out/bundle.js", "src/", "."},
       .want_bundle = part("src/a.", "A"),
       .want_err = bundling("a.")},

      // Kinds: matched by name whatever they are.
      {.name = "matching subdirectory",
       .tree = {f("src/a.js", "A"), d("src/lib.js"), f("src/lib.js/inner.js", "I"),
                f("src/z.js", "Z")},
       .want_bundle = part("src/a.js", "A") + part("src/lib.js", "") + part("src/z.js", "Z"),
       .want_err = bundling("a.js") + bundling("lib.js") + bundling("z.js")},
      {.name = "link to a file",
       .tree = {f("lib/real.txt", "R"), d("src"), l("src/r.js", "../lib/real.txt")},
       .want_bundle = part("src/r.js", "R"),
       .want_err = bundling("r.js")},

      // The bundle is never read into itself.
      {.name = "bundle in the source directory",
       .tree = {f("src/a.js", "A"), f("src/all.js", part("src/a.js", "stale")), f("src/z.js", "Z")},
       .args = {"src/all.js", "src/", ".js"},
       .want_bundle = part("src/a.js", "A") + part("src/z.js", "Z"),
       .want_err = bundling("a.js") +
                   "[jsbundle] skipping all.js: it is the bundle being written\n" +
                   bundling("z.js")},
      {.name = "link to the bundle",
       .tree = {f("src/a.js", "A"), l("src/self.js", "../out/bundle.js")},
       .want_bundle = part("src/a.js", "A"),
       .want_err =
           bundling("a.js") + "[jsbundle] skipping self.js: it is the bundle being written\n"},
  };
  for (const auto& c : cases) check(c);
}

// Every case ends with status 1. A bad source directory or bundle path is reported before any
// entry is announced, so want_err is that message alone. A bad entry is reported right after its
// own announcement and the later entries are still announced, yet the bundle is not replaced: with
// dead.js between a.js and z.js it stays "old".
TEST(Jsconcat, Failures) {
  const case_ cases[] = {
      // Every failure leaves the previous bundle as it was (and makes none where there was none):
      // a bundle missing a file would break the site when it loads.
      {.name = "missing source directory",
       .tree = {f("out/bundle.js", "old")},
       .args = {"out/bundle.js", "nosuch/", ".js"},
       .want_bundle = "old",
       .want_err = "[jsbundle] cannot scan directory nosuch/: No such file or directory\n",
       .want_status = 1},
      {.name = "source directory is a file",
       .tree = {f("src", "not a directory")},
       .want_bundle = std::nullopt,
       .want_err = "[jsbundle] cannot scan directory src/: Not a directory\n",
       .want_status = 1},
      {.name = "directory argument without its slash",
       .tree = {f("src/a.js", "A"), f("src/b.js", "B")},
       .args = {"out/bundle.js", "src", ".js"},
       .want_bundle = std::nullopt,
       .want_err = bundling("a.js") +
                   "[jsbundle] cannot open srca.js: No such file or directory\n" +
                   bundling("b.js") + "[jsbundle] cannot open srcb.js: No such file or directory\n",
       .want_status = 1},
      {.name = "entry that cannot be opened, run goes on",
       .tree = {f("out/bundle.js", "old"), f("src/a.js", "A"), l("src/dead.js", "nowhere/x"),
                f("src/z.js", "Z")},
       .want_bundle = "old",
       .want_err = bundling("a.js") + bundling("dead.js") +
                   "[jsbundle] cannot open src/dead.js: No such file or directory\n" +
                   bundling("z.js"),
       .want_status = 1},
      {.name = "bundle under a regular file",
       .tree = {f("blocker", "B"), f("src/a.js", "A")},
       .args = {"blocker/bundle.js", "src/", ".js"},
       .want_bundle = std::nullopt,
       .want_err = "[jsbundle] cannot open bundle blocker/bundle.js: Not a directory\n",
       .want_status = 1},
      // The bundle's own name is never made a directory, and the source is not scanned.
      {.name = "bundle path without '/' names a directory",
       .tree = {f("src/a.js", "A")},
       .args = {"src", "src/", ".js"},
       .want_bundle = std::nullopt,
       .want_err = "[jsbundle] cannot open bundle src: Is a directory\n",
       .want_out = "[fopenmkdir] filename contains no slash.\n",
       .want_status = 1},
      // Once emptied, skipped as "the bundle being written", and lost, with status 0.
      {.name = "bundle path names a source file",
       .tree = {f("src/a.js", "A"), f("src/app.js", "var app;")},
       .args = {"src/app.js", "src/", ".js"},
       .want_bundle = "var app;",
       .want_err = "[jsbundle] not writing bundle src/app.js: it is src/app.js, a source file and "
                   "no bundle of src/\n",
       .want_status = 1},
      {.name = "bundle path links to a source file",
       .tree = {f("src/a.js", "A"), l("out", "src")},
       .args = {"out/a.js", "src/", ".js"},
       .want_bundle = "A",
       .want_err = "[jsbundle] not writing bundle out/a.js: it is src/a.js, a source file and no "
                   "bundle of src/\n",
       .want_status = 1},
      // Once blocked for ever, waiting for a writer.
      {.name = "FIFO among the entries",
       .tree = {f("out/bundle.js", "old"), f("src/a.js", "A"), p("src/pipe.js"),
                f("src/z.js", "Z")},
       .want_bundle = "old",
       .want_err = bundling("a.js") + bundling("pipe.js") +
                   "[jsbundle] cannot read src/pipe.js: it is a FIFO, not a regular file\n" +
                   bundling("z.js"),
       .want_status = 1},
  };
  for (const auto& c : cases) check(c);
}

// A source path of 4095 bytes fits the path buffer; one of 4096 is reported and skipped.
TEST(Jsconcat, SourcePathLimit) {
  std::string dir;
  // Each "./" adds two bytes and stays in the same folder, so 3880 bytes of them lengthen the path
  // without any deep tree.
  for (int i = 0; i < 1940; ++i) dir += "./";
  dir += "src/";  // 3884 bytes
  // The name is 208 letters and ".js", 211 bytes, and the one below is 212. Both stay under the
  // usual limit of 255 for one name, so it is the joined path that is too long, not the name.
  const std::string fits = std::string(4095 - dir.size() - 3, 'a') + ".js";
  const std::string too_long = std::string(4096 - dir.size() - 3, 'b') + ".js";
  ASSERT_EQ((dir + fits).size(), 4095u);

  temp_dir t;
  // The files are made through the short "src/", since the path of 4096 bytes could not be used to
  // create the second one either.
  make_tree(t, {f("src/" + fits, "A"), f("src/" + too_long, "B"), f("src/c.js", "C")});
  const auto r = jsconcat(t, {"out/bundle.js", dir, ".js"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The names sort as a, b, c, so the announcement of c.js after the error shows that the run went
  // on past the long path.
  EXPECT_EQ(r.err, bundling(fits) + bundling(too_long) + "[jsbundle] cannot open " + dir +
                       too_long + ": File name too long\n" + bundling("c.js"));
  EXPECT_FALSE(testing::exists(t / "out/bundle.js")) << "a bundle without one of its files";
}

// A bundle that cannot be written fails the run with one report, whether the stream's buffer
// holds the failure until the close or a large block meets it at once (the run stops there).
TEST(Jsconcat, WriteError) {
  // check() does not suit these cases: it looks for the bundle inside the scratch folder, and
  // /dev/full lies outside it. Status and standard output are the same for both, so only the tree
  // and the error output vary.
  struct write_case {
    const char* name;
    std::vector<node> tree;
    std::string want_err;
  };
  // The two small parts come to 34 bytes, which the buffer takes, so both files are announced
  // before the failure shows. The 300007 bytes of the second case meet it while a.js is being
  // copied, so b.js is never announced.
  const write_case cases[] = {
      {"seen at the close",
       {f("src/a.js", "A"), f("src/b.js", "B")},
       bundling("a.js") + bundling("b.js") +
           "[jsbundle] cannot write /dev/full: No space left on device\n"},
      {"seen while copying",
       {f("src/a.js", big_bytes()), f("src/b.js", "B")},
       bundling("a.js") + "[jsbundle] cannot write /dev/full: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir t;
    make_tree(t, c.tree);
    const auto r = jsconcat(t, {"/dev/full", "src/", ".js"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The exact comparison is what holds the program to a single report: a second message at the
    // close would fail it.
    EXPECT_EQ(r.err, c.want_err);
  }
}

// Reading /proc/self/mem from its start fails with EIO: a source that opens but cannot be read.
TEST(Jsconcat, ReadError) {
  // Tries the read here first, as the case makes sense only on a system where it fails in this
  // way.
  const int fd = ::open("/proc/self/mem", O_RDONLY);
  char byte;
  // Evaluated before close(), which may change errno; the order of the conditions also ensures
  // that errno is looked at only after a failed read.
  const bool fails = fd >= 0 && ::read(fd, &byte, 1) < 0 && errno == EIO;
  if (fd >= 0) ::close(fd);
  if (!fails) GTEST_SKIP() << "no /proc/self/mem that fails to read";

  // The link is resolved by the process that opens it, so jsconcat reads its own memory rather
  // than the test's. No bundle stood there before, so nullopt checks that the failed run leaves
  // none.
  check({.name = "unreadable entry, run goes on",
         .tree = {f("src/a.js", "A"), l("src/mem.js", "/proc/self/mem"), f("src/z.js", "Z")},
         .want_bundle = std::nullopt,
         .want_err = bundling("a.js") + bundling("mem.js") +
                     "[jsbundle] cannot read src/mem.js: Input/output error\n" + bundling("z.js"),
         .want_status = 1});
}

// Tries every count of arguments from none to four except three, the right one.
TEST(Jsconcat, UsageTouchesNoFile) {
  const std::vector<std::string> arg_lists[] = {
      {},
      {"out/bundle.js"},
      {"out/bundle.js", "src/"},
      {"out/bundle.js", "src/", ".js", "extra"},
  };
  for (const auto& args : arg_lists) {
    // The count alone identifies the list, as no two have the same length.
    SCOPED_TRACE(args.size());
    temp_dir t;
    // The source folder is real and holds a matching file, so the program refuses because of the
    // argument count and not for want of input.
    make_tree(t, {f("src/a.js", "A")});
    const auto r = jsconcat(t, args);
    EXPECT_EQ(r.status, 1);
    // The usage text goes to standard output, with standard error left empty, and names the
    // program by the path it was started with.
    EXPECT_EQ(r.out, "usage: "s + JSCONCAT_PATH + " bundle.js source_directory/ .js\n");
    EXPECT_EQ(r.err, "");
    // A listing of just "src" shows that not even the folder "out" was made for the bundle; the
    // next line shows the same for the source folder.
    EXPECT_EQ(testing::list_dir(t.path()), std::vector<std::string>{"src"});
    EXPECT_EQ(testing::list_dir(t / "src"), std::vector<std::string>{"a.js"});
  }
}

}  // namespace
}  // namespace pxd
