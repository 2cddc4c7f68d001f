/*
 * Gives the tests scratch folders, whole-file helpers and a process runner. Setup that fails
 * throws std::runtime_error, which ends the test that asked for it. The runner forks, ties the
 * child to three pipes, serves them from one poll loop until they are finished with, and only then
 * collects the exit status.
 */
#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fopenmkdir/fopenmkdir.h"

extern char** environ;

namespace pxd::testing {

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so it needs this writable string. An empty TMPDIR counts as
  // unset.
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pxdkit.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

namespace {
int remove_entry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }
}  // namespace

// FTW_DEPTH visits contents before their folder, since remove() takes only empty folders. FTW_PHYS
// keeps the walk from following symbolic links out of the scratch folder.
temp_dir::~temp_dir() { ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// Binds tighter than +, so t / "src/" + name joins the folder first and then appends the name.
std::string temp_dir::operator/(std::string_view rel) const {
  return path_ + "/" + std::string(rel);
}

void write_file(const std::string& path, std::string_view bytes) {
  const auto slash = path.rfind('/');
  // A bare name or one directly under the root has no parent to create.
  if (slash != std::string::npos && slash > 0) pxd::mkdir_p(path.substr(0, slash).c_str());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // An empty file sets the fail bit on s, but str() still returns the empty string.
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  // A folder that cannot be opened lists the same as an empty one.
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

run_result run(const std::vector<std::string>& argv, const std::string& cwd,
               std::string_view stdin_bytes) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child must drop its copy of in[1] above all, or its standard input would never reach end
    // of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    // 126 means the folder could not be entered, 127 that the program could not be started. _exit
    // skips the exit handlers and buffers inherited from the test process.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  run_result r;
  std::size_t sent = 0;
  int to_child = in[1];
  if (stdin_bytes.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  bool out_open = true, err_open = true;
  // Both outputs and the input are served together; draining one at a time could deadlock once the
  // child blocks on another full pipe.
  while (out_open || err_open || to_child >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (to_child >= 0) fds[n++] = {to_child, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Any event counts, hang-up included, so the read below gets to see the end of file.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == to_child) {
        const ssize_t w = ::write(to_child, stdin_bytes.data() + sent, stdin_bytes.size() - sent);
        if (w > 0) sent += static_cast<std::size_t>(w);
        // A child that stops reading makes the write fail, with SIGPIPE ignored; the remaining
        // input is dropped and the run goes on.
        if (w < 0 || sent == stdin_bytes.size()) {
          ::close(to_child);
          to_child = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      const bool is_out = fds[i].fd == out[0];
      if (got <= 0) {
        (is_out ? out_open : err_open) = false;
        continue;
      }
      (is_out ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace pxd::testing
