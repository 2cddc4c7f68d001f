// The options that pxd build and pxd deps share: the two folders, -D, -I and --ext.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "site/site.h"

namespace pxd::front {

struct site_command_options {
  std::string src;
  std::string out;
  std::vector<std::string> defines;
  std::vector<std::string> include_dirs;
  std::string ext = ".html";
  bool drafts = false;
  std::string base_url;
  std::vector<std::string> feeds;     // SECTION or SECTION=COUNT
  std::vector<std::string> paginate;  // SECTION or SECTION=COUNT
};

// Adds SRC, OUT, -D, -I, --ext, --drafts, --base-url, --feed and --paginate to the command.
void add_site_options(CLI::App& app, site_command_options& o);

// Adds -j/--jobs, the worker threads of a site build (0, the default: the online processors).
void add_jobs_option(CLI::App& app, unsigned& jobs);

// The value of --feed or --paginate, SECTION or SECTION=COUNT, COUNT a whole number from 1 up
// (fallback when not given); throws usage_error.
std::pair<std::string, std::size_t> section_and_count(const char* option, const std::string& f,
                                                      std::size_t fallback);

// The options for build_site and site_deps; throws usage_error for a -D without a name.
site::site_options to_site_options(const site_command_options& o);

}  // namespace pxd::front
