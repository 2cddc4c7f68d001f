// pxd deps SRC OUT: Make rules for every page, for Makefiles that run pagemake.
#include <cstdio>
#include <memory>
#include <string>

#include "front/command.h"
#include "front/site_options.h"
#include "report/report.h"
#include "site/site.h"

namespace pxd::front {

namespace {

// Sends the rules to standard output and every message to standard error, so the output can be
// redirected into a makefile.
int run_deps(const site_command_options& o) {
  const site::site_options s = to_site_options(o);
  // Caught in front_main, which prints it with a pointer to the help and returns status 2.
  if (const std::string why = site::options_problem(s); !why.empty()) throw usage_error(why);
  const site::deps_result d = site::site_deps(s);
  if (!d.fatal.empty()) {
    std::fprintf(stderr, "pxd deps: %s\n", d.fatal.c_str());
    return EXIT_PROBLEMS;
  }
  line_finder lines;
  problem_counts counts;
  for (const auto& r : d.reports) {
    for (const problem& p : r.problems) {
      std::fputs(format_text(p, lines).c_str(), stderr);
      counts.add(p);
    }
  }
  // Written even when errors were counted: only the status tells the caller, while a fatal problem
  // returns earlier with no rules.
  std::fputs(d.rules.c_str(), stdout);
  return counts.errors != 0 ? EXIT_PROBLEMS : EXIT_DONE;
}

}  // namespace

registered_command register_deps_command(CLI::App& program, const front_program&) {
  CLI::App* app = program.add_subcommand(
      "deps", "Print Make rules: each page of the site with the files its composition reads");
  // Shared with the returned lambda, since parsing fills the options after this function has
  // returned.
  auto o = std::make_shared<site_command_options>();
  add_site_options(*app, *o);
  return {app, [o] { return run_deps(*o); }};
}

}  // namespace pxd::front
