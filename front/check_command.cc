// pxd check: every template problem with its file, line and column, before a page is built.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "check/check.h"
#include "fopenmkdir/diag.h"
#include "front/command.h"
#include "front/links_command.h"
#include "front/site_options.h"

namespace pxd::front {

namespace {

struct check_command_line {
  std::vector<std::string> paths;
  std::vector<std::string> defines;
  std::vector<std::string> include_dirs;
  std::string links_out;  // --links OUT
  unsigned jobs = 0;
  std::string format = "text";
  bool werror = false;
  bool quiet = false;
};

bool is_template_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = name.substr(dot);
  return ext == ".pxd" || ext == ".plexidon";
}

// The templates under folder, in byte order of their paths. Names starting with '.' (hidden
// files, editors' leftovers) or '_' (partials a page includes, drafts) are not pages; links to
// folders are not followed, so a loop of links cannot trap the walk.
void templates_under(const std::string& folder, std::vector<std::string>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || name[0] == '_') continue;
    names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      templates_under(path, out);
    } else if (is_template_name(name)) {
      out.push_back(path);
    }
  }
}

// The templates the command line names: a file as it is given, a folder by its templates.
std::vector<std::string> templates_of(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      templates_under(p, out);
    } else {
      out.push_back(p);  // a file that cannot be opened is reported as its first problem
    }
  }
  return out;
}

int check_templates(const check_command_line& cl) {
  check::page_options options;
  options.defines = parse_defines(cl.defines);
  options.include_dirs = cl.include_dirs;
  const report_format format = cl.format == "json" ? report_format::json : report_format::text;
  std::FILE* out = format == report_format::json ? stdout : stderr;

  const std::vector<std::string> templates = templates_of(cl.paths);
  check::file_memory told;
  line_finder lines;
  problem_counts total;
  {
    const diag_silence quiet_engine;
    for (const std::string& path : templates) {
      sink discarded = sink::discard();
      const check::page_result r = check::check_page(path, options, discarded, &told);
      for (const auto& [file, bytes] : r.read_once) lines.provide(file, bytes);
      for (const problem& p : r.problems) {
        const std::string text = format_problem(p, format, lines);
        std::fwrite(text.data(), 1, text.size(), out);
        total.add(p);
      }
    }
  }
  if (!cl.quiet && (total.errors > 0 || total.warnings > 0)) {
    std::fprintf(stderr, "pxd check: %zu template%s, %d error%s, %d warning%s\n", templates.size(),
                 templates.size() == 1 ? "" : "s", total.errors, total.errors == 1 ? "" : "s",
                 total.warnings, total.warnings == 1 ? "" : "s");
  }
  const bool failed = total.errors > 0 || (cl.werror && total.warnings > 0);
  return failed ? EXIT_PROBLEMS : EXIT_DONE;
}

int run_check(const check_command_line& cl) {
  if (cl.paths.empty() && cl.links_out.empty()) throw usage_error("PATH is required");
  int status = cl.paths.empty() ? EXIT_DONE : check_templates(cl);
  if (!cl.links_out.empty()) {
    const report_format format = cl.format == "json" ? report_format::json : report_format::text;
    status = std::max(status,
                      check_site_links({cl.links_out, "", cl.jobs, format, cl.quiet}, "pxd check"));
  }
  return status;
}

}  // namespace

registered_command register_check_command(CLI::App& program, const front_program&) {
  CLI::App* sub = program.add_subcommand(
      "check", "Report every template problem with its file, line and column; build nothing");
  auto cl = std::make_shared<check_command_line>();
  sub->add_option("PATH", cl->paths,
                  "A template, or a folder: its templates, recursively (names starting with '.' "
                  "or '_' left out)")
      ->type_name("");
  sub->add_option("--links", cl->links_out,
                  "Check the links of the site built in OUT: every link inside it must name a "
                  "file of OUT, every #fragment an id of its page; links to other hosts are "
                  "counted, not fetched")
      ->type_name("OUT");
  add_jobs_option(*sub, cl->jobs);
  sub->add_option("-D,--define", cl->defines,
                  "Set variable NAME to VALUE (1 when no '=') before each template")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);  // one value each, as a C compiler takes it: PATH may follow
  sub->add_option("-I,--include-dir", cl->include_dirs,
                  "Search DIR for includes, in the order given; a template that sets "
                  "pxd_include_path itself replaces them")
      ->type_name("DIR")
      ->allow_extra_args(false);
  sub->add_option("--format", cl->format,
                  "text: problems on standard error as compilers print them; json: one JSON "
                  "object per problem and line on standard output")
      ->check(CLI::IsMember({"text", "json"}))
      ->type_name("FORMAT");
  sub->add_flag("--werror", cl->werror, "Exit with status 1 on warnings too");
  sub->add_flag("-q,--quiet", cl->quiet, "Print the problems only, no summary line");
  return {sub, [cl] { return run_check(*cl); }};
}

}  // namespace pxd::front
