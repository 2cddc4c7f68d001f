// One page composed for the site build: into memory, through the checker (a fresh store, every
// problem located), relative paths resolved against SRC, and every file the composition opened
// and every candidate it passed over noted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.h"
#include "fopenmkdir/fopenmkdir.h"
#include "report/report.h"
#include "site/index.h"
#include "site/record.h"

namespace pxd::site {

// What every page of one build starts from. Borrowed by the compositions, which may run on
// several threads at once: none of them changes it.
struct page_setup {
  std::string src;  // SRC as the user named it: messages name files from the working folder
  std::string ext = ".html";  // the page extension, its dot given
  // When the build began, RFC 3339 in UTC ("2026-12-31T15:04:05Z"): pxd_build_time.
  std::string build_time;
  std::vector<check::define> defines;
  // The starting include path, searched in this order, each relative to SRC or absolute.
  std::vector<std::string> include_dirs;
  // The pages of the site, which lists draw from; null: no page lists any.
  const site_index* index = nullptr;
  // Where index is null: makes the index when a page first lists pages (from any thread, once),
  // so that a build whose pages list none reads no front matter but that of the pages it makes.
  std::function<const site_index*()> index_on_demand;

  // The index pages list from: made whole before any page, or when first asked for; null when
  // the build has neither.
  const site_index* index_now() const {
    return index != nullptr ? index : index_on_demand ? index_on_demand() : nullptr;
  }
};

// The folders of -I (each relative to the working directory, as compilers take them) as entries
// of the include path of pages composed in src: relative to src where that is shorter, else
// absolute, each ending in '/'.
std::vector<std::string> include_entries(const std::vector<std::string>& dirs,
                                         const std::string& src);

// A path as a composition met it, before it goes into a record.
struct observed_dep {
  std::string path;  // as the engine opened or tried it: relative to SRC, or absolute
  dep_state state = dep_state::absent;
  file_stamp stamp;
};

struct composed_page {
  std::string bytes;
  std::vector<observed_dep> deps;  // the template first; each path once
  // Located in files named from the working folder, in the order of the page.
  std::vector<problem> problems;
  bool failed = false;  // an error: the page is written all the same, and the build fails
};

// Composes the template at rel (relative to SRC, open at src_fd). destination is the file the
// page will replace, if one exists: an include of it is refused and fails the page.
composed_page compose_page(const page_setup& setup, int src_fd, const std::string& rel,
                           std::optional<file_id> destination);

// A page no source of its own gives (a tag's page): the template at layout composed as the page
// at page (relative to OUT), with the built-ins, the defines and then variables set.
composed_page compose_generated_page(const page_setup& setup, int src_fd, const std::string& layout,
                                     const std::string& page,
                                     const std::vector<check::define>& variables,
                                     std::optional<file_id> destination);

// How a kind of page is composed: compose_page or compose_markdown_page.
using page_composer = composed_page (*)(const page_setup& setup, int src_fd, const std::string& rel,
                                        std::optional<file_id> destination);

// The Markdown page at rel: its front matter read, its layout found (_layouts/NAME.pxd for
// "layout: NAME" and no other, else _layouts/SECTION.pxd for a page under SRC/SECTION/, else
// _layouts/default.pxd) and composed with the built-ins, the defines and then the front matter
// set, the rendered body placed where the layout includes "pxd:body". The record holds the
// Markdown file first, then every layout candidate passed over, the layout and all it opened.
composed_page compose_markdown_page(const page_setup& setup, int src_fd, const std::string& rel,
                                    std::optional<file_id> destination);

// The variables pxd sets in every page it composes, before the defines: pxd_page (the page's
// path from the site's root, "blog/first.html"), pxd_root (the way back to the root from the
// page's folder, "../" or "./"), pxd_source (the source's path from the root), pxd_build_time
// and pxd_version.
std::vector<check::define> built_in_variables(const page_setup& setup, std::string_view source,
                                              std::string_view page);

// The time now, as RFC 3339 writes it in UTC: "2026-12-31T15:04:05Z".
std::string rfc3339_now();

// The folder under SRC that holds the layouts, and the include that places a Markdown page's
// body in its layout.
constexpr std::string_view LAYOUTS_FOLDER = "_layouts/";
constexpr std::string_view BODY_INCLUDE = "pxd:body";

// The state of path now, resolved as the engine resolves it; the stamp is filled in when
// present.
dep_state current_state(int src_fd, const std::string& path, file_stamp& stamp);

}  // namespace pxd::site
