// A whole site built from a source folder into an output folder: every template a page, every
// other file copied, on every core, and only what changed since the last build.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/report.h"

namespace pxd::site {

struct site_options {
  std::string src;  // the source folder, with or without a trailing '/'
  std::string out;  // the output folder; made when missing
  // Name and value, set in each page's fresh store before it is composed, in this order.
  std::vector<std::pair<std::string, std::string>> defines;
  // The starting include path, each folder relative to the working directory (as compilers
  // take -I); a template that sets pxd_include_path itself replaces it.
  std::vector<std::string> include_dirs;
  unsigned jobs = 0;  // worker threads; 0: the number of online processors
  std::string ext = ".html";
  bool force = false;   // redo everything, whatever the record says
  bool minify = false;  // copies of .js files go through the minifier of pxd minify
  // Fill build_result::rebuilt (the preview server tells the browsers of them); a build of many
  // pages need not hold their names.
  bool list_rebuilt = false;
  // Build the pages whose front matter says "draft: true", and list them; without it they are
  // left out of the build and of every list, and their outputs of an earlier build removed.
  bool drafts = false;
  // Where the site is published ("https://example.org/"): with it the build writes sitemap.xml
  // of every page and the feeds asked for; without it, neither (an Atom feed and a sitemap
  // name pages by absolute URLs).
  std::string base_url;
  // Sections that get an Atom feed, SECTION/feed.xml of their newest pages; "" for the whole
  // site's feed.xml.
  std::vector<std::pair<std::string, std::size_t>> feeds;
  // Sections whose list page SECTION/index.pxd is split in pages of this many members.
  std::vector<std::pair<std::string, std::size_t>> paginate;
};

// Why the options cannot be used (a define without a name, a name, value or include path too
// long for the store); empty when they can. build_site refuses options that this refuses.
std::string options_problem(const site_options& options);

// One output the build looked at, in the order of the outputs' paths.
struct output_report {
  std::string output;  // as the user would name it: OUT joined with the relative path
  bool written = false;
  std::vector<problem> problems;
};

// Hears a build as it goes. Calls come one at a time, from any thread.
class build_listener {
 public:
  virtual ~build_listener() = default;
  // Once for every output written or with problems, in sorted order of the outputs.
  virtual void output_done(const output_report& /*report*/) {}
  // After each output, in the order they finish: done of total, the one just finished.
  virtual void progress(std::size_t /*done*/, std::size_t /*total*/, std::string_view /*output*/) {}
  // A file of an earlier build whose source is gone was removed.
  virtual void removed(std::string_view /*output*/) {}
};

struct build_result {
  // Set when the build could not start (options, SRC unreadable, OUT not makeable); nothing
  // else is then filled in.
  std::string fatal;
  std::size_t pages_built = 0;
  std::size_t up_to_date = 0;  // pages and copies left as they were
  std::size_t copied = 0;
  std::size_t removed = 0;
  problem_counts counts;
  double seconds = 0;
  // The outputs with problems, sorted; the problems of each in the order they arose.
  std::vector<output_report> reports;
  // Outputs written by this build (with site_options::list_rebuilt) and outputs removed,
  // relative to OUT, sorted.
  std::vector<std::string> rebuilt;
  std::vector<std::string> removed_outputs;
  // The folders a change in which can change the site: every folder of SRC walked and the folder
  // of every dependency in the record (includes found along the include path, candidates that
  // were missing), as paths from the working directory, sorted, each once.
  std::vector<std::string> watch;
};

// Where the record of a build into out lies: beside it, named after it ("site/out" ->
// "site/.out.pxd-record"), so that what is deployed from OUT holds nothing of the build's
// bookkeeping. Empty for the root, which has no folder beside it.
std::string record_path_for(const std::string& out);
// Where the cache of the pages' front matter lies, beside the record ("site/.out.pxd-index").
std::string index_cache_path_for(const std::string& out);

// Builds the site. Pages whose record says they are current are left alone; see the record in
// site/record.h. The listener may be null.
build_result build_site(const site_options& options, build_listener* listener = nullptr);

// Make rules for every page: "OUT/a.html: SRC/a.pxd SRC/_inc/head.pxd ...", then an empty rule
// for every prerequisite that is not a page's template (as gcc -MP writes them), so that a
// Makefile running pagemake in SRC rebuilds the right pages. Reads the record where it is
// current and composes the other pages with their output discarded; writes nothing. fatal is
// set, and rules empty, when the site cannot be read.
struct deps_result {
  std::string fatal;
  std::string rules;
  std::vector<output_report> reports;  // pages whose composition found problems
};
deps_result site_deps(const site_options& options);

}  // namespace pxd::site
