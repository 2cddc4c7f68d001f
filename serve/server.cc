/*
 * Turns a request path into an open descriptor confined to the served folder, answers with its
 * bytes, and keeps event streams that report builds to open pages. An ordinary request goes
 * through open_under() to serve_file(), which settles the validators and then streams the file, or
 * for HTML reads it whole and injects the live script. That script calls back to serve_events(),
 * whose streams sleep on a condition variable until publish() records a build or stop() ends them.
 * Build number, history and problems are shared between those threads under one mutex. bind() must
 * succeed before run(), which blocks its thread until stop().
 */
#include <fcntl.h>
#include <httplib.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <set>

#include "fopenmkdir/fopenmkdir.h"
#include "serve/serve.h"

namespace pxd::serve {

namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
// from becoming the controlling one. What kind of file was opened is only checked afterwards, with
// fstat.
constexpr int OPEN_FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// openat confined to dirfd: no "..", no absolute or magic link leads out. Falls back, on kernels
// without openat2, to opening and then checking where the descriptor landed.
int open_beneath(int dirfd, const char* rel) {
  // Zeroed as a whole because openat2 rejects a mode without O_CREAT and nonzero fields it does
  // not know.
  open_how how{};
  how.flags = OPEN_FLAGS;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
  // Only a missing system call leads to the fallback. Any other failure is the answer, with errno
  // left for the caller.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);

  // The path the kernel has for a descriptor, or an empty string when /proc cannot tell. readlink
  // adds no NUL, so the length comes from n.
  auto where = [](int fd_of) {
    std::array<char, 64> proc{};
    std::snprintf(proc.data(), proc.size(), "/proc/self/fd/%d", fd_of);
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink(proc.data(), buf.data(), buf.size() - 1);
    return n < 0 ? std::string() : std::string(buf.data(), static_cast<std::size_t>(n));
  };
  const int opened_fd = ::openat(dirfd, rel, OPEN_FLAGS);
  if (opened_fd < 0) return -1;
  const std::string root = where(dirfd);
  const std::string got = where(opened_fd);
  // The prefix ends in '/' so that a sibling does not pass: with root "/srv/site", "/srv/site2/x"
  // does not begin with "/srv/site/". A root of "/" already has its slash. If either path is
  // unknown the file is refused.
  if (root.empty() || (got != root && got.rfind(root == "/" ? "/" : root + "/", 0) != 0)) {
    ::close(opened_fd);
    // Set after close(), which may change errno. EXDEV is also what openat2 reports for a path
    // that leaves the folder, so both ways end as refused.
    errno = EXDEV;
    return -1;
  }
  return opened_fd;
}

// Takes the errno of a failed open_beneath(). ENOTDIR is a path that goes on past a file, as in
// "a.html/x"; EXDEV is an escape from the folder, and ELOOP a magic link or too many symbolic
// links.
open_status status_of_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return open_status::missing;
    case EXDEV:
    case ELOOP:
    case EACCES:
    case EPERM:
      return open_status::refused;
    default:
      return open_status::failed;
  }
}

}  // namespace

opened open_under(int root_fd, std::string_view path) {
  // The status starts as failed, so the plain returns after a failed fstat report an error without
  // setting anything.
  opened r;
  if (path.find('\0') != std::string_view::npos || path.empty() || path.front() != '/') {
    r.status = open_status::refused;
    return r;
  }
  // Segments as they are; "." and empty ones are dropped, ".." is never climbed.
  std::string rel;
  std::size_t i = 1;
  // The bound includes path.size() so that a final '/' yields one last empty segment, which is
  // dropped. "/blog//./a.html" becomes "blog/a.html", and "/" leaves rel empty.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    // Only a whole segment counts: "a..b" is an ordinary name. Even "/a/../b", which would stay
    // inside the folder, is refused.
    if (seg == "..") {
      r.status = open_status::refused;
      return r;
    }
    if (!seg.empty() && seg != ".") {
      if (!rel.empty()) rel += '/';
      rel += seg;
    }
    i = j + 1;
  }
  // Kept apart because rel has lost the final slash, and the answer for a folder depends on it.
  const bool slash_at_end = path.back() == '/';

  open_file f(open_beneath(root_fd, rel.empty() ? "." : rel.c_str()));
  if (f.get() < 0) {
    r.status = status_of_errno(errno);
    // A missing file still gets a name, since serve_file() decides by its extension whether the
    // 404 is for a page. "/blog/" gives "blog/index.html" and "/blog/new.html" gives
    // "blog/new.html".
    if (r.status == open_status::missing)
      r.relative = slash_at_end ? (rel.empty() ? "" : rel + "/") + "index.html" : rel;
    return r;
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return r;
  if (S_ISDIR(st.st_mode)) {
    // Without the slash a browser would resolve the index page's relative links one level too
    // high: "a.css" on "/blog" means "/a.css", but on "/blog/" it means "/blog/a.css". The root
    // itself has no name to redirect to.
    if (!slash_at_end && !rel.empty()) {
      r.status = open_status::folder;
      r.relative = rel;
      return r;
    }
    // Opened from the folder's own descriptor, so the index belongs to the folder just examined
    // even if its path is replaced meanwhile.
    open_file index(open_beneath(f.get(), "index.html"));
    rel = rel.empty() ? "index.html" : rel + "/index.html";
    if (index.get() < 0) {
      r.status = status_of_errno(errno);
      if (r.status == open_status::missing) r.relative = rel;
      return r;
    }
    // Overwrites the folder's data: from here on st must describe the index, as the size and
    // entity tag are taken from it.
    if (::fstat(index.get(), &st) != 0) return r;
    f = std::move(index);
  }
  // Catches FIFOs, sockets and devices, and also an index.html that is itself a folder.
  if (!S_ISREG(st.st_mode)) {
    r.status = open_status::missing;
    r.relative = std::move(rel);
    return r;
  }
  r.status = open_status::ok;
  r.file = std::move(f);
  r.relative = std::move(rel);
  r.st = st;
  return r;
}

// The views returned point to static text and stay valid. serve_file() takes a type beginning with
// "text/html" as the sign of a page that gets the live script, so a change to the html rows also
// changes what is injected.
std::string_view content_type_for(std::string_view name) {
  struct entry {
    std::string_view ext, type;
  };
  static constexpr entry TYPES[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"xhtml", "application/xhtml+xml"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "application/xml"},
      {"rss", "application/rss+xml"},
      {"atom", "application/atom+xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},
  };
  const std::size_t slash = name.rfind('/');
  // The folder part is cut off first, so that the dot in "v1.2/readme" is not taken for the start
  // of an extension.
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = base.substr(dot + 1);
    for (const entry& e : TYPES) {
      if (e.ext.size() == ext.size() &&
          std::equal(ext.begin(), ext.end(), e.ext.begin(), [](char a, char b) {
            // Only the name's side is lowered, so extensions in TYPES must be written in lower
            // case.
            return std::tolower(static_cast<unsigned char>(a)) == b;
          }))
        return e.type;
    }
  }
  return "application/octet-stream";
}

std::string inject_before_body_end(std::string_view html, std::string_view script) {
  static constexpr std::string_view CLOSE = "</body>";
  std::size_t at = std::string_view::npos;
  // Shorter input would make the unsigned subtraction below wrap around.
  if (html.size() >= CLOSE.size()) {
    // Searches backwards so that the last tag wins. The decrement happens in the test: for 10
    // bytes and a 7-byte tag, i starts at 4 and the positions tried are 3, 2, 1 and 0.
    for (std::size_t i = html.size() - CLOSE.size() + 1; i-- > 0;) {
      if (std::equal(CLOSE.begin(), CLOSE.end(), html.begin() + static_cast<std::ptrdiff_t>(i),
                     [](char want, char got) {
                       return want == std::tolower(static_cast<unsigned char>(got));
                     })) {
        at = i;
        break;
      }
    }
  }
  if (at == std::string_view::npos) at = html.size();
  std::string out;
  out.reserve(html.size() + script.size());
  out.append(html.substr(0, at)).append(script).append(html.substr(at));
  return out;
}

std::string entity_tag(const struct stat& st) {
  std::array<char, 128> buf{};
  // The quotes belong to the tag, and etag_listed() compares them too. All numbers are
  // hexadecimal, so a size of 255 appears as ff.
  std::snprintf(buf.data(), buf.size(), "\"%llx-%llx-%llx-%llx.%lx\"",
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec),
                static_cast<unsigned long>(st.st_mtim.tv_nsec));
  return buf.data();
}

namespace {

// A JSON string; '<', '>' and '&' escaped too, so the text is safe inside a <script> element.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    // Unsigned, so that bytes from 0x80 up are not negative and do not fall under the control
    // character test. They pass through unchanged, which keeps UTF-8 intact.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || c == '<' || c == '>' || c == '&') {
          std::array<char, 8> esc{};
          std::snprintf(esc.data(), esc.size(), "\\u%04x", u);
          out += esc.data();
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The client: opens the event stream, reloads when a rebuilt output is the page or one of the
// site files it loaded, and keeps the overlay in step with the page's last build.
constexpr std::string_view LIVE_SCRIPT_BODY = R"JS(
  function rel(u) {
    try {
      var x = new URL(u, location.href);
      if (x.origin !== location.origin) return null;
      var p = decodeURIComponent(x.pathname).replace(/^\/+/, "");
      if (p === "" || p.slice(-1) === "/") p += "index.html";
      return p;
    } catch (e) { return null; }
  }
  function shown() {
    var s = {}, i, p;
    s[live.page] = true;
    var r = performance.getEntriesByType("resource");
    for (i = 0; i < r.length; i++) if ((p = rel(r[i].name))) s[p] = true;
    var e = document.querySelectorAll("[src],link[href]");
    for (i = 0; i < e.length; i++) {
      if ((p = rel(e[i].getAttribute("src") || e[i].getAttribute("href")))) s[p] = true;
    }
    return s;
  }
  function overlay(list) {
    var o = document.getElementById("pxd-overlay");
    if (!list.length) { if (o) o.remove(); return; }
    if (!o) {
      o = document.createElement("pre");
      o.id = "pxd-overlay";
      o.setAttribute("style", "position:fixed;top:0;left:0;right:0;z-index:2147483647;" +
        "max-height:50vh;overflow:auto;margin:0;padding:8px 12px;background:#3b0d0d;" +
        "color:#fff;font:13px/1.4 monospace;white-space:pre-wrap;border-bottom:3px solid #e04040");
      (document.body || document.documentElement).prepend(o);
    }
    o.textContent = list.map(function (p) {
      return p.file + ":" + p.line + ":" + p.column + ": " + p.severity + ": " + p.text +
        " [" + p.rule + "]";
    }).join("\n");
  }
  var es = new EventSource("/_pxd/events?run=" + live.run + "&build=" + live.build +
    "&page=" + encodeURIComponent(live.page));
  es.onmessage = function (m) {
    var d = JSON.parse(m.data);
    var s = shown();
    var stale = d.reload;
    for (var i = 0; !stale && i < d.changed.length; i++) stale = s[d.changed[i]] === true;
    if (stale) { es.close(); location.reload(); return; }
    live.build = d.build;
    overlay(d.problems);
  };
})();
</script>)JS";

}  // namespace

// Opens the script element and the function that LIVE_SCRIPT_BODY closes, so the two must be
// changed together. The body reads run, build and page from the live object written here.
std::string live_script(std::string_view run_id, std::uint64_t build, std::string_view page) {
  std::string s = "<script>\n(function () {\n  var live = {run: ";
  append_json_string(s, run_id);
  s += ", build: " + std::to_string(build) + ", page: ";
  append_json_string(s, page);
  s += "};";
  s += LIVE_SCRIPT_BODY;
  return s;
}

std::string problems_json(const std::vector<page_problem>& problems) {
  std::string out = "[";
  for (const page_problem& p : problems) {
    // Anything longer than the opening bracket means an entry came before. No problems gives "[]",
    // on which the client removes its overlay.
    if (out.size() > 1) out += ',';
    out += "{\"file\":";
    append_json_string(out, p.file);
    out += ",\"line\":" + std::to_string(p.line) + ",\"column\":" + std::to_string(p.column);
    out += ",\"severity\":";
    append_json_string(out, p.severity);
    out += ",\"rule\":";
    append_json_string(out, p.rule);
    out += ",\"text\":";
    append_json_string(out, p.text);
    out += '}';
  }
  out += ']';
  return out;
}

namespace {

// Builds remembered for pages that connect late; older ones are told to reload.
constexpr std::size_t HISTORY_LIMIT = 256;
// An idle event stream gets a comment this often, which is how a closed page is noticed.
constexpr auto KEEPALIVE = std::chrono::seconds(15);

// Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". The English names depend on the "C" time locale,
// which a program has unless it sets another.
std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::array<char, 64> buf{};
  std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf.data();
}

// Accepts just the form http_date() writes, with nothing after it; out is left alone on failure.
// timegm reads the fields as UTC, where mktime would apply the local zone.
bool parse_http_date(const std::string& text, std::time_t& out) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return false;
  out = ::timegm(&tm);
  return true;
}

// Compares weakly, as If-None-Match asks: W/"x" matches "x". Splitting at commas cannot cut one of
// our tags, which hold only hex digits, '-' and '.' between the quotes.
bool etag_listed(std::string_view header, std::string_view tag) {
  std::size_t i = 0;
  while (i < header.size()) {
    std::size_t j = header.find(',', i);
    if (j == std::string_view::npos) j = header.size();
    std::string_view t = header.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    if (t == "*" || t == tag) return true;
    i = j + 1;
  }
  return false;
}

std::string random_run_id() {
  std::random_device rd;
  std::array<char, 17> buf{};
  // Two 32-bit values as 8 hex digits each, plus the NUL, fill the 17 bytes.
  std::snprintf(buf.data(), buf.size(), "%08x%08x", rd(), rd());
  return buf.data();
}

constexpr std::string_view NOT_FOUND_PAGE =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>404 Not Found</title></head>\n"
    "<body><h1>404 Not Found</h1><p>No file of the site has this name.</p></body></html>\n";

}  // namespace

// State shared by the worker threads and the caller of publish() and stop(). mu guards stopping,
// build, history and problems; root_fd and port are set by bind() before any request is served,
// and run_id stays as constructed. Handlers and streams hold a plain pointer or reference to this
// object, so it must outlive them.
struct site_server::impl {
  server_options options;
  httplib::Server http;
  int root_fd = -1;
  int port = -1;
  // New for each server object, which lets serve_events() recognize a page left open from an
  // earlier run and reload it.
  std::string run_id = random_run_id();

  mutable std::mutex mu;
  std::condition_variable changed_cv;
  bool stopping = false;
  // 0 until the first publish(), which makes it 1.
  std::uint64_t build = 0;
  // (build number, outputs it changed), oldest first.
  std::deque<std::pair<std::uint64_t, std::vector<std::string>>> history;
  // Holds only pages with at least one problem; a page not found here counts as clean.
  std::map<std::string, std::vector<page_problem>> problems;

  explicit impl(server_options o) : options(std::move(o)) {}
  ~impl() {
    if (root_fd >= 0) ::close(root_fd);
  }

  void serve_file(const httplib::Request& req, httplib::Response& res);
  // The live script for the page at relative, with the build current now.
  std::string page_script(const std::string& relative) const {
    std::uint64_t served_build = 0;
    {
      std::lock_guard lk(mu);
      served_build = build;
    }
    return live_script(run_id, served_build, relative);
  }
  void serve_events(const httplib::Request& req, httplib::Response& res);
  // The event for a page that last heard of build since: outputs changed after it, the page's
  // problems. Called with mu held.
  std::string event_for(std::uint64_t since, const std::string& page) const;
};

std::string site_server::impl::event_for(std::uint64_t since, const std::string& page) const {
  std::string out = "data: {\"build\":" + std::to_string(build);
  // True when a build after since has dropped out of the history. With build 300 the 256 entries
  // are 45 to 300: a page at 44 needs 45 and is served, while one at 43 also needs 44 and must
  // reload.
  const bool lost = since < build && (history.empty() || history.front().first > since + 1);
  if (lost) {
    out += ",\"reload\":true,\"changed\":[],\"problems\":[]}\n\n";
    return out;
  }
  // Merges several builds and drops repeated paths. The views point into history, so they hold
  // only while mu does.
  std::set<std::string_view> changed;
  for (const auto& [number, paths] : history)
    if (number > since) changed.insert(paths.begin(), paths.end());
  // No "reload" key is written here; the client then reads it as undefined, which counts as false.
  out += ",\"changed\":[";
  bool first = true;
  for (const std::string_view p : changed) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, p);
  }
  out += "],\"problems\":";
  const auto found = problems.find(page);
  out += found == problems.end() ? std::string("[]") : problems_json(found->second);
  out += "}\n\n";
  return out;
}

void site_server::impl::serve_file(const httplib::Request& req, httplib::Response& res) {
  opened o = open_under(root_fd, req.path);
  switch (o.status) {
    case open_status::ok:
      break;
    case open_status::folder:
      res.set_redirect(req.path + "/", 301);
      return;
    case open_status::missing: {
      res.status = 404;
      res.set_header("Cache-Control", "no-store");
      // A page that is not there yet reloads once a build writes it.
      const bool page = content_type_for(o.relative).rfind("text/html", 0) == 0;
      res.set_content(page ? inject_before_body_end(NOT_FOUND_PAGE, page_script(o.relative))
                           : std::string(NOT_FOUND_PAGE),
                      "text/html; charset=utf-8");
      return;
    }
    case open_status::refused:
      res.status = 403;
      res.set_content("403 Forbidden: outside the site\n", "text/plain; charset=utf-8");
      return;
    case open_status::failed:
      res.status = 500;
      res.set_content(std::string("500 Internal Server Error: ") + std::strerror(errno) + "\n",
                      "text/plain; charset=utf-8");
      return;
  }
  const std::string tag = entity_tag(o.st);
  const std::string_view type = content_type_for(o.relative);
  const bool page = type.rfind("text/html", 0) == 0;
  res.set_header("ETag", tag);
  // Last-Modified counts whole seconds, so it is given only for a second that is over: a client
  // that names it then holds a copy fetched after every write of that second.
  const std::time_t now = std::time(nullptr);
  const bool second_over = o.st.st_mtim.tv_sec < now;
  if (second_over) res.set_header("Last-Modified", http_date(o.st.st_mtim.tv_sec));
  // Pages carry the build they were served from: never kept, always asked for again.
  res.set_header("Cache-Control", page ? "no-store" : "no-cache");

  // If-None-Match takes precedence, since the tag sees nanoseconds and the date only seconds. A
  // date that cannot be parsed counts as not fresh, and the whole file is sent.
  bool fresh = false;
  if (req.has_header("If-None-Match")) {
    fresh = etag_listed(req.get_header_value("If-None-Match"), tag);
  } else if (req.has_header("If-Modified-Since")) {
    std::time_t since = 0;
    fresh = second_over && parse_http_date(req.get_header_value("If-Modified-Since"), since) &&
            o.st.st_mtim.tv_sec <= since;
  }
  if (fresh) {
    res.status = 304;
    return;
  }

  res.status = 200;
  if (!page) {
    // Streamed from the descriptor opened above: a build replaces files by renaming new ones
    // into place, so what it reads stays the file that was validated, however large.
    auto file = std::make_shared<open_file>(std::move(o.file));
    // The provider runs after this function has returned, so it must own the descriptor. It sits
    // in a shared_ptr because the library keeps the callback in a std::function, which needs
    // copyable captures.
    res.set_content_provider(
        static_cast<std::size_t>(o.st.st_size), std::string(type),
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::array<char, 65536> buf{};
          const ssize_t n = ::pread(file->get(), buf.data(), std::min(length, buf.size()),
                                    static_cast<off_t>(offset));
          // One call sends at most 64 KiB and the library asks again from the next offset. An
          // error or early end of file returns false and breaks off the response, because the
          // announced length can no longer be met.
          return n > 0 && sink.write(buf.data(), static_cast<std::size_t>(n));
        });
    return;
  }
  // Read whole, unlike other files, because the place for the script must be found and the length
  // changes with it.
  std::string body;
  body.reserve(static_cast<std::size_t>(o.st.st_size));
  if (read_all(o.file.get(), body) != 0) {
    res.status = 500;
    res.set_content("500 Internal Server Error: read failed\n", "text/plain; charset=utf-8");
    return;
  }
  res.set_content(inject_before_body_end(body, page_script(o.relative)), std::string(type));
}

void site_server::impl::serve_events(const httplib::Request& req, httplib::Response& res) {
  const std::string page = req.get_param_value("page");
  std::uint64_t since = 0;
  // A missing parameter reads as an empty string, which never equals the run id, so such a request
  // is told to reload.
  bool reload = req.get_param_value("run") != run_id;
  try {
    // Throws when the value is empty or does not start with a number. The page's build is then
    // unknown, and reloading is the answer that needs no knowledge of it.
    since = std::stoull(req.get_param_value("build"));
  } catch (...) {
    reload = true;
  }
  res.set_header("Cache-Control", "no-store");
  // The library calls the lambda again and again, one message a call, and its captures are the
  // state of this one connection. A browser that reconnects repeats the same URL, so it starts
  // again from the build in that URL and hears of everything changed since.
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, page, since, reload, first = true](std::size_t, httplib::DataSink& sink) mutable {
        std::string msg;
        {
          std::unique_lock lk(mu);
          // The first call does not wait, so a page learns at once of builds it missed and of its
          // current problems. Later calls release mu while they sleep.
          if (!first) changed_cv.wait_for(lk, KEEPALIVE, [&] { return stopping || build > since; });
          // Ending the stream gives its worker thread back, which run() needs before it can
          // return.
          if (stopping) return false;
          if (reload) {
            // The retry field tells the browser to wait 500 ms before it reconnects.
            msg = "retry: 500\ndata: {\"build\":" + std::to_string(build) +
                  ",\"reload\":true,\"changed\":[],\"problems\":[]}\n\n";
            reload = false;
          } else if (first || build > since) {
            msg = (first ? "retry: 500\n" : "") + event_for(since, page);
            // Done under the same lock as event_for(), so a build published meanwhile is either in
            // this message or still greater than since on the next call.
            since = std::max(since, build);
          } else {
            // A line that starts with ':' is a comment to the browser and raises no event.
            msg = ": idle\n\n";
          }
          first = false;
        }
        // Written without mu, so a slow client does not hold up publish() or other streams. A
        // failed write returns false and ends the stream.
        return sink.write(msg.data(), msg.size());
      });
}

site_server::site_server(server_options options)
    : impl_(std::make_unique<impl>(std::move(options))) {
  impl& s = *impl_;
  // Even a setting of 0 or 1 gives four workers, as open pages would otherwise soon leave none for
  // files.
  const auto threads = static_cast<std::size_t>(std::max(4, s.options.threads));
  s.http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Registered ahead of ".*", because the library takes the first pattern that matches; the other
  // way round this path would be looked up as a file.
  s.http.Get("/_pxd/events", [&s](const httplib::Request& req, httplib::Response& res) {
    s.serve_events(req, res);
  });
  s.http.Get(".*",
             [&s](const httplib::Request& req, httplib::Response& res) { s.serve_file(req, res); });
  // The parser takes a Content-Length that is no number for none; such a request is refused.
  s.http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length")) {
      const std::string n = req.get_header_value("Content-Length");
      // Refuses an empty value as well as "-1", "+5" and "12a".
      if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) {
        res.status = 400;
        res.set_content("400 Bad Request\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // An exception thrown inside a handler becomes a 500 for that request alone.
  s.http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
      });
}

// stop() does not wait for run() to return. The thread inside run() must be joined before the
// object is destroyed, as it still uses impl_.
site_server::~site_server() { stop(); }

bool site_server::bind(std::string& error) {
  impl& s = *impl_;
  // Held open for the life of the server: requests are resolved from this descriptor, not from the
  // path. O_DIRECTORY makes a root that is a plain file fail here.
  s.root_fd = ::open(s.options.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s.root_fd < 0) {
    error = s.options.root + ": " + std::strerror(errno);
    return false;
  }
  if (s.options.port == 0) {
    s.port = s.http.bind_to_any_port(s.options.bind);
  } else {
    s.port = s.http.bind_to_port(s.options.bind, s.options.port) ? s.options.port : -1;
  }
  if (s.port < 0) {
    error = "cannot listen on " + s.options.bind + " port " + std::to_string(s.options.port) +
            (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
    return false;
  }
  return true;
}

// -1 until bind() has succeeded.
int site_server::port() const { return impl_->port; }

void site_server::run() { impl_->http.listen_after_bind(); }

void site_server::stop() {
  {
    std::lock_guard lk(impl_->mu);
    // Set under mu so that a stream cannot miss it between testing its condition and going to
    // sleep.
    impl_->stopping = true;
  }
  // Must come along with the library's stop: run() waits for its workers, and a sleeping stream
  // could otherwise hold one until its 15-second wait ends.
  impl_->changed_cv.notify_all();
  impl_->http.stop();
}

std::uint64_t site_server::publish(build_news news) {
  std::uint64_t number = 0;
  {
    std::lock_guard lk(impl_->mu);
    impl& s = *impl_;
    number = ++s.build;
    // Clears the entries of rewritten and removed outputs first. Pages this build composed with
    // problems are put back by the loop below.
    for (const std::string& p : news.changed) s.problems.erase(p);
    for (auto& [page, list] : news.problems) {
      if (list.empty()) {
        s.problems.erase(page);
      } else {
        s.problems[page] = std::move(list);
      }
    }
    // A composed page is listed even if its output stayed the same, so a tab showing it reloads.
    // Only the keys are used, as the lists may have been moved from.
    for (auto& [page, list] : news.problems) news.changed.push_back(page);
    // std::unique drops only neighbouring duplicates, hence the sort.
    std::sort(news.changed.begin(), news.changed.end());
    news.changed.erase(std::unique(news.changed.begin(), news.changed.end()), news.changed.end());
    // Appended under the lock that raised the number, so history stays gapless and ascending, as
    // the test for lost builds in event_for() requires.
    s.history.emplace_back(number, std::move(news.changed));
    if (s.history.size() > HISTORY_LIMIT) s.history.pop_front();
  }
  // Notified after the lock is released, so that woken streams do not at once block on mu.
  impl_->changed_cv.notify_all();
  return number;
}

std::uint64_t site_server::build_number() const {
  std::lock_guard lk(impl_->mu);
  return impl_->build;
}

}  // namespace pxd::serve
