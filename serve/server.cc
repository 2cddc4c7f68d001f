#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <vector>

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

namespace {

constexpr std::string_view BOOKKEEPING_PREFIX = ".pxd-";
constexpr std::string_view PAGE_SUFFIX = ".html";

// The page that rel names without its suffix ("about" for "about.html"), open, or a status when
// there is none: what the hosts of static sites answer for a pretty URL.
opened open_pretty(int root_fd, const std::string& rel) {
  opened r;
  const std::string page = rel + std::string(PAGE_SUFFIX);
  open_file f(open_beneath(root_fd, page.c_str()));
  if (f.get() < 0) {
    r.status = status_of_errno(errno);
    // Named so that its 404 reloads into the page once a build writes it.
    if (errno == ENOENT) r.relative = page;
    return r;
  }
  if (::fstat(f.get(), &r.st) != 0) return r;
  if (!S_ISREG(r.st.st_mode)) {
    r.status = open_status::missing;
    return r;
  }
  r.status = open_status::ok;
  r.file = std::move(f);
  r.relative = page;
  return r;
}

}  // namespace

opened open_under(int root_fd, std::string_view path) {
  opened r;
  if (path.find('\0') != std::string_view::npos || path.empty() || path.front() != '/') {
    r.status = open_status::refused;
    return r;
  }
  // Segments as they are; "." and empty ones are dropped, ".." is never climbed.
  std::string rel;
  std::size_t i = 1;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      r.status = open_status::refused;
      return r;
    }
    if (seg.starts_with(BOOKKEEPING_PREFIX)) {
      r.status = open_status::missing;
      return r;
    }
    if (!seg.empty() && seg != ".") {
      if (!rel.empty()) rel += '/';
      rel += seg;
    }
    i = j + 1;
  }
  const bool slash_at_end = path.back() == '/';
  const bool may_be_pretty = !slash_at_end && !rel.empty();

  open_file f(open_beneath(root_fd, rel.empty() ? "." : rel.c_str()));
  if (f.get() < 0) {
    const int e = errno;
    if (may_be_pretty && e == ENOENT) {
      opened pretty = open_pretty(root_fd, rel);
      if (pretty.status != open_status::missing) return pretty;
      // A 404 of "about" waits for about.html; one of "logo.png" for nothing but itself.
      const std::size_t base = rel.rfind('/') + 1;
      if (!pretty.relative.empty() && rel.find('.', base) == std::string::npos) return pretty;
    }
    r.status = status_of_errno(e);
    if (r.status == open_status::missing)
      r.relative = slash_at_end ? (rel.empty() ? "" : rel + "/") + "index.html" : rel;
    return r;
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return r;
  if (S_ISDIR(st.st_mode)) {
    if (may_be_pretty) {
      // "about" names about.html before the folder about/, as it does where there is no folder.
      opened pretty = open_pretty(root_fd, rel);
      if (pretty.status == open_status::ok) return pretty;
      r.status = open_status::folder;
      r.relative = rel;
      return r;
    }
    open_file index(open_beneath(f.get(), "index.html"));
    rel = rel.empty() ? "index.html" : rel + "/index.html";
    if (index.get() < 0) {
      r.status = status_of_errno(errno);
      if (r.status == open_status::missing) r.relative = rel;
      return r;
    }
    if (::fstat(index.get(), &st) != 0) return r;
    f = std::move(index);
  }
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

using steady = std::chrono::steady_clock;

// A file is sent in pieces of this size, so a connection holds no more of it at a time.
constexpr std::size_t FILE_PIECE = 64 * 1024;
// Builds a page that connects late can still be told of, whatever their size.
constexpr std::size_t MAX_HISTORY_BUILDS = 4096;
// How long a connection closed after its answer still reads what its client sends.
constexpr auto DRAIN_TIME = std::chrono::seconds(2);
// What a remembered build costs beyond its paths.
constexpr std::size_t HISTORY_ENTRY_COST = 64;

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

std::string_view trim_space(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

bool etag_listed(std::string_view header, std::string_view tag) {
  std::size_t i = 0;
  while (i < header.size()) {
    std::size_t j = header.find(',', i);
    if (j == std::string_view::npos) j = header.size();
    std::string_view t = trim_space(header.substr(i, j - i));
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

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool same_text_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

constexpr std::string_view NOT_FOUND_PAGE =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>404 Not Found</title></head>\n"
    "<body><h1>404 Not Found</h1><p>No file of the site has this name.</p></body></html>\n";

// ---- requests ------------------------------------------------------------------------------

// tchar of a field name or method: what may stand in a token.
constexpr std::array<bool, 256> TOKEN_BYTES = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return TOKEN_BYTES[static_cast<unsigned char>(c)];
  });
}

struct request {
  std::string method;
  std::string target;                                       // as sent
  int minor = 1;                                            // HTTP/1.minor
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case

  // The value of the field name (lower case), nullptr when absent.
  const std::string* field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return &v;
    return nullptr;
  }
  std::size_t count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(fields.begin(), fields.end(),
                                                  [&](const auto& f) { return f.first == name; }));
  }
  // Whether the Connection field lists token (lower case).
  bool connection_says(std::string_view token) const {
    const std::string* v = field("connection");
    if (v == nullptr) return false;
    std::size_t i = 0;
    while (i <= v->size()) {
      std::size_t j = v->find(',', i);
      if (j == std::string::npos) j = v->size();
      if (same_text_any_case(trim_space(std::string_view(*v).substr(i, j - i)), token)) return true;
      i = j + 1;
    }
    return false;
  }
};

enum class head_state { incomplete, complete, bad };

struct parsed_head {
  head_state state = head_state::incomplete;
  request req;
  std::size_t consumed = 0;  // bytes of the head, its blank line included
  int status = 400;          // for bad
};

// The lines of the head that ends at end, without their line ends, up to its blank line.
std::vector<std::string_view> head_lines(std::string_view in, std::size_t end) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < end) {
    std::size_t nl = in.find('\n', at);
    std::string_view line = in.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = nl + 1;
    if (line.empty()) break;
    lines.push_back(line);
  }
  return lines;
}

// method SP request-target SP HTTP-version, one space each, read into req: 0, or the status
// that refuses the line.
int read_request_line(std::string_view line, request& req) {
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return 400;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return 400;
  if (std::any_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      }))
    return 400;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      !std::isdigit(static_cast<unsigned char>(version[5])) ||
      !std::isdigit(static_cast<unsigned char>(version[7])))
    return 400;
  if (version[5] != '1') return 505;
  req.method = method;
  req.target = target;
  req.minor = version[7] - '0';
  return 0;
}

// The header fields, read into req; false when one is refused.
bool read_fields(std::span<const std::string_view> fields, request& req) {
  for (const std::string_view f : fields) {
    const std::size_t colon = f.find(':');
    // A field folded onto a line of its own, or a name with space before its colon, is refused:
    // read in different ways by different parsers, it is how requests are smuggled.
    if (colon == std::string_view::npos || !is_token(f.substr(0, colon))) return false;
    const std::string_view value = trim_space(f.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char c) {
          const auto u = static_cast<unsigned char>(c);
          return (u < 0x20 && u != '\t') || u == 0x7f;
        }))
      return false;
    req.fields.emplace_back(lowered(f.substr(0, colon)), std::string(value));
  }
  return true;
}

// The request head at the start of in, once its blank line is there. scanned carries, between
// calls on the same growing buffer, how far the search for that line got, so that a head sent a
// byte at a time is not searched again from its start for every byte.
parsed_head parse_head(std::string_view in, std::size_t& scanned) {
  parsed_head r;
  std::size_t end = std::string_view::npos;
  for (std::size_t i = std::max<std::size_t>(scanned, 1); i < in.size(); ++i) {
    if (in[i] != '\n') continue;
    if (in[i - 1] == '\n' || (i >= 2 && in[i - 1] == '\r' && in[i - 2] == '\n')) {
      end = i + 1;
      break;
    }
  }
  if (end == std::string_view::npos) {
    scanned = in.size();
    const std::size_t first_line = in.find('\n');
    if (first_line == std::string_view::npos ? in.size() > MAX_REQUEST_LINE
                                             : first_line > MAX_REQUEST_LINE + 1) {
      r.state = head_state::bad;
      r.status = 414;
    } else if (in.size() > MAX_REQUEST_HEAD) {
      r.state = head_state::bad;
      r.status = 431;
    }
    return r;
  }
  scanned = 0;
  r.consumed = end;
  r.state = head_state::bad;
  if (end > MAX_REQUEST_HEAD) {
    r.status = 431;
    return r;
  }
  const std::vector<std::string_view> lines = head_lines(in, end);
  if (lines.empty()) return r;
  if (lines.front().size() > MAX_REQUEST_LINE) {
    r.status = 414;
    return r;
  }
  if (lines.size() - 1 > MAX_HEADER_FIELDS) {
    r.status = 431;
    return r;
  }
  if (const int refused = read_request_line(lines.front(), r.req); refused != 0) {
    r.status = refused;
    return r;
  }
  if (!read_fields(std::span(lines).subspan(1), r.req)) return r;
  r.state = head_state::complete;
  return r;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s with its %XX escapes decoded ('+' too, as a space, in a query); false on a broken escape.
bool percent_decode(std::string_view s, bool plus_is_space, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return true;
}

// The value of key in a query ("a=1&b=2"), decoded; empty when absent or broken.
std::string query_value(std::string_view query, std::string_view key) {
  std::size_t i = 0;
  while (i <= query.size()) {
    std::size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    const std::string_view pair = query.substr(i, j - i);
    const std::size_t eq = pair.find('=');
    std::string name;
    if (percent_decode(pair.substr(0, eq), true, name) && name == key) {
      std::string value;
      if (eq != std::string_view::npos && percent_decode(pair.substr(eq + 1), true, value))
        return value;
      return {};
    }
    i = j + 1;
  }
  return {};
}

// A path for a Location field: each byte beyond the unreserved ones and '/' escaped, so that the
// field names a path of this server and nothing a client could read as another host.
std::string percent_encode_path(std::string_view path) {
  static constexpr std::string_view HEX = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[u >> 4];
      out += HEX[u & 15];
    }
  }
  return out;
}

// What a Range field asks of a file of size bytes: nothing (absent, several ranges, or a form not
// understood: the whole file is sent), the bytes [first, last], or nothing it holds (416).
struct byte_range {
  enum { whole, part, unsatisfiable } kind = whole;
  std::uint64_t first = 0, last = 0;
};

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      }))
    return false;
  out = 0;
  for (const char c : s) out = out * 10 + static_cast<std::uint64_t>(c - '0');
  return true;
}

byte_range parse_range(std::string_view field, std::uint64_t size) {
  byte_range r;
  field = trim_space(field);
  if (field.substr(0, 6) != "bytes=" || field.find(',') != std::string_view::npos) return r;
  const std::string_view bounds = trim_space(field.substr(6));
  const std::size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) return r;
  const std::string_view a = bounds.substr(0, dash);
  const std::string_view b = bounds.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {  // the last b bytes
    if (!parse_number(b, last)) return r;
    if (last == 0 || size == 0) {
      r.kind = byte_range::unsatisfiable;
      return r;
    }
    r.kind = byte_range::part;
    r.first = size - std::min(last, size);
    r.last = size - 1;
    return r;
  }
  if (!parse_number(a, first)) return r;
  if (b.empty()) {
    last = UINT64_MAX;
  } else if (!parse_number(b, last) || last < first) {
    return r;
  }
  if (first >= size) {
    r.kind = byte_range::unsatisfiable;
    return r;
  }
  r.kind = byte_range::part;
  r.first = first;
  r.last = std::min(last, size - 1);
  return r;
}

std::string_view reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Internal Server Error";
  }
}

// A response on its way to being written: status, fields, and a body in memory or a file's range.
struct response {
  int status = 200;
  std::string fields;  // "Name: value\r\n" each
  std::string body;
  open_file file;  // when set, the body is bytes [file_at, file_at + length) of it
  std::uint64_t file_at = 0;
  std::uint64_t length = 0;  // of the body, either kind
  bool close = false;

  void field(std::string_view name, std::string_view value) {
    fields.append(name).append(": ").append(value).append("\r\n");
  }
  void text(int code, std::string_view content) {
    status = code;
    field("Content-Type", "text/plain; charset=utf-8");
    body = content;
    length = body.size();
  }
};

}  // namespace

bool host_allowed(std::string_view host, std::string_view bind,
                  const std::vector<std::string>& allowed) {
  std::string name;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = lowered(host.substr(1, close - 1));
    host.remove_prefix(close + 1);
    if (!host.empty() && host.front() != ':') return false;
  } else {
    const std::size_t colon = host.find(':');
    name = lowered(host.substr(0, colon));
    host.remove_prefix(colon == std::string_view::npos ? host.size() : colon);
  }
  if (!host.empty()) {  // ":port"
    host.remove_prefix(1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        }))
      return false;
  }
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;

  in_addr v4{};
  in6_addr v6{};
  const bool is_v4 = ::inet_pton(AF_INET, name.c_str(), &v4) == 1;
  const bool is_v6 = !is_v4 && ::inet_pton(AF_INET6, name.c_str(), &v6) == 1;
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  if (is_v4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
  if (is_v6 && IN6_IS_ADDR_LOOPBACK(&v6)) return true;

  std::string bound = lowered(bind);
  if (bound.size() >= 2 && bound.front() == '[' && bound.back() == ']')
    bound = bound.substr(1, bound.size() - 2);
  if (name == bound) return true;
  if ((bound == "0.0.0.0" || bound == "::" || bound.empty()) && (is_v4 || is_v6)) return true;
  for (const std::string& a : allowed) {
    std::string want = lowered(a);
    if (!want.empty() && want.back() == '.') want.pop_back();
    if (name == want) return true;
  }
  return false;
}

struct site_server::impl {
  // One client. Its output goes out in order: what is queued, then the file's range; only then
  // is its next request read, so a pipelined burst is answered in order with bounded memory.
  struct connection {
    open_file fd;
    std::string in;
    std::size_t scanned = 0;
    std::deque<std::shared_ptr<const std::string>> out;
    std::size_t out_at = 0;  // bytes of out.front() already sent
    open_file file;
    std::uint64_t file_at = 0, file_left = 0;
    bool close_after = false;  // once the output is out
    bool peer_done = false;    // the client sends no more
    bool stream = false;       // an event stream: what it sends is ignored
    // Answered and closed for sending; what the client still sends is read and dropped for a
    // moment, so that closing with unread bytes does not reset the connection before the client
    // has read the answer.
    bool draining = false;
    steady::time_point drain_until;
    std::uint64_t since = 0;  // the stream's page has heard of builds up to this one
    std::string page;
    steady::time_point request_started, idle_since, last_progress, last_sent;
    std::uint32_t events = 0;  // what epoll watches for it

    bool busy() const { return !out.empty() || file_left > 0; }
    void queue(std::string bytes) {
      out.push_back(std::make_shared<const std::string>(std::move(bytes)));
    }
  };

  server_options options;
  int root_fd = -1;
  int port = -1;
  open_file listener;
  open_file epoll;
  open_file wake;  // an eventfd: publish() and stop() ring it
  std::string run_id = random_run_id();
  std::atomic<bool> stopping{false};
  std::map<int, std::unique_ptr<connection>> connections;
  std::size_t max_connections = 256;
  steady::time_point accept_paused_until{};

  mutable std::mutex mu;  // guards what publish() changes: build, history, problems
  std::uint64_t build = 0;
  // A build's changed outputs, sorted and '\0'-separated; too_many when over the list limit.
  struct past_build {
    std::uint64_t number = 0;
    std::string paths;
    bool too_many = false;
  };
  std::deque<past_build> history;
  std::size_t history_bytes = 0;
  std::map<std::string, std::vector<page_problem>> problems;
  // The "changed" lists of this round of events, by the build a stream last heard of; the
  // loop's own, cleared whenever a build is published.
  std::map<std::uint64_t, std::shared_ptr<const std::string>> changed_cache;
  std::uint64_t cached_build = 0;

  explicit impl(server_options o) : options(std::move(o)) {}
  ~impl() {
    if (root_fd >= 0) ::close(root_fd);
  }

  void ring() const {
    const std::uint64_t one = 1;
    if (wake.get() >= 0) (void)!::write(wake.get(), &one, sizeof one);
  }

  void loop();
  void accept_all(steady::time_point now);
  void on_ready(connection& c, std::uint32_t ev, steady::time_point now);
  void advance(connection& c, steady::time_point now);
  enum class flushed { done, blocked, failed };
  flushed flush(connection& c, steady::time_point now);
  void watch(connection& c);
  void close_connection(int fd) { connections.erase(fd); }
  void check_clocks(steady::time_point now);
  bool queue_event(connection& c);

  // The response to one request. A request for the event stream makes c a stream, with its
  // head and first event queued on it; what is returned is then not sent.
  response answer(const request& req, connection& c);
  response serve_file(const request& req, std::string_view path, std::string_view query);
  std::string page_script(const std::string& relative) const {
    std::uint64_t served_build = 0;
    {
      std::lock_guard lk(mu);
      served_build = build;
    }
    return live_script(run_id, served_build, relative);
  }
  // Queues on c the event for its page, which last heard of build since (or, with reload, is
  // told to reload). Called with mu held.
  void queue_event_for(connection& c, std::uint64_t since, bool reload);
};

void site_server::impl::queue_event_for(connection& c, std::uint64_t since, bool reload) {
  std::string head = "data: {\"build\":" + std::to_string(build);
  static constexpr std::string_view RELOAD = ",\"reload\":true,\"changed\":[],\"problems\":[]}\n\n";
  bool lost = reload || (since < build && (history.empty() || history.front().number > since + 1));
  if (cached_build != build) {
    changed_cache.clear();
    cached_build = build;
  }
  std::shared_ptr<const std::string>& changed = changed_cache[since];
  if (!lost && !changed) {
    std::set<std::string_view> names;
    std::size_t bytes = 0;
    for (const past_build& b : history) {
      if (b.number <= since) continue;
      if (b.too_many) {
        lost = true;
        break;
      }
      std::size_t i = 0;
      while (i < b.paths.size()) {
        const std::size_t j = b.paths.find('\0', i);
        if (names.insert(std::string_view(b.paths).substr(i, j - i)).second) bytes += j - i + 3;
        i = j + 1;
      }
      if (bytes > CHANGED_LIST_BYTES) {
        lost = true;
        break;
      }
    }
    if (!lost) {
      std::string list = "[";
      for (const std::string_view p : names) {
        if (list.size() > 1) list += ',';
        append_json_string(list, p);
      }
      list += ']';
      changed = std::make_shared<const std::string>(std::move(list));
    }
  }
  if (lost || !changed) return c.queue(head.append(RELOAD));
  // The list is the same for every page that heard of the same build: queued, not copied.
  c.queue(head + ",\"changed\":");
  c.out.push_back(changed);
  const auto found = problems.find(c.page);
  c.queue(",\"problems\":" +
          (found == problems.end() ? std::string("[]") : problems_json(found->second)) + "}\n\n");
}

namespace {

// Whether the client's copy, named by its validators, is the file's: ETag first, else the date.
bool client_copy_fresh(const request& req, std::string_view tag, std::time_t modified,
                       bool second_over) {
  if (const std::string* tags = req.field("if-none-match")) return etag_listed(*tags, tag);
  if (const std::string* date = req.field("if-modified-since")) {
    std::time_t since = 0;
    return second_over && parse_http_date(*date, since) && modified <= since;
  }
  return false;
}

// The file of res's fields, whole or the range asked for, to be sent from its descriptor.
response streamed(const request& req, opened& o, const std::string& tag, response res) {
  // Streamed from the descriptor opened above: a build replaces files by renaming new ones into
  // place, so what is read stays the file that was validated, however large.
  const auto size = static_cast<std::uint64_t>(o.st.st_size);
  res.field("Accept-Ranges", "bytes");
  byte_range range;
  const std::string* asked = req.field("range");
  const std::string* if_range = req.field("if-range");
  if (asked != nullptr && req.method == "GET" && (if_range == nullptr || *if_range == tag))
    range = parse_range(*asked, size);
  if (range.kind == byte_range::unsatisfiable) {
    response refused;
    refused.text(416, "416 Range Not Satisfiable\n");
    refused.field("Content-Range", "bytes */" + std::to_string(size));
    return refused;
  }
  res.file = std::move(o.file);
  res.length = size;
  if (range.kind == byte_range::part) {
    res.status = 206;
    res.field("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                   std::to_string(range.last) + "/" + std::to_string(size));
    res.file_at = range.first;
    res.length = range.last - range.first + 1;
  }
  return res;
}

// A request target in origin-form "/path?query" stays as it is; one in absolute-form
// "http://host/path?query" becomes its origin-form, and its host stands for the Host field.
// False for any other form.
bool to_origin_form(std::string_view& target, std::string_view& host) {
  if (target.front() == '/') return true;
  const std::size_t scheme = target.find("://");
  const std::string_view name = target.substr(0, scheme);
  if (scheme == std::string_view::npos ||
      !(same_text_any_case(name, "http") || same_text_any_case(name, "https")))
    return false;
  target.remove_prefix(scheme + 3);
  const std::size_t slash = target.find_first_of("/?");
  host = target.substr(0, slash);
  target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  return target.front() != '?';
}

}  // namespace

response site_server::impl::serve_file(const request& req, std::string_view path,
                                       std::string_view query) {
  response res;
  opened o = open_under(root_fd, path);
  switch (o.status) {
    case open_status::ok:
      break;
    case open_status::folder: {
      // From the path as opened, never from what was sent: "//host" would name another server.
      std::string to = "/" + percent_encode_path(o.relative) + "/";
      if (!query.empty()) to.append("?").append(query);
      res.text(301, "301 Moved Permanently: " + to + "\n");
      res.field("Location", to);
      return res;
    }
    case open_status::missing: {
      res.status = 404;
      res.field("Cache-Control", "no-store");
      res.field("Content-Type", "text/html; charset=utf-8");
      // A page that is not there yet reloads once a build writes it.
      const bool page = content_type_for(o.relative).rfind("text/html", 0) == 0;
      res.body = page ? inject_before_body_end(NOT_FOUND_PAGE, page_script(o.relative))
                      : std::string(NOT_FOUND_PAGE);
      res.length = res.body.size();
      return res;
    }
    case open_status::refused:
      res.text(403, "403 Forbidden: outside the site\n");
      return res;
    case open_status::failed:
      res.text(500, std::string("500 Internal Server Error: ") + std::strerror(errno) + "\n");
      return res;
  }
  const std::string tag = entity_tag(o.st);
  const std::string_view type = content_type_for(o.relative);
  const bool page = type.rfind("text/html", 0) == 0;
  res.field("ETag", tag);
  // Last-Modified counts whole seconds, so it is given only for a second that is over: a client
  // that names it then holds a copy fetched after every write of that second.
  const std::time_t now = std::time(nullptr);
  const bool second_over = o.st.st_mtim.tv_sec < now;
  if (second_over) res.field("Last-Modified", http_date(o.st.st_mtim.tv_sec));
  // Pages carry the build they were served from: never kept, always asked for again.
  res.field("Cache-Control", page ? "no-store" : "no-cache");

  if (client_copy_fresh(req, tag, o.st.st_mtim.tv_sec, second_over)) {
    res.status = 304;
    return res;
  }
  res.field("Content-Type", type);

  if (page) {
    // Pages are sent whole: what a range of one would count is the page with its script.
    std::string body;
    body.reserve(static_cast<std::size_t>(o.st.st_size));
    if (read_all(o.file.get(), body) != 0) {
      res = response{};
      res.text(500, "500 Internal Server Error: read failed\n");
      return res;
    }
    res.body = inject_before_body_end(body, page_script(o.relative));
    res.length = res.body.size();
    return res;
  }
  return streamed(req, o, tag, std::move(res));
}

response site_server::impl::answer(const request& req, connection& c) {
  response res;
  const std::string* length = req.field("content-length");
  const bool digits = length != nullptr && !length->empty() &&
                      length->find_first_not_of("0123456789") == std::string::npos;
  if ((length != nullptr && !digits) || req.count("content-length") > 1 || req.count("host") > 1 ||
      (req.minor >= 1 && req.count("host") == 0)) {
    res.text(400, "400 Bad Request\n");
    res.close = true;
    return res;
  }
  // Bodies are refused unread: the preview takes none, and one left unread would be read as the
  // next request.
  if (req.field("transfer-encoding") != nullptr ||
      (digits && length->find_first_not_of('0') != std::string::npos)) {
    res.text(413, "413 Content Too Large: this server takes no request bodies\n");
    res.close = true;
    return res;
  }
  std::string_view target = req.target;
  std::string_view host = req.field("host") != nullptr ? *req.field("host") : std::string_view();
  if (!to_origin_form(target, host)) {
    res.text(400, "400 Bad Request\n");
    res.close = true;
    return res;
  }
  if (req.minor >= 1 || !host.empty()) {
    if (!host_allowed(host, options.bind, options.allowed_hosts)) {
      res.text(403,
               "403 Forbidden: this server answers only for its own address and names "
               "(pxd serve --allow-host adds one)\n");
      return res;
    }
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.text(405, "405 Method Not Allowed\n");
    res.field("Allow", "GET, HEAD");
    return res;
  }
  const std::size_t question = target.find('?');
  const std::string_view raw_path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  std::string path;
  if (!percent_decode(raw_path, false, path)) {
    res.text(400, "400 Bad Request: a broken %-escape\n");
    return res;
  }
  if (path == "/_pxd/events") {
    c.page = query_value(query, "page");
    bool reload = query_value(query, "run") != run_id;
    std::uint64_t since = 0;
    if (!parse_number(query_value(query, "build"), since)) reload = true;
    c.queue(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\nretry: 500\n");
    {
      std::lock_guard lk(mu);
      queue_event_for(c, since, reload);
      c.since = reload ? build : std::max(since, build);
    }
    c.stream = true;
    return res;
  }
  return serve_file(req, path, query);
}

void site_server::impl::watch(connection& c) {
  std::uint32_t want = 0;
  if (!c.peer_done && (c.stream || c.draining || c.in.size() <= MAX_REQUEST_HEAD)) want |= EPOLLIN;
  if (c.busy()) want |= EPOLLOUT;
  if (want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.fd = c.fd.get();
  ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
  c.events = want;
}

site_server::impl::flushed site_server::impl::flush(connection& c, steady::time_point now) {
  while (c.busy()) {
    if (c.out.empty()) {
      std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(c.file_left, FILE_PIECE)),
                        '\0');
      const ssize_t n =
          ::pread(c.file.get(), piece.data(), piece.size(), static_cast<off_t>(c.file_at));
      // The length is promised: a file that shrank leaves the client nothing but the close.
      if (n <= 0) return flushed::failed;
      piece.resize(static_cast<std::size_t>(n));
      c.file_at += static_cast<std::uint64_t>(n);
      c.file_left -= static_cast<std::uint64_t>(n);
      if (c.file_left == 0) c.file = open_file();
      c.queue(std::move(piece));
    }
    const std::string& front = *c.out.front();
    const ssize_t n = ::send(c.fd.get(), front.data() + c.out_at, front.size() - c.out_at,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return flushed::blocked;
      return flushed::failed;
    }
    c.last_progress = now;
    c.last_sent = now;
    c.out_at += static_cast<std::size_t>(n);
    if (c.out_at == front.size()) {
      c.out.pop_front();
      c.out_at = 0;
    }
  }
  c.idle_since = now;
  return flushed::done;
}

bool site_server::impl::queue_event(connection& c) {
  std::lock_guard lk(mu);
  if (build <= c.since) return false;
  queue_event_for(c, c.since, false);
  c.since = build;
  return true;
}

void site_server::impl::advance(connection& c, steady::time_point now) {
  const int fd = c.fd.get();
  for (;;) {
    const flushed f = flush(c, now);
    if (f == flushed::failed) return close_connection(fd);
    if (f == flushed::blocked) break;
    if (c.close_after) {
      if (!c.draining) {
        ::shutdown(fd, SHUT_WR);
        c.draining = true;
        c.drain_until = now + DRAIN_TIME;
      }
      if (c.peer_done) return close_connection(fd);
      break;
    }
    if (c.stream) {
      if (queue_event(c)) continue;
      if (c.peer_done) return close_connection(fd);
      break;
    }
    // Empty lines before a request are allowed for clients that end a body with one too many.
    const std::size_t blank = std::min(c.in.find_first_not_of("\r\n"), c.in.size());
    if (blank > 0) {
      c.in.erase(0, blank);
      c.scanned = 0;
    }
    parsed_head h = parse_head(c.in, c.scanned);
    if (h.state == head_state::incomplete) {
      if (c.peer_done) return close_connection(fd);
      break;
    }
    response res;
    if (h.state == head_state::bad) {
      res.text(h.status, std::to_string(h.status) + " " + std::string(reason_of(h.status)) + "\n");
      res.close = true;
    } else {
      try {
        res = answer(h.req, c);
      } catch (...) {  // out of memory, most likely: this request fails, the server goes on
        res = response{};
        res.text(500, "500 Internal Server Error\n");
        res.close = true;
      }
      if (h.req.minor == 0 ? !h.req.connection_says("keep-alive") : h.req.connection_says("close"))
        res.close = true;
    }
    c.in.erase(0, h.consumed);
    c.scanned = 0;
    c.request_started = now;
    if (c.stream) continue;
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " ";
    head.append(reason_of(res.status)).append("\r\n");
    head += "Date: " + http_date(std::time(nullptr)) + "\r\n";
    head += res.fields;
    if (res.status != 304) head += "Content-Length: " + std::to_string(res.length) + "\r\n";
    if (res.close) head += "Connection: close\r\n";
    head += "\r\n";
    const bool with_body = h.state == head_state::bad || h.req.method != "HEAD";
    if (with_body && res.status != 304) {
      if (res.file.get() >= 0) {
        c.file = std::move(res.file);
        c.file_at = res.file_at;
        c.file_left = res.length;
      } else {
        head += res.body;
      }
    }
    c.queue(std::move(head));
    c.close_after = res.close;
  }
  watch(c);
}

void site_server::impl::on_ready(connection& c, std::uint32_t ev, steady::time_point now) {
  const int fd = c.fd.get();
  if ((ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !c.peer_done) {
    // Reads what there is, up to what one head may hold beyond what is waiting.
    std::array<char, 16384> buf{};
    for (;;) {
      const bool dropped = c.stream || c.draining;
      if (!dropped && c.in.size() > MAX_REQUEST_HEAD) break;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return close_connection(fd);
      }
      if (n == 0) {
        c.peer_done = true;
        break;
      }
      if (dropped) continue;
      if (c.in.empty()) c.request_started = now;
      c.in.append(buf.data(), static_cast<std::size_t>(n));
    }
  } else if ((ev & (EPOLLHUP | EPOLLERR)) != 0 && !c.busy()) {
    return close_connection(fd);
  }
  advance(c, now);
}

void site_server::impl::accept_all(steady::time_point now) {
  for (;;) {
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: the listener stays ready, so it is left alone for a moment rather
      // than spun on; the clocks free what idle connections hold.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        accept_paused_until = now + std::chrono::milliseconds(100);
      return;
    }
    if (connections.size() >= max_connections) {
      ::close(fd);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<connection>();
    c->fd = open_file(fd);
    c->idle_since = c->request_started = c->last_progress = c->last_sent = now;
    c->events = EPOLLIN;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) continue;  // c closes fd
    connections.emplace(fd, std::move(c));
  }
}

void site_server::impl::check_clocks(steady::time_point now) {
  const server_timeouts& t = options.timeouts;
  std::vector<int> late, stuck, due;
  for (auto& [fd, c] : connections) {
    if (c->draining) {
      if (now > c->drain_until) late.push_back(fd);
    } else if (c->busy()) {
      if (now - c->last_progress > t.write) stuck.push_back(fd);
    } else if (c->stream) {
      if (now - c->last_sent >= t.keepalive) due.push_back(fd);
    } else if (c->close_after) {
      late.push_back(fd);
    } else if (!c->in.empty()) {
      if (now - c->request_started > t.head) {
        c->queue("HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        c->close_after = true;
        c->last_progress = now;
        due.push_back(fd);
      }
    } else if (now - c->idle_since > t.idle) {
      late.push_back(fd);
    }
  }
  for (const int fd : late) close_connection(fd);
  // Reset, not closed: a close would leave the kernel holding what the client does not take,
  // megabytes a connection, until it gave up on its own.
  for (const int fd : stuck) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close_connection(fd);
  }
  for (const int fd : due) {
    connection& c = *connections.at(fd);
    if (c.stream) {
      c.queue(": idle\n\n");
      c.last_progress = now;
    }
    advance(c, now);
  }
}

void site_server::impl::loop() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake.get();
  ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev);
  bool listening = false;
  const auto& t = options.timeouts;
  const auto tick = std::clamp(std::min({t.head, t.idle, t.write, t.keepalive}) / 4,
                               std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  steady::time_point last_check = steady::now();
  std::array<epoll_event, 128> ready{};
  while (!stopping.load()) {
    const steady::time_point before = steady::now();
    const bool want_listen = before >= accept_paused_until;
    if (want_listen != listening) {
      epoll_event l{};
      l.events = EPOLLIN;
      l.data.fd = listener.get();
      ::epoll_ctl(epoll.get(), want_listen ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener.get(), &l);
      listening = want_listen;
    }
    const int n = ::epoll_wait(epoll.get(), ready.data(), static_cast<int>(ready.size()),
                               static_cast<int>(tick.count()));
    if (stopping.load()) break;
    const steady::time_point now = steady::now();
    bool news = false;
    for (int i = 0; i < n; ++i) {
      const int fd = ready[static_cast<std::size_t>(i)].data.fd;
      if (fd == listener.get()) {
        accept_all(now);
      } else if (fd == wake.get()) {
        std::uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
        news = true;
      } else if (const auto found = connections.find(fd); found != connections.end()) {
        on_ready(*found->second, ready[static_cast<std::size_t>(i)].events, now);
      }
    }
    if (news) {
      std::vector<int> streams;
      for (const auto& [fd, c] : connections)
        if (c->stream && !c->busy()) streams.push_back(fd);
      for (const int fd : streams) advance(*connections.at(fd), now);
    }
    if (now - last_check >= tick) {
      check_clocks(now);
      last_check = now;
    }
  }
  connections.clear();
}

site_server::site_server(server_options options)
    : impl_(std::make_unique<impl>(std::move(options))) {}

// stop() does not wait for run() to return. The thread inside run() must be joined before the
// object is destroyed, as it still uses impl_.
site_server::~site_server() { stop(); }

bool site_server::bind(std::string& error) {
  impl& s = *impl_;
  s.root_fd = ::open(s.options.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s.root_fd < 0) {
    error = s.options.root + ": " + std::strerror(errno);
    return false;
  }
  const std::string where =
      "cannot listen on " + s.options.bind + " port " + std::to_string(s.options.port) + ": ";
  std::string host = s.options.bind;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(s.options.port);
  if (const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    error = where + ::gai_strerror(rc);
    return false;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
  int err = EADDRNOTAVAIL;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    open_file sock(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (sock.get() < 0) {
      err = errno;
      continue;
    }
    // SO_REUSEADDR lets a restarted server take its port back from connections in TIME_WAIT;
    // it never lets two sockets listen on one port. SO_REUSEPORT, which would, is not set.
    const int one = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(sock.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(sock.get(), 512) != 0) {
      err = errno;
      continue;
    }
    s.listener = std::move(sock);
    break;
  }
  if (s.listener.get() < 0) {
    error = where + std::strerror(err);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&bound), &size);
  s.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  s.epoll = open_file(::epoll_create1(EPOLL_CLOEXEC));
  s.wake = open_file(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (s.epoll.get() < 0 || s.wake.get() < 0) {
    error = std::string("cannot serve: ") + std::strerror(errno);
    return false;
  }
  // Every open page holds a connection: as many as the descriptors allow, less a reserve for
  // the files being sent and the build that runs beside the server.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
      ::setrlimit(RLIMIT_NOFILE, &files);
      ::getrlimit(RLIMIT_NOFILE, &files);
    }
    const auto fds = static_cast<std::size_t>(files.rlim_cur);
    s.max_connections = fds > 512 ? (fds - 256) / 2 : 64;
  }
  return true;
}

// -1 until bind() has succeeded.
int site_server::port() const { return impl_->port; }

void site_server::run() {
  if (impl_->listener.get() < 0 || impl_->stopping.load()) return;
  impl_->loop();
}

void site_server::stop() {
  impl_->stopping.store(true);
  impl_->ring();
}

std::uint64_t site_server::publish(build_news news) {
  std::uint64_t number = 0;
  {
    std::lock_guard lk(impl_->mu);
    impl& s = *impl_;
    number = ++s.build;
    for (const std::string& p : news.changed) s.problems.erase(p);
    for (auto& [page, list] : news.problems) {
      if (list.empty()) {
        s.problems.erase(page);
      } else {
        s.problems[page] = std::move(list);
      }
    }
    for (auto& [page, list] : news.problems) news.changed.push_back(page);
    std::sort(news.changed.begin(), news.changed.end());
    news.changed.erase(std::unique(news.changed.begin(), news.changed.end()), news.changed.end());
    impl::past_build b;
    b.number = number;
    std::size_t bytes = 0;
    for (const std::string& p : news.changed) bytes += p.size() + 1;
    if (bytes > CHANGED_LIST_BYTES) {
      b.too_many = true;
    } else {
      b.paths.reserve(bytes);
      for (const std::string& p : news.changed) b.paths.append(p).push_back('\0');
    }
    s.history_bytes += b.paths.size() + HISTORY_ENTRY_COST;
    s.history.push_back(std::move(b));
    while (s.history.size() > 1 &&
           (s.history_bytes > HISTORY_BYTES || s.history.size() > MAX_HISTORY_BUILDS)) {
      s.history_bytes -= s.history.front().paths.size() + HISTORY_ENTRY_COST;
      s.history.pop_front();
    }
  }
  impl_->ring();
  return number;
}

std::uint64_t site_server::build_number() const {
  std::lock_guard lk(impl_->mu);
  return impl_->build;
}

std::size_t site_server::history_bytes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->history_bytes;
}

}  // namespace pxd::serve
