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
#include <optional>
#include <string>

#include "fopenmkdir/atomic_file.h"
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
    const ssize_t got = read_retrying(fd, block, BLOCK_SIZE);
    if (got == 0) return copy_result::ok;
    if (got < 0) return copy_result::read_failed;
    const auto n = static_cast<std::size_t>(got);
    if (std::fwrite(block, 1, n, out) != n) return copy_result::write_failed;
  }
}

// Where path leads once every part of it that exists is resolved: the real path of its longest
// existing prefix, then the rest as written. Tells a dangling link to the bundle-to-be from
// a dangling link elsewhere.
std::string resolved(const std::string& path) {
  std::string rest;
  std::string head = path.empty() ? "." : path;
  for (int parts = 0; parts < 64; ++parts) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string r = real;
      std::free(real);
      return r + rest;
    }
    const std::size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) {
      rest = "/" + head + rest;
      head = ".";
    } else {
      rest = head.substr(slash) + rest;
      head = slash == 0 ? "/" : head.substr(0, slash);
    }
  }
  return path;
}

// The path a symbolic link names, relative to the link's folder when relative; empty when path
// is no link.
std::string link_target(const std::string& path) {
  char buf[PATH_LIMIT];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return {};
  std::string target(buf, static_cast<std::size_t>(n));
  const std::size_t slash = path.find_last_of('/');
  if (target[0] != '/' && slash != std::string::npos) target.insert(0, path.substr(0, slash + 1));
  return target;
}

// What the run knows of the bundle before it writes it.
struct bundle_target {
  const char* path;
  std::optional<file_id> existing;  // the file it will replace
  std::string where;                // resolved(path), for links to a bundle not yet made
};

// True when the entry at path is the bundle: the file it will replace, or a dangling link to
// where it will stand.
bool is_the_bundle(const bundle_target& b, const std::string& path, const struct stat* st) {
  if (st != nullptr) return b.existing && *b.existing == file_id_from(*st);
  const std::string target = link_target(path);
  return !target.empty() && resolved(target) == b.where;
}

// True when the file at path begins as a bundle of source_dir begins.
bool begins_as_bundle_of(const char* path, const char* source_dir) {
  std::string start = separator_comment(source_dir);
  start.resize(start.size() - std::strlen(" */\n"));
  const fd_owner fd(open_for_reading(path, fifo_open::no_wait));
  if (fd.get() < 0) return false;
  std::string head(start.size(), '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = read_retrying(fd.get(), head.data() + got, head.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == head.size() && head == start;
}

// The matching entry that the bundle would replace although it is no bundle of source_dir (its
// separator comments), or null: writing the bundle over a source file would destroy it.
const char* source_in_the_way(const bundle_target& b, const dir_listing& listing,
                              const char* source_dir, const char* extension) {
  if (!b.existing) return nullptr;
  std::string path;
  for (int i = 0; i < listing.size(); ++i) {
    const char* name = listing.name(i);
    if (!matches_extension(name, extension)) continue;
    path.assign(source_dir).append(name);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && is_the_bundle(b, path, &st) &&
        !begins_as_bundle_of(path.c_str(), source_dir))
      return name;
  }
  return nullptr;
}

// What the copy of one entry came to.
enum class entry_result { copied, skipped, failed, write_failed };

// What kind of file an entry is when nothing can be bundled from it: a FIFO would block the run
// until a writer came, a device would pour in whatever it yields. Null for the kinds bundled.
const char* unbundled_kind(const struct stat& st) {
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return nullptr;
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "not a regular file";
}

// Announces and copies one matching entry at path into out, after its separator comment. The
// bundle itself is skipped before its announcement.
entry_result bundle_entry(const bundle_target& b, const char* name, const std::string& path,
                          std::FILE* out, char* block) {
  struct stat st;
  const bool known = ::stat(path.c_str(), &st) == 0;
  const int stat_error = errno;
  if (is_the_bundle(b, path, known ? &st : nullptr)) {
    diag("[jsbundle] skipping %s: it is the bundle being written\n", name);
    return entry_result::skipped;
  }
  diag("[jsbundle] bundling file %s\n", name);
  if (!known) {
    diag("[jsbundle] cannot open %s: %s\n", path.c_str(), std::strerror(stat_error));
    return entry_result::failed;
  }
  if (const char* kind = unbundled_kind(st)) {
    diag("[jsbundle] cannot read %s: it is %s, not a regular file\n", path.c_str(), kind);
    return entry_result::failed;
  }
  const fd_owner source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) {
    diag("[jsbundle] cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return entry_result::failed;
  }
  if (std::fputs(separator_comment(path).c_str(), out) < 0) return entry_result::write_failed;
  // A directory matched by name is bundled as an entry without bytes.
  if (S_ISDIR(st.st_mode)) return entry_result::copied;
  switch (copy_all(source.get(), out, block)) {
    case copy_result::ok:
      return entry_result::copied;
    case copy_result::read_failed:
      diag("[jsbundle] cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      return entry_result::failed;
    case copy_result::write_failed:
      break;
  }
  return entry_result::write_failed;
}

}  // namespace

std::string separator_comment(std::string_view path) {
  std::string s = "\n/* ";
  for (std::size_t i = 0; i < path.size(); ++i) {
    s += path[i];
    // "*/" would end the comment, and the rest of the path would run as code.
    if (path[i] == '*' && i + 1 < path.size() && path[i + 1] == '/') s += '\\';
  }
  s += " */\n";
  return s;
}

int bundle_js(const char* bundle_path, const char* source_dir, const char* extension) {
  // The folder first: one that cannot be scanned leaves the bundle as it was.
  const dir_listing listing(source_dir);
  if (!listing.ok()) {
    diag("[jsbundle] cannot scan directory %s: %s\n", source_dir, std::strerror(listing.error()));
    return 1;
  }
  bundle_target target{bundle_path, std::nullopt, resolved(bundle_path)};
  if (struct stat st; ::stat(bundle_path, &st) == 0 && S_ISREG(st.st_mode))
    target.existing = file_id_from(st);
  if (const char* name = source_in_the_way(target, listing, source_dir, extension)) {
    diag("[jsbundle] not writing bundle %s: it is %s%s, a source file and no bundle of %s\n",
         bundle_path, source_dir, name, source_dir);
    return 1;
  }

  atomic_file bundle;
  std::FILE* out = bundle.prepare(bundle_path) == 0 ? bundle.stream() : nullptr;
  if (out == nullptr) {
    diag("[jsbundle] cannot open bundle %s: %s\n", bundle_path, bundle.error_text());
    return 1;
  }
  // Declared after the bundle, so it goes before it: the stream must not outlive its buffer.
  const auto block = std::make_unique<char[]>(BLOCK_SIZE);
  const auto out_buffer = std::make_unique<char[]>(BLOCK_SIZE);
  std::setvbuf(out, out_buffer.get(), _IOFBF, BLOCK_SIZE);

  // The source path is the directory argument as given, then the entry name: no '/' is added.
  bool failed = false;
  std::string path;
  for (int i = 0; i < listing.size(); ++i) {
    const char* name = listing.name(i);
    if (!matches_extension(name, extension)) continue;
    path.assign(source_dir).append(name);
    if (path.size() >= PATH_LIMIT) {
      diag("[jsbundle] bundling file %s\n", name);
      diag("[jsbundle] cannot open %s: %s\n", path.c_str(), std::strerror(ENAMETOOLONG));
      failed = true;
      continue;
    }
    const entry_result r = bundle_entry(target, name, path, out, block.get());
    if (r == entry_result::write_failed) {
      diag("[jsbundle] cannot write %s: %s\n", bundle_path, std::strerror(errno_or_eio()));
      return 1;
    }
    failed |= r == entry_result::failed;
  }
  // A bundle missing a file would break the site when it loads: the old one stays instead.
  if (failed) return 1;
  if (bundle.commit() == write_outcome::failed) {
    diag("[jsbundle] cannot write %s: %s\n", bundle_path, bundle.error_text());
    return 1;
  }
  return 0;
}

}  // namespace pxd
