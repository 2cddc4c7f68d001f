// Lists of the site's pages, placed where a page includes "pxd:list". What a list shows is said
// by variables the page sets before that include:
//   list_section  the pages of this section (first folder); with list_tag unset and this unset,
//                 every Markdown page of the site
//   list_tag      the pages whose tags: hold this tag (instead of a section)
//   list_order    date (newest first, the default), title, weight (lightest first) or path
//   list_limit    at most this many pages (unset or 0: all of them)
//   list_per_page with list_page (from 1): only that page of the list, this many a page
//   list_item     the template composed once per page listed, included by that name, with the
//                 page's variables, that member's front matter and its pxd_page and pxd_source
// Members are the Markdown pages (drafts among them only when the build takes drafts).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "site/compose.h"
#include "site/index.h"
#include "site/record.h"
#include "tape/tape.h"

namespace pxd::site {

constexpr std::string_view LIST_INCLUDE = "pxd:list";
// The start of the path under which the record keeps what a list showed.
constexpr std::string_view LIST_KEY_PREFIX = "pxd:list/";

// The include that lists the site's tags, and the layouts of the pages made for them.
constexpr std::string_view TAGS_INCLUDE = "pxd:tags";
constexpr std::string_view TAG_LAYOUT = "_layouts/tag.pxd";
constexpr std::string_view TAGS_LAYOUT = "_layouts/tags.pxd";
constexpr std::string_view TAGS_FOLDER = "tags/";

enum class list_order { date, title, weight, path };

// Every variable of each member, as a list's key says when it cannot name what was shown.
constexpr std::string_view SHOWN_ALL = "*";

struct list_request {
  enum class from { site, section, tag };
  from what = from::site;
  std::string name;  // of the section or the tag
  list_order order = list_order::date;
  std::size_t limit = 0;     // 0: no limit
  std::size_t per_page = 0;  // of the list cut at its limit, this many from page on (0: all)
  std::size_t page = 1;
  // The members' variables that what the list made of them showed: names joined with ',', or
  // SHOWN_ALL. Only what was shown makes the list stale when it changes.
  std::string shown = std::string(SHOWN_ALL);
  bool operator==(const list_request&) const = default;
};

// The members a request lists, in its order, cut at its limit, then the slice of its page; total
// (when given) is told how many there are on all the pages.
std::vector<const indexed_page*> list_members(const site_index& index, const list_request& r,
                                              std::size_t* total = nullptr);

// The record's path for a request, and the request read back from one (null when it is none).
std::string list_key(const list_request& r);
std::optional<list_request> parse_list_key(std::string_view key);
// True for a path of the record that keeps what a list showed rather than naming a file.
inline bool is_list_key(std::string_view path) { return path.starts_with(LIST_KEY_PREFIX); }

// What the members showed, as a record stamp: a hash of their sources and of the values of the
// variables shown (pxd_page and pxd_source among them), and their count. Equal stamps: the list
// would be composed from the same values in the same order. total: the members on every page of
// a list split in pages, which its page numbers show.
file_stamp list_stamp(const std::vector<const indexed_page*>& members, std::size_t total,
                      std::string_view shown);

// Every tag, in byte order.
const std::vector<tag_count>& site_tags(const site_index& index);

// A page that no source of its own gives: composed from a layout with variables of its own, or
// a section's Atom feed, or the sitemap.
struct generated_page {
  std::string output;  // relative to OUT
  std::string layout;  // relative to SRC; for a feed or the sitemap, the key of what it shows
  std::vector<check::define> variables;
  enum class made { layout, feed, sitemap };
  made how = made::layout;
  std::string section;    // of a feed
  std::size_t count = 0;  // a feed's entries at most
  bool content = false;   // a feed's entries carry their bodies
  // The first page of a list split in pages: made from the source that gives this output, which
  // it takes the place of.
  bool replaces_source = false;
  // The sitemap's: the pages made for the index that it lists, each with its template.
  std::vector<std::pair<std::string, std::string>> listed;
};

// A section whose list page (SECTION/index.pxd) is split in pages of per_page members, as
// --paginate SECTION=N asks for it.
struct paginate_request {
  std::string section;
  std::size_t per_page = 10;
};
// SECTION/index.html and SECTION/page/K/index.html for K from 2, as many as the section's
// Markdown pages fill (one when it has none), each composed from SECTION/index.pxd with
// list_section, list_per_page and list_page set, and pxd_list_page, pxd_list_pages,
// pxd_list_count, pxd_list_prev_page and pxd_list_next_page (pages from the site's root, empty
// where there is none). A section without SECTION/index.pxd is not split.
std::vector<generated_page> paginated_pages(const site_index& index,
                                            std::span<const paginate_request> requests);

// A section's feed, as --feed SECTION[=COUNT] asks for it: the newest COUNT (20 unless given).
struct feed_request {
  std::string section;
  std::size_t count = 20;
  bool content = false;  // each entry carries the member's body as HTML
};
// The feeds (SECTION/feed.xml) and the sitemap (sitemap.xml) of a site at base_url; the sitemap
// lists the pages made from a layout among made (the tags' pages, the pages of a split list) as
// well as those of the index.
std::vector<generated_page> feed_pages(std::span<const feed_request> feeds);
generated_page sitemap_page(std::span<const generated_page> made);

// The bytes of a feed or of the sitemap, the pages taken from the index, every link under
// base_url (which ends in '/'), and what it showed noted in deps as a list's is. A feed with
// content reads each entry's body from SRC (open at src_fd) and notes its file in deps too.
std::string feed_xml(const site_index& index, const std::string& base_url,
                     const generated_page& feed, int src_fd, std::vector<observed_dep>& deps);
// The sitemap dates a page by its front matter's date, else by its source's (or its template's)
// time of change in UTC, which makes that file a dependency of the sitemap.
std::string sitemap_xml(const site_index& index, const std::string& base_url,
                        const generated_page& sitemap, int src_fd, std::vector<observed_dep>& deps);

// The pages made for the index as the index's cache keeps them, and back; null when the bytes
// are not such pages, or name an output or a layout that is no plain relative path.
std::string generated_bytes(std::span<const generated_page> pages);
std::optional<std::vector<generated_page>> parse_generated(std::string_view bytes);

// The tag pages, when SRC (open at src_fd) has their layouts: tags/NAME.html for each tag
// through _layouts/tag.pxd (with pxd_tag, pxd_tag_count and list_tag set to the tag), and
// tags/index.html through _layouts/tags.pxd. In the order of their outputs.
std::vector<generated_page> tag_pages(const site_index& index, int src_fd);
// Which of the two layouts SRC (open at src_fd) has as regular files; tag_pages from them.
struct tag_layouts {
  bool tag = false;   // _layouts/tag.pxd
  bool tags = false;  // _layouts/tags.pxd
};
tag_layouts tag_layouts_in(int src_fd);
std::vector<generated_page> tag_pages(const site_index& index, tag_layouts layouts);

// Where the pages whose front matter changed since the earlier build stand, when no page came,
// went, or changed its tags or whether it is a draft: the sections and the tags of those pages.
struct changed_pages {
  std::unordered_set<std::string> sections;
  std::unordered_set<std::string> tags;
};
// Whether the list of the record's path key may show anything else after such changes: one drawn
// from the whole site, the sitemap, or one of a section or a tag that a changed page stands in.
// The list of the tags does not change (their names and counts stay), nor one drawn from
// elsewhere: its members, their order and their values are the earlier build's.
bool list_may_change(std::string_view key, const changed_pages& changed);

// What a list of the record's path key would show now, as the stamp list_stamp gives; null when
// key is no list's.
std::optional<file_stamp> shown_now(const site_index& index, std::string_view key);

// The computed include "pxd:list" of a page, from the variables of the store installed now:
// each member composed through the item template into out, and the list's key noted in deps.
// "pxd:tags" likewise composes list_item once per tag of site_tags, with pxd_tag, pxd_tag_count
// and pxd_tag_page (its page from the site's root) set. False for any other name.
bool place_list(const site_index& index, std::vector<observed_dep>& deps, std::string_view name,
                sink& out);

}  // namespace pxd::site
