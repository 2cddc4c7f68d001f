// The sources of a site: every file under SRC, recursively, except names that start with '_' or
// '.' (partials and drafts; the files that hosts read, such as .well-known/ and _redirects, are
// sources all the same) and the output folder when it lies inside SRC. Every command that
// looks at a site as a whole (check of a folder, build, deps, the preview's watcher) walks it
// here, so that they agree on what the site holds.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fopenmkdir/fopenmkdir.h"
#include "report/report.h"
#include "site/compose.h"
#include "site/record.h"

namespace pxd::site {

// A kind of source: which sources it claims, where their outputs go, and how an output is made
// (composed by the engine or copied). A new kind of page is a new row of the table.
struct page_kind {
  const char* name;
  // True when the source at rel (relative to SRC, '/'-separated) is of this kind.
  bool (*claims)(std::string_view rel);
  // The output's path relative to OUT, given the page extension of the build; null when it is
  // the source's own path (most files of a site, which then cost no name of their own).
  std::string (*output_of)(std::string_view rel, std::string_view ext);
  output_kind made_as;
  page_composer compose;  // null for a copy
};

// Every kind, the first that claims a source taking it; the last claims every file.
std::span<const page_kind> page_kinds();

// The kind of the source at rel.
const page_kind& kind_of(std::string_view rel);

// rel with its template or Markdown extension replaced by ext ("blog/a.pxd", ".html" ->
// "blog/a.html").
std::string page_name(std::string_view rel, std::string_view ext);

// An entry the walk left out, and why.
struct refusal {
  std::string path;  // relative to SRC, "" for SRC itself
  std::string why;
  // The entry is there but could not be read (no permission, no descriptor left): unlike a
  // FIFO or a dangling link it may hold sources, and what was built from them is not gone.
  bool unreadable = false;
  auto operator<=>(const refusal&) const = default;
};

// How a command tells a refusal, the entry named by shown: an error when it could not be
// read (in_a_build: saying that its outputs are kept), else a warning that it was left out.
problem refusal_problem(const std::string& shown, const refusal& r, bool in_a_build);

// True when the source at rel lies in the refused entry (or is it).
bool refused_within(const refusal& r, std::string_view rel);

struct walk_result {
  // Regular files (symbolic links to them included), relative to SRC, '/'-separated, sorted.
  std::vector<std::string> files;
  // Every folder walked, relative to SRC ("" for SRC itself), sorted.
  std::vector<std::string> folders;
  // Entries left out because they are neither regular files nor folders, or could not be
  // read, sorted by path.
  std::vector<refusal> refused;
};

struct walk_options {
  // Folders left out with everything under them (the output folder), by identity.
  std::vector<file_id> skip;
  // Also names that start with '_' or '.': what a watcher of the site must see, since a
  // partial's change changes the pages that include it.
  bool hidden_names = false;
};

// Walks the folder open at src_fd (borrowed), following symbolic links; a folder met twice
// (through links) is walked once.
walk_result walk_tree(int src_fd, const walk_options& options);

// The sources of a site: walk_tree without hidden names, skipping skip when given.
walk_result walk_sources(int src_fd, std::optional<file_id> skip);

// The files of a walk that the engine composes into pages, in the walk's order.
std::vector<std::string> page_sources(const walk_result& walk);

}  // namespace pxd::site
