// pxd build SRC OUT: the site, on every core, redone only where it changed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "front/command.h"
#include "front/links_command.h"
#include "front/site_options.h"
#include "report/report.h"
#include "site/site.h"

namespace pxd::front {

namespace {

// Turns the command line of a build into site options, runs the build and maps its outcome to an
// exit status. The registration binds the parser's options to one shared options object, which the
// returned action reads once parsing is over. The action hands the build a listener that prints
// problems, progress and removals while the build runs. The listener's progress line has no
// newline, so whatever prints after it must erase it first.
struct build_command_options {
  site_command_options site;
  unsigned jobs = 0;
  bool force = false;
  bool minify = false;
  bool check_links = false;
  bool quiet = false;
  bool verbose = false;
  bool werror = false;
  std::string format = "text";
};

// A count of 1 takes the singular and any other the plural: 1 gives "1 page", 0 gives "0 pages".
std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Prints a build as it goes: problems as they come in page order, a progress line that rewrites
// itself on a terminal, and the pages written with -v.
class printer final : public site::build_listener {
 public:
  // Quiet wins over verbose when both are given. The progress line also needs standard error to be
  // a terminal and NO_COLOR to be absent; even an empty NO_COLOR turns it off.
  printer(const build_command_options& o, report_format f)
      : format_(f),
        quiet_(o.quiet),
        verbose_(o.verbose && !o.quiet),
        progress_(!o.quiet && ::isatty(STDERR_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr) {}

  void output_done(const site::output_report& r) override {
    // The progress line stays up until something is told below it.
    if (r.problems.empty() && !(verbose_ && r.written)) return;
    clear();
    for (const problem& p : r.problems) {
      const std::string text = format_problem(p, format_, lines_);
      std::fputs(text.c_str(), format_ == report_format::json ? stdout : stderr);
    }
    if (verbose_ && r.written) std::fprintf(stderr, "wrote %s\n", r.output.c_str());
  }
  void progress(std::size_t done, std::size_t total, std::string_view output) override {
    if (!progress_) return;
    // A terminal redrawn for every page of a large site would cost more than the pages.
    const auto now = std::chrono::steady_clock::now();
    // A call 25 ms after the last drawing is dropped, but the final one, where done equals total,
    // is drawn however soon it comes.
    if (done != total && now - drawn_ < std::chrono::milliseconds(40)) return;
    drawn_ = now;
    // The carriage return goes back over the previous line, and the escape after the name erases
    // what a longer one left behind. The precision bounds the name, since a string_view need not
    // end in NUL.
    std::fprintf(stderr, "\r[%zu/%zu] %.*s\033[K", done, total, static_cast<int>(output.size()),
                 output.data());
    std::fflush(stderr);
    shown_ = true;
  }
  void removed(std::string_view output) override {
    if (quiet_) return;
    clear();
    std::fprintf(stderr, "removed %.*s\n", static_cast<int>(output.size()), output.data());
  }
  // Erases the progress line.
  void clear() {
    // Without a line on screen nothing is written, so redirected output gets no escape sequences.
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  report_format format_;
  bool quiet_;
  bool verbose_;
  bool progress_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point drawn_{};
  line_finder lines_;
};

int run_build(const build_command_options& o) {
  site::site_options s = to_site_options(o.site);
  s.jobs = o.jobs;
  s.force = o.force;
  s.minify = o.minify;
  if (const std::string why = site::options_problem(s); !why.empty()) throw usage_error(why);
  // The option's own check admits only "text" and "json", so anything but "json" is text here.
  const report_format format = o.format == "json" ? report_format::json : report_format::text;
  printer print(o, format);
  const site::build_result b = site::build_site(s, &print);
  // Must come before the fatal message or the summary, which would otherwise start on the progress
  // line's row.
  print.clear();
  if (!b.fatal.empty()) {
    std::fprintf(stderr, "pxd build: %s\n", b.fatal.c_str());
    return EXIT_PROBLEMS;
  }
  if (!o.quiet) {
    std::fprintf(
        stderr, "pxd build: %s built, %s copied, %zu up to date, %zu removed, %s, %s (%.0f ms)\n",
        counted(b.pages_built, "page", "pages").c_str(), counted(b.copied, "file", "files").c_str(),
        b.up_to_date, b.removed,
        counted(static_cast<std::size_t>(b.counts.errors), "error", "errors").c_str(),
        counted(static_cast<std::size_t>(b.counts.warnings), "warning", "warnings").c_str(),
        b.seconds * 1000);
  }
  // With no errors and 2 warnings the status is 0, or 1 under --werror.
  const int built =
      b.counts.errors != 0 || (o.werror && b.counts.warnings != 0) ? EXIT_PROBLEMS : EXIT_DONE;
  if (!o.check_links) return built;
  const int checked =
      check_site_links({o.site.out, o.site.src, o.jobs, format, o.quiet}, "pxd build");
  // The larger status wins, so clean links cannot hide a failed build: 1 and 0 give 1.
  return std::max(built, checked);
}

}  // namespace

registered_command register_build_command(CLI::App& program, const front_program&) {
  CLI::App* app = program.add_subcommand(
      "build", "Build a site: every template under SRC a page under OUT, every other file copied");
  // Shared because the parser writes through references into it after this function has returned;
  // the action's copy of the pointer keeps it alive.
  auto o = std::make_shared<build_command_options>();
  add_site_options(*app, o->site);
  add_jobs_option(*app, o->jobs);
  app->add_flag("--force", o->force, "Build everything, whatever the record says");
  app->add_flag("--minify", o->minify, "Minify the copies of .js files");
  app->add_flag("--check-links", o->check_links,
                "Then check the links of the pages in OUT, as pxd check --links OUT does");
  app->add_flag("-q,--quiet", o->quiet, "Print problems only");
  app->add_flag("-v,--verbose", o->verbose, "List every file written");
  app->add_flag("--werror", o->werror, "Exit with status 1 on warnings too");
  app->add_option("--format", o->format, "Problems as text or as JSON lines on standard output")
      ->check(CLI::IsMember({"text", "json"}));
  return {app, [o] { return run_build(*o); }};
}

}  // namespace pxd::front
