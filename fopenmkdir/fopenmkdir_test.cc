/*
 * Runs the string, directory and stream helpers against real files in a temp_dir, with device
 * files for the cases an ordinary file cannot produce. The string tests go through tables and fill
 * their buffers with a marker byte, so that a stray write shows. The directory tests look at what
 * is on disk as well as at the return value and errno.
 */
#include "fopenmkdir/fopenmkdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/test_support.h"

namespace pxd {
namespace {

using testing::temp_dir;

TEST(Strlcpy, Table) {
  struct case_ {
    const char* name;
    std::string src;
    std::size_t size;
    std::string want;  // what the buffer holds; "untouched" marks size 0
    std::size_t result;
  };
  // A result equal to the size already means a cut: 128 bytes into 128 keep 127 and the NUL, and
  // return 128.
  const case_ cases[] = {
      {"fits", std::string(127, 'a'), 128, std::string(127, 'a'), 127},
      {"cut", std::string(200, 'b'), 128, std::string(127, 'b'), 200},
      {"exactly size", std::string(128, 'c'), 128, std::string(127, 'c'), 128},
      {"empty source", "", 8, "", 0},
      {"size one", "xyz", 1, "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[256];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(strlcpy(buf, c.src.c_str(), c.size), c.result);
    EXPECT_EQ(std::string(buf), c.want);
    // Reading one byte past the terminator stays inside buf, since the longest expected string has
    // 127 bytes.
    EXPECT_EQ(buf[c.want.size() + 1], '#') << "wrote past the terminator";
  }
  char untouched[4] = {'x', 'y', 'z', '\0'};
  EXPECT_EQ(strlcpy(untouched, "abc", 0), 3u);
  EXPECT_STREQ(untouched, "xyz");
}

TEST(Strlcat, Table) {
  struct case_ {
    const char* name;
    std::string dst, src;
    std::size_t size;
    std::string want;
    std::size_t result;
  };
  // In "source cut", 3 + 7 = 10 is returned while size 6 leaves room for 5 characters. In "full
  // already" one byte is left, which takes the NUL, and the result is 5 + 2 = 7.
  const case_ cases[] = {
      {"append", "abc", "de", 69, "abcde", 5},
      {"break set", ",; ", "@\xFF", 69, ",; @\xFF", 5},
      {"source cut", "abc", "defghij", 6, "abcde", 10},
      {"full already", "abcde", "xy", 6, "abcde", 7},
      {"empty dst", "", "xy", 3, "xy", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[128];
    std::memset(buf, '#', sizeof buf);
    std::memcpy(buf, c.dst.c_str(), c.dst.size() + 1);
    EXPECT_EQ(strlcat(buf, c.src.c_str(), c.size), c.result);
    EXPECT_EQ(std::string(buf), c.want);
    for (std::size_t i = c.size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << i;
  }
  // No NUL within size bytes: nothing written, result size + strlen(src).
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(strlcat(full, "xy", 4), 6u);
  EXPECT_EQ(std::string(full, 4), "abcd");
}

bool is_dir_with_mode_0700(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700;
}

TEST(MkdirP, CreatesEveryPrefix) {
  temp_dir t;
  // The umask could clear owner bits from the requested 0700, so it is zero while modes are
  // compared. It belongs to the whole process and is put back at the end.
  const mode_t old = ::umask(0);
  struct case_ {
    const char* name;
    std::string path;
    std::vector<std::string> dirs;
  };
  // The rows share one folder and run in order: "exists" relies on the directories that "nested"
  // made.
  const case_ cases[] = {
      {"nested", t / "a/b/c", {t / "a", t / "a/b", t / "a/b/c"}},
      {"trailing slash", t / "d/e/", {t / "d", t / "d/e"}},
      {"doubled slash", t / "f//g", {t / "f", t / "f/g"}},
      {"exists", t / "a/b", {t / "a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mkdir_p(c.path.c_str()), 0);
    for (const auto& d : c.dirs) EXPECT_TRUE(is_dir_with_mode_0700(d)) << d;
  }
  ::umask(old);
}

TEST(MkdirP, Failures) {
  temp_dir t;
  testing::write_file(t / "f", "x");
  EXPECT_EQ(mkdir_p((t / "f").c_str()), 0) << "an existing regular file counts as EEXIST";
  // The prefix "f" passes as existing, then mkdir of "f/x" fails because "f" is no directory.
  EXPECT_EQ(mkdir_p((t / "f/x").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(mkdir_p(""), -1);

  // 4095 bytes reach the creation steps; 4096 are refused before anything is made.
  std::string p4095 = t.path();
  while (p4095.size() + 2 <= 4095) p4095 += "/d";
  // The loop stops at 4094 or 4095 bytes, so at most one 'd' is added here. The added names stay
  // one or two letters long, far below the limit for a single name.
  p4095.resize(4095, 'd');
  EXPECT_EQ(mkdir_p(p4095.c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(testing::exists(p4095));
  // The "made/" prefix is short enough to be created by itself, so its absence afterwards shows
  // that the length was tested first.
  std::string p4096 = t / "made/" + std::string(4096, 'x');
  p4096.resize(4096);
  EXPECT_EQ(mkdir_p(p4096.c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(testing::exists(t / "made")) << "nothing is created before the refusal";
}

TEST(FopenMkdir, CreatesParentsAndOpens) {
  temp_dir t;
  const std::string p = t / "out/a/b/page.html";
  file_ptr f(fopen_mkdir(p.c_str(), "w"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fputs("hi", f.get()) >= 0, true);
  // The two bytes may still sit in the stream's buffer; closing before read_file puts them in the
  // file.
  EXPECT_EQ(close_checked(f), 0);
  EXPECT_EQ(testing::read_file(p), "hi");
  EXPECT_TRUE(is_dir_with_mode_0700(t / "out/a/b"));
}

TEST(FopenMkdir, FailuresReturnNull) {
  temp_dir t;
  testing::write_file(t / "file", "x");
  // Under a regular file: the parents cannot be made, and nothing is printed.
  EXPECT_EQ(fopen_mkdir((t / "file/sub/page.html").c_str(), "w"), nullptr);
  // The only '/' is the first byte: the directory part is empty.
  EXPECT_EQ(fopen_mkdir("/", "w"), nullptr);
  const std::string longpath = t / std::string(5000, 'z');
  EXPECT_EQ(fopen_mkdir(longpath.c_str(), "w"), nullptr);
}

TEST(FopenMkdir, NoSlashLineOnStdout) {
  temp_dir t;
  ::testing::internal::CaptureStdout();
  // A name without '/' that cannot be opened for writing: "r" on a missing file fails too.
  std::FILE* f = fopen_mkdir("no-such-file-in-cwd.txt", "r");
  // Capturing ends before the checks, so that a failure message reaches the real standard output.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(out, "[fopenmkdir] filename contains no slash.\n");
}

TEST(CloseChecked, ReportsWriteErrors) {
  file_ptr f(std::fopen("/dev/full", "w"));
  ASSERT_NE(f, nullptr);
  // Four bytes only fill the buffer, so this call succeeds; /dev/full refuses them with ENOSPC
  // when close_checked flushes.
  std::fputs("data", f.get());
  EXPECT_EQ(close_checked(f), -1);
  EXPECT_EQ(errno, ENOSPC);
}

TEST(SameRegularFile, SeesThroughSpellingsAndLinks) {
  temp_dir t;
  testing::write_file(t / "a.pxd", "x");
  ASSERT_EQ(::symlink((t / "a.pxd").c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(::link((t / "a.pxd").c_str(), (t / "hard").c_str()), 0);
  EXPECT_TRUE(same_regular_file((t / "a.pxd").c_str(), (t / "./a.pxd").c_str()));
  EXPECT_TRUE(same_regular_file((t / "a.pxd").c_str(), (t / "link").c_str()));
  EXPECT_TRUE(same_regular_file((t / "a.pxd").c_str(), (t / "hard").c_str()));
  EXPECT_FALSE(same_regular_file((t / "a.pxd").c_str(), (t / "missing").c_str()));
  // Both sides have the same device and inode here, so only the test for a regular file can make
  // this false.
  EXPECT_FALSE(same_regular_file("/dev/null", "/dev/null")) << "only regular files";
}

}  // namespace
}  // namespace pxd
