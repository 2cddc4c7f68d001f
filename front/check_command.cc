// pxd check: every template problem with its file, line and column, before a page is built.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "check/check.h"
#include "fopenmkdir/diag.h"
#include "front/command.h"
#include "front/links_command.h"
#include "front/site_options.h"
#include "site/compose.h"
#include "site/index.h"
#include "site/lists.h"
#include "site/site_file.h"
#include "site/walk.h"

namespace pxd::front {

namespace {

struct check_command_line {
  std::vector<std::string> paths;
  std::vector<std::string> defines;
  std::vector<std::string> include_dirs;
  std::string links_out;  // --links OUT
  std::string base_url;
  std::vector<std::string> feeds;     // SECTION or SECTION=COUNT
  std::vector<std::string> paginate;  // SECTION or SECTION=COUNT
  unsigned jobs = 0;
  std::string format = "text";
  bool werror = false;
  bool quiet = false;
};

// A folder named on the command line, composed as a build of it composes it: relative
// includes resolve against it, and the folders of -I are taken from the working directory.
struct source_folder {
  fd_owner fd;
  std::string name;  // as given, without a trailing '/'
  std::vector<std::string> include_dirs;
};

// What the command line names: its templates, each with the folder it was found in (or none),
// and what the walk of a folder left out.
struct checked_paths {
  static constexpr std::size_t NO_FOLDER = static_cast<std::size_t>(-1);
  struct named_template {
    std::string path;  // from the working directory
    std::size_t folder = NO_FOLDER;
  };
  std::vector<named_template> templates;
  std::vector<source_folder> folders;
  std::vector<problem> problems;
};

// The templates under folder, in byte order of their paths, walked as a build walks the folder
// as its source: a template check passes is one the build composes, and what the build could
// not read or left out is told as the build tells it.
void templates_under(const std::string& folder, const std::vector<std::string>& include_dirs,
                     checked_paths& out) {
  std::string name = folder;
  while (name.size() > 1 && name.ends_with('/')) name.pop_back();
  const std::string prefix = name.ends_with('/') ? name : name + "/";
  fd_owner fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    out.problems.push_back(site::refusal_problem(folder, {"", std::strerror(errno), true}, false));
    return;
  }
  const site::walk_result walk = site::walk_sources(fd.get(), std::nullopt);
  for (const site::refusal& r : walk.refused)
    out.problems.push_back(
        site::refusal_problem(r.path.empty() ? name : prefix + r.path, r, false));
  for (const std::string& rel : site::page_sources(walk))
    out.templates.push_back({prefix + rel, out.folders.size()});
  out.folders.push_back({std::move(fd), name, site::include_entries(include_dirs, name)});
}

// The templates the command line names: a file as it is given, a folder by its templates.
checked_paths templates_of(const std::vector<std::string>& paths,
                           const std::vector<std::string>& include_dirs) {
  checked_paths out;
  for (const std::string& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      templates_under(p, include_dirs, out);
    } else {
      out.templates.push_back({p});  // a file that cannot be opened is told as its first problem
    }
  }
  return out;
}

// The path of a source from its folder's top, or as named when it was named alone.
std::string relative_to(const std::string& path, const source_folder* folder) {
  if (folder == nullptr) return path;
  return path.substr(folder->name.size() + (folder->name.ends_with('/') ? 0 : 1));
}

// A Markdown page composed as a build composes it, through its layout: in the folder it was
// found in, or alone as a page of the working folder (its layouts in ./_layouts/).
// What a build of the folder (or of the working folder) sets up for its pages.
site::page_setup setup_as_built(const source_folder* folder, const check::page_options& options,
                                const site::site_index& index) {
  site::page_setup setup;
  setup.index = &index;
  setup.src = folder != nullptr ? folder->name : ".";
  setup.build_time = site::rfc3339_now();
  setup.defines = options.defines;
  setup.include_dirs = options.include_dirs;
  return setup;
}

site::composed_page check_markdown(const std::string& path, const source_folder* folder,
                                   const check::page_options& options,
                                   const site::site_index& index) {
  const site::page_setup setup = setup_as_built(folder, options, index);
  const std::string rel = relative_to(path, folder);
  return site::compose_markdown_page(setup, folder != nullptr ? folder->fd.get() : AT_FDCWD, rel,
                                     std::nullopt);
}

// The layouts of the tags' pages, which no page of the folder names: composed as a build
// composes them, the page of the first tag standing for all (they differ in their variables
// only), each problem saying which page it was composed as.
std::vector<problem> check_tag_pages(const source_folder& folder,
                                     const check::page_options& options,
                                     const site::site_index& index) {
  const site::page_setup setup = setup_as_built(&folder, options, index);
  std::vector<problem> problems;
  std::set<std::string> layouts;
  for (const site::generated_page& g : site::tag_pages(index, folder.fd.get())) {
    if (!layouts.insert(g.layout).second) continue;
    site::composed_page c = site::compose_generated_page(setup, folder.fd.get(), g.layout, g.output,
                                                         g.variables, std::nullopt);
    for (problem& p : c.problems) {
      p.notes.push_back("composed as " + g.output + ", the page of " +
                        (g.layout == site::TAG_LAYOUT ? "a tag" : "all tags"));
      problems.push_back(std::move(p));
    }
  }
  return problems;
}

int check_templates(const check_command_line& cl) {
  check::page_options alone;
  alone.defines = parse_defines(cl.defines);
  alone.include_dirs = cl.include_dirs;
  const report_format format = cl.format == "json" ? report_format::json : report_format::text;
  std::FILE* out = format == report_format::json ? stdout : stderr;

  std::vector<site::feed_request> feeds;
  for (const std::string& f : cl.feeds) {
    const auto [section, count] = section_and_count("--feed", f, site::feed_request{}.count);
    feeds.push_back({section, count});
  }
  std::vector<site::paginate_request> paginate;
  for (const std::string& p : cl.paginate) {
    const auto [section, count] =
        section_and_count("--paginate", p, site::paginate_request{}.per_page);
    paginate.push_back({section, count});
  }
  const checked_paths named = templates_of(cl.paths, cl.include_dirs);
  const auto& templates = named.templates;
  check::file_memory told;
  line_finder lines;
  problem_counts total;
  const auto tell = [&](const std::vector<problem>& problems) {
    for (const problem& p : problems) {
      const std::string text = format_problem(p, format, lines);
      std::fwrite(text.data(), 1, text.size(), out);
      total.add(p);
    }
  };
  tell(named.problems);
  // Each folder is a site, its settings read as a build reads them: their problems, and once
  // for the folder why what it asks for is not written.
  // The lists each folder splits in pages, whose first page its SECTION/index.pxd gives.
  std::vector<std::vector<site::paginate_request>> split(named.folders.size());
  for (std::size_t k = 0; k < named.folders.size(); ++k) {
    const source_folder& folder = named.folders[k];
    site::site_file file = site::read_site_file(folder.fd.get(), folder.name);
    tell(file.problems);
    const site::site_settings settings =
        site::merged_settings(file, folder.name, cl.base_url, feeds, paginate);
    if (const std::optional<problem> why = site::base_url_problem(settings)) tell({*why});
    split[k] = settings.paginate;
  }
  site::page_setup setup_now;
  setup_now.build_time = site::rfc3339_now();
  // The pages of each folder checked, which its lists draw from as a build's would; a template
  // named alone lists nothing.
  std::map<std::size_t, site::site_index> indexes;
  const auto index_of = [&](std::size_t k) -> const site::site_index& {
    const auto [at, added] = indexes.try_emplace(k);
    if (!added || k == checked_paths::NO_FOLDER) return at->second;
    std::vector<std::string> sources;
    for (const auto& t : templates)
      if (t.folder == k) sources.push_back(relative_to(t.path, &named.folders[k]));
    at->second = site::build_index(named.folders[k].fd.get(), sources, ".html", 1);
    return at->second;
  };
  {
    const diag_silence quiet_engine;
    for (const auto& t : templates) {
      check::page_options options = alone;
      const source_folder* folder =
          t.folder == checked_paths::NO_FOLDER ? nullptr : &named.folders[t.folder];
      if (folder != nullptr) {
        options.base_dir = folder->fd.get();
        options.base_name = folder->name;
        options.include_dirs = folder->include_dirs;
      }
      const site::site_index& index = index_of(t.folder);
      if (t.path.ends_with(".md")) {
        tell(check_markdown(t.path, folder, options, index).problems);
        continue;
      }
      std::vector<site::observed_dep> listed;  // what the lists showed: no check needs it
      const std::function<bool(std::string_view, sink&)> lists = [&](std::string_view name,
                                                                     sink& to) {
        return site::place_list(index, listed, name, to);
      };
      options.computed_includes = &lists;
      // The built-ins a build sets, before the defines: a page that reads them reads no unset name.
      const std::string rel = relative_to(t.path, folder);
      options.defines = site::built_in_variables(setup_now, rel, site::page_name(rel, ".html"));
      options.defines.insert(options.defines.end(), alone.defines.begin(), alone.defines.end());
      // The list page of a section split in pages is checked as its first page, with the
      // variables of a split page set as a build sets them.
      if (folder != nullptr)
        for (const site::paginate_request& q : split[t.folder]) {
          if (rel != q.section + "/index.pxd") continue;
          const std::vector<site::generated_page> pages = site::paginated_pages(index, {&q, 1});
          if (!pages.empty())
            options.defines.insert(options.defines.end(), pages.front().variables.begin(),
                                   pages.front().variables.end());
        }
      sink discarded = sink::discard();
      check::page_result r = check::check_page(t.path, options, discarded, &told);
      for (const auto& [file, bytes] : r.read_once) lines.provide(file, bytes);
      if (folder != nullptr) {
        for (problem& p : r.problems)
          if (p.rule == "include-not-found")
            p.notes.push_back("relative include names resolve against the folder " + folder->name +
                              ", as pxd build resolves them");
      }
      tell(r.problems);
    }
    for (std::size_t k = 0; k < named.folders.size(); ++k) {
      check::page_options options = alone;
      options.include_dirs = named.folders[k].include_dirs;
      tell(check_tag_pages(named.folders[k], options, index_of(k)));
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
  sub->add_option("--base-url", cl->base_url,
                  "Where the site is published, as pxd build takes it (over base_url of the "
                  "site file)");
  sub->add_option("--feed", cl->feeds,
                  "A feed the site asks for, as pxd build takes it (SECTION[=COUNT])")
      ->allow_extra_args(false);
  sub->add_option("--paginate", cl->paginate,
                  "A list page the site splits in pages, as pxd build takes it (SECTION[=COUNT]): "
                  "SECTION/index.pxd is checked as its first page")
      ->allow_extra_args(false);
  add_jobs_option(*sub, cl->jobs);
  sub->add_option("-D,--define", cl->defines,
                  "Set variable NAME to VALUE (1 when no '=') before each template")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);  // one value each, as a C compiler takes it: PATH may follow
  sub->add_option("-I,--include,--include-dir", cl->include_dirs,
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
