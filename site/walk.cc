#include "site/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "batch/batch.h"

namespace pxd::site {

std::string page_name(std::string_view rel, std::string_view ext) {
  // Cuts at the last '.' of the whole path, so the last name must have an extension: "v1.2/a"
  // would give "v1.html".
  std::string page(rel.substr(0, rel.rfind('.')));
  page += ext;
  return page;
}

namespace {

bool is_template_path(std::string_view rel) {
  return is_template_name(rel.substr(rel.rfind('/') + 1));
}
bool is_markdown_path(std::string_view rel) { return rel.ends_with(".md"); }
bool any_file(std::string_view) { return true; }

constexpr page_kind KINDS[] = {
    {"template", is_template_path, page_name, output_kind::page, compose_page},
    {"markdown", is_markdown_path, page_name, output_kind::page, compose_markdown_page},
    {"asset", any_file, nullptr, output_kind::copy, nullptr},
};

}  // namespace

std::span<const page_kind> page_kinds() { return KINDS; }

const page_kind& kind_of(std::string_view rel) {
  for (const page_kind& k : KINDS)
    if (k.claims(rel)) return k;
  return KINDS[std::size(KINDS) - 1];
}

std::vector<std::string> page_sources(const walk_result& walk) {
  std::vector<std::string> pages;
  for (const auto& rel : walk.files)
    if (kind_of(rel).made_as == output_kind::page) pages.push_back(rel);
  return pages;
}

problem refusal_problem(const std::string& shown, const refusal& r, bool in_a_build) {
  problem p;
  p.where.file = shown;
  p.rule = "unreadable-source";
  if (r.unreadable) {
    p.level = severity::error;
    p.text = "cannot be read: " + r.why;
    if (in_a_build) p.text += "; what earlier builds made from it is kept";
  } else {
    p.level = severity::warning;
    p.text = "left out: " + r.why;
  }
  return p;
}

bool refused_within(const refusal& r, std::string_view rel) {
  if (r.path.empty()) return true;
  return rel.starts_with(r.path) && (rel.size() == r.path.size() || rel[r.path.size()] == '/');
}

namespace {

// Names that start like a partial's or a draft's but that the hosts a site is deployed to read:
// at the top of the site, the folder of well-known URIs and the files of redirects, headers and
// GitHub Pages' opt-out of Jekyll; in any folder, Apache's per-folder settings.
bool is_host_file(bool at_top, std::string_view name) {
  constexpr std::string_view AT_TOP[] = {".well-known", "_redirects", "_headers", ".nojekyll"};
  if (name == ".htaccess") return true;
  return at_top && std::find(std::begin(AT_TOP), std::end(AT_TOP), name) != std::end(AT_TOP);
}

struct dir_closer {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

struct walker {
  const walk_options& options;
  std::set<file_id> seen;
  walk_result result;

  // Refuses rel for the failure errno holds: a link to nowhere (or into a loop of links) has
  // nothing to read; anything else may hide sources.
  void refuse(std::string rel) {
    const int err = errno;
    if (rel.ends_with('/')) rel.pop_back();
    result.refused.push_back({std::move(rel), std::strerror(err), err != ENOENT && err != ELOOP});
  }

  // Walks the folder fd (owned from here on) found at rel ("" or ending in '/').
  void folder(int fd, const std::string& rel) {
    dir_ptr dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      refuse(rel);
      return;
    }
    result.folders.push_back(rel.empty() ? rel : rel.substr(0, rel.size() - 1));
    std::vector<std::string> subfolders;
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      // Names of partials and drafts are neither pages nor copies, except the files that
      // hosts read from a site.
      if (!options.hidden_names && (name[0] == '.' || name[0] == '_') &&
          !is_host_file(rel.empty(), name))
        continue;
      unsigned char type = e->d_type;
      if (type == DT_LNK || type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(dir.get()), name, &st, 0) != 0) {
          refuse(rel + name);
          continue;
        }
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
      }
      if (type == DT_REG) {
        result.files.push_back(rel + name);
      } else if (type == DT_DIR) {
        subfolders.emplace_back(name);
      } else {
        result.refused.push_back({rel + name, "not a regular file or a folder", false});
      }
      errno = 0;
    }
    if (errno != 0) refuse(rel);
    for (const auto& name : subfolders) {
      const int sub =
          ::openat(::dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub < 0) {
        refuse(rel + name);
        continue;
      }
      if (!enter(sub)) continue;
      folder(sub, rel + name + "/");
    }
  }

  // False (and fd closed) for the output folder and for a folder already walked.
  bool enter(int fd) {
    const auto id = file_id_of(fd);
    const auto& skip = options.skip;
    if (id &&
        (std::find(skip.begin(), skip.end(), *id) != skip.end() || !seen.insert(*id).second)) {
      ::close(fd);
      return false;
    }
    return true;
  }
};

}  // namespace

walk_result walk_tree(int src_fd, const walk_options& options) {
  walker w{options, {}, {}};
  const int fd = ::openat(src_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    w.refuse("");
    return std::move(w.result);
  }
  if (w.enter(fd)) w.folder(fd, "");
  std::sort(w.result.files.begin(), w.result.files.end());
  std::sort(w.result.folders.begin(), w.result.folders.end());
  std::sort(w.result.refused.begin(), w.result.refused.end());
  return std::move(w.result);
}

walk_result walk_sources(int src_fd, std::optional<file_id> skip) {
  walk_options o;
  if (skip) o.skip.push_back(*skip);
  return walk_tree(src_fd, o);
}

}  // namespace pxd::site
