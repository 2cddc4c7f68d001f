#include "fopenmkdir/fopenmkdir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace pxd {

namespace {
constexpr mode_t DIR_MODE = 0700;

bool made_or_exists(const char* path) { return ::mkdir(path, DIR_MODE) == 0 || errno == EEXIST; }
}  // namespace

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
  bool failed = std::fflush(raw) != 0 || std::ferror(raw) != 0;
  const int saved = errno;
  if (std::fclose(raw) != 0) return -1;
  if (failed) {
    errno = saved != 0 ? saved : EIO;
    return -1;
  }
  return 0;
}

namespace {
file_id id_of(const struct stat& st) { return {st.st_dev, st.st_ino, S_ISREG(st.st_mode)}; }
}  // namespace

std::optional<file_id> file_id_of(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return std::nullopt;
  return id_of(st);
}

std::optional<file_id> file_id_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return id_of(st);
}

bool same_regular_file(const char* a, const char* b) {
  const auto ia = file_id_of(a);
  if (!ia || !ia->regular) return false;
  const auto ib = file_id_of(b);
  return ib && *ia == *ib;
}

}  // namespace pxd
