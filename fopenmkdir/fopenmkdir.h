// Shared file and string utilities: bounded string copy and append, directory creation with
// parents, and the one way the kit opens an output file (parents created on demand).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace pxd {

// Longest path the utilities handle, terminating NUL included.
constexpr std::size_t PATH_LIMIT = 4096;

// Copies at most size - 1 bytes of src and always terminates dst when size > 0.
// Returns strlen(src): a result >= size means the copy was cut short.
// Inline byte loops: the engine calls both on short strings for every command it runs.
inline std::size_t strlcpy(char* dst, const char* src, std::size_t size) {
  std::size_t i = 0;
  if (size != 0) {
    for (; i + 1 < size && src[i] != '\0'; ++i) dst[i] = src[i];
    dst[i] = '\0';
  }
  while (src[i] != '\0') ++i;
  return i;
}

// Appends src to the string in dst, never writing at or past dst[size - 1] except its NUL.
// Returns the length it tried to build; when dst holds no NUL within size bytes, nothing is
// written and the result is size + strlen(src).
inline std::size_t strlcat(char* dst, const char* src, std::size_t size) {
  std::size_t n = 0;
  while (n < size && dst[n] != '\0') ++n;
  if (n == size) return size + strlcpy(dst, src, 0);
  return n + strlcpy(dst + n, src, size - n);
}

// Creates path and every missing parent, each with mode 0700 (before the umask). An existing
// file of any kind counts as success. Returns 0 or -1 with errno set; a path of PATH_LIMIT bytes
// or more fails with ENAMETOOLONG before anything is created.
int mkdir_p(const char* path);

// fopen(path, mode); when that fails, creates the parent directories and tries once more.
// A path without '/' that cannot be opened prints "[fopenmkdir] filename contains no slash."
// on standard output. Returns null on failure; the caller owns and closes the stream.
std::FILE* fopen_mkdir(const char* path, const char* mode);

struct file_closer {
  void operator()(std::FILE* f) const noexcept {
    if (f != nullptr) std::fclose(f);
  }
};
// Owner of a stream. Outputs are closed on purpose with close_checked; the deleter is only the
// safety net for early returns.
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Flushes and closes f, returning 0, or -1 with errno set when a write or the close failed.
[[nodiscard]] int close_checked(file_ptr& f);

// errno after a failed call, or EIO when the call failed without setting it (a short fwrite
// on a stream whose error came earlier leaves errno as it was, possibly 0).
inline int errno_or_eio() { return errno != 0 ? errno : EIO; }

// read(2) again while a signal interrupts it: the count read, 0 at end of input, -1 with errno.
ssize_t read_retrying(int fd, void* buf, std::size_t n);
// Appends everything left to read at fd to out, up to the end of input. 0, or -1 with errno
// (out then holds what was read before the failure).
[[nodiscard]] int read_all(int fd, std::string& out);
// Writes all n bytes, again after a signal or a short write. 0, or -1 with errno.
[[nodiscard]] int write_all(int fd, const void* buf, std::size_t n);

// Whether opening a FIFO waits for its writer.
enum class fifo_open { wait, no_wait };
// Opens path read-only and close-on-exec, refusing a directory with EISDIR. With no_wait, a FIFO
// without a writer opens at once (and then reads as empty); the descriptor blocks on reads as
// usual either way, so /dev/stdin in a pipe keeps working. The descriptor, or -1 with errno.
// The open file is stated to tell a directory; given status, that stat is kept there, so a
// caller that needs the file's kind, size or identity asks the system no second time.
int open_for_reading(const char* path, fifo_open wait = fifo_open::wait,
                     struct stat* status = nullptr);
// The same with a relative path resolved against the folder open at dirfd (or AT_FDCWD).
int open_for_reading_at(int dirfd, const char* path, fifo_open wait = fifo_open::wait,
                        struct stat* status = nullptr);

// Restores the default action of sig, unblocks it and raises it, so that the process dies as
// the signal would have killed it and a parent sees the same status. Async-signal-safe. Returns
// only if the signal's default action is not to end the process.
void raise_with_default_action(int sig);

// Owner of a file descriptor, -1 for none; closes it when it goes.
class fd_owner {
 public:
  fd_owner() = default;
  explicit fd_owner(int fd) : fd_(fd) {}
  ~fd_owner() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_owner(fd_owner&& o) noexcept : fd_(o.release()) {}
  fd_owner& operator=(fd_owner&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Identity of a file, to tell whether two spellings (links included) name the same file.
struct file_id {
  dev_t dev;
  ino_t ino;
  bool regular;
  bool operator==(const file_id& o) const { return dev == o.dev && ino == o.ino; }
  bool operator<(const file_id& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};
file_id file_id_from(const struct stat& st);
std::optional<file_id> file_id_of(const char* path);
std::optional<file_id> file_id_of(int fd);

// True when both paths exist and name the same regular file. Writing to one would empty the other.
bool same_regular_file(const char* a, const char* b);

}  // namespace pxd
