// Lists of the site's pages, placed where a page includes "pxd:list". What a list shows is said
// by variables the page sets before that include:
//   list_section  the pages of this section (first folder); with list_tag unset and this unset,
//                 every Markdown page of the site
//   list_tag      the pages whose tags: hold this tag (instead of a section)
//   list_order    date (newest first, the default), title, weight (lightest first) or path
//   list_limit    at most this many pages (unset or 0: all of them)
//   list_item     the template composed once per page listed, included by that name, with the
//                 page's variables, that member's front matter and its pxd_page and pxd_source
// Members are the Markdown pages (drafts among them only when the build takes drafts).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "site/compose.h"
#include "site/index.h"
#include "site/record.h"
#include "tape/tape.h"

namespace pxd::site {

constexpr std::string_view LIST_INCLUDE = "pxd:list";
// The start of the path under which the record keeps what a list showed.
constexpr std::string_view LIST_KEY_PREFIX = "pxd:list/";

enum class list_order { date, title, weight, path };

struct list_request {
  enum class from { site, section, tag };
  from what = from::site;
  std::string name;  // of the section or the tag
  list_order order = list_order::date;
  std::size_t limit = 0;  // 0: no limit
  bool operator==(const list_request&) const = default;
};

// The members a request lists, in its order, cut at its limit.
std::vector<const indexed_page*> list_members(const site_index& index, const list_request& r);

// The record's path for a request, and the request read back from one (null when it is none).
std::string list_key(const list_request& r);
std::optional<list_request> parse_list_key(std::string_view key);
// True for a path of the record that keeps what a list showed rather than naming a file.
inline bool is_list_key(std::string_view path) { return path.starts_with(LIST_KEY_PREFIX); }

// What the members showed, as a record stamp: a hash of their sources and front matter, and
// their count. Equal stamps: the list would be composed from the same values in the same order.
file_stamp list_stamp(const std::vector<const indexed_page*>& members);

// The computed include "pxd:list" of a page, from the variables of the store installed now:
// each member composed through the item template into out, and the list's key noted in deps.
// False for any other name.
bool place_list(const site_index& index, std::vector<observed_dep>& deps, std::string_view name,
                sink& out);

}  // namespace pxd::site
