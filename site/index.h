// What a build knows of every page before it composes any: its path, its section and the
// variables its front matter sets. Lists, tag pages and feeds are drawn from it, and the record
// tells from it whether what a list showed has changed.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pxd::site {

struct indexed_page {
  std::string source;   // relative to SRC: "blog/first.md"
  std::string page;     // relative to OUT: "blog/first.html"
  std::string section;  // the first folder of the source, "" for a page at the root
  bool markdown = false;
  bool draft = false;  // "draft: true" in the front matter
  // The front matter's variables, in the order written (empty for a template).
  std::vector<std::pair<std::string, std::string>> variables;

  // The value of the variable name, null when the front matter does not set it.
  const std::string* find(std::string_view name) const;
};

// Lists of the index in their order, each worked out once for all the pages that show a part of
// it (the pages of a split list, the feed): filled as they are asked for, from any thread.
struct list_cache {
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<const std::vector<const indexed_page*>>> lists;
};

struct site_index {
  // In the order of their sources; not changed once a list has been asked for.
  std::vector<indexed_page> pages;
  std::string ext;  // the page extension of the build, its dot given
  std::shared_ptr<list_cache> lists = std::make_shared<list_cache>();
};

// The section of a source: its first folder, "" at the root.
std::string section_of(std::string_view source);

// The index of the page sources (relative to SRC, open at src_fd), each Markdown page's front
// matter read on one of jobs threads. A front matter that does not read gives what it read
// before the fault: the page itself reports the fault when it is composed.
site_index build_index(int src_fd, std::span<const std::string> sources, std::string_view ext,
                       unsigned jobs);

}  // namespace pxd::site
