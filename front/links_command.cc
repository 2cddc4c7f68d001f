#include "front/links_command.h"

#include <cstdio>
#include <unordered_map>

#include "fopenmkdir/fopenmkdir.h"
#include "front/command.h"
#include "links/links.h"
#include "site/record.h"
#include "site/site.h"

namespace pxd::front {

namespace {

// For every output the build record of out lists, the source it was made from (a template, or
// for an HTML file copied as it stands, that file): joined with src when it is known, else as
// the record holds it (relative to the source folder). Empty when out holds no record this kit
// can read; the check then names the built pages only.
std::unordered_map<std::string, std::string> sources_of(const std::string& out,
                                                        const std::string& src) {
  std::unordered_map<std::string, std::string> sources;
  const std::string path = site::record_path_for(out);
  const fd_owner fd(open_for_reading(path.c_str(), fifo_open::no_wait));
  std::string bytes;
  if (fd.get() < 0 || read_all(fd.get(), bytes) != 0) return sources;
  const std::optional<site::record> record = site::parse_record(bytes);
  if (!record) return sources;
  std::string folder = src;
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  for (const site::record_entry& e : record->entries) {
    const std::string from(e.source.path);
    sources.emplace(std::string(e.output), folder.empty()
                                               ? from + " of the source folder"
                                               : (folder == "/" ? "/" : folder + "/") + from);
  }
  return sources;
}

std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int check_site_links(const links_command_options& o, const char* command) {
  links::check_options opt;
  opt.out = o.out;
  while (opt.out.size() > 1 && opt.out.ends_with('/')) opt.out.pop_back();
  opt.jobs = o.jobs;
  opt.sources = sources_of(opt.out, o.src);
  const links::check_result r = links::check_links(opt);
  if (!r.fatal.empty()) {
    std::fprintf(stderr, "%s: %s\n", command, r.fatal.c_str());
    return EXIT_PROBLEMS;
  }
  line_finder lines;
  std::FILE* to = o.format == report_format::json ? stdout : stderr;
  for (const problem& p : r.problems) {
    const std::string text = format_problem(p, o.format, lines);
    std::fwrite(text.data(), 1, text.size(), to);
  }
  if (!o.quiet) {
    std::fprintf(stderr, "%s: %s, %s inside the site, %zu broken; %s to other hosts, not fetched\n",
                 command, counted(r.pages, "page", "pages").c_str(),
                 counted(r.links, "link", "links").c_str(), r.problems.size(),
                 counted(r.external, "link", "links").c_str());
  }
  return r.problems.empty() ? EXIT_DONE : EXIT_PROBLEMS;
}

}  // namespace pxd::front
