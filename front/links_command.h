// The link check of a built site, as pxd check --links and pxd build --check-links run it.
#pragma once

#include <string>

#include "report/report.h"

namespace pxd::front {

struct links_command_options {
  std::string out;  // the built site's folder
  std::string src;  // the folder it was built from, when known: named in the problems' notes
  unsigned jobs = 0;
  report_format format = report_format::text;
  bool quiet = false;
};

// Checks the links of every page under out, prints their problems (standard error, or JSON
// lines on standard output) and, unless quiet, a summary line; returns EXIT_DONE or, when a
// link is broken or out cannot be read, EXIT_PROBLEMS. command names the command in messages.
int check_site_links(const links_command_options& o, const char* command);

}  // namespace pxd::front
