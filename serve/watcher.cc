/*
 * Reports which paths changed beneath a set of root folders, from inotify events where those can
 * be had and otherwise by comparing stat snapshots. Roots and exclusions are collected in impl;
 * wait() blocks on the event source and a wake pipe, gathers a burst into a change_set and returns
 * it sorted. The polling flag picks the source. It goes from false to true, not back, and may flip
 * in the middle of add_root() or wait(), so code that adds watches tests it again afterwards.
 */
#include "serve/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#ifdef __linux__
#include <sys/inotify.h>
#endif

#include "fopenmkdir/fopenmkdir.h"
#include "site/walk.h"

namespace pxd::serve {

namespace {

using clock_type = std::chrono::steady_clock;

// What the polling fallback compares: a file replaced by a rename gets a new inode, a file
// written in place a new size or modification time.
struct identity {
  dev_t dev;
  ino_t ino;
  off_t size;
  mode_t mode;
  // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005. For a folder it changes
  // when an entry is added or removed.
  long long mtime_ns;
  bool operator==(const identity&) const = default;
};

identity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mode,
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

std::string join(const std::string& dir, const char* name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Calls f(path, is_folder) for every file and folder below dir, walked as a build walks its
// source (links followed, a folder met twice walked once), but with the names of partials and
// drafts, whose changes change pages too, and without the folders of skip. Stops when f returns
// false.
template <class F>
void walk(const std::string& dir, const std::vector<file_id>& skip, F&& f) {
  const fd_owner fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return;
  site::walk_options o;
  o.skip = skip;
  o.hidden_names = true;
  // The walk is complete before f sees its first path, so stopping early saves only calls to f.
  const site::walk_result w = site::walk_tree(fd.get(), o);
  // An empty relative path is dir itself and is passed over, so polling does not compare a root's
  // own modification time.
  for (const std::string& rel : w.folders)
    if (!rel.empty() && !f(join(dir, rel.c_str()), true)) return;
  for (const std::string& rel : w.files)
    if (!f(join(dir, rel.c_str()), false)) return;
}

// The all-or-nothing writer's temporaries (of the build record, which lies beside OUT and so in
// SRC when OUT is) are no sources: what they become is seen under its own name. A file made
// with O_TMPFILE, which has no name yet, is told by inotify as '#' and its inode number.
bool is_kit_temporary(std::string_view name) {
  if (name.starts_with(".pxdtmp.")) return true;
  // "#4711" matches; "#" alone and "#12a" do not.
  return name.size() > 1 && name.front() == '#' &&
         name.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Returns whether fd has data and sets woken when the wake pipe has. A negative fd leaves just the
// pipe to poll, which makes this a sleep that wake() can cut short. The pipe is not read here, so
// a pending wake shows again in each call until drain_wake().
bool wait_readable(int fd, int wake_fd, int timeout_ms, bool& woken) {
  std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
  const nfds_t n = fd >= 0 ? 2 : 1;
  pollfd* first = fd >= 0 ? fds.data() : fds.data() + 1;
  for (;;) {
    const int r = ::poll(first, n, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    woken = (fds[1].revents & POLLIN) != 0;
    return r > 0 && fd >= 0 && (fds[0].revents & POLLIN) != 0;
  }
}

// Clamped at 0 because poll() takes a negative timeout as no timeout at all.
int millis_until(clock_type::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - clock_type::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

struct watcher::impl {
  watch_options options;
  std::array<int, 2> wake_pipe{-1, -1};
  std::vector<std::string> roots;
  // Device and inode, so one folder added under two spellings is watched once.
  std::set<std::pair<dev_t, ino_t>> root_ids;
  std::vector<std::string> excluded_names;
  std::vector<file_id> excluded_ids;
  bool polling = false;
  std::map<std::string, identity> snapshot;  // polling only
  int inotify_fd = -1;
  std::map<int, std::string> folders;  // watch descriptor -> folder

  explicit impl(watch_options o) : options(std::move(o)) {
    // Both ends are non-blocking: drain_wake() reads until the pipe is empty, and wake() must not
    // hang on a full one.
    if (::pipe(wake_pipe.data()) == 0) {
      for (const int fd : wake_pipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
#ifdef __linux__
    if (!options.force_polling) {
      inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (inotify_fd < 0)
        fall_back(std::string("inotify is not available (") + std::strerror(errno) + ")");
    } else {
      polling = true;
    }
#else
    polling = true;
#endif
  }

  ~impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    for (const int fd : wake_pipe)
      if (fd >= 0) ::close(fd);
  }

  // The name match covers the path itself, not what lies beneath it; contents stay out because
  // walks skip excluded folders and their watches are dropped. The identity match catches a folder
  // reached by another path. A file is matched by name, which still holds after a rename has given
  // it a new inode.
  bool is_excluded(const std::string& path, const struct stat* st) const {
    if (std::find(excluded_names.begin(), excluded_names.end(), path) != excluded_names.end())
      return true;
    return st != nullptr && S_ISDIR(st->st_mode) &&
           std::find(excluded_ids.begin(), excluded_ids.end(), file_id_from(*st)) !=
               excluded_ids.end();
  }

  // Closing the descriptor ends its watches, so folders is emptied with it. The fresh scan is the
  // baseline for poll_once(): against an empty map every existing path would look new.
  void fall_back(const std::string& why) {
    if (polling) return;
    polling = true;
    if (inotify_fd >= 0) ::close(inotify_fd);
    inotify_fd = -1;
    folders.clear();
    snapshot = scan();
    if (options.on_notice)
      options.on_notice(why + "; watching by polling every " +
                        std::to_string(options.poll_interval.count()) + " ms instead");
  }

  std::map<std::string, identity> scan() const {
    std::map<std::string, identity> out;
    for (const std::string& root : roots) {
      walk(root, excluded_ids, [&](const std::string& path, bool) {
        struct stat st {};
        if (is_kit_temporary(path.substr(path.rfind('/') + 1))) return true;
        // A path that vanished since the walk, or a link without a target, fails stat() and counts
        // as absent.
        if (::stat(path.c_str(), &st) == 0 && !is_excluded(path, &st))
          out.emplace(path, identity_of(st));
        return true;
      });
    }
    return out;
  }

#ifdef __linux__
  static constexpr std::uint32_t MASK = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE |
                                        IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                        IN_MOVE_SELF;

  // Watches dir and every folder below it. With found, also lists what is already inside: a
  // folder made and filled before its watch existed would otherwise go unseen.
  void watch_tree(const std::string& dir, std::vector<std::string>* found) {
    if (polling) return;
    // The watch comes before the walk: what appears in between may be told twice, and wait()
    // removes the repeat. In the other order it could be missed.
    const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), MASK | IN_ONLYDIR);
    if (wd < 0) {
      if (errno == ENOSPC || errno == ENOMEM)
        fall_back("inotify's limit of watches is reached (fs.inotify.max_user_watches)");
      return;  // a folder gone again, or unreadable: nothing to watch
    }
    // inotify returns the same descriptor for a folder it already watches, which then keeps its
    // first path.
    if (!folders.emplace(wd, dir).second) return;  // already watched
    walk(dir, excluded_ids, [&](const std::string& path, bool folder) {
      if (polling) return false;
      if (found != nullptr) found->push_back(path);
      if (!folder) return true;
      const int sub = ::inotify_add_watch(inotify_fd, path.c_str(), MASK | IN_ONLYDIR);
      if (sub < 0) {
        if (errno == ENOSPC || errno == ENOMEM)
          fall_back("inotify's limit of watches is reached (fs.inotify.max_user_watches)");
        return !polling;
      }
      folders.emplace(sub, path);
      return true;
    });
  }

  // A watch follows the folder, not its name, so after a move the old entries would yield stale
  // paths. The slash in prefix spares neighbours: for "src/blog", "src/blog/2026" goes and
  // "src/blog2" stays.
  void unwatch_tree(const std::string& dir) {
    const std::string prefix = dir + "/";
    for (auto it = folders.begin(); it != folders.end();) {
      if (it->second == dir || it->second.rfind(prefix, 0) == 0) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Reads every queued event into out.
  void drain(change_set& out) {
    alignas(inotify_event) std::array<char, 65536> buf{};
    for (;;) {
      const ssize_t n = ::read(inotify_fd, buf.data(), buf.size());
      // The descriptor is non-blocking, so an empty queue ends the loop with an error instead of
      // stalling it.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      for (ssize_t i = 0; i < n;) {
        inotify_event ev{};
        std::memcpy(&ev, buf.data() + i, sizeof ev);
        const char* name = buf.data() + i + static_cast<ssize_t>(sizeof ev);
        // len counts the name with its padding: a 16-byte header and a len of 16 move i by 32.
        // This must precede the continue statements below, or a skipped event would be read again
        // without end.
        i += static_cast<ssize_t>(sizeof ev + ev.len);
        if ((ev.mask & IN_Q_OVERFLOW) != 0) {
          out.overflow = true;
          continue;
        }
        const auto dir = folders.find(ev.wd);
        // Events still queued for a watch that unwatch_tree() has removed end here.
        if (dir == folders.end()) continue;
        if ((ev.mask & IN_IGNORED) != 0) {
          folders.erase(dir);
          continue;
        }
        const std::string path = ev.len > 0 ? join(dir->second, name) : dir->second;
        if (is_excluded(path, nullptr)) continue;
        if (ev.len > 0 && is_kit_temporary(name)) continue;
        if ((ev.mask & IN_ISDIR) != 0) {
          struct stat st {};
          if (::lstat(path.c_str(), &st) == 0 && is_excluded(path, &st)) continue;
          // A folder renamed within the tree yields both events: the first drops the old watches,
          // the second sets new ones under the new path.
          if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0) watch_tree(path, &out.paths);
          if ((ev.mask & IN_MOVED_FROM) != 0) unwatch_tree(path);
        }
        out.paths.push_back(path);
        if (polling) return;  // the watch limit was hit inside watch_tree
      }
    }
  }
#endif

  // Merges two maps sorted by path. With a and b before and b and c now, a is reported as gone, b
  // if its identity differs, and c as new.
  change_set poll_once() {
    change_set out;
    std::map<std::string, identity> now = scan();
    auto a = snapshot.begin();
    auto b = now.begin();
    while (a != snapshot.end() || b != now.end()) {
      if (b == now.end() || (a != snapshot.end() && a->first < b->first)) {
        out.paths.push_back(a++->first);
      } else if (a == snapshot.end() || b->first < a->first) {
        out.paths.push_back(b++->first);
      } else {
        if (!(a->second == b->second)) out.paths.push_back(a->first);
        ++a;
        ++b;
      }
    }
    snapshot = std::move(now);
    return out;
  }

  void drain_wake() {
    std::array<char, 64> buf{};
    while (::read(wake_pipe[0], buf.data(), buf.size()) > 0) {
    }
  }
};

watcher::watcher(watch_options options) : impl_(std::make_unique<impl>(std::move(options))) {}

// Defined here, where impl is complete, as unique_ptr needs to delete it.
watcher::~watcher() = default;

bool watcher::add_root(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  impl& s = *impl_;
  if (!s.root_ids.insert({st.st_dev, st.st_ino}).second) return true;
  // Listed before its watches are made: if those hit the limit, the scan in fall_back() already
  // covers this root.
  s.roots.push_back(root);
#ifdef __linux__
  if (!s.polling) s.watch_tree(root, nullptr);
#endif
  if (s.polling) {
    std::map<std::string, identity> all = s.scan();
    // insert() keeps entries already present, so a change under an earlier root that wait() has
    // not told yet still shows.
    for (auto& entry : all) s.snapshot.insert(std::move(entry));
  }
  return true;
}

void watcher::exclude(const std::string& folder) {
  impl& s = *impl_;
  s.excluded_names.push_back(folder);
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) s.excluded_ids.push_back(file_id_from(st));
  // What was watched of it before it was excluded is dropped.
  for (auto it = s.folders.begin(); it != s.folders.end();) {
    struct stat w {};
    if (::stat(it->second.c_str(), &w) == 0 && s.is_excluded(it->second, &w)) {
#ifdef __linux__
      const std::string gone = it->second;  // unwatch_tree erases the entry that holds it
      s.unwatch_tree(gone);
      // The entry it pointed to is erased, so the search starts over, with fewer entries each
      // time.
      it = s.folders.begin();
#else
      ++it;
#endif
    } else {
      ++it;
    }
  }
  // Without this, the excluded paths would be missing from the next scan and be reported as
  // deleted.
  if (s.polling) s.snapshot = s.scan();
}

change_set watcher::wait(std::chrono::milliseconds timeout) {
  impl& s = *impl_;
  const auto deadline = clock_type::now() + timeout;
  change_set out;
  bool woken = false;
  while (!s.polling) {
#ifdef __linux__
    if (!wait_readable(s.inotify_fd, s.wake_pipe[0], millis_until(deadline), woken)) break;
    const auto burst_end = clock_type::now() + s.options.burst_limit;
    s.drain(out);
    // Each further event restarts the settle time, cut to what is left of the burst: with 30 and
    // 1000 ms, 990 ms into it the wait is at most 10 ms. Past the limit the timeout is 0, and the
    // loop ends once the queue is found empty.
    while (
        !s.polling &&
        wait_readable(s.inotify_fd, s.wake_pipe[0],
                      std::min(static_cast<int>(s.options.settle.count()), millis_until(burst_end)),
                      woken) &&
        !woken) {
      s.drain(out);
    }
    // A burst of nothing but excluded paths leaves out empty, and waiting goes on against the same
    // deadline.
    if (!out.empty() || woken) break;
#endif
  }
  if (s.polling && out.empty() && !woken) {
    // Sleeps first, then compares, so a timeout of 0 still gets one comparison. With 500 ms and an
    // interval of 200 the scans come at about 200, 400 and 500 ms.
    for (;;) {
      const int left = millis_until(deadline);
      wait_readable(-1, s.wake_pipe[0],
                    std::min(left, static_cast<int>(s.options.poll_interval.count())), woken);
      if (woken) break;
      out = s.poll_once();
      if (!out.empty() || millis_until(deadline) == 0) break;
    }
  }
  // A wake in the middle of a burst does not discard it: what was gathered so far is returned.
  if (woken) s.drain_wake();
  std::sort(out.paths.begin(), out.paths.end());
  out.paths.erase(std::unique(out.paths.begin(), out.paths.end()), out.paths.end());
  return out;
}

void watcher::wake() {
  const char c = 1;
  // A full pipe makes the write fail, but its unread bytes wake the reader anyway. A byte sent
  // before wait() begins ends that wait.
  [[maybe_unused]] const ssize_t n = ::write(impl_->wake_pipe[1], &c, 1);
}

bool watcher::polling() const { return impl_->polling; }

}  // namespace pxd::serve
