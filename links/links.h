// The links of a built site, checked against the files of its folder: every href, src and
// srcset of every HTML page that points inside the site must name a file of the folder, and
// every #fragment an element of its target page. Links to other hosts are counted, never
// fetched, so a check needs no network and gives the same answer offline.
//
// A link names a file as a static server maps it: "blog/" and a folder "blog" name
// "blog/index.html", and a pretty URL "about" names "about.html" when no file or folder "about"
// is there. A fragment names an element with that id, or an <a> with that name; "#" and "#top"
// name the top of any page, and the fragments of files that are not HTML are not checked.
// Links resolve against the page's own place, or against its <base href> when it has one.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "report/report.h"

namespace pxd::links {

// The rule of every problem found here.
constexpr const char* BROKEN_LINK = "broken-link";

struct check_options {
  std::string out;    // the site's folder, as the user named it
  unsigned jobs = 0;  // threads; 0: one per online processor
  // For a page, by its path under out ("blog/a.html"), the source it was made from as the user
  // would name it: said in a note under each problem of that page.
  std::unordered_map<std::string, std::string> sources;
};

struct check_result {
  // Set when out could not be read as a folder; nothing else is then filled in.
  std::string fatal;
  std::size_t pages = 0;     // HTML files read (".html", ".htm")
  std::size_t links = 0;     // links inside the site, checked
  std::size_t external = 0;  // to other hosts ("https://...", "//host/..."), counted
  std::size_t other = 0;     // other schemes ("mailto:", "tel:", "data:"), not files of any site
  // In the order of the pages' paths, then of their place in the page. Each is an error at the
  // attribute that holds the link, its file out joined with the page's path.
  std::vector<problem> problems;
};

// Reads every file name under out and every HTML page, on opt.jobs threads, and checks each link.
// Links to folders are followed as names but not walked, so a loop of them cannot trap the walk.
check_result check_links(const check_options& opt);

}  // namespace pxd::links
