// The preview server of `pxd serve`: serves the files of a built site over HTTP, injects a small
// live-reload script into every HTML response, and tells open pages over server-sent events
// which outputs each rebuild changed and what problems their pages' last builds had.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fopenmkdir/fopenmkdir.h"

namespace pxd::serve {

// One problem of a page's last build, as the page's overlay shows it.
struct page_problem {
  std::string file;
  int line = 0;
  int column = 0;
  std::string severity;  // "error" or "warning"
  std::string rule;
  std::string text;
};

// What one build did, with every path relative to the served folder and '/'-separated
// ("blog/a.html"). changed lists each output written or removed; problems holds every page the
// build composed, with an empty list for a page that built clean.
struct build_news {
  std::vector<std::string> changed;
  std::map<std::string, std::vector<page_problem>> problems;
};

struct server_options {
  std::string root;  // the folder served
  std::string bind = "127.0.0.1";
  int port = 8080;  // 0 picks a free port
  // Worker threads. Each open page holds one for its event stream.
  int threads = 32;
};

// Who owns a descriptor that open_under returns; movable, -1 for none.
using open_file = fd_owner;

enum class open_status {
  ok,
  missing,  // nothing there, or not a regular file or folder
  folder,   // a folder named without its trailing '/': answered with a redirect
  refused,  // the path leaves the served folder ("..", a symbolic link out of it)
  failed,   // any other error
};

struct opened {
  open_status status = open_status::failed;
  open_file file;
  std::string relative;  // the file served, relative to the root ("index.html" for "/")
  struct stat st {};
};

// Opens the file that the decoded request path names beneath the folder open at root_fd. A folder
// gives its index.html. Refuses ".." segments, NUL bytes and every path whose resolution leaves
// the folder, symbolic links included; opens nothing but regular files.
opened open_under(int root_fd, std::string_view path);

// The Content-Type for a file name, by its extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view name);

// html with script placed before its last "</body>" (any case), or at its end when there is none.
std::string inject_before_body_end(std::string_view html, std::string_view script);

// A strong validator of the exact file: device, inode, size and modification time to the
// nanosecond, so that a page rewritten within one second gets a new one.
std::string entity_tag(const struct stat& st);

// The live-reload script for a page: it knows the run of the server and the build it was served
// from, so that a rebuild finished before its event stream opens still reloads it.
std::string live_script(std::string_view run_id, std::uint64_t build, std::string_view page);

// Problems of a page as JSON, for the overlay: [{"file":..,"line":..,..}].
std::string problems_json(const std::vector<page_problem>& problems);

// The HTTP server. Construct, bind(), then run() on a thread of its own; stop() from another.
class site_server {
 public:
  explicit site_server(server_options options);
  ~site_server();
  site_server(const site_server&) = delete;
  site_server& operator=(const site_server&) = delete;

  // Opens the root and binds the address; on failure returns false with the reason in error.
  [[nodiscard]] bool bind(std::string& error);
  // The port bound (the one picked when the options said 0).
  int port() const;
  // Serves until stop().
  void run();
  // Ends every event stream and makes run() return. Safe to call more than once.
  void stop();
  // Records a finished build: its number becomes the current one, and every open page hears of
  // it. Returns that number.
  std::uint64_t publish(build_news news);
  std::uint64_t build_number() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace pxd::serve
