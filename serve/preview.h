// The loop of `pxd serve`: a first build, the server, then a rebuild for every settled change of
// the watched folders, until SIGINT, SIGTERM or SIGHUP. What a build is stays with the caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/serve.h"
#include "serve/watcher.h"

namespace pxd::serve {

// What one build did, as the loop needs it.
struct rebuild_outcome {
  std::string fatal;  // the build could not run at all
  build_news news;
  std::vector<std::string> watch;  // folders a change in which can change the site
};

// Builds the site; the first call gets an empty change set. It prints what it has to say.
using rebuild_function = std::function<rebuild_outcome(const change_set& changes)>;

struct preview_options {
  server_options server;
  watch_options watch;
  std::string out_to_exclude;  // the output folder, never watched
  // The build's record and cache, which may lie in the source folder.
  std::vector<std::string> files_to_exclude;
  bool open_browser = false;
  // A line for the operator (standard error); the address goes to standard output.
  std::function<void(std::string_view)> say;
};

// Runs the loop. Returns 1 when the first build or the server could not start. A stop by signal
// ends the process with that signal once the server is down and cleanup(), which runs in every
// case, is done.
int run_preview(const preview_options& options, const rebuild_function& rebuild,
                const std::function<void()>& cleanup);

// True for an address only this machine reaches.
bool is_loopback(std::string_view address);

}  // namespace pxd::serve
