/*
 * Turns a source folder into three sorted lists: files found, folders walked, and entries refused
 * with a reason. walk_sources opens the root and a walker goes down from it depth first; a folder
 * has to pass enter before folder reads it. Subfolders are opened against their parent's
 * descriptor, while the relative names are built alongside for the result. An entry that can't be
 * used is noted as refused and the walk goes on.
 */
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

namespace pxd::site {

bool is_template_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // The tail keeps its '.', so "a.pxd.bak" gives ".bak" and is no template, while a bare ".pxd" is
  // one.
  const std::string_view tail = name.substr(dot);
  return tail == ".pxd" || tail == ".plexidon";
}

std::string page_name(std::string_view rel, std::string_view ext) {
  // Cuts at the last '.' of the whole path, so the last name must have an extension: "v1.2/a"
  // would give "v1.html".
  std::string page(rel.substr(0, rel.rfind('.')));
  page += ext;
  return page;
}

namespace {

struct dir_closer {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

struct walker {
  std::optional<file_id> skip;
  std::set<file_id> seen;
  walk_result result;

  void refuse(std::string rel, const char* why) {
    result.refused.emplace_back(std::move(rel), why);
  }

  // Walks the folder fd (owned from here on) found at rel ("" or ending in '/').
  void folder(int fd, const std::string& rel) {
    dir_ptr dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      refuse(rel, std::strerror(errno));
      return;
    }
    result.folders.push_back(rel.empty() ? rel : rel.substr(0, rel.size() - 1));
    std::vector<std::string> subfolders;
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
      const char* name = e->d_name;
      // Also "." and "..". Names of partials and drafts are neither pages nor copies.
      if (name[0] == '.' || name[0] == '_') continue;
      unsigned char type = e->d_type;
      if (type == DT_LNK || type == DT_UNKNOWN) {
        struct stat st;
        // Flags of 0 follow a link, so it counts as what it points to; a dangling link fails here
        // and is refused.
        if (::fstatat(::dirfd(dir.get()), name, &st, 0) != 0) {
          refuse(rel + name, std::strerror(errno));
          continue;
        }
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
      }
      if (type == DT_REG) {
        result.files.push_back(rel + name);
      } else if (type == DT_DIR) {
        subfolders.emplace_back(name);
      } else {
        refuse(rel + name, "not a regular file or a folder");
      }
      errno = 0;
    }
    if (errno != 0) refuse(rel, std::strerror(errno));
    // dir stays open during the descent because the names are opened against it, so each level of
    // nesting holds a descriptor.
    for (const auto& name : subfolders) {
      const int sub =
          ::openat(::dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub < 0) {
        refuse(rel + name, std::strerror(errno));
        continue;
      }
      if (!enter(sub)) continue;
      folder(sub, rel + name + "/");
    }
  }

  // False (and fd closed) for the output folder and for a folder already walked.
  bool enter(int fd) {
    const auto id = file_id_of(fd);
    // insert tests and records the identity in one step, which also ends a cycle of links.
    if (id && ((skip && *id == *skip) || !seen.insert(*id).second)) {
      ::close(fd);
      return false;
    }
    return true;
  }
};

}  // namespace

walk_result walk_sources(int src_fd, std::optional<file_id> skip) {
  walker w;
  w.skip = skip;
  // Opening "." gives a separate open file, so folder may read and close it without moving or
  // closing src_fd.
  const int fd = ::openat(src_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    w.refuse("", std::strerror(errno));
    // A member is not moved by a plain return, so without std::move the lists would be copied.
    return std::move(w.result);
  }
  if (w.enter(fd)) w.folder(fd, "");
  std::sort(w.result.files.begin(), w.result.files.end());
  std::sort(w.result.folders.begin(), w.result.folders.end());
  std::sort(w.result.refused.begin(), w.result.refused.end());
  return std::move(w.result);
}

}  // namespace pxd::site
