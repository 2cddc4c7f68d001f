// Watches folder trees for changes, the way `pxd serve` needs it: recursively, folders created
// later included, waiting for an editor's save burst (write to a temporary name, rename) to
// settle before it reports. inotify on Linux; elsewhere, or when inotify's limits are hit, it
// compares file identities every poll interval.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pxd::serve {

struct watch_options {
  // Quiet time that ends a burst of events.
  std::chrono::milliseconds settle{30};
  // A burst longer than this is reported anyway, so a file written without pause still rebuilds.
  std::chrono::milliseconds burst_limit{1000};
  std::chrono::milliseconds poll_interval{200};
  bool force_polling = false;
  // Told once, when the watcher falls back to polling, why it does.
  std::function<void(std::string_view)> on_notice;
};

// What changed during one settled burst.
struct change_set {
  std::vector<std::string> paths;  // sorted, without repeats: files and folders, root-prefixed
  bool overflow = false;           // events were lost: treat everything as changed
  bool empty() const { return paths.empty() && !overflow; }
};

class watcher {
 public:
  explicit watcher(watch_options options = {});
  ~watcher();
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;

  // Watches root and everything under it from now on; a root already watched is skipped.
  // Returns false when root is no folder.
  bool add_root(const std::string& root);
  // Ignores the folder and what it holds (the output folder, when it lies in the source).
  void exclude(const std::string& folder);
  // Waits up to timeout for a change, then until the burst settles. Empty on timeout or wake().
  change_set wait(std::chrono::milliseconds timeout);
  // Makes a wait() in another thread return now. Async-signal-safe.
  void wake();
  bool polling() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace pxd::serve
