// The sources of a site: every file under SRC, recursively, except names that start with '_' or
// '.' (partials and drafts) and the output folder when it lies inside SRC.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fopenmkdir/fopenmkdir.h"

namespace pxd::site {

// True for a name whose tail from its last '.' is ".pxd" or ".plexidon", compared exactly.
bool is_template_name(std::string_view name);

// rel with its template extension replaced by ext ("blog/a.pxd", ".html" -> "blog/a.html").
std::string page_name(std::string_view rel, std::string_view ext);

struct walk_result {
  // Regular files (symbolic links to them included), relative to SRC, '/'-separated, sorted.
  std::vector<std::string> files;
  // Every folder walked, relative to SRC ("" for SRC itself), sorted.
  std::vector<std::string> folders;
  // Entries left out because they are neither regular files nor folders, or could not be
  // read, each with the reason (relative path, text).
  std::vector<std::pair<std::string, std::string>> refused;
};

// Walks the folder open at src_fd (borrowed). A folder whose identity is skip (the output
// folder) is left out with everything under it; a folder met twice through symbolic links is
// walked once.
walk_result walk_sources(int src_fd, std::optional<file_id> skip);

}  // namespace pxd::site
