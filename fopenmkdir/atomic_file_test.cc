/*
 * Exercises atomic file replacement, staging folders, copying and a few descriptor helpers on a
 * real file system, in fresh temporary folders. A typical test plants an old file, writes over it
 * with prepare, write and commit or with the one-call form, then compares content, mode, inode and
 * folder listing, because a leftover temporary shows only in the listing. Deaths by signal,
 * resource limits and closed standard streams are tried in forked children, so that the parent
 * survives to inspect the result. Loops over options name the current combination with
 * SCOPED_TRACE, as the failing line alone would not tell it.
 */
#include "fopenmkdir/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace pxd {
namespace {

using testing::exists;
using testing::list_dir;
using testing::read_file;
using testing::temp_dir;
using testing::write_file;

// Follows symbolic links, so tests that must see the link itself call lstat. A failed stat is
// recorded as a test failure and the caller goes on with a zeroed struct.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Both kinds of temporary file must behave the same from outside.
const atomic_options KINDS[] = {{false, true, true}, {false, true, false}};
const char* kind_name(const atomic_options& o) {
  return o.anonymous_temporary ? "anonymous" : "named";
}

TEST(AtomicFile, DestinationsReplacedWholeAndOnlyOnCommit) {
  for (const atomic_options& opt : KINDS) {
    SCOPED_TRACE(kind_name(opt));
    const temp_dir t;
    write_file(t / "site/page.html", "old");
    ::chmod((t / "site/page.html").c_str(), 0640);
    // Declared after the temporary folder, so it is destroyed first, while the folder still
    // stands.
    atomic_file f;
    ASSERT_EQ(f.prepare((t / "site/page.html").c_str(), opt), 0) << f.error_text();
    ASSERT_NE(f.stream(), nullptr);
    std::fputs("new bytes", f.stream());
    // Without the flush the bytes could still sit in the stdio buffer, and the next check would
    // pass even if the stream wrote straight to the page.
    std::fflush(f.stream());
    EXPECT_EQ(read_file(t / "site/page.html"), "old") << "visible before commit";
    EXPECT_EQ(f.commit(), write_outcome::written);
    EXPECT_EQ(read_file(t / "site/page.html"), "new bytes");
    // The mask drops the file type bits. Under a umask of 022 a plainly created file would get
    // 0644, so 0640 has to come from the old file.
    EXPECT_EQ(stat_of(t / "site/page.html").st_mode & 07777, 0640u) << "mode not kept";
    EXPECT_EQ(list_dir(t / "site"), std::vector<std::string>{"page.html"});
  }
}

TEST(AtomicFile, AbandonKeepsTheOldFileAndLeavesNoTemporary) {
  for (const atomic_options& opt : KINDS) {
    SCOPED_TRACE(kind_name(opt));
    const temp_dir t;
    write_file(t / "page.html", "old");
    {
      // The inner block makes the destructor run before the checks below, with four bytes written
      // and no commit.
      atomic_file f;
      ASSERT_EQ(f.prepare((t / "page.html").c_str(), opt), 0);
      ASSERT_EQ(write_all(f.fd(), "half", 4), 0);
      // Goes out of scope uncommitted, as on an early return.
    }
    EXPECT_EQ(read_file(t / "page.html"), "old");
    EXPECT_EQ(list_dir(t.path()), std::vector<std::string>{"page.html"});
  }
}

TEST(AtomicFile, NewFileGetsPlainCreateModeAndParents) {
  for (const atomic_options& opt : KINDS) {
    SCOPED_TRACE(kind_name(opt));
    const temp_dir t;
    // The umask belongs to the whole process, so it is put back right after the write, before a
    // failing ASSERT could return and leave it changed for later tests.
    const mode_t before = ::umask(027);
    const write_result r = write_file_atomically((t / "a/b/new.html").c_str(), "x", opt);
    ::umask(before);
    ASSERT_TRUE(r.ok()) << r.text;
    EXPECT_EQ(read_file(t / "a/b/new.html"), "x");
    // A plain create asks for 0666, and clearing 027 from it leaves 0640.
    EXPECT_EQ(stat_of(t / "a/b/new.html").st_mode & 07777, 0640u);
    // 027 holds only group and other bits, so it takes nothing from 0700 and the new parent is
    // expected to be exactly 0700.
    EXPECT_EQ(stat_of(t / "a").st_mode & 07777, 0700u & ~027u);
  }
}

TEST(AtomicFile, LinksAreFollowedAndDanglingOnesRefused) {
  const temp_dir t;
  write_file(t / "real/target.html", "old");
  // The target is relative to the folder the link is in, not to the working directory, so the
  // writer has to resolve it from there.
  ASSERT_EQ(::symlink("real/target.html", (t / "link.html").c_str()), 0);
  ASSERT_TRUE(write_file_atomically((t / "link.html").c_str(), "new").ok());
  struct stat lst;
  ASSERT_EQ(::lstat((t / "link.html").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(read_file(t / "real/target.html"), "new");
  // A temporary made beside the real target, not beside the link, would show up here if it were
  // left.
  EXPECT_EQ(list_dir(t / "real"), std::vector<std::string>{"target.html"});

  ASSERT_EQ(::symlink("nowhere/x.html", (t / "dangling.html").c_str()), 0);
  const write_result r = write_file_atomically((t / "dangling.html").c_str(), "new");
  EXPECT_FALSE(r.ok());
  // The full text is compared, so a change of wording in the writer has to be made here as well.
  EXPECT_EQ(r.text, "not writing through a dangling symbolic link");
  EXPECT_FALSE(exists(t / "nowhere")) << "made the folder the link points into";
}

// Through a descriptor of the folder, the name is resolved there and nowhere else: the folder
// is renamed after it was opened, and the working directory is elsewhere, so anything resolved
// by path would miss it. A link is followed from its own folder; the signal cleanup finds a
// named temporary there too.
TEST(AtomicFile, NamesRelativeToAFolderDescriptorAreWrittenThere) {
  for (const atomic_options& kind : KINDS) {
    SCOPED_TRACE(kind_name(kind));
    const temp_dir t;
    write_file(t / "site/old.html", "old");
    ::chmod((t / "site/old.html").c_str(), 0640);
    write_file(t / "site/real/target.html", "old");
    ASSERT_EQ(::symlink("real/target.html", (t / "site/link.html").c_str()), 0);
    const fd_owner folder(::open((t / "site").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(folder.get(), 0);
    ASSERT_EQ(::rename((t / "site").c_str(), (t / "moved").c_str()), 0);
    atomic_options opt = kind;
    opt.at = folder.get();
    // The first pass creates new.html, so in the second one, with exchange set, each of the three
    // names already leads to a file that can be swapped.
    for (const bool exchange : {false, true}) {
      opt.exchange = exchange;
      for (const char* name : {"new.html", "old.html", "link.html"})
        EXPECT_TRUE(write_file_atomically(name, "new", opt).ok()) << name;
    }
    EXPECT_EQ(read_file(t / "moved/new.html"), "new");
    EXPECT_EQ(read_file(t / "moved/old.html"), "new");
    EXPECT_EQ(stat_of(t / "moved/old.html").st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(t / "moved/real/target.html"), "new");
    struct stat lst;
    ASSERT_EQ(::lstat((t / "moved/link.html").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(list_dir(t / "moved"),
              (std::vector<std::string>{"link.html", "new.html", "old.html", "real"}));
    // Anything resolved by the old path would have made a new "site" folder here.
    EXPECT_EQ(list_dir(t.path()), std::vector<std::string>{"moved"});
    write_file(t / "src.txt", "copied");
    const fd_owner top(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY));
    // Source and destination use different folders: src.txt is looked up in top, while copy.txt
    // goes to opt.at, the moved folder. The exchange option is still set from the last pass
    // although copy.txt does not exist yet.
    EXPECT_TRUE(copy_file_atomically("src.txt", "copy.txt", opt, top.get()).ok());
    EXPECT_EQ(read_file(t / "moved/copy.txt"), "copied");

    const pid_t pid = ::fork();
    if (pid == 0) {
      // From the root folder, the bare name "old.html" can lead to the page only through the
      // descriptor in opt.at.
      if (::chdir("/") != 0) ::_exit(2);
      atomic_file f;
      atomic_options named = opt;
      named.anonymous_temporary = false;
      // Exit code 2 means the setup failed and 3 that the signal did not kill the child. The
      // parent accepts neither, as it wants a death by SIGTERM.
      if (f.prepare("old.html", named) != 0 || write_all(f.fd(), "partial", 7) != 0) ::_exit(2);
      ::raise(SIGTERM);
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(list_dir(t / "moved"),
              (std::vector<std::string>{"copy.txt", "link.html", "new.html", "old.html", "real"}))
        << "the named temporary is left";
  }
}

TEST(AtomicFile, NonRegularDestinationsAreWrittenInPlace) {
  const temp_dir t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  // A reader first, so opening the FIFO for writing does not wait.
  const fd_owner reader(::open((t / "fifo").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_GE(reader.get(), 0);
  for (const char* path : {"/dev/null", "fifo"}) {
    SCOPED_TRACE(path);
    // An absolute path is used as it is; "fifo" is put under the temporary folder.
    const std::string dst = path[0] == '/' ? std::string(path) : t / path;
    atomic_file f;
    ASSERT_EQ(f.prepare(dst.c_str()), 0) << f.error_text();
    // Replacing a device or a FIFO by a renamed file would destroy it, so the bytes have to go
    // straight into what stands there.
    EXPECT_TRUE(f.in_place());
    ASSERT_EQ(write_all(f.fd(), "bytes", 5), 0);
    EXPECT_EQ(f.commit(), write_outcome::written);
  }
  // Zero-filled and larger than the five bytes expected, so the text is terminated when it is
  // compared as a string.
  char got[16] = {};
  // The bytes are still in the FIFO after the writer has closed it, because the reader has been
  // open all along.
  EXPECT_EQ(::read(reader.get(), got, sizeof got), 5);
  EXPECT_STREQ(got, "bytes");
  EXPECT_EQ(list_dir(t.path()), std::vector<std::string>{"fifo"});

  // A folder can be neither replaced nor written in place, so it is refused in prepare, before a
  // caller has produced any bytes.
  atomic_file dir;
  EXPECT_NE(dir.prepare(t.path().c_str()), 0);
  EXPECT_EQ(dir.error(), EISDIR);
}

TEST(AtomicFile, IdenticalBytesOnlyTouchTheFile) {
  const temp_dir t;
  const std::string page = t / "page.html";
  write_file(page, "same");
  // A time 1000 seconds after the epoch lies so far back that a touch is seen at once, without
  // waiting for the clock to move on.
  const timespec old_time[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, page.c_str(), old_time, 0), 0);
  const ino_t inode = stat_of(page).st_ino;
  const atomic_options keep{true, true, true};

  const write_result same = write_file_atomically(page.c_str(), "same", keep);
  EXPECT_EQ(same.outcome, write_outcome::unchanged);
  // A replacement would bring in another inode, so the same number shows that the file itself was
  // kept.
  EXPECT_EQ(stat_of(page).st_ino, inode) << "rewritten although nothing changed";
  EXPECT_GT(stat_of(page).st_mtim.tv_sec, 1000) << "modification time not set";

  struct case_ {
    const char* name;
    const char* bytes;
  };
  // "diff" is as long as "same", so comparing sizes alone would miss it. The page is not reset
  // between passes: "same!" is compared with "diff", and the empty text with "same!".
  for (const case_& c :
       {case_{"same size", "diff"}, case_{"longer", "same!"}, case_{"empty", ""}}) {
    SCOPED_TRACE(c.name);
    const write_result r = write_file_atomically(page.c_str(), c.bytes, keep);
    EXPECT_EQ(r.outcome, write_outcome::written);
    EXPECT_EQ(read_file(page), c.bytes);
  }
}

// Outputs larger than what is held in memory first take the temporary file from there on; the
// comparison must see the same bytes either way, also a difference in the very last byte.
TEST(AtomicFile, IdenticalBytesFoundPastTheMemoryLimit) {
  const temp_dir t;
  const std::string page = t / "big.html";
  std::string big(3 << 20, 'x');
  // A letter every 4099 bytes keeps neighbouring blocks of 4096 from being equal. The second one,
  // 'r', is at offset 4099, three bytes into the second block, so a comparison that mixed up
  // blocks would notice.
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  std::string last = big;
  // Sizes and all earlier bytes agree, so only a comparison that reads to the very end can tell
  // the two apart.
  last.back() = '!';
  struct case_ {
    const char* name;
    std::string old_bytes, new_bytes;
    write_outcome want;
  };
  const case_ cases[] = {
      {"same, large", big, big, write_outcome::unchanged},
      {"last byte differs", big, last, write_outcome::written},
      {"small old, large new", "small", big, write_outcome::written},
      {"large old, small new", big, "small", write_outcome::written},
  };
  atomic_options keep;
  keep.keep_identical = true;
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own old content, so the order of the cases does not matter.
    write_file(page, c.old_bytes);
    const ino_t inode = stat_of(page).st_ino;
    atomic_file f;
    ASSERT_EQ(f.prepare(page.c_str(), keep), 0);
    ASSERT_NE(f.stream(), nullptr);
    // Pieces of odd sizes, so the limit falls inside one of them.
    for (std::size_t at = 0; at < c.new_bytes.size(); at += 70001)
      std::fwrite(c.new_bytes.data() + at, 1, std::min<std::size_t>(70001, c.new_bytes.size() - at),
                  f.stream());
    // The output is complete only at commit, so the choice between keeping and replacing the page
    // is reported there.
    EXPECT_EQ(f.commit(), c.want);
    EXPECT_TRUE(read_file(page) == c.new_bytes);
    // Old and new file exist side by side until the replacement, so they cannot share an inode
    // number. The number therefore stays the same exactly when the outcome is unchanged.
    EXPECT_EQ(stat_of(page).st_ino == inode, c.want == write_outcome::unchanged);
    EXPECT_EQ(list_dir(t.path()), std::vector<std::string>{"big.html"});
  }
}

// Runs body in a child process and returns its wait status.
template <typename F>
int in_child(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A body that returns counts as success; one with a result to report ends the child itself
    // through _exit.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(AtomicFile, FileSizeLimitKeepsTheOldFile) {
  for (const atomic_options& opt : KINDS) {
    SCOPED_TRACE(kind_name(opt));
    const temp_dir t;
    const std::string page = t / "page.html";
    write_file(page, "old");
    // Going past the limit raises SIGXFSZ, which kills the process by default. With the signal
    // ignored, the write fails with EFBIG instead, and the child can report that error in its exit
    // code.
    const int status = in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      // This sets the soft and the hard limit. An unprivileged process cannot raise a hard limit
      // again, so it is lowered only in the child. Of the 10000 bytes, no more than 4096 fit.
      const rlimit small{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &small);
      const write_result r = write_file_atomically(page.c_str(), std::string(10000, 'x'), opt);
      ::_exit(!r.ok() && r.error == EFBIG ? 0 : 1);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail";
    EXPECT_EQ(read_file(page), "old");
    EXPECT_EQ(list_dir(t.path()), std::vector<std::string>{"page.html"});
  }
}

TEST(AtomicFile, SignalMidWriteRemovesTheTemporaryAndKillsAsTheSignalDoes) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const atomic_options& opt : KINDS) {
      SCOPED_TRACE(kind_name(opt) + std::string(" ") + strsignal(sig));
      const temp_dir t;
      const std::string page = t / "page.html";
      write_file(page, "old");
      // The child sends one byte through this pipe once its partial data is written, so the signal
      // cannot come before there is a temporary to clean up.
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t pid = ::fork();
      // An ignored signal stays ignored across fork, as SIGHUP does under nohup, so the child
      // first restores the default action; otherwise it might outlive the kill.
      if (pid == 0) {
        ::signal(sig, SIG_DFL);
        atomic_file f;
        if (f.prepare(page.c_str(), opt) != 0) ::_exit(2);
        if (write_all(f.fd(), "partial", 7) != 0) ::_exit(2);
        (void)write_all(ready[1], "r", 1);
        // Keeps the uncommitted file open until the signal comes, so its destructor cannot do the
        // cleaning that is tested here.
        for (;;) ::pause();
      }
      ::close(ready[1]);
      char c = 0;
      // The parent has closed its own write end, so if the child dies early this read returns 0
      // and the test fails instead of hanging.
      ASSERT_EQ(::read(ready[0], &c, 1), 1);
      ::close(ready[0]);
      if (!opt.anonymous_temporary) {
        // The page and its temporary make two names. An anonymous temporary has no name at this
        // point, so only the named kind is checked.
        EXPECT_EQ(list_dir(t.path()).size(), 2u) << "no named temporary to clean";
      }
      ::kill(pid, sig);
      int status = 0;
      ::waitpid(pid, &status, 0);
      // The cleanup must not turn the death into a normal exit, since a shell or a parent process
      // tells the two apart by this status.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
      EXPECT_EQ(read_file(page), "old");
      EXPECT_EQ(list_dir(t.path()), std::vector<std::string>{"page.html"});
    }
  }
}

// Other threads go on writing while one runs the cleanup: what they name meanwhile (named
// temporaries, linked ones that replace a file, a staging folder) is gone when the process is.
TEST(AtomicFile, ASignalAmidManyWritingThreadsLeavesNoName) {
  for (const char* staged : {"", "staged"}) {
    SCOPED_TRACE(staged);
    const temp_dir t;
    constexpr int THREADS = 8;
    for (int i = 0; i < THREADS; ++i) write_file(t / ("p" + std::to_string(i)), "old");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGTERM, SIG_DFL);
      // Made in the child, so no destructor removes its folders when the signal strikes; that is
      // left to the signal cleanup.
      staging_area area(t.path(), THREADS);
      std::atomic<int> started{0};
      std::vector<std::thread> writers;
      for (int i = 0; i < THREADS; ++i) {
        writers.emplace_back([&, i] {
          const std::string page = t / ("p" + std::to_string(i));
          atomic_options opt;
          opt.exchange = true;
          opt.anonymous_temporary = i % 2 == 0;  // linked, or named from the start
          if (*staged != 0) opt.staging = area.folder(static_cast<unsigned>(i));
          for (int n = 0;; ++n) {
            (void)write_file_atomically(page.c_str(), std::to_string(n), opt);
            // Each thread counts itself once, after its 101st write. The one that gets 7 back from
            // fetch_add makes it 8 and sends the byte, so all the threads are in full swing when
            // the signal arrives.
            if (n == 100 && started.fetch_add(1) + 1 == THREADS) (void)write_all(ready[1], "r", 1);
          }
        });
      }
      // The writers loop without end, so this join just holds the child until it is killed.
      for (auto& w : writers) w.join();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // Only the pages may be left, so a staging folder counts as a leftover too. The names come out
    // in sorted order for up to ten threads; p10 would sort before p2.
    std::vector<std::string> pages;
    for (int i = 0; i < THREADS; ++i) pages.push_back("p" + std::to_string(i));
    EXPECT_EQ(list_dir(t.path()), pages);
  }
}

TEST(AtomicFile, ConcurrentWritersLeaveOneWholeVersion) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an existing file" : "new file");
    const temp_dir t;
    const std::string page = t / "page.html";
    if (existing) write_file(page, "old");
    // The two versions differ in length as well as in letters, so a short, overlong or mixed
    // result equals neither.
    const std::string a(200000, 'a'), b(300000, 'b');
    std::vector<std::thread> writers;
    for (const std::string* bytes : {&a, &b}) {
      // The pointer is captured by value because the loop variable changes while the thread runs.
      // The strings it points to outlive the threads, which are joined below.
      writers.emplace_back([&page, bytes] {
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(write_file_atomically(page.c_str(), *bytes).ok());
      });
    }
    for (auto& w : writers) w.join();
    const std::string got = read_file(page);
    EXPECT_TRUE(got == a || got == b) << "mixed file of " << got.size() << " bytes";
    EXPECT_EQ(list_dir(t.path()), std::vector<std::string>{"page.html"});
  }
}

// A caller that states its outputs first passes what it found; the destination may have changed
// before the write. Whatever stands there then, nothing outside it is written, no temporary is
// left, and a folder is never replaced.
TEST(AtomicFile, KnownDestinationThatChangedIsStillReplacedSafely) {
  // What is done to the path between the moment its state is recorded and the write.
  enum class then { as_found, link, folder, gone, file };
  struct case_ {
    const char* name;
    // Decides what the writer is told about the destination, while change decides what it really
    // finds there.
    bool existed;
    then change;
    bool ok;
  };
  const case_ cases[] = {
      {"file as found", true, then::as_found, true},
      {"file now a link", true, then::link, true},
      {"file now a folder", true, then::folder, false},
      {"file now gone", true, then::gone, true},
      {"nothing, now a file", false, then::file, true},
      {"nothing, now a folder", false, then::folder, false},
      {"nothing, now a link", false, then::link, true},
  };
  // Staged in a folder of the caller's, or in one that is gone: the destination's serves then.
  for (const case_& c : cases)
    for (const bool exchange : {false, true})
      for (const bool anonymous : {true, false})
        for (const char* staging : {"", "stage", "gone"}) {
          SCOPED_TRACE(std::string(c.name) + (exchange ? ", exchange" : ", rename") +
                       (anonymous ? ", anonymous" : ", named") + ", staging " + staging);
          const temp_dir t;
          write_file(t / "outside/secret", "secret");
          ::mkdir((t / "out").c_str(), 0700);
          ::mkdir((t / "stage").c_str(), 0700);
          const std::string page = t / "out/page.html";
          // No folder named "gone" is ever made, so that value stands for a staging folder that
          // has disappeared.
          const std::string stage = *staging != 0 ? t / staging : std::string();
          atomic_options opt;
          opt.staging = stage;
          opt.keep_identical = true;
          opt.make_parents = false;
          opt.anonymous_temporary = anonymous;
          opt.exchange = exchange;
          opt.destination = atomic_options::known::absent;
          if (c.existed) {
            // 0604 is an unlikely mode for a new file under a usual umask, so finding it
            // afterwards shows that it was carried over.
            write_file(page, "old");
            ::chmod(page.c_str(), 0604);
            opt.destination = atomic_options::known::regular;
            // Taken before the change below, so in all cases but the first the writer works from a
            // status that is out of date.
            opt.known_status = stat_of(page);
          }
          // Where nothing existed this fails without harm, and the result is ignored.
          if (c.change != then::as_found) ::unlink(page.c_str());
          if (c.change == then::link) {
            // Seen from "out", the link leads to the file outside, so a write that followed it
            // would change that file.
            ASSERT_EQ(::symlink("../outside/secret", page.c_str()), 0);
          }
          // Creating a file below the page's name turns the page into a folder, and one that is
          // not empty.
          if (c.change == then::folder) write_file(page + "/kept", "kept");
          if (c.change == then::file) write_file(page, "other");

          const write_result r = write_file_atomically(page.c_str(), "new", opt);
          EXPECT_EQ(r.ok(), c.ok) << r.text;
          EXPECT_EQ(read_file(t / "outside/secret"), "secret");
          EXPECT_EQ(list_dir(t / "out"), std::vector<std::string>{"page.html"});
          if (c.ok) {
            struct stat st;
            // Uses lstat so that a surviving link would be noticed. With a stated destination the
            // link itself is replaced, unlike in the test above where the writer looks for itself
            // and follows it.
            ASSERT_EQ(::lstat(page.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(read_file(page), "new");
            if (c.change == then::as_found) {
              EXPECT_EQ(st.st_mode & 07777, 0604u) << "mode not kept";
            }
          } else {
            EXPECT_EQ(r.error, EISDIR);
            EXPECT_EQ(read_file(page + "/kept"), "kept");
          }
          // Holds for each staging value: the folder is emptied after use, and left empty where it
          // was not the one named.
          EXPECT_EQ(list_dir(t / "stage"), std::vector<std::string>{});
        }
}

// The exchange leaves the new file under the name and the old one under none: a descriptor
// still open on the old file sees it unlinked, and no temporary is left beside the page.
TEST(AtomicFile, ExchangeLeavesNoTemporaryAndTheOldFileNowhere) {
  for (const atomic_options& kind : KINDS) {
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(kind_name(kind) + std::string(keep ? ", keep identical" : ""));
      const temp_dir t;
      const std::string page = t / "page.html";
      write_file(page, "old bytes");
      ::chmod(page.c_str(), 0640);
      // The open descriptor keeps the old inode alive after its last name is gone, so its link
      // count can still be read.
      const fd_owner old(::open(page.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_GE(old.get(), 0);
      atomic_options opt = kind;
      opt.keep_identical = keep;
      opt.exchange = true;
      const write_result r = write_file_atomically(page.c_str(), "new", opt);
      ASSERT_EQ(r.outcome, write_outcome::written) << r.text;
      EXPECT_EQ(read_file(page), "new");
      EXPECT_EQ(stat_of(page).st_mode & 07777, 0640u) << "mode not kept";
      EXPECT_EQ(list_dir(t.path()), std::vector<std::string>{"page.html"});
      struct stat was;
      ASSERT_EQ(::fstat(old.get(), &was), 0);
      EXPECT_EQ(was.st_nlink, 0u) << "the old file still has a name";
    }
  }
}

// Each writer gets a folder of its own under the top's staging folder, made when first asked
// for; they and the staging folder go with the area, and what was under the top stays.
TEST(StagingArea, FoldersOfTheirOwnMadeOnUseAndRemovedAfter) {
  const temp_dir t;
  write_file(t / "keep.txt", "mine");
  {
    staging_area area(t.path(), 3);
    EXPECT_EQ(list_dir(t.path()), std::vector<std::string>{"keep.txt"}) << "made before use";
    // Folder 1 is not asked for, which is why the staging folder is expected to hold two entries
    // below and not three.
    const std::string a(area.folder(0)), b(area.folder(2));
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(std::string(area.folder(0)), a) << "one folder per writer";
    // Searching from position 0 only tests whether the path begins with this text, as the rest of
    // the name is not fixed.
    EXPECT_EQ(a.rfind(t / ".pxd-staging/.pxdtmp.", 0), 0u) << a;
    EXPECT_EQ(stat_of(a).st_mode & 07777, 0700u);
    EXPECT_EQ(list_dir(t / ".pxd-staging").size(), 2u);
    // With three writers the valid numbers are 0 to 2, and a number beyond them gives an empty
    // path.
    EXPECT_TRUE(area.folder(3).empty()) << "no such writer";

    write_file(t / "page.html", "old");
    atomic_options opt;
    opt.exchange = true;
    opt.staging = a;
    ASSERT_TRUE(write_file_atomically((t / "page.html").c_str(), "new", opt).ok());
    EXPECT_EQ(read_file(t / "page.html"), "new");
    // The old page, swapped into this folder by the exchange, must have been removed as well.
    EXPECT_EQ(list_dir(a), std::vector<std::string>{});
  }
  EXPECT_EQ(list_dir(t.path()), (std::vector<std::string>{"keep.txt", "page.html"}));
}

// Folders whose process is gone are cleared by the next area; a folder still locked by a live
// writer, and what is not the kit's, stay. A signal's cleanup takes the live ones too.
TEST(StagingArea, LeftoversOfDeadProcessesGoAndTheSignalCleanupTakesTheLiveOnes) {
  const temp_dir t;
  const std::string top = t / ".pxd-staging";
  write_file(top + "/.pxdtmp.dead01/.pxdtmp.old123", "old page");
  write_file(top + "/.pxdtmp.live01/.pxdtmp.new123", "in flight");
  write_file(top + "/mine/notes", "mine");
  const fd_owner live(::open((top + "/.pxdtmp.live01").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(live.get(), 0);
  // The lock is what marks a folder as in use. It belongs to this open descriptor and not to the
  // process, so the area meets it as a foreign lock although both are in one process.
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);

  staging_area area(t.path(), 1);
  const std::string mine(area.folder(0));
  ASSERT_FALSE(mine.empty());
  // Cutting off the top path and its slash leaves the bare folder name. That name varies and can
  // sort before or after live01, hence the sort.
  std::vector<std::string> want = {".pxdtmp.live01", mine.substr(top.size() + 1), "mine"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list_dir(top), want);
  EXPECT_EQ(read_file(top + "/.pxdtmp.live01/.pxdtmp.new123"), "in flight");
  EXPECT_EQ(read_file(top + "/mine/notes"), "mine");

  // Called directly instead of through a signal, so the process lives on to check. The area is
  // still in scope and its own cleanup has not run yet.
  remove_live_temporaries();
  EXPECT_FALSE(exists(mine));
}

// A file or a link that happens to have the staging folder's name is not used, nor touched.
TEST(StagingArea, ANameTakenByAFileOrALinkIsLeftAlone) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    const temp_dir t;
    ::mkdir((t / "elsewhere").c_str(), 0700);
    if (link) {
      ASSERT_EQ(::symlink("elsewhere", (t / ".pxd-staging").c_str()), 0);
    } else {
      write_file(t / ".pxd-staging", "mine");
    }
    {
      // The block ends the area before the checks, so they also cover what its destructor does to
      // a name it does not own.
      staging_area area(t.path(), 1);
      EXPECT_TRUE(area.folder(0).empty());
    }
    // A folder made through the link would have landed here.
    EXPECT_EQ(list_dir(t / "elsewhere"), std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(::lstat((t / ".pxd-staging").c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), link);
  }
}

// The status a write hands back stands for the file at the path afterwards (a build records it
// to tell later whether the page changed): new, replaced, left unchanged, with either temporary.
TEST(AtomicFile, StatusOfTheFileTheWriteLeft) {
  for (const atomic_options& kind : KINDS) {
    SCOPED_TRACE(kind_name(kind));
    const temp_dir t;
    const std::string page = t / "page.html";
    atomic_options opt = kind;
    opt.keep_identical = true;
    opt.state_result = true;
    // The first write creates the page, the second replaces it, and the third has equal bytes and
    // only touches it, so its status must carry the new time.
    for (const char* bytes : {"first", "second!", "second!"}) {
      SCOPED_TRACE(bytes);
      const write_result r = write_file_atomically(page.c_str(), bytes, opt);
      ASSERT_TRUE(r.ok()) << r.text;
      ASSERT_TRUE(r.status.has_value());
      const struct stat now = stat_of(page);
      EXPECT_EQ(r.status->st_ino, now.st_ino);
      EXPECT_EQ(r.status->st_size, now.st_size);
      EXPECT_EQ(r.status->st_mtim.tv_sec, now.st_mtim.tv_sec);
      // The writes can fall within one second, so a stale status might differ only in the
      // nanoseconds.
      EXPECT_EQ(r.status->st_mtim.tv_nsec, now.st_mtim.tv_nsec);
    }
  }
}

TEST(CopyFileAtomically, SourceFaultsLeaveTheDestinationAlone) {
  const temp_dir t;
  write_file(t / "out/copy.css", "old");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  ::mkdir((t / "dir").c_str(), 0700);
  // The FIFO has no writer, so a plain blocking open of it would hang the test instead of failing.
  for (const char* src : {"missing.css", "fifo", "dir"}) {
    SCOPED_TRACE(src);
    const write_result r = copy_file_atomically((t / src).c_str(), (t / "out/copy.css").c_str());
    EXPECT_FALSE(r.ok());
    // Tells the caller that the fault lies with the source and not with the destination.
    EXPECT_TRUE(r.at_source);
    EXPECT_EQ(read_file(t / "out/copy.css"), "old");
  }
  // The source has to be opened before any parent folder of the destination is made.
  EXPECT_FALSE(copy_file_atomically((t / "missing").c_str(), (t / "new/x").c_str()).ok());
  EXPECT_FALSE(exists(t / "new")) << "made a folder for a source that does not exist";

  write_file(t / "style.css", std::string(200000, 's'));
  const write_result r =
      copy_file_atomically((t / "style.css").c_str(), (t / "out/copy.css").c_str());
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(read_file(t / "out/copy.css"), std::string(200000, 's'));
}

TEST(FileHelpers, OpenForReadingRefusesFoldersAndNeedNotWaitForAWriter) {
  const temp_dir t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(open_for_reading(t.path().c_str()), -1);
  EXPECT_EQ(errno, EISDIR);
  // Opening a FIFO for reading normally waits for a writer; no_wait has to return at once.
  const fd_owner fifo(open_for_reading((t / "fifo").c_str(), fifo_open::no_wait));
  ASSERT_GE(fifo.get(), 0);
  char c;
  EXPECT_EQ(read_retrying(fifo.get(), &c, 1), 0) << "a FIFO without a writer reads as empty";
  // Non-blocking mode may serve the open alone. If it stayed set, a later read could fail with
  // EAGAIN where the caller expects to wait.
  EXPECT_EQ(::fcntl(fifo.get(), F_GETFL) & O_NONBLOCK, 0) << "reads must block as usual";

  const fd_owner dir(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY));
  write_file(t / "in.txt", "x");
  const fd_owner rel(open_for_reading_at(dir.get(), "in.txt"));
  EXPECT_GE(rel.get(), 0) << "relative path not resolved against the folder";
}

TEST(EnsureStandardStreams, ClosedDescriptorsGetTheNullDevice) {
  const temp_dir t;
  const std::string file = t / "f";
  // Done in a child because closing these descriptors would cut off the test runner's own input
  // and error output.
  const int status = in_child([&] {
    ::close(0);
    ::close(2);
    ensure_standard_streams();
    // open returns the lowest free number, so a result above 2 shows that 0, 1 and 2 are all
    // taken. Otherwise this file could become descriptor 0 or 2, and messages meant for stderr
    // would end up in it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ::_exit(fd > 2 && ::fcntl(0, F_GETFD) != -1 && ::fcntl(2, F_GETFD) != -1 ? 0 : 1);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace pxd
