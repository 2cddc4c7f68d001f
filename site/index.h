// What a build knows of every page before it composes any: its path, its section and the
// variables its front matter sets. Lists, tag pages and feeds are drawn from it, and the record
// tells from it whether what a list showed has changed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "site/record.h"

namespace pxd::site {

struct indexed_page {
  std::string source;   // relative to SRC: "blog/first.md"
  std::string page;     // relative to OUT: "blog/first.html"
  std::string section;  // the first folder of the source, "" for a page at the root
  bool markdown = false;
  bool draft = false;  // "draft: true" in the front matter
  // The front matter's variables, in the order written (empty for a template): views of own,
  // or of the cache the index was made from.
  std::vector<std::pair<std::string_view, std::string_view>> variables;
  // Its tags: list, in the order written, each once (views as the variables are).
  std::vector<std::string_view> tags;
  // The values lists are sorted by, empty where unset, taken when the index is made: a sort of
  // thousands of pages then reads each page once rather than search its variables again.
  std::string_view date, title, weight;
  std::shared_ptr<const std::string> own;  // the names and values of a page read anew
  // The variables as the cache stores them, when the page was taken from it: written again as
  // they stand.
  std::string_view stored;
  // The Markdown file as it was when its front matter was read, when it could be read.
  std::optional<file_stamp> stamp;

  // The value of the variable name, null when the front matter does not set it.
  const std::string_view* find(std::string_view name) const;
};

// A tag of the site's Markdown pages: the page made for it and how many pages carry it.
struct tag_count {
  std::string tag;
  std::string page;  // relative to OUT: "tags/red-one.html"
  std::size_t count = 0;
};

// Lists of the index in their order, each worked out once for all the pages that show a part of
// it (the pages of a split list, the feed): filled as they are asked for, from any thread.
struct list_cache {
  // A list is worked out by the first thread that asks for it; the others wait for it rather
  // than sort the same thousands of pages beside it.
  struct list {
    std::once_flag made;
    std::vector<const indexed_page*> members;
  };
  // Taken shared to find a list, which every page of a split list and every list restated does
  // at once on all threads; a lock of one owner at a time made them queue.
  std::shared_mutex lock;
  std::unordered_map<std::string, std::shared_ptr<list>> lists;
  // The Markdown pages of each tag, in the index's order, and every tag with its count: made
  // once, when tags are first asked for.
  std::once_flag tags_made;
  std::unordered_map<std::string_view, std::vector<const indexed_page*>> by_tag;
  std::vector<tag_count> tags;
};

struct site_index {
  // In the order of their sources; not changed once a list has been asked for.
  std::vector<indexed_page> pages;
  std::string ext;                           // the page extension of the build, its dot given
  bool sorted = false;                       // pages is in byte order of the sources
  std::shared_ptr<const std::string> cache;  // the bytes of the cache that pages point into
  std::shared_ptr<list_cache> lists = std::make_shared<list_cache>();
};

// The section of a source: its first folder, "" at the root.
std::string section_of(std::string_view source);

// What an earlier build read of each Markdown page's front matter, kept in a file beside the
// record: a page whose file is what it was then is indexed without being read, so a build of a
// site with lists costs a look at each page rather than a read and a parse of each. Views into
// bytes that the caller keeps alive.
//
// It also keeps what the build drew from the index: the pages it made for it (tag pages, the
// pages of a split list, feeds, the sitemap) and what else they were drawn from (basis). When
// the record names the cache by its id, the record's lists were stated from this very index;
// a build whose pages all still say what the cache says then needs neither the whole index nor
// a fresh look at what the lists show.
struct index_cache {
  struct page {
    std::string_view source;
    bool markdown = false;  // a Markdown page kept with its front matter (not a template)
    bool draft = false;
    file_stamp stamp;
    std::string_view variables;  // as stored
  };
  std::shared_ptr<const std::string> bytes;  // what the views point into
  std::string_view id;                       // empty: no record names this cache
  std::string_view basis;
  std::vector<page> pages;                                  // every page of the index, in its order
  std::unordered_map<std::string_view, std::size_t> where;  // each source's place in pages
  std::string_view generated;                               // as generated_bytes stores them

  // The kept Markdown page of source, null when there is none. A build's pages mostly stand
  // where they stood: the page at hint is tried before the table.
  const page* markdown_page(std::string_view source, std::size_t hint) const;
};

// The end of the cache's file name: the cache of a build into "site/out" is
// "site/.out.pxd-index".
constexpr std::string_view INDEX_CACHE_SUFFIX = ".pxd-index";

// Null when bytes are no whole cache that this version of the kit wrote.
std::optional<index_cache> parse_index_cache(std::shared_ptr<const std::string> bytes,
                                             std::string_view version);
// The variables of a page of the cache, appended to into, in the order written.
void cached_variables(std::string_view stored,
                      std::vector<std::pair<std::string_view, std::string_view>>& into);
// The cache of the index: its pages in order and the front matter of those Markdown pages that
// could be read (drafts among them), named id and drawn on basis. add_generated then ends it
// with the pages made for the index, as generated_bytes stores them.
std::string index_cache_bytes(const site_index& index, std::string_view version,
                              std::string_view id = {}, std::string_view basis = {});
void add_generated(std::string& cache, std::string_view generated);
// The same bytes in pieces to be written in order, the pages' part made on jobs threads; the
// last piece is where add_generated goes.
std::vector<std::string> index_cache_pieces(const site_index& index, std::string_view version,
                                            std::string_view id, std::string_view basis,
                                            unsigned jobs);

// What build_index read of the files rather than of the cache: pages whose front matter the
// cache did not hold as it is now, and pages that changed but kept their front matter (a body
// edited).
struct index_reads {
  std::size_t changed = 0;
  std::size_t restamped = 0;
};

// The index of the page sources (relative to SRC, open at src_fd), each Markdown page's front
// matter read on one of jobs threads, or taken from cache where its file has not changed. A
// front matter that does not read gives what it read before the fault: the page itself reports
// the fault when it is composed. reads, when given, is told what was read.
// stamps_now, when not empty: per source, its stamp where this build already stated it (null
// where it did not), which then needs no second look.
site_index build_index(int src_fd, std::span<const std::string_view> sources, std::string_view ext,
                       unsigned jobs, const index_cache* cache = nullptr,
                       index_reads* reads = nullptr,
                       std::span<const file_stamp* const> stamps_now = {});
site_index build_index(int src_fd, std::span<const std::string> sources, std::string_view ext,
                       unsigned jobs, const index_cache* cache = nullptr,
                       index_reads* reads = nullptr);

}  // namespace pxd::site
