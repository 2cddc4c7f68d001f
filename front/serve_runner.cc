// pxd serve SRC [OUT], as pxd-serve runs it: the site built as pxd build builds it, served on this
// machine, rebuilt at every save and reloaded in the browser, with each page's errors shown over
// it.
#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "front/command.h"
#include "front/front.h"
#include "front/serve_command.h"
#include "front/site_options.h"
#include "report/report.h"
#include "serve/preview.h"
#include "site/site.h"

namespace pxd::front {

namespace {

void say(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Prints each problem of a build as pxd build does, as the pages finish.
class problem_printer final : public site::build_listener {
 public:
  void output_done(const site::output_report& r) override {
    for (const problem& p : r.problems) std::fputs(format_text(p, lines_).c_str(), stderr);
  }

 private:
  line_finder lines_;
};

// path relative to the output folder, as the server names its files.
std::string relative_to(const std::string& out, const std::string& path) {
  std::string prefix = out;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
}

// Builds the site once per call and says what it did; what the server and watcher need back.
serve::rebuild_outcome build_once(const site::site_options& s, const serve_command_options& o,
                                  const serve::change_set& changes) {
  problem_printer print;
  const site::build_result b = site::build_site(s, &print);
  serve::rebuild_outcome r;
  if (!b.fatal.empty()) {
    r.fatal = b.fatal;
    return r;
  }
  r.news.changed = b.rebuilt;
  r.news.changed.insert(r.news.changed.end(), b.removed_outputs.begin(), b.removed_outputs.end());
  for (const std::string& written : b.rebuilt) {
    if (written.size() >= s.ext.size() && written.ends_with(s.ext)) r.news.problems[written];
  }
  line_finder lines;  // fresh for every build: the templates change between builds
  for (const site::output_report& rep : b.reports) {
    std::vector<serve::page_problem>& list = r.news.problems[relative_to(s.out, rep.output)];
    for (const problem& p : rep.problems) {
      if (p.level != severity::error && !(o.werror && p.level == severity::warning)) continue;
      const line_column at = lines.find(p.where);
      list.push_back({p.where.file, static_cast<int>(at.line), static_cast<int>(at.column),
                      severity_name(severity::error), p.rule, p.text});
    }
  }
  r.watch = b.watch;
  r.watch.push_back(s.src);
  r.watch.insert(r.watch.end(), s.include_dirs.begin(), s.include_dirs.end());

  if (!o.quiet) {
    std::string what = "built " + s.src;
    if (changes.overflow) {
      what = "many files changed";
    } else if (!changes.paths.empty()) {
      what = changes.paths.front() + " changed";
      if (changes.paths.size() > 1)
        what += " (and " + std::to_string(changes.paths.size() - 1) + " more)";
    }
    std::fprintf(
        stderr, "pxd serve: %s: %s rebuilt, %s copied, %zu removed, %s (%.0f ms)\n", what.c_str(),
        counted(b.pages_built, "page", "pages").c_str(), counted(b.copied, "file", "files").c_str(),
        b.removed,
        counted(static_cast<std::size_t>(b.counts.errors + (o.werror ? b.counts.warnings : 0)),
                "error", "errors")
            .c_str(),
        b.seconds * 1000);
  }
  return r;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

int run_serve_here(serve_command_options& o, int, char**) {
  // Without OUT the site goes to a folder of its own, removed when the server stops.
  bool temporary = false;
  if (o.site.out.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pxd-serve.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "pxd serve: cannot make a temporary folder: %s\n", std::strerror(errno));
      return EXIT_PROBLEMS;
    }
    o.site.out = tmpl;
    temporary = true;
  }
  site::site_options s = to_site_options(o.site);
  s.jobs = o.jobs;
  s.list_rebuilt = true;  // the browsers are told which pages changed
  if (const std::string why = site::options_problem(s); !why.empty()) throw usage_error(why);

  serve::preview_options p;
  p.server.root = s.out;
  p.server.bind = o.bind;
  p.server.port = o.port;
  p.server.allowed_hosts = o.allow_hosts;
  p.watch.force_polling = o.poll;
  p.watch.on_notice = [](std::string_view text) { say("pxd serve: " + std::string(text)); };
  p.out_to_exclude = s.out;
  // Beside OUT, and so in SRC when OUT is: each build would otherwise start the next one.
  p.files_to_exclude = {site::record_path_for(s.out), site::index_cache_path_for(s.out)};
  p.open_browser = o.open;
  p.say = say;
  if (!o.quiet) say("pxd serve: building " + s.src + " into " + s.out);
  const int status = serve::run_preview(
      p, [&](const serve::change_set& c) { return build_once(s, o, c); },
      [&] {
        if (temporary) ::nftw(s.out.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
      });
  return status == 0 ? EXIT_DONE : EXIT_PROBLEMS;
}

}  // namespace pxd::front

int pxd::pxd_serve_main(int argc, char** argv) {
  return front::front_main({argc, argv, front::run_serve_here});
}
