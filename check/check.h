// Composes a template as a page of its own and collects every problem of it, located on a byte
// of the file it stands in: what the engine reports as it composes (unknown commands, includes
// that find nothing, values cut short, reads of names never set, ...) and what it drops without
// a word (text inside a tag, the last byte, everything after a 0xFF byte).
//
// `pxd check` composes into a discarding sink; `pxd build` composes into the page it writes and
// prints the same problems.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "report/report.h"
#include "tape/engine.h"
#include "tape/tape.h"

namespace pxd::check {

// A variable set before the template, as -D gives it.
struct define {
  std::string name;
  std::string value;
  bool operator==(const define&) const = default;
};

struct page_options {
  std::vector<define> defines;            // set in this order before each template
  std::vector<std::string> include_dirs;  // searched in this order; none: the path stays unset
  int base_dir = AT_FDCWD;                // relative includes and path entries resolve here
  // How messages name base_dir, e.g. "src/": put in front of a relative include's path, so that
  // every file a message names can be opened from the working directory. Empty for AT_FDCWD.
  std::string base_name;
  engine_observer* also = nullptr;  // hears every event too (a build's dependency record)
  // The existing file the page will replace, when it is written: an include of it is refused.
  std::optional<file_id> destination;
  // Problems past this many are neither kept nor counted (page_result::cut is set): for a caller
  // that checks the checker itself, whose inputs may fan out to the whole include budget.
  std::size_t most_problems = SIZE_MAX;
  // The store each page is composed with: the pxd commands' own, which site/ and check/ use
  // alike (too-long and store-full are told against it).
  store_limits limits = PXD_STORE_LIMITS;
  // Where the engine's own diagnostic lines go; unset, wherever the calling thread's go.
  std::optional<diag_target> diagnostics;
  // The reserved includes the page places (engine_state::reserved_includes). Borrowed.
  std::span<const std::pair<std::string_view, std::string_view>> reserved_includes;
};

// The value of pxd_include_path that searches dirs in the order given: the engine tries the
// entries from the last to the first, and puts each in front of the name as it stands, so every
// entry gets a trailing '/'.
std::string include_path_of(const std::vector<std::string>& dirs);

// Problems found in the bytes of a file alone (text in tags, no final newline, 0xFF bytes) are
// the same in every page that includes the file. A run that shares one file_memory between its
// pages reports them once per file. Safe to share between threads.
class file_memory {
 public:
  // True the first time a path is asked about.
  bool first_time(const std::string& path);

 private:
  std::mutex lock_;
  std::set<std::string> told_;
};

struct page_result {
  std::vector<problem> problems;  // in the order the composition met them
  problem_counts counts;
  bool cut = false;  // more problems were found than page_options::most_problems
  // A template read from a pipe or a device cannot be read again to find lines and columns: its
  // path and bytes, for line_finder::provide before the problems are printed.
  std::vector<std::pair<std::string, std::string>> read_once;
};

// Composes the template at path (opened as the command line gives it) into out, with a fresh
// engine state of its own (a fresh variable store, the defines and the include path set first,
// the checker's observer on), and returns its problems. A template that cannot be opened or read
// is a problem too. The engine still writes its diagnostic lines, where options.diagnostics says.
page_result check_page(const std::string& path, const page_options& options, sink& out,
                       file_memory* told = nullptr);

// The observer check_page composes under, for a caller that composes with an engine state of its
// own (which must read whole files): it turns the events of one page into problems in result, in
// the order heard, and passes every event on to options.also.
std::unique_ptr<engine_observer> page_observer(const page_options& options, file_memory* told,
                                               page_result& result);

// Every rule, with its severity, for the manual and for --werror.
struct rule_info {
  const char* name;
  severity level;
  const char* summary;
};
const std::vector<rule_info>& rules();

}  // namespace pxd::check
