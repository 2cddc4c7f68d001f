#include "links/links.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "fopenmkdir/fopenmkdir.h"
#include "links/html.h"

namespace pxd::links {

namespace {

// ---------------------------------------------------------------------------------------------
// The files of the site

struct dir_closer {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

struct site_files {
  std::unordered_set<std::string> files;    // every file's path under OUT
  std::unordered_set<std::string> folders;  // every folder's, "" for OUT itself
  std::vector<std::string> pages;           // the HTML files, sorted
};

bool is_page(std::string_view name) { return name.ends_with(".html") || name.ends_with(".htm"); }

// Adds what the folder open at fd holds, its paths starting with prefix ("" or "blog/").
// Returns 0, or the errno of the first folder that could not be read.
int walk(int fd, const std::string& prefix, site_files& site) {
  dir_ptr dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  std::vector<std::pair<std::string, int>> subfolders;
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    bool linked = type == DT_LNK;
    if (type == DT_UNKNOWN || linked) {
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) != 0) continue;  // a dangling link
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      if (!linked) {
        struct stat own;
        linked = ::fstatat(::dirfd(dir.get()), e->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISLNK(own.st_mode);
      }
    }
    std::string path = prefix + std::string(name);
    if (type == DT_DIR) {
      site.folders.insert(path);
      if (linked) continue;
      const int sub =
          ::openat(::dirfd(dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) subfolders.emplace_back(std::move(path) + "/", sub);
    } else if (type == DT_REG) {
      if (is_page(name)) site.pages.push_back(path);
      site.files.insert(std::move(path));
    }
    errno = 0;
  }
  int err = errno;
  dir.reset();
  // Walked after this folder is closed, so that a deep tree holds one folder open per level.
  for (std::size_t i = 0; i < subfolders.size(); ++i) {
    if (err != 0) {
      ::close(subfolders[i].second);
      continue;
    }
    err = walk(subfolders[i].second, subfolders[i].first, site);
  }
  return err;
}

// Runs work(i) for every i below count on jobs threads.
template <class F>
void each_on_threads(std::size_t count, unsigned jobs, F work) {
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
  };
  const std::size_t threads = std::min<std::size_t>(jobs, count);
  if (threads <= 1) {
    worker();
    return;
  }
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
}

// ---------------------------------------------------------------------------------------------
// What a page holds

struct found_link {
  std::string url;
  std::size_t offset;  // of the attribute
};

struct page_scan {
  std::vector<found_link> links;
  std::unordered_set<std::string> ids;
  std::string base;  // the first <base href>, or empty
  bool has_base = false;
  int error = 0;  // the page could not be read
};

// The URLs of a srcset: candidates apart by commas, each a URL and its descriptors ("1x",
// "480w"), where a comma inside the descriptors' parentheses parts nothing.
void srcset_urls(std::string_view v, std::size_t offset, std::vector<found_link>& out) {
  std::size_t i = 0;
  const auto space = [&](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  while (i < v.size()) {
    while (i < v.size() && (space(v[i]) || v[i] == ',')) ++i;
    const std::size_t start = i;
    while (i < v.size() && !space(v[i])) ++i;
    std::string_view url = v.substr(start, i - start);
    if (url.empty()) break;
    if (url.back() == ',') {
      while (!url.empty() && url.back() == ',') url.remove_suffix(1);
    } else {
      for (int depth = 0; i < v.size() && (depth > 0 || v[i] != ','); ++i) {
        if (v[i] == '(') ++depth;
        if (v[i] == ')' && depth > 0) --depth;
      }
    }
    if (!url.empty()) out.push_back({std::string(url), offset});
  }
}

class scanner final : public html_listener {
 public:
  explicit scanner(page_scan& scan) : scan_(scan) {}
  void tag(const html_tag& t) override {
    if (t.end) return;
    const bool anchor = t.name == "a";
    const bool base = t.name == "base";
    const bool srcset = t.name == "img" || t.name == "source";
    for (const html_attribute& a : t.attributes) {
      if (a.name == "id" || (anchor && a.name == "name")) {
        if (!a.value.empty()) scan_.ids.emplace(a.value);
      } else if (a.name == "href" && base) {
        if (!scan_.has_base) {
          scan_.base = a.value;
          scan_.has_base = true;
        }
      } else if (a.name == "href" || a.name == "src") {
        scan_.links.push_back({std::string(a.value), a.offset});
      } else if (a.name == "srcset" && srcset) {
        srcset_urls(a.value, a.offset, scan_.links);
      }
    }
  }

 private:
  page_scan& scan_;
};

void scan_page(int out_fd, const std::string& page, page_scan& scan) {
  const fd_owner fd(open_for_reading_at(out_fd, page.c_str(), fifo_open::no_wait));
  std::string bytes;
  if (fd.get() < 0 || read_all(fd.get(), bytes) != 0) {
    scan.error = errno_or_eio();
    return;
  }
  scanner s(scan);
  tokenize_html(bytes, s);
}

// ---------------------------------------------------------------------------------------------
// Where a link leads

enum class link_kind { same_page, inside, other_host, other_scheme, above_top };

struct resolved {
  link_kind kind = link_kind::inside;
  std::string path;  // under OUT, "" for OUT itself; a folder's ends in '/'
  std::string fragment;
  bool has_fragment = false;
};

// The URL as a browser reads it from an attribute: leading and trailing spaces and controls
// gone, and tabs and line breaks gone from everywhere.
std::string cleaned(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string out;
  out.reserve(url.size());
  for (const char c : url)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The scheme of url ("https" of "https://..."), lower case, or empty when it has none.
std::string scheme_of(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  for (std::size_t i = 1; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c == ':') {
      std::string s(url.substr(0, i));
      for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return s;
    }
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// Resolves a reference against the folder path of the document it stands in (under OUT, "" or
// ending in '/') and that document's own path; dot segments taken out, each segment
// percent-decoded into the file name it names.
resolved resolve(std::string_view raw, const std::string& doc_folder, const std::string& doc) {
  resolved r;
  std::string url = cleaned(raw);
  std::replace(url.begin(), url.end(), '\\', '/');  // as browsers read http URLs
  if (const std::string s = scheme_of(url); !s.empty()) {
    const bool web = s == "http" || s == "https" || s == "ftp" || s == "ws" || s == "wss";
    r.kind = web ? link_kind::other_host : link_kind::other_scheme;
    return r;
  }
  if (url.starts_with("//")) {
    r.kind = link_kind::other_host;
    return r;
  }
  if (const std::size_t hash = url.find('#'); hash != std::string::npos) {
    r.fragment = url.substr(hash + 1);
    r.has_fragment = true;
    url.resize(hash);
  }
  if (const std::size_t q = url.find('?'); q != std::string::npos) url.resize(q);
  if (url.empty()) {
    r.kind = link_kind::same_page;
    r.path = doc;
    return r;
  }
  const bool rooted = url.front() == '/';
  const std::string joined = rooted ? url.substr(1) : doc_folder + url;
  std::vector<std::string> segments;
  bool folder = false;  // the path ends in a folder: "", ".", ".." or a trailing '/'
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    const std::string segment =
        percent_decoded(std::string_view(joined).substr(start, slash - start));
    const bool last = slash == joined.size();
    if (segment == "..") {
      if (segments.empty()) {
        r.kind = link_kind::above_top;
        return r;
      }
      segments.pop_back();
      folder = last;
    } else if (segment == "." || segment.empty()) {
      folder = last;
    } else {
      segments.push_back(segment);
      folder = false;
    }
    start = slash + 1;
  }
  for (const std::string& s : segments) r.path += s + "/";
  if (!folder && !r.path.empty()) r.path.pop_back();
  return r;
}

// The folder part of a document's path: "blog/" of "blog/a.html", "" of "a.html".
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The file under OUT that a resolved path names, or empty when there is none; wanted is what a
// message names as missing.
std::string file_named(const site_files& site, const std::string& path, std::string& wanted) {
  if (path.empty() || path.ends_with('/')) {
    wanted = path + "index.html";
    return site.files.contains(wanted) ? wanted : std::string();
  }
  wanted = path;
  if (site.files.contains(path)) return path;
  if (site.folders.contains(path)) {
    wanted = path + "/index.html";
    return site.files.contains(wanted) ? wanted : std::string();
  }
  if (const std::string pretty = path + ".html"; site.files.contains(pretty)) return pretty;
  return {};
}

bool names_top(std::string_view fragment) {
  if (fragment.empty()) return true;
  if (fragment.size() != 3) return false;
  std::string f(fragment);
  for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return f == "top";
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The built site as the second pass of the check reads it: every page scanned.
struct checked_site {
  const check_options& opt;
  std::string shown;  // OUT as messages name it, ending in '/'
  site_files site;
  std::unordered_map<std::string_view, std::size_t> page_index;  // into site.pages and scans
  std::vector<page_scan> scans;
};

// What one page's links came to.
struct page_outcome {
  std::vector<problem> problems;
  std::size_t links = 0, external = 0, other = 0;
};

// What a page's relative links resolve against: the page itself, or its <base href>.
struct document {
  std::string path, folder;
  bool base_elsewhere = false;  // a base outside the site: every relative link leads there
};

document document_of(const std::string& page, const page_scan& scan) {
  document d{page, folder_of(page)};
  if (!scan.has_base) return d;
  const resolved b = resolve(scan.base, d.folder, page);
  if (b.kind == link_kind::inside || b.kind == link_kind::same_page) {
    d.path = b.path;
    d.folder = b.path.ends_with('/') ? b.path : folder_of(b.path);
  } else {
    d.base_elsewhere = true;
  }
  return d;
}

// Checks the links of page i, which reach into the other pages only to find their ids.
page_outcome check_page(const checked_site& c, std::size_t i) {
  const std::string& page = c.site.pages[i];
  const page_scan& scan = c.scans[i];
  page_outcome o;
  const std::string file = c.shown + page;
  const auto source = c.opt.sources.find(page);
  const auto report = [&](std::size_t offset, std::string text) {
    problem p;
    p.where = {file, offset};
    p.rule = BROKEN_LINK;
    p.text = std::move(text);
    if (source != c.opt.sources.end())
      p.notes.push_back("the page was made from " + source->second);
    o.problems.push_back(std::move(p));
  };
  if (scan.error != 0) {
    report(0, std::string("cannot read the page: ") + std::strerror(scan.error));
    return o;
  }
  const document doc = document_of(page, scan);
  for (const found_link& l : scan.links) {
    const resolved r = resolve(l.url, doc.folder, doc.path);
    if (doc.base_elsewhere && r.kind != link_kind::other_scheme) {
      ++o.external;
      continue;
    }
    if (r.kind == link_kind::other_host) {
      ++o.external;
      continue;
    }
    if (r.kind == link_kind::other_scheme) {
      ++o.other;
      continue;
    }
    if (r.kind == link_kind::same_page && !r.has_fragment) continue;  // href="" is the page
    ++o.links;
    if (r.kind == link_kind::above_top) {
      report(l.offset, "link " + quoted(l.url) + " leads above the top folder of the site");
      continue;
    }
    std::string wanted;
    const std::string target = file_named(c.site, r.path, wanted);
    if (target.empty()) {
      std::string text =
          "link " + quoted(l.url) + " names no file: " + c.shown + wanted + " is not there";
      // A name without an extension could have meant the page of that name.
      if (wanted == r.path && wanted.find('.', wanted.rfind('/') + 1) == std::string::npos)
        text += ", nor " + c.shown + wanted + ".html";
      report(l.offset, std::move(text));
      continue;
    }
    if (!r.has_fragment || names_top(r.fragment)) continue;
    const auto t = c.page_index.find(target);
    if (t == c.page_index.end()) continue;  // not a page: its fragments mean something else
    const auto& ids = c.scans[t->second].ids;
    if (ids.contains(r.fragment) || ids.contains(percent_decoded(r.fragment))) continue;
    report(l.offset, "link " + quoted(l.url) + " names no element " + quoted(r.fragment) + " in " +
                         c.shown + target);
  }
  return o;
}

}  // namespace

check_result check_links(const check_options& opt) {
  check_result result;
  const std::string out = opt.out.empty() ? "." : opt.out;
  const fd_owner out_fd(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (out_fd.get() < 0) {
    result.fatal = "cannot read " + out + ": " + std::strerror(errno);
    return result;
  }
  checked_site c{opt, out.ends_with('/') ? out : out + "/", {}, {}, {}};
  c.site.folders.insert("");
  const int walked = ::dup(out_fd.get());
  if (const int err = walked < 0 ? errno : walk(walked, "", c.site); err != 0) {
    result.fatal = "cannot read " + out + ": " + std::strerror(err);
    return result;
  }
  std::sort(c.site.pages.begin(), c.site.pages.end());
  for (std::size_t i = 0; i < c.site.pages.size(); ++i) c.page_index.emplace(c.site.pages[i], i);

  const unsigned jobs =
      opt.jobs != 0 ? opt.jobs : std::max(1u, std::thread::hardware_concurrency());
  c.scans.resize(c.site.pages.size());
  each_on_threads(c.scans.size(), jobs,
                  [&](std::size_t i) { scan_page(out_fd.get(), c.site.pages[i], c.scans[i]); });
  std::vector<page_outcome> outcomes(c.scans.size());
  each_on_threads(c.scans.size(), jobs, [&](std::size_t i) { outcomes[i] = check_page(c, i); });
  result.pages = c.site.pages.size();
  for (page_outcome& o : outcomes) {
    result.links += o.links;
    result.external += o.external;
    result.other += o.other;
    for (problem& p : o.problems) result.problems.push_back(std::move(p));
  }
  return result;
}

}  // namespace pxd::links
