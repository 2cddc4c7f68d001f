// The site file, SRC/_site.yml: what a site says of itself once, so that no command line has to
// repeat it (where it is published, which sections get a feed, which lists are split in pages).
// pxd build, pxd check and pxd serve read it; their command lines override and add to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/report.h"
#include "site/lists.h"

namespace pxd::site {

constexpr std::string_view SITE_FILE = "_site.yml";

// The rule of every problem of the site file, and of a site that asks for what it lacks the base
// URL for.
constexpr std::string_view SITE_FILE_RULE = "site-file";
constexpr std::string_view BASE_URL_RULE = "base-url";

// A count of a setting ("blog: 10", "--feed blog=10"): a whole number from 1 up, or empty.
std::optional<std::size_t> setting_count(std::string_view text);

// Why section cannot name a section, or empty; a trailing '/' is taken off first. A section is a
// folder at the top of SRC, "" the whole site.
std::string section_problem(std::string& section);

struct site_file {
  bool present = false;
  std::string base_url;  // as written, or empty
  std::vector<feed_request> feeds;
  std::vector<paginate_request> paginate;
  bool feed_content = false;
  std::uint64_t feeds_offset = 0;  // where "feeds:" stands, when it asks for any
  // Located in the site file (SRC joined with SITE_FILE); the settings that read well are kept.
  std::vector<problem> problems;
};

// Reads SRC/_site.yml through src_fd; src is SRC as messages name it. A missing file is a site
// without settings.
site_file read_site_file(int src_fd, const std::string& src);

// What a build goes by: the site file's settings, then the command line's over them.
struct site_settings {
  std::string base_url;  // the command line's when given, else the site file's
  // The site file's, then the command line's, each section once: a section both give has the
  // count of the command line.
  std::vector<feed_request> feeds;
  std::vector<paginate_request> paginate;
  bool feed_content = false;
  // Where the feeds were asked for, for the warning of base_url_problem: the site file's
  // "feeds:" (offset set), or SRC itself.
  std::string feeds_asked_in;
  std::optional<std::uint64_t> feeds_asked_at;
};

site_settings merged_settings(const site_file& file, const std::string& src,
                              const std::string& base_url, const std::vector<feed_request>& feeds,
                              const std::vector<paginate_request>& paginate);

// The warning, told once for the site, that the feeds it asks for are not written, nor the
// sitemap, without a base URL; none when there is one or no feed is asked for.
std::optional<problem> base_url_problem(const site_settings& s);

}  // namespace pxd::site
