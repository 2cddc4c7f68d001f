/*
 * Wraps the POSIX and stdio calls that create, open, read, write and compare files. Opening a
 * stream for output tries the plain open first and creates directories only after that fails, one
 * path prefix at a time. The descriptor functions hold what they open in an fd_owner until
 * success, so an early return closes it, and reads go through a retry on EINTR. No state is kept
 * between calls; failures travel through return values and, mostly, errno.
 */
#include "fopenmkdir/fopenmkdir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace pxd {

namespace {
constexpr mode_t DIR_MODE = 0700;

// Trying mkdir first and accepting EEXIST lets two processes build the same tree at once. A
// regular file passes too, so a path below it fails one step later with ENOTDIR.
bool made_or_exists(const char* path) { return ::mkdir(path, DIR_MODE) == 0 || errno == EEXIST; }
}  // namespace

void raise_with_default_action(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  // A blocked signal would only stay pending and raise would return; inside a handler for sig it
  // is normally blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

int mkdir_p(const char* path) {
  errno = 0;
  const std::size_t len = std::strlen(path);
  if (len >= PATH_LIMIT) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char copy[PATH_LIMIT];
  std::memcpy(copy, path, len + 1);
  // The first byte is never a separator, so "/a" does not try to create "".
  for (std::size_t i = 1; i < len; ++i) {
    if (copy[i] != '/') continue;
    // Ends the string here for one mkdir, then restores the slash: "a/b/c" makes "a", "a/b" and,
    // after the loop, the whole path. "f//g" also tries "f/", which exists by then and passes.
    copy[i] = '\0';
    if (!made_or_exists(copy)) return -1;
    copy[i] = '/';
  }
  return made_or_exists(copy) ? 0 : -1;
}

std::FILE* fopen_mkdir(const char* path, const char* mode) {
  if (std::FILE* f = std::fopen(path, mode)) return f;
  const std::size_t len = std::strlen(path);
  // Such a path cannot be copied into the private buffer, and mkdir_p would refuse it anyway.
  if (len >= PATH_LIMIT) return nullptr;
  char dir[PATH_LIMIT];
  std::memcpy(dir, path, len + 1);
  char* slash = std::strrchr(dir, '/');
  if (slash == nullptr) {
    std::fputs("[fopenmkdir] filename contains no slash.\n", stdout);
    return nullptr;
  }
  *slash = '\0';
  if (mkdir_p(dir) != 0) return nullptr;
  return std::fopen(path, mode);
}

int close_checked(file_ptr& f) {
  std::FILE* raw = f.release();
  if (raw == nullptr) return 0;
  // ferror catches a write that failed earlier, when the flush has nothing left to report.
  bool failed = std::fflush(raw) != 0 || std::ferror(raw) != 0;
  // fclose may overwrite errno, so the flush's value is kept; a saved 0 becomes EIO below.
  const int saved = errno;
  if (std::fclose(raw) != 0) return -1;
  if (failed) {
    errno = saved;
    errno = errno_or_eio();
    return -1;
  }
  return 0;
}

file_id file_id_from(const struct stat& st) { return {st.st_dev, st.st_ino, S_ISREG(st.st_mode)}; }

std::optional<file_id> file_id_of(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return std::nullopt;
  return file_id_from(st);
}

std::optional<file_id> file_id_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return file_id_from(st);
}

bool same_regular_file(const char* a, const char* b) {
  const auto ia = file_id_of(a);
  if (!ia || !ia->regular) return false;
  const auto ib = file_id_of(b);
  // The kind of b needs no check: equal device and inode mean it is the same file as a.
  return ib && *ia == *ib;
}

ssize_t read_retrying(int fd, void* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

int read_all(int fd, std::string& out) {
  char block[64 * 1024];
  for (;;) {
    const ssize_t got = read_retrying(fd, block, sizeof block);
    if (got == 0) return 0;
    if (got < 0) return -1;
    out.append(block, static_cast<std::size_t>(got));
  }
}

int write_all(int fd, const void* buf, std::size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write of 0 bytes sets no errno, and repeating it could loop forever.
      if (put == 0) errno = EIO;
      return -1;
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return 0;
}

int open_for_reading_at(int dirfd, const char* path, fifo_open wait, struct stat* status) {
  const int nonblock = wait == fifo_open::no_wait ? O_NONBLOCK : 0;
  fd_owner fd(::openat(dirfd, path, O_RDONLY | O_CLOEXEC | nonblock));
  if (fd.get() < 0) return -1;
  struct stat own;
  struct stat& st = status != nullptr ? *status : own;
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  // Only the open was to skip the wait; reads wait for data as usual. The flag means nothing
  // to a regular file, which saves the two calls for every template and include.
  if (nonblock != 0 && !S_ISREG(st.st_mode)) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  }
  return fd.release();
}

int open_for_reading(const char* path, fifo_open wait, struct stat* status) {
  return open_for_reading_at(AT_FDCWD, path, wait, status);
}

}  // namespace pxd
