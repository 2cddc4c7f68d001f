#include "batch/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "fopenmkdir/diag.h"
#include "tape/tape.h"

namespace pxd {

bool is_template_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  return ext == ".pxd" || ext == ".plexidon";
}

bool template_listing::is_template(const file_id& id) const {
  return std::binary_search(templates.begin(), templates.end(), id);
}

std::optional<template_listing> list_templates(const std::string& dir) {
  const dir_handle d(dir.c_str());
  if (d.get() == nullptr) return std::nullopt;
  template_listing l;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || !is_template_name(name)) continue;
    // Stated once, here, through the open folder: the run takes each entry's kind from this.
    struct stat st;
    const bool stated = ::fstatat(::dirfd(d.get()), e->d_name, &st, 0) == 0;
    l.entries.push_back({std::string(name), stated ? st.st_mode & S_IFMT : 0});
    if (stated && S_ISREG(st.st_mode)) l.templates.push_back(file_id_from(st));
  }
  std::sort(l.templates.begin(), l.templates.end());
  return l;
}

const std::string* page_claims::claim(const std::string& page, const std::string& src) {
  const auto [at, fresh] = by_page_.try_emplace(page, src);
  return fresh ? nullptr : &at->second;
}

namespace {

// What kind of file a template entry is, when it is neither a regular file nor a folder (which
// the page composer refuses by itself); null for those two and for entries that could not be
// examined (the composer reports why when it opens them).
const char* odd_kind(mode_t mode) {
  if (mode == 0 || S_ISREG(mode) || S_ISDIR(mode)) return nullptr;
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Composes one page after its progress line has been written; 0 or -1 as its outcome.
int compose_entry(const template_listing& l, page_claims& claims, mode_t src_mode,
                  const std::string& src, const std::string& dst) {
  // Opening a FIFO would wait for a writer that may never come.
  if (const char* kind = odd_kind(src_mode)) {
    diag("[sitebatch] %s is %s, not a template file; not composing it.\n", src.c_str(), kind);
    return -1;
  }
  // A page must never replace a template of the run, its own or another one.
  if (const auto dst_id = file_id_of(dst.c_str()); dst_id && l.is_template(*dst_id)) {
    diag("[sitebatch] %s is a template; not overwriting it.\n", dst.c_str());
    return -1;
  }
  if (const std::string* first = claims.claim(dst, src)) {
    diag("[sitebatch] %s and %s both make %s; keeping the page of %s.\n", first->c_str(),
         src.c_str(), dst.c_str(), first->c_str());
    return -1;
  }
  return pxd_compose_page(src.c_str(), dst.c_str());
}

}  // namespace

int run_batch(const std::string& src_dir, const std::string& dst_dir, const std::string& page_ext) {
  const auto l = list_templates(src_dir);
  if (!l) return 1;
  page_claims claims;
  std::string src, dst;
  for (const auto& [name, mode] : l->entries) {
    src.assign(src_dir).append(name);
    dst.assign(dst_dir).append(name);
    dst.resize(dst.rfind('.'));
    dst += page_ext;
    // No newline: the engine's lines for this page follow on the same line, then the outcome.
    diag("[sitebatch] %s -> %s ", src.c_str(), dst.c_str());
    const int result = compose_entry(*l, claims, mode, src, dst);
    diag("%s", result != 0 ? "FAILURE!!!\n" : "SUCCESS!\n");
  }
  return 0;
}

}  // namespace pxd
