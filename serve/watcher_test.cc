/*
 * Runs each scenario against the real file system twice, once with inotify and once with forced
 * polling. The fixture builds a small source tree with an output folder inside it, watches the
 * tree and excludes the output; the tests then change files and check what wait() returns. Because
 * events may arrive in several change sets, tests that expect a path collect them through
 * wait_for(), while tests that expect silence call wait() directly.
 */
#include "serve/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "fopenmkdir/atomic_file.h"
#include "tests/support/test_support.h"

namespace pxd::serve {
namespace {

using namespace std::chrono_literals;
using pxd::testing::temp_dir;
using pxd::testing::write_file;

enum class mode { inotify, polling };

class watch_test : public ::testing::TestWithParam<mode> {
 protected:
  void SetUp() override {
    // Written before add_root(), so these files belong to the starting state and are not reported
    // as changes.
    write_file(dir / "src/index.pxd", "one\n");
    write_file(dir / "src/inc/header.pxd", "head\n");
    write_file(dir / "src/out/index.html", "built\n");
    watch_options o;
    o.force_polling = GetParam() == mode::polling;
    // Short enough that the 150 ms and 300 ms waits below hold several comparisons.
    o.poll_interval = 50ms;
    o.on_notice = [this](std::string_view text) { notices.emplace_back(text); };
    w = std::make_unique<watcher>(o);
    ASSERT_TRUE(w->add_root(dir / "src"));
    // Excluded after the root was added, so watches or snapshot entries made for it have to be
    // dropped again.
    w->exclude(dir / "src/out");
  }

  // Collects change sets until one names path, or 3 s pass; returns every path seen.
  std::vector<std::string> wait_for(const std::string& path) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Returns at the first change, which may be another path, hence the loop. The 3 s are
      // checked between waits, so the last one can run past them.
      const change_set c = w->wait(500ms);
      seen.insert(seen.end(), c.paths.begin(), c.paths.end());
      if (std::find(seen.begin(), seen.end(), path) != seen.end()) break;
    }
    return seen;
  }
  static bool has(const std::vector<std::string>& v, const std::string& p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  }

  // Declared before w and so destroyed after it: the folder outlives its watcher.
  temp_dir dir;
  std::unique_ptr<watcher> w;
  std::vector<std::string> notices;
};

TEST_P(watch_test, EachEditorStyleOfSavingIsSeen) {
  struct case_ {
    const char* name;
    const char* file;  // relative to src
    std::function<void(const std::string& path)> save;
  };
  // The order matters, as the cases share one tree. The fourth creates nested folders that may be
  // filled before a watch on them exists; the fifth edits the file made there, which needs the new
  // folder to have stayed watched.
  const case_ cases[] = {
      {"write in place", "index.pxd",
       [](const std::string& p) {
         // Keeps the inode, and "two\n" has the 4 bytes of "one\n", so polling can tell this save
         // by its modification time alone.
         std::FILE* f = std::fopen(p.c_str(), "r+");
         ASSERT_NE(f, nullptr);
         std::fputs("two\n", f);
         std::fclose(f);
       }},
      {"write a temporary file, rename it over", "index.pxd",
       [](const std::string& p) {
         write_file(p + ".tmp~", "three, longer\n");
         ASSERT_EQ(std::rename((p + ".tmp~").c_str(), p.c_str()), 0);
       }},
      {"delete, then create again", "inc/header.pxd",
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         // Polling may miss the gap between the two steps, but 17 bytes in place of 5 still show,
         // even if the inode number is reused.
         write_file(p, "new head, longer\n");
       }},
      {"a new folder with a new template", "blog/2026/post.pxd",
       [](const std::string& p) { write_file(p, "post\n"); }},
      {"a template in the folder made a moment ago", "blog/2026/post.pxd",
       [](const std::string& p) { write_file(p, "post, edited later\n"); }},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / ("src/" + std::string(c.file));
    c.save(path);
    const std::vector<std::string> seen = wait_for(path);
    EXPECT_TRUE(has(seen, path)) << ::testing::PrintToString(seen);
    for (const std::string& p : seen) EXPECT_EQ(p.find("/out"), std::string::npos) << p;
    // Nothing is left over for the next save: the burst was reported whole.
    EXPECT_TRUE(w->wait(150ms).empty());
  }
  EXPECT_EQ(w->polling(), GetParam() == mode::polling);
  // Forced polling is set in the constructor without fall_back(), so it gives no notice either.
  EXPECT_TRUE(notices.empty());
}

TEST_P(watch_test, TheExcludedFolderStaysQuiet) {
  write_file(dir / "src/out/index.html", "built again\n");
  // Neither write adds an entry directly to src; the new subfolder appears inside the excluded
  // one.
  write_file(dir / "src/out/new/page.html", "new\n");
  EXPECT_TRUE(w->wait(300ms).empty());
}

// The build's record lies beside OUT, in SRC here: writing it, all or nothing through a
// temporary, must not look like an edit of the site.
TEST_P(watch_test, TheRecordBesideAnOutputInTheSourceStaysQuiet) {
  const std::string record = dir / "src/.out.pxd-record";
  // Its event is already queued when exclude() is called; exclusions are applied as events are
  // read, so it is still dropped.
  write_file(record, "an earlier record\n");
  w->exclude(record);
  atomic_options o;
  o.exchange = true;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(
        write_file_atomically(record.c_str(), "record " + std::to_string(i) + "\n", o).ok());
  const change_set c = w->wait(300ms);
  EXPECT_TRUE(c.empty()) << ::testing::PrintToString(c.paths);
}

TEST_P(watch_test, FoldersAddedAsRootsAreWatchedToo) {
  write_file(dir / "shared/footer.pxd", "foot\n");
  ASSERT_TRUE(w->add_root(dir / "shared"));
  EXPECT_FALSE(w->add_root(dir / "no-such-folder"));
  write_file(dir / "shared/footer.pxd", "foot, edited\n");
  EXPECT_TRUE(has(wait_for(dir / "shared/footer.pxd"), dir / "shared/footer.pxd"));
}

TEST_P(watch_test, WakeEndsAWaitAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  std::thread t([this] {
    std::this_thread::sleep_for(50ms);
    w->wake();
  });
  // An early wake() would stay in the pipe, so the test does not depend on which thread is first.
  // Ending within 5 s of a 10 s timeout shows that the wake did it.
  EXPECT_TRUE(w->wait(10s).empty());
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

INSTANTIATE_TEST_SUITE_P(modes, watch_test, ::testing::Values(mode::inotify, mode::polling),
                         [](const ::testing::TestParamInfo<mode>& i) {
                           return i.param == mode::inotify ? "inotify" : "polling";
                         });

}  // namespace
}  // namespace pxd::serve
