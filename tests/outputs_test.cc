// Every output of the four programs is all or nothing: an interrupted run, a full disk, a
// mistyped source, a concurrent run or a closed standard error never leaves a half-written file
// or destroys the previous one. Each case starts from an earlier output and checks that it is
// either replaced whole or left byte for byte, with no temporary file beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace pxd::testing {
namespace {

const std::string PAGEMAKE = PAGEMAKE_PATH;
const std::string SITEBATCH = SITEBATCH_PATH;
const std::string JSSHRINK = JSSHRINK_PATH;
const std::string JSCONCAT = JSCONCAT_PATH;

const std::string OLD = "the earlier output\n";

// How a child is started beyond its arguments.
struct child_setup {
  bool close_stderr = false;  // starts with descriptor 2 closed, as under 2>&-
};

// Starts argv in cwd with its outputs on /dev/null; returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd,
            const child_setup& setup = {}) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  ::close(null);
  if (setup.close_stderr) ::close(2);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
  if (::chdir(cwd.c_str()) != 0) ::_exit(126);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// The exit status, or 128 + the signal that ended it.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Writes all of text to fd; 0, or -1 when a write failed.
int feed_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// run() under a file-size limit; SIGXFSZ ignored (inherited through exec) so that the write
// past the limit fails with EFBIG instead of killing the program.
run_result run_limited(const std::vector<std::string>& argv, const std::string& cwd, rlim_t limit) {
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  const rlimit capped{limit, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &capped);
  run_result r = run(argv, cwd);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  return r;
}

// The folder holds exactly these entries: no temporary file was left behind.
void expect_entries(const std::string& dir, std::vector<std::string> want) {
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list_dir(dir), want) << "in " << dir;
}

// One program writing one output, in a scratch folder prepared by setup.
struct program_case {
  const char* name;
  std::vector<std::string> argv;  // the output is written into out/
  std::string output;             // its path, relative to the scratch folder
  std::function<void(const temp_dir&)> setup;
};

// Text that a program keeps writing for a while: 4 MB of plain template text or script.
std::string big_text() {
  std::string s;
  for (int i = 0; s.size() < (4u << 20); ++i) s += "var item" + std::to_string(i) + " = 1;\n";
  return s;
}

std::vector<program_case> big_output_cases() {
  const auto big_source = [](const char* path) {
    return [path](const temp_dir& t) { write_file(t / path, big_text()); };
  };
  return {
      {"pagemake", {PAGEMAKE, "big.pxd", "out/page.html"}, "out/page.html", big_source("big.pxd")},
      {"sitebatch", {SITEBATCH, "src/", "out/"}, "out/big.html", big_source("src/big.pxd")},
      {"jsshrink", {JSSHRINK, "big.js", "out/big.min.js"}, "out/big.min.js", big_source("big.js")},
      {"jsconcat", {JSCONCAT, "out/all.js", "js/", ".js"}, "out/all.js", big_source("js/big.js")},
  };
}

// Once the output was left at the size the file-size limit allowed, the old bytes lost.
TEST(Outputs, FileSizeLimitKeepsTheEarlierOutput) {
  for (const program_case& c : big_output_cases()) {
    SCOPED_TRACE(c.name);
    const temp_dir t;
    c.setup(t);
    write_file(t / c.output, OLD);
    const run_result r = run_limited(c.argv, t.path(), 1 << 20);
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(t / c.output), OLD);
    expect_entries(t / "out", {c.output.substr(4)});
  }
}

// Once SIGINT left a page of 221,908,992 bytes where a good page of 5 had been. The source is a
// FIFO fed by the test, so the program is surely mid-write (its first megabytes written out)
// when the signal comes.
TEST(Outputs, InterruptedRunKeepsTheEarlierOutput) {
  struct case_ {
    const char* name;
    std::vector<std::string> argv;
    std::string output, fifo;
  };
  const case_ cases[] = {
      {"pagemake", {PAGEMAKE, "feed", "out/page.html"}, "out/page.html", "feed"},
      {"jsshrink", {JSSHRINK, "feed", "out/app.min.js"}, "out/app.min.js", "feed"},
      // A template may include a FIFO; its page is mid-write while the include reads.
      {"sitebatch", {SITEBATCH, "src/", "out/"}, "out/page.html", "feed"},
  };
  const std::string text = big_text();
  for (const case_& c : cases) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(c.name) + " " + strsignal(sig));
      const temp_dir t;
      ASSERT_EQ(::mkfifo((t / c.fifo).c_str(), 0600), 0);
      write_file(t / "src/page.pxd", "<@?i feed@>\n");
      write_file(t / c.output, OLD);
      // Opened for reading too, so that the FIFO has a writer before the program opens it:
      // an include does not wait for one.
      const int feed = ::open((t / c.fifo).c_str(), O_RDWR);
      ASSERT_GE(feed, 0);
      const pid_t pid = spawn(c.argv, t.path());
      // Once this returns, all but a pipe's worth has been read and most of it written.
      ASSERT_EQ(feed_all(feed, text), 0);
      ::usleep(100 * 1000);
      ::kill(pid, sig);
      EXPECT_EQ(wait_for(pid), 128 + sig);
      ::close(feed);
      EXPECT_EQ(read_file(t / c.output), OLD);
      expect_entries(t / "out", {c.output.substr(4)});
    }
  }
}

// Once a mistyped source emptied the good output.
TEST(Outputs, SourceThatCannotBeOpenedTouchesNothing) {
  const program_case cases[] = {
      {"pagemake", {PAGEMAKE, "a.pdx", "out/a.html"}, "out/a.html", nullptr},
      {"jsshrink", {JSSHRINK, "a.sj", "out/a.min.js"}, "out/a.min.js", nullptr},
      {"jsconcat", {JSCONCAT, "out/b.js", "jss/", ".js"}, "out/b.js", nullptr},
  };
  for (const program_case& c : cases) {
    SCOPED_TRACE(c.name);
    const temp_dir t;
    write_file(t / c.output, OLD);
    EXPECT_EQ(run(c.argv, t.path()).status, 1);
    EXPECT_EQ(read_file(t / c.output), OLD);
    // And where nothing stood, no folder is made for it.
    std::vector<std::string> fresh = c.argv;
    for (auto& a : fresh)
      if (a.starts_with("out/")) a = "new/" + a.substr(4);
    EXPECT_EQ(run(fresh, t.path()).status, 1);
    EXPECT_FALSE(exists(t / "new"));
  }
}

// Once two runs into one folder left pages that were neither version, full of NUL bytes. Pages of
// megabytes make the two runs overlap inside a page; in place, this fails most of the time.
TEST(Outputs, ConcurrentRunsLeaveOneWholeVersion) {
  const temp_dir t;
  // Each template ends in a newline, so its page is the same bytes.
  const std::string a = std::string(4 << 20, 'a') + "\n", b = std::string(8 << 20, 'b') + "\n";
  for (int i = 0; i < 4; ++i) {
    const std::string name = "p" + std::to_string(i) + ".pxd";
    write_file(t / "one/" + name, a);
    write_file(t / "two/" + name, b);
  }
  for (int round = 0; round < 3; ++round) {
    const pid_t first = spawn({SITEBATCH, "one/", "out/"}, t.path());
    const pid_t second = spawn({SITEBATCH, "two/", "out/"}, t.path());
    EXPECT_EQ(wait_for(first), 0);
    EXPECT_EQ(wait_for(second), 0);
  }
  const std::vector<std::string> pages = list_dir(t / "out");
  EXPECT_EQ(pages.size(), 4u) << "a temporary file was left, or a page is missing";
  for (const std::string& p : pages) {
    SCOPED_TRACE(p);
    const std::string got = read_file(t / "out/" + p);
    EXPECT_TRUE(got == a || got == b) << got.size() << " bytes of neither version";
  }
}

// Once the diagnostic lines went into the first file opened, which took descriptor 2.
TEST(Outputs, ClosedStandardErrorKeepsDiagnosticsOutOfOutputs) {
  const temp_dir t;
  write_file(t / "p.pxd", "A<@?x@>B\n");
  write_file(t / "js/a.js", "A");
  child_setup closed;
  closed.close_stderr = true;
  EXPECT_EQ(wait_for(spawn({PAGEMAKE, "p.pxd", "out/p.html"}, t.path(), closed)), 1);
  EXPECT_EQ(read_file(t / "out/p.html"), "A\nPlexidon unknown command x\nB\n");
  EXPECT_EQ(wait_for(spawn({JSCONCAT, "out/all.js", "js/", ".js"}, t.path(), closed)), 0);
  EXPECT_EQ(read_file(t / "out/all.js"), "\n/* js/a.js */\nA");
}

// Existing outputs keep their permission bits; links are followed, dangling ones refused.
TEST(Outputs, ModesAndLinks) {
  struct case_ {
    const char* name;
    std::vector<std::string> argv;
    std::string output, err;
  };
  const case_ cases[] = {
      {"pagemake",
       {PAGEMAKE, "t.pxd", "out/link"},
       "out/link",
       "[tape] pxd_compose_page: cannot open out/link for writing: not writing through a "
       "dangling symbolic link\n"},
      {"jsshrink",
       {JSSHRINK, "a.js", "out/link"},
       "out/link",
       "jsshrink: cannot open out/link: not writing through a dangling symbolic link\n"},
      {"jsconcat",
       {JSCONCAT, "out/link", "js/", ".js"},
       "out/link",
       "[jsbundle] cannot open bundle out/link: not writing through a dangling symbolic link\n"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const temp_dir t;
    write_file(t / "t.pxd", "T\n");
    write_file(t / "a.js", "var a = 1;");
    write_file(t / "js/a.js", "A");
    write_file(t / "real/target", OLD);
    ::chmod((t / "real/target").c_str(), 0604);
    ::mkdir((t / "out").c_str(), 0700);
    ASSERT_EQ(::symlink("../real/target", (t / c.output).c_str()), 0);
    (void)run(c.argv, t.path());
    struct stat lst, st;
    ASSERT_EQ(::lstat((t / c.output).c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode)) << "the link was replaced";
    ASSERT_EQ(::stat((t / "real/target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u) << "mode not kept";
    EXPECT_NE(read_file(t / "real/target"), OLD) << "the link's target was not written";
    expect_entries(t / "real", {"target"});

    ::unlink((t / "real/target").c_str());
    const auto dangling = run(c.argv, t.path());
    EXPECT_EQ(dangling.status, 1);
    EXPECT_EQ(dangling.err, c.err);
    EXPECT_FALSE(exists(t / "real/target")) << "made the file a dangling link names";
  }
}

// Once the page a template includes was emptied first, then reported as "the page being
// written", and lost.
TEST(Outputs, PageThatIsAnIncludeOfItsTemplateStays) {
  const temp_dir t;
  write_file(t / "t.pxd", "<@?i inc/header@>body\n");
  write_file(t / "inc/header.pxd", "HEADER\n");
  const auto r = run({PAGEMAKE, "t.pxd", "inc/header.pxd"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("it is the page being written"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(t / "inc/header.pxd"), "HEADER\n");
  expect_entries(t / "inc", {"header.pxd"});
}

}  // namespace
}  // namespace pxd::testing
