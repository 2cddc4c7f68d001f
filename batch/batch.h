// A whole batch run: every template of one folder composed into pages of another. The folder
// listing, the test for template names and the checks that keep a run from writing a page over
// one of its own templates, or two templates into one page, live here for every front-end.
#pragma once

#include <dirent.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fopenmkdir/fopenmkdir.h"

namespace pxd {

// True when the tail of name from its last '.' is ".pxd" or ".plexidon", exactly: "a.b.pxd"
// and ".pxd" are template names, "page.PXD", "page.pxd~" and "pxd" are not.
bool is_template_name(std::string_view name);

// Owner of an open folder; closes it when it goes.
class dir_handle {
 public:
  explicit dir_handle(const char* path) : dir_(::opendir(path)) {}
  ~dir_handle() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  dir_handle(const dir_handle&) = delete;
  dir_handle& operator=(const dir_handle&) = delete;
  // Null when the folder could not be opened (errno tells why).
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// The template entries of a folder, read whole before any page is written, so that pages written
// into the source folder itself are not taken for templates of the run.
struct template_listing {
  struct entry {
    std::string name;
    mode_t mode;  // the file type bits of what the name leads to; 0 when it could not be stated
  };
  std::vector<entry> entries;      // in the folder's own order, unsorted
  std::vector<file_id> templates;  // identities of the regular ones, sorted

  // True when id names one of the run's templates: no page may replace it.
  bool is_template(const file_id& id) const;
};

// Lists the templates of dir (a plain prefix of each path, so it ends in '/'). nullopt when the
// folder cannot be opened.
std::optional<template_listing> list_templates(const std::string& dir);

// The pages a run has given out, to refuse a second template that maps to the same page
// ("a.pxd" and "a.plexidon" both make "a.html").
class page_claims {
 public:
  // Null when page is free, and claims it for src; else the source that claimed it first.
  const std::string* claim(const std::string& page, const std::string& src);

 private:
  std::unordered_map<std::string, std::string> by_page_;
};

// What sitebatch does after counting its arguments: composes every template of src_dir into
// dst_dir, each page named by the template's name with page_ext in place of its extension, one
// progress line and outcome ("SUCCESS!" or "FAILURE!!!") per template on the diagnostics stream.
// 1 when src_dir cannot be opened (nothing is printed), else 0 whatever each page's outcome.
int run_batch(const std::string& src_dir, const std::string& dst_dir, const std::string& page_ext);

}  // namespace pxd
