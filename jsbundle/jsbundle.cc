#include "jsbundle/jsbundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fopenmkdir/diag.h"
#include "fopenmkdir/fopenmkdir.h"

namespace pxd {

bool matches_extension(std::string_view name, std::string_view extension) {
  if (name == "." || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == extension;
}

namespace {

// Read size for the sources and buffer size of the bundle: a small file takes one read, and the
// bundle of many small files reaches the disk in few writes.
constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 17;

// The entries of a directory sorted by alphasort, as scandir hands them over. The program never
// selects a locale, so alphasort compares in the POSIX locale: ascending byte order.
class dir_listing {
 public:
  explicit dir_listing(const char* dir)
      : count_(::scandir(dir, &entries_, nullptr, ::alphasort)), error_(count_ < 0 ? errno : 0) {}
  ~dir_listing() {
    for (int i = 0; i < count_; ++i) std::free(entries_[i]);
    std::free(entries_);
  }
  dir_listing(const dir_listing&) = delete;
  dir_listing& operator=(const dir_listing&) = delete;

  bool ok() const { return count_ >= 0; }
  // errno of the failed scan.
  int error() const { return error_; }
  int size() const { return count_ < 0 ? 0 : count_; }
  const char* name(int i) const { return entries_[i]->d_name; }

 private:
  dirent** entries_ = nullptr;
  int count_;
  int error_;
};

enum class copy_result { ok, read_failed, write_failed };

// Copies everything fd yields to out, block by block, every byte value as it is. errno tells why
// when the result is not ok; the bytes copied before a failure stay in out.
copy_result copy_all(int fd, std::FILE* out, char* block) {
  for (;;) {
    const ssize_t got = ::read(fd, block, BLOCK_SIZE);
    if (got == 0) return copy_result::ok;
    if (got < 0) {
      if (errno == EINTR) continue;
      return copy_result::read_failed;
    }
    const auto n = static_cast<std::size_t>(got);
    if (std::fwrite(block, 1, n, out) != n) return copy_result::write_failed;
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int bundle_js(const char* bundle_path, const char* source_dir, const char* extension) {
  // Declared before the bundle: the stream buffers into it until it is closed.
  const auto out_buffer = std::make_unique<char[]>(BLOCK_SIZE);
  const auto block = std::make_unique<char[]>(BLOCK_SIZE);

  // Without a bundle there is nowhere to copy to: the directory is left unread, and no directory
  // is made out of the bundle's own path.
  file_ptr bundle(fopen_mkdir(bundle_path, "w"));
  if (!bundle) {
    const int err = errno;
    diag("[jsbundle] cannot open bundle %s: %s\n", bundle_path, std::strerror(err));
    return 1;
  }
  std::setvbuf(bundle.get(), out_buffer.get(), _IOFBF, BLOCK_SIZE);
  // The bundle may lie in the source directory under a matching name (or be linked from there);
  // copying it would feed the bundle into itself without end.
  struct stat bundle_stat;
  const bool bundle_known = ::fstat(::fileno(bundle.get()), &bundle_stat) == 0;

  bool failed = false;
  int write_error = 0;  // errno of the first failed write; the run stops there
  const dir_listing listing(source_dir);
  if (!listing.ok()) {
    diag("[jsbundle] cannot scan directory %s: %s\n", source_dir, std::strerror(listing.error()));
    failed = true;
  }

  // The source path is the directory argument as given, then the entry name: no '/' is added.
  char path[PATH_LIMIT];
  const std::size_t dir_len = std::strlen(source_dir);
  if (dir_len < PATH_LIMIT) std::memcpy(path, source_dir, dir_len);

  for (int i = 0; i < listing.size() && write_error == 0; ++i) {
    const char* name = listing.name(i);
    if (!matches_extension(name, extension)) continue;

    const std::size_t name_len = std::strlen(name);
    if (dir_len + name_len >= PATH_LIMIT) {
      diag("[jsbundle] bundling file %s\n", name);
      diag("[jsbundle] cannot open %s%s: %s\n", source_dir, name, std::strerror(ENAMETOOLONG));
      failed = true;
      continue;
    }
    std::memcpy(path + dir_len, name, name_len + 1);

    // The entry is opened before its progress line so that the bundle itself is left out
    // unannounced; for every other entry the line still comes before a failed open's report.
    const fd_owner source(::open(path, O_RDONLY | O_CLOEXEC));
    const int open_error = errno;
    struct stat source_stat;
    const bool source_known = source.get() >= 0 && ::fstat(source.get(), &source_stat) == 0;
    const int stat_error = errno;
    if (source_known && bundle_known && same_file(source_stat, bundle_stat)) {
      diag("[jsbundle] skipping %s: it is the bundle being written\n", name);
      continue;
    }

    diag("[jsbundle] bundling file %s\n", name);
    if (source.get() < 0) {
      diag("[jsbundle] cannot open %s: %s\n", path, std::strerror(open_error));
      failed = true;
      continue;
    }
    if (!source_known) {
      diag("[jsbundle] cannot read %s: %s\n", path, std::strerror(stat_error));
      failed = true;
      continue;
    }
    if (std::fprintf(bundle.get(), "\n/* %s */\n", path) < 0) {
      write_error = errno != 0 ? errno : EIO;
      break;
    }
    // A directory matched by name is bundled as an entry without bytes.
    if (S_ISDIR(source_stat.st_mode)) continue;
    switch (copy_all(source.get(), bundle.get(), block.get())) {
      case copy_result::ok:
        break;
      case copy_result::read_failed:
        diag("[jsbundle] cannot read %s: %s\n", path, std::strerror(errno));
        failed = true;
        break;
      case copy_result::write_failed:
        write_error = errno != 0 ? errno : EIO;
        break;
    }
  }

  // A failure the stream's buffer kept back shows only when it is closed.
  if (write_error != 0) {
    diag("[jsbundle] cannot write %s: %s\n", bundle_path, std::strerror(write_error));
    (void)close_checked(bundle);
    return 1;
  }
  if (close_checked(bundle) != 0) {
    const int err = errno;
    diag("[jsbundle] cannot write %s: %s\n", bundle_path, std::strerror(err));
    return 1;
  }
  return failed ? 1 : 0;
}

}  // namespace pxd
