// The preview server of `pxd serve`: serves the files of a built site over HTTP, injects a small
// live-reload script into every HTML response, and tells open pages over server-sent events
// which outputs each rebuild changed and what problems their pages' last builds had.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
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

// What one client may send and how long it may take. A request head beyond a limit is refused
// (414 for the request line, 431 for the rest) and its connection closed; so is any request that
// carries a body, which nothing of the preview takes (413).
constexpr std::size_t MAX_REQUEST_LINE = 8 * 1024;
constexpr std::size_t MAX_REQUEST_HEAD = 64 * 1024;  // request line and header fields together
constexpr std::size_t MAX_HEADER_FIELDS = 100;

// The server's clocks. Each closes a connection that holds the server without using it: a head
// that has not arrived whole (408), a kept-alive connection with no next request, a client that
// takes no byte of what it is sent. An event stream is sent a comment every keepalive, which is
// how a page closed without a word is noticed.
struct server_timeouts {
  std::chrono::milliseconds head{10000};
  std::chrono::milliseconds idle{5000};
  std::chrono::milliseconds write{15000};
  std::chrono::milliseconds keepalive{15000};
};

struct server_options {
  std::string root;  // the folder served
  std::string bind = "127.0.0.1";
  int port = 8080;  // 0 picks a free port
  // Names answered beyond the loopback ones and the address bound; a Host that is none of these
  // is refused, so that a page elsewhere cannot read the site through a name rebound to this
  // machine.
  std::vector<std::string> allowed_hosts;
  server_timeouts timeouts;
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
// gives its index.html; a name without its ".html" (/about) gives that page where it exists, as the
// hosts sites are deployed to do. Refuses ".." segments, NUL bytes and every path whose resolution
// leaves the folder, symbolic links included; opens nothing but regular files. A name that starts
// with ".pxd-", anywhere in the path, is the build's own bookkeeping: missing, whatever is there.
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

// Whether a request naming host (its Host field: a name or address, perhaps with ":port") is for
// this server: a loopback name or address ("localhost", "*.localhost", 127.0.0.0/8, [::1]), the
// address bound, one of allowed, or, when bound to every address (0.0.0.0, ::), any IP address,
// which no name server can rebind. Names compare without case and a final '.'.
bool host_allowed(std::string_view host, std::string_view bind,
                  const std::vector<std::string>& allowed);

// The HTTP server: one thread, which run() lends it, holds every connection, event streams
// included, so no number of open pages or slow clients can starve the others. Construct, bind(),
// then run() on a thread of its own; stop() and publish() from any other.
class site_server {
 public:
  explicit site_server(server_options options);
  ~site_server();
  site_server(const site_server&) = delete;
  site_server& operator=(const site_server&) = delete;

  // Opens the root and binds the address, alone (a port another socket holds is an error); on
  // failure returns false with the reason in error.
  [[nodiscard]] bool bind(std::string& error);
  // The port bound (the one picked when the options said 0).
  int port() const;
  // Serves until stop(); every connection is closed when it returns.
  void run();
  // Makes run() return at once, whatever the clients are doing. Safe to call more than once.
  void stop();
  // Records a finished build: its number becomes the current one, and every open page hears of
  // it. Returns that number.
  std::uint64_t publish(build_news news);
  std::uint64_t build_number() const;
  // The bytes the server keeps of past builds' changed outputs, for pages that connect late:
  // never more than HISTORY_BYTES, whatever the size of the builds.
  std::size_t history_bytes() const;

  static constexpr std::size_t HISTORY_BYTES = 4 * 1024 * 1024;
  // A build that changed more than this (its list of outputs, in bytes) is told to every page as
  // a reload: a page hears of it all the same, and no list of that size is kept or sent.
  static constexpr std::size_t CHANGED_LIST_BYTES = 1024 * 1024;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace pxd::serve
