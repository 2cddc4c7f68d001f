#include "fopenmkdir/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace pxd {

// ---------------------------------------------------------------------------------------------
// The names the signal handler removes. A fixed table, so the handler only reads memory that
// exists for the whole process and calls unlink(2), both safe in a signal handler. A slot is
// claimed, filled, then published; the handler only looks at published ones.

namespace {

// Named temporaries in flight (one per writing thread at most) and staging folders.
constexpr int NAME_SLOTS = 128;
enum slot_state : int { FREE, FILLING, LIVE };

// All zero until claimed (at is set then): the half a megabyte of the table is then no page the
// process touches at its start.
struct name_slot {
  std::atomic<int> state{FREE};
  int at = 0;  // the folder a relative path is in
  char path[PATH_LIMIT];
};
name_slot name_table[NAME_SLOTS];

constexpr std::array<int, 3> CLEANED_SIGNALS = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous_actions[CLEANED_SIGNALS.size()];

void on_cleaned_signal(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  remove_live_temporaries();
  for (std::size_t i = 0; i < CLEANED_SIGNALS.size(); ++i) {
    if (CLEANED_SIGNALS[i] != sig) continue;
    const struct sigaction& before = previous_actions[i];
    // A handler installed before ours still runs, and decides what the signal does.
    if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
      before.sa_sigaction(sig, info, context);
      errno = saved;
      return;
    }
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL &&
        before.sa_handler != SIG_IGN) {
      before.sa_handler(sig);
      errno = saved;
      return;
    }
  }
  raise_with_default_action(sig);
  errno = saved;
}

// Facts of the process, found once rather than for every file: whether the handlers are in,
// its pid, its umask. A forked child has a pid of its own and may have reset the signals, so it
// finds them again (through the handler below).
std::atomic<bool> handlers_installed{false};
std::atomic<pid_t> process_pid{0};

void forget_process_facts() {
  handlers_installed.store(false);
  process_pid.store(0);
}

pid_t own_pid() {
  pid_t pid = process_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    process_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Read while the process starts, before it has threads: umask(2) can only be read by setting it,
// which would give a file another thread creates meanwhile the wrong bits.
mode_t read_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  (void)::pthread_atfork(nullptr, nullptr, forget_process_facts);
  return mask;
}
const mode_t process_umask = read_umask();

// Installed with the first named temporary of the process, and then left in: a program that
// installs a handler of its own later calls remove_live_temporaries() from it (see the header).
// The handler found is kept and chained.
void install_cleanup_handlers() {
  if (handlers_installed.load(std::memory_order_acquire)) return;
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  if (handlers_installed.load(std::memory_order_relaxed)) return;
  for (std::size_t i = 0; i < CLEANED_SIGNALS.size(); ++i) {
    struct sigaction now;
    if (::sigaction(CLEANED_SIGNALS[i], nullptr, &now) != 0) continue;
    const bool siginfo = (now.sa_flags & SA_SIGINFO) != 0;
    if (siginfo && now.sa_sigaction == on_cleaned_signal) continue;
    // An ignored signal (nohup) cannot interrupt a write: leave it ignored.
    if (!siginfo && now.sa_handler == SIG_IGN) continue;
    previous_actions[i] = now;
    struct sigaction ours = {};
    ours.sa_sigaction = on_cleaned_signal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    ::sigaction(CLEANED_SIGNALS[i], &ours, nullptr);
  }
  handlers_installed.store(true, std::memory_order_release);
}

// Claims a slot for path (relative to at); -1 when the table is full (the name then goes
// uncleaned on a signal).
int register_name(const std::string& path, int at = AT_FDCWD) {
  if (path.size() >= PATH_LIMIT) return -1;
  install_cleanup_handlers();
  for (int i = 0; i < NAME_SLOTS; ++i) {
    int expected = FREE;
    if (!name_table[i].state.compare_exchange_strong(expected, FILLING)) continue;
    name_table[i].at = at;
    std::memcpy(name_table[i].path, path.c_str(), path.size() + 1);
    name_table[i].state.store(LIVE, std::memory_order_release);
    return i;
  }
  return -1;
}

void unregister_name(int slot) {
  if (slot >= 0) name_table[slot].state.store(FREE, std::memory_order_release);
}

// A name is made and registered inside a section that the signal cleanup waits for: other
// threads go on while the cleanup runs in one, and a name one of them made then, unregistered
// yet, would outlive the process. Once the cleanup has begun, no section opens and no name is
// made. Lock-free atomics and a thread-local count, so the handler can read them.
std::atomic<bool> cleaning{false};
std::atomic<int> naming{0};
thread_local int naming_here = 0;  // sections open on this thread: the cleanup may run in one

class naming_section {
 public:
  // Counted everywhere before here, and uncounted here first: a signal between the two makes
  // the cleanup wait longer, never too little.
  naming_section() {
    install_cleanup_handlers();
    naming.fetch_add(1);
    ++naming_here;
    open_ = !cleaning.load();
  }
  ~naming_section() {
    --naming_here;
    naming.fetch_sub(1);
  }
  naming_section(const naming_section&) = delete;
  naming_section& operator=(const naming_section&) = delete;
  // False once the cleanup has begun: make no name.
  bool open() const { return open_; }

 private:
  bool open_ = false;
};

// ---------------------------------------------------------------------------------------------
// Temporary names

constexpr std::string_view TEMP_PREFIX = ".pxdtmp.";
constexpr int NAME_ATTEMPTS = 100;

// Six characters from [0-9A-Za-z], different for every call in the process and, through the
// pid and the clock, from other processes'. Created with O_EXCL, so a clash only costs a retry.
std::string random_suffix() {
  static std::atomic<unsigned long long> counter{0};
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  unsigned long long x = counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  x ^= static_cast<unsigned long long>(own_pid()) << 32;
  x ^= static_cast<unsigned long long>(ts.tv_nsec) ^ static_cast<unsigned long long>(ts.tv_sec);
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  constexpr std::string_view DIGITS =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string s(6, '0');
  for (char& c : s) {
    c = DIGITS[x % DIGITS.size()];
    x /= DIGITS.size();
  }
  return s;
}

std::string temp_name_in(std::string_view folder) {
  std::string name(folder);
  name += '/';
  name += TEMP_PREFIX;
  name += random_suffix();
  return name;
}

// The folder part of path: "." for a bare name, "/" for "/name".
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Paths that name a descriptor of this process or a kernel file: replacing what they resolve to
// would take the output away from whoever holds the descriptor (`pagemake t.pxd /dev/stdout >
// page.html` must write into the shell's file, not a new one beside it).
bool written_in_place(std::string_view path) {
  for (const std::string_view prefix : {"/dev/std", "/dev/fd/", "/proc/"})
    if (path.substr(0, prefix.size()) == prefix) return true;
  return false;
}

#ifdef O_TMPFILE
// Older kernels link a descriptor only through its /proc name, unless the process holds a
// privilege: without /proc an anonymous temporary could never get a name there.
bool tmpfile_linkable() {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  return usable;
}
#endif

std::string proc_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Set once a link of a descriptor itself was refused where its /proc name was not.
std::atomic<bool> empty_path_refused{false};

// Gives the anonymous file open at fd the name path, relative to the folder at (which must not
// exist). The descriptor is linked itself where the system allows it, which spares the walk through
// /proc (about a tenth of making and linking a small file); the /proc name serves where it is
// refused (older kernels refuse a process without privilege, with ENOENT), for the whole process
// from then on. 0, or -1 with errno.
int link_descriptor(int fd, int at, const char* path) {
  if (!empty_path_refused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", at, path, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return -1;
  }
  if (::linkat(AT_FDCWD, proc_name(fd).c_str(), at, path, AT_SYMLINK_FOLLOW) != 0) return -1;
  empty_path_refused.store(true, std::memory_order_relaxed);
  return 0;
}

// True when the permission bits alone let this process write the file: it owns it and its
// owner may write. Anything else is asked of the system, which knows groups, lists and
// privileges.
bool surely_writable(const struct stat& st) {
  static const uid_t euid = ::geteuid();
  return st.st_uid == euid && (st.st_mode & S_IWUSR) != 0;
}

constexpr std::size_t COMPARE_BLOCK = 64 * 1024;

// True when the files hold the same bytes, read from their start.
bool same_contents(int a, int b, off_t size) {
  const auto buf_a = std::make_unique<char[]>(COMPARE_BLOCK);
  const auto buf_b = std::make_unique<char[]>(COMPARE_BLOCK);
  off_t at = 0;
  while (at < size) {
    const std::size_t want = size - at < static_cast<off_t>(COMPARE_BLOCK)
                                 ? static_cast<std::size_t>(size - at)
                                 : COMPARE_BLOCK;
    const ssize_t got_a = ::pread(a, buf_a.get(), want, at);
    const ssize_t got_b = ::pread(b, buf_b.get(), want, at);
    if (got_a <= 0 || got_a != got_b) return false;
    if (std::memcmp(buf_a.get(), buf_b.get(), static_cast<std::size_t>(got_a)) != 0) return false;
    at += got_a;
  }
  return true;
}

// True when the file at fd, read from its start, holds exactly bytes (its size checked before).
bool holds(int fd, const std::string& bytes) {
  const auto block = std::make_unique<char[]>(COMPARE_BLOCK);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t got = read_retrying(fd, block.get(), COMPARE_BLOCK);
    if (got <= 0 || static_cast<std::size_t>(got) > bytes.size() - at) return false;
    if (std::memcmp(block.get(), bytes.data() + at, static_cast<std::size_t>(got)) != 0)
      return false;
    at += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

void remove_live_temporaries() {
  cleaning.store(true);
  // Names other threads are making are waited for, a while: a thread stopped in the middle of
  // one must not hold the signal up.
  for (int waited = 0; naming.load() > naming_here && waited < 200; ++waited) {
    const timespec millisecond = {0, 1000000};
    ::nanosleep(&millisecond, nullptr);
  }
  for (auto& slot : name_table)
    if (slot.state.load(std::memory_order_acquire) == LIVE) ::unlinkat(slot.at, slot.path, 0);
  // Staging folders, now empty: the writers' own, then the one that holds them.
  for (int round = 0; round < 2; ++round)
    for (auto& slot : name_table)
      if (slot.state.load(std::memory_order_acquire) == LIVE)
        ::unlinkat(slot.at, slot.path, AT_REMOVEDIR);
}

// ---------------------------------------------------------------------------------------------
// atomic_file

int atomic_file::fail(int err) {
  error_ = err;
  errno = err;
  return -1;
}

const char* atomic_file::error_text() const {
  if (dangling_) return "not writing through a dangling symbolic link";
  return std::strerror(error_);
}

int atomic_file::open_temporary(const char* folder, bool anonymous) {
#ifdef O_TMPFILE
  if (anonymous && tmpfile_linkable()) {
    fd_ = ::openat(at_, folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      anonymous_ = true;
      return 0;
    }
    // Kernels and file systems without it say so in one of these ways; others are real faults.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(errno);
  }
#else
  (void)anonymous;
#endif
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::string name = temp_name_in(folder);
    const naming_section section;
    if (!section.open()) return fail(EINTR);
    fd_ = ::openat(at_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno == EEXIST) continue;
    if (fd_ < 0) return fail(errno);
    temp_name_ = std::move(name);
    temp_at_ = at_;
    name_slot_ = register_name(temp_name_, at_);
    return 0;
  }
  return fail(EEXIST);
}

int atomic_file::follow_links() {
  // As the system follows them: a chain ends after this many, in ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::fstatat(at_, dst_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    if (!S_ISLNK(st.st_mode)) return 0;
    std::string target(PATH_LIMIT, '\0');
    const ssize_t n = ::readlinkat(at_, dst_.c_str(), target.data(), target.size());
    if (n < 0) return fail(errno);
    if (static_cast<std::size_t>(n) == target.size()) return fail(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    // A relative target is relative to the link's own folder.
    if (target.front() != '/' && dst_.find('/') != std::string::npos)
      target = folder_of(dst_) + "/" + target;
    dst_ = std::move(target);
  }
  return fail(ELOOP);
}

int atomic_file::refuse(int err, const atomic_options& options) {
  // As fopen_mkdir says when its first open of a bare name fails.
  if (options.make_parents && at_ == AT_FDCWD && !dangling_ && dst_.find('/') == std::string::npos)
    std::fputs("[fopenmkdir] filename contains no slash.\n", stdout);
  return fail(err);
}

int atomic_file::prepare(const char* dst, const atomic_options& options) {
  abandon();
  anonymous_ = in_place_ = dangling_ = false;
  old_.reset();
  replaced_.reset();
  left_.reset();
  error_ = 0;
  keep_identical_ = options.keep_identical;
  options_ = options;
  at_ = options.at;
  dst_ = dst;
  // No file has the empty name. The system refuses it only at the link, after a temporary has
  // been made in the working folder; refused here, it fails as a plain open of it does.
  if (dst_.empty()) return refuse(ENOENT, options);

  bool exists = false;
  struct stat link_st;
  if (options.destination == atomic_options::known::absent) {
    // As the caller found it: nothing to state.
  } else if (options.destination == atomic_options::known::regular) {
    exists = true;
    const struct stat& st = options.known_status;
    if (!written_in_place(dst_)) {
      if (!surely_writable(st) && ::faccessat(at_, dst, W_OK, AT_EACCESS) != 0)
        return refuse(errno, options);
      old_ = st;
      replaced_ = file_id_from(st);
    }
  } else if (::fstatat(at_, dst, &link_st, AT_SYMLINK_NOFOLLOW) == 0) {
    exists = true;
    struct stat st;
    if (::fstatat(at_, dst, &st, 0) != 0) {
      dangling_ = S_ISLNK(link_st.st_mode) && errno == ENOENT;
      return refuse(errno, options);
    }
    if (S_ISDIR(st.st_mode)) return refuse(EISDIR, options);
    if (S_ISREG(st.st_mode) && !written_in_place(dst_)) {
      // A plain open would refuse a file we may not write; replacing it by rename would not.
      if (::faccessat(at_, dst, W_OK, AT_EACCESS) != 0) return refuse(errno, options);
      if (S_ISLNK(link_st.st_mode) && follow_links() != 0) return -1;
      old_ = st;
      replaced_ = file_id_from(st);
    }
  } else if (errno != ENOENT) {
    return refuse(errno, options);
  }

  if (written_in_place(dst_) || (exists && !old_)) {
    in_place_ = true;
    fd_ = ::openat(at_, dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ < 0 ? refuse(errno, options) : 0;
  }

  // Bytes that may well equal the old ones are kept in memory first: when they do, no file is
  // made at all, which costs less than a temporary file made and thrown away.
  if (keep_identical_ && old_ && old_->st_size <= static_cast<off_t>(MEMORY_LIMIT)) {
    buffering_ = true;
    return 0;
  }
  return open_output(exists);
}

int atomic_file::open_output(bool exists) {
  const std::string folder = folder_of(dst_);
  if (open_temporary(folder.c_str(), options_.anonymous_temporary) != 0) {
    const int err = error_;
    // A writable file in a folder that takes no new names is still written, in place.
    if (old_ && (err == EACCES || err == EPERM)) {
      in_place_ = true;
      old_.reset();
      fd_ = ::openat(at_, dst_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      return fd_ < 0 ? fail(errno) : 0;
    }
    if (!options_.make_parents || at_ != AT_FDCWD || exists) return -1;
    if (dst_.find('/') == std::string::npos) return refuse(err, options_);
    if (mkdir_p(folder.c_str()) != 0) return fail(errno);
    if (open_temporary(folder.c_str(), options_.anonymous_temporary) != 0) return -1;
  }
  // The new file replaces the old one under its permission bits, which it mostly has already.
  if (old_ && (old_->st_mode & 07777) != (0666 & ~process_umask))
    (void)::fchmod(fd_, old_->st_mode & 07777);
  return 0;
}

int atomic_file::spill() {
  if (open_output(true) != 0) return -1;
  if (write_all(fd_, pending_.data(), pending_.size()) != 0) return fail(errno_or_eio());
  std::string().swap(pending_);
  spilled_ = true;
  return 0;
}

ssize_t atomic_file::take(const char* bytes, std::size_t n) {
  if (spilled_) return write_all(fd_, bytes, n) == 0 ? static_cast<ssize_t>(n) : -1;
  pending_.append(bytes, n);
  if (pending_.size() > MEMORY_LIMIT && spill() != 0) return -1;
  return static_cast<ssize_t>(n);
}

int atomic_file::write(const void* bytes, std::size_t n) {
  if (buffering_) {
    if (take(static_cast<const char*>(bytes), n) < 0) return fail(errno_or_eio());
    return 0;
  }
  if (fd_ < 0) return fail(error_ != 0 ? error_ : EBADF);
  return write_all(fd_, bytes, n) == 0 ? 0 : fail(errno_or_eio());
}

int atomic_file::fd() {
  if (buffering_ && !spilled_ && spill() != 0) return -1;
  return fd_;
}

std::FILE* atomic_file::stream() {
  if (stream_ != nullptr) return stream_;
  if (buffering_) {
    cookie_io_functions_t io = {};
    io.write = [](void* self, const char* bytes, std::size_t n) {
      return static_cast<atomic_file*>(self)->take(bytes, n);
    };
    stream_ = ::fopencookie(this, "w", io);
  } else if (fd_ >= 0) {
    stream_ = ::fdopen(fd_, "w");
  }
  if (stream_ == nullptr) error_ = errno;
  return stream_;
}

int atomic_file::close_output() {
  int result = 0;
  if (stream_ != nullptr) {
    if (std::fclose(stream_) != 0) result = -1;
    stream_ = nullptr;
    // A stream made on the descriptor closed it; one that buffers in memory did not.
    if (!buffering_) fd_ = -1;
  }
  if (fd_ >= 0 && ::close(fd_) != 0) result = -1;
  fd_ = -1;
  return result;
}

void atomic_file::release_name() {
  unregister_name(name_slot_);
  name_slot_ = -1;
  temp_name_.clear();
}

void atomic_file::abandon() {
  (void)close_output();
  buffering_ = spilled_ = false;
  std::string().swap(pending_);
  if (!temp_name_.empty()) {
    ::unlinkat(temp_at_, temp_name_.c_str(), 0);
    release_name();
  }
}

bool atomic_file::same_bytes_as_destination() {
  const bool in_memory = buffering_ && !spilled_;
  const fd_owner old(::openat(at_, dst_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat old_st, new_st;
  if (old.get() < 0 || ::fstat(old.get(), &old_st) != 0) return false;
  if (in_memory) {
    new_st.st_size = static_cast<off_t>(pending_.size());
  } else if (::fstat(fd_, &new_st) != 0) {
    return false;
  }
  if (!S_ISREG(old_st.st_mode) || old_st.st_size != new_st.st_size) return false;
  if (in_memory ? !holds(old.get(), pending_) : !same_contents(fd_, old.get(), new_st.st_size))
    return false;
  // Without the right to set its time the file is rewritten instead, which sets it too.
  if (::futimens(old.get(), nullptr) != 0) return false;
  keep_status(old.get());
  return true;
}

void atomic_file::keep_status(int fd) {
  struct stat st;
  if (options_.state_result && ::fstat(fd, &st) == 0) left_ = st;
}

// Puts the named temporary in dst's place, over the file there.
int atomic_file::replace_destination() {
  if (options_.exchange) {
    if (::renameat2(temp_at_, temp_name_.c_str(), at_, dst_.c_str(), RENAME_EXCHANGE) == 0) {
      // The name now holds the old file; it stays registered until it is gone.
      if (::unlinkat(temp_at_, temp_name_.c_str(), 0) != 0 && errno == EISDIR) {
        // A folder had taken the file's place: it goes back, as a rename over it would refuse.
        (void)::renameat2(temp_at_, temp_name_.c_str(), at_, dst_.c_str(), RENAME_EXCHANGE);
        return fail(EISDIR);
      }
      release_name();
      return 0;
    }
    // A system or file system without the exchange, or nothing left to exchange with, renames.
    if (errno != EINVAL && errno != ENOSYS && errno != EXDEV && errno != ENOENT &&
        errno != EOPNOTSUPP)
      return fail(errno);
  }
  if (::renameat(temp_at_, temp_name_.c_str(), at_, dst_.c_str()) != 0) return fail(errno);
  release_name();
  return 0;
}

int atomic_file::put_in_place() {
  if (!anonymous_) return replace_destination();
  if (!old_) {
    if (link_descriptor(fd_, at_, dst_.c_str()) == 0) return 0;
    // Another writer made the file meanwhile: replace it as an existing one.
    if (errno != EEXIST) return fail(errno);
  }
  // linkat cannot replace a name: link under a temporary one, then rename that over.
  if (!options_.staging.empty()) {
    const int staged = link_and_replace(options_.staging, AT_FDCWD);
    // A file made by O_TMPFILE can be linked once: once it was, what went wrong is the answer
    // (the destination's folder would refuse the same). Else that folder serves instead.
    if (staged == 0 || !temp_name_.empty()) return staged;
    error_ = 0;
  }
  return link_and_replace(folder_of(dst_), at_);
}

int atomic_file::link_and_replace(std::string_view folder, int at) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::string name = temp_name_in(folder);
    {
      const naming_section section;
      if (!section.open()) return fail(EINTR);
      if (link_descriptor(fd_, at, name.c_str()) != 0) {
        if (errno == EEXIST) continue;
        return fail(errno);
      }
      temp_name_ = std::move(name);
      temp_at_ = at;
      name_slot_ = register_name(temp_name_, at);
    }
    return replace_destination();
  }
  return fail(EEXIST);
}

write_outcome atomic_file::commit() {
  if (stream_ != nullptr && (std::fflush(stream_) != 0 || std::ferror(stream_) != 0)) {
    error_ = errno_or_eio();
    abandon();
    return write_outcome::failed;
  }
  const bool compared = buffering_ && !spilled_;
  if (compared) {
    // A size other than the one the file had moments ago needs no look at the file.
    if (static_cast<off_t>(pending_.size()) == old_->st_size && same_bytes_as_destination()) {
      abandon();
      return write_outcome::unchanged;
    }
    if (spill() != 0) {
      abandon();
      return write_outcome::failed;
    }
  }
  if (fd_ < 0) {
    if (error_ == 0) error_ = EBADF;
    abandon();
    return write_outcome::failed;
  }
  if (in_place_) {
    keep_status(fd_);
    if (close_output() != 0) {
      error_ = errno_or_eio();
      return write_outcome::failed;
    }
    return write_outcome::written;
  }
  if (keep_identical_ && old_ && !compared && same_bytes_as_destination()) {
    abandon();
    return write_outcome::unchanged;
  }
  // A named temporary is closed, and the close checked, before it takes the destination's
  // name; an anonymous one needs its descriptor to get a name, and is closed after (local file
  // systems report no write errors at a close without a sync). Its status is the file's from
  // here on: a link or a rename changes no time the caller records.
  keep_status(fd_);
  if (!anonymous_ && close_output() != 0) {
    error_ = errno_or_eio();
    abandon();
    return write_outcome::failed;
  }
  if (put_in_place() != 0) {
    abandon();
    return write_outcome::failed;
  }
  if (close_output() != 0) {
    error_ = errno_or_eio();
    abandon();
    return write_outcome::failed;
  }
  abandon();
  return write_outcome::written;
}

// ---------------------------------------------------------------------------------------------
// Whole files

namespace {

write_result result_of(const atomic_file& f, write_outcome outcome) {
  write_result r;
  r.outcome = outcome;
  if (outcome == write_outcome::failed) {
    r.error = f.error();
    r.text = f.error_text();
  } else {
    r.status = f.left_status();
  }
  return r;
}

write_result failure(int err) {
  write_result r;
  r.error = err;
  r.text = std::strerror(err);
  return r;
}

}  // namespace

write_result write_file_atomically(const char* path, std::string_view bytes,
                                   const atomic_options& options) {
  atomic_file f;
  if (f.prepare(path, options) != 0) return result_of(f, write_outcome::failed);
  // Through write(): bytes that may equal the old file's are compared before any file is made.
  if (f.write(bytes.data(), bytes.size()) != 0) {
    write_result r = failure(f.error());
    f.abandon();
    return r;
  }
  return result_of(f, f.commit());
}

write_result copy_file_atomically(const char* src, const char* dst, const atomic_options& options,
                                  int src_at) {
  const fd_owner in(open_for_reading_at(src_at, src, fifo_open::no_wait));
  write_result r;
  struct stat st;
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
    r = failure(errno);
  } else if (!S_ISREG(st.st_mode)) {
    r = failure(EINVAL);
    r.text = "not a regular file";
  }
  if (r.error != 0) {
    r.at_source = true;
    return r;
  }
  atomic_file f;
  if (f.prepare(dst, options) != 0) return result_of(f, write_outcome::failed);
  const auto block = std::make_unique<char[]>(COMPARE_BLOCK);
  for (;;) {
    const ssize_t got = read_retrying(in.get(), block.get(), COMPARE_BLOCK);
    if (got == 0) break;
    const bool read_failed = got < 0;
    if (read_failed || f.write(block.get(), static_cast<std::size_t>(got)) != 0) {
      r = failure(read_failed ? errno_or_eio() : f.error());
      r.at_source = read_failed;
      f.abandon();
      return r;
    }
  }
  return result_of(f, f.commit());
}

// ---------------------------------------------------------------------------------------------

void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open(2) takes the lowest free descriptor: this one, as the lower ones are open by now.
    const int got = ::open("/dev/null", O_RDWR);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Staging folders

namespace {

constexpr std::string_view STAGING_FOLDER = ".pxd-staging";

bool is_temp_name(const char* name) {
  return std::strncmp(name, TEMP_PREFIX.data(), TEMP_PREFIX.size()) == 0;
}

// The names of the kit's temporaries in the folder open at fd (which stays open).
std::vector<std::string> temp_names_at(int fd) {
  std::vector<std::string> names;
  const int listed = ::dup(fd);
  DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (d == nullptr) {
    if (listed >= 0) ::close(listed);
    return names;
  }
  while (const dirent* e = ::readdir(d))
    if (is_temp_name(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

// Removes the staging folder `name` of the folder at top_fd when no process holds it: its owner
// is gone, and so are the writes that its temporaries were for.
void remove_if_abandoned(int top_fd, const char* name) {
  const fd_owner fd(::openat(top_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  for (const std::string& temp : temp_names_at(fd.get())) ::unlinkat(fd.get(), temp.c_str(), 0);
  ::unlinkat(top_fd, name, AT_REMOVEDIR);
}

}  // namespace

staging_area::staging_area(std::string top, unsigned writers)
    : top_(std::move(top)), folders_(writers) {
  if (top_.empty() || top_.back() != '/') top_ += '/';
  top_ += STAGING_FOLDER;
}

staging_area::~staging_area() {
  for (unsigned i = 0; i < folders_.size(); ++i) release(i);
  if (top_state_ == top_state::usable) {
    // Another process's folders, or files of someone else's, keep it.
    ::rmdir(top_.c_str());
    unregister_name(top_slot_);
  }
}

// Makes the folder that holds the writers' folders, or finds it left by another area (then
// clearing what dead processes left in it). False when it cannot serve.
bool staging_area::make_top() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (top_state_ != top_state::untried) return top_state_ == top_state::usable;
  top_state_ = top_state::refused;
  const naming_section section;
  if (!section.open()) return false;
  if (::mkdir(top_.c_str(), 0700) == 0) {
    top_slot_ = register_name(top_);
  } else {
    if (errno != EEXIST || !top_is_ours()) return false;
    remove_abandoned();
  }
  top_state_ = top_state::usable;
  return true;
}

// Only a folder of this user's own serves: a file or a link of that name is someone else's,
// and outputs are not staged in what a link leads to.
bool staging_area::top_is_ours() const {
  struct stat st;
  return ::lstat(top_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

void staging_area::tidy() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (top_state_ != top_state::untried) return;
  top_state_ = top_state::refused;
  if (!top_is_ours()) return;
  remove_abandoned();
  ::rmdir(top_.c_str());
}

void staging_area::remove_abandoned() {
  const fd_owner top(::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) return;
  for (const std::string& name : temp_names_at(top.get()))
    remove_if_abandoned(top.get(), name.c_str());
}

void staging_area::release(unsigned writer) {
  if (writer >= folders_.size()) return;
  writer_folder& w = folders_[writer];
  w.tried = true;
  if (w.path.empty()) return;
  // Every temporary in it was removed by the write that made it.
  ::rmdir(w.path.c_str());
  unregister_name(w.name_slot);
  ::close(w.fd);
  w.fd = w.name_slot = -1;
  w.path.clear();
}

std::string_view staging_area::folder(unsigned writer) {
  if (writer >= folders_.size()) return {};
  writer_folder& w = folders_[writer];
  if (w.tried) return w.path;
  w.tried = true;
  if (!make_top()) return {};
  std::string path = top_ + '/';
  path += TEMP_PREFIX;
  path += "XXXXXX";
  const naming_section section;
  if (!section.open() || ::mkdtemp(path.data()) == nullptr) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Locked until it is removed, so that no other area takes it for abandoned.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (fd >= 0) ::close(fd);
    ::rmdir(path.c_str());
    return {};
  }
  w.fd = fd;
  w.name_slot = register_name(path);
  w.path = std::move(path);
  return w.path;
}

}  // namespace pxd
