/*
 * Registers the options of a site build on a CLI11 command and turns the parsed values into the
 * settings the builder takes. The app keeps references to the caller's variables, so these must
 * outlive the parse. Parsing stores raw text; to_site_options runs afterwards and takes apart
 * name=value and SECTION=COUNT, throwing usage_error for a bad count or section. The worker count
 * does not pass through that conversion, so the caller hands it on.
 */
#include "front/site_options.h"

#include "check/check.h"
#include "front/command.h"
#include "site/site_file.h"

namespace pxd::front {

void add_site_options(CLI::App& app, site_command_options& o) {
  app.add_option("SRC", o.src, "The source folder")->required();
  app.add_option("OUT", o.out, "The output folder, made when missing")->required();
  // CLI11 lets an option bound to a vector take all the values that follow, so -D a=1 SRC OUT
  // would swallow both folders. With one value per flag, more defines need the flag repeated.
  app.add_option("-D,--define", o.defines, "Set a variable before each page (name=value)")
      ->allow_extra_args(false);
  app.add_option("-I,--include,--include-dir", o.include_dirs,
                 "A folder of the starting include path, relative to the working directory")
      ->allow_extra_args(false);
  app.add_option("--ext", o.ext, "The page extension (default: .html)");
  app.add_flag("--drafts", o.drafts, "Build the pages whose front matter says draft: true");
  app.add_option("--base-url", o.base_url,
                 "Where the site is published: sitemap.xml and the feeds are written with it (over "
                 "base_url of SRC/_site.yml)");
  app.add_option("--feed", o.feeds,
                 "An Atom feed SECTION/feed.xml of the section's newest pages (SECTION[=COUNT], "
                 "20 unless given; added to the feeds of SRC/_site.yml)")
      ->allow_extra_args(false);
  app.add_option("--paginate", o.paginate,
                 "Split the list page SECTION/index.pxd in pages of COUNT (SECTION[=COUNT], 10 "
                 "unless given; added to paginate of SRC/_site.yml)")
      ->allow_extra_args(false);
}

void add_jobs_option(CLI::App& app, unsigned& jobs) {
  // Said in words: a range validator would print the bounds of a double.
  const CLI::Validator whole_from_one(
      [](const std::string& v) -> std::string {
        // 007 passes, while 0, 00, -1 and an empty value are refused, so a parsed -j never stores
        // the 0 that stands for the default.
        const bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
        if (digits && v.find_first_not_of('0') != std::string::npos) return "";
        return "the number of worker threads is a whole number from 1 up, not " + v +
               " (without -j, one per online processor)";
      },
      "N");
  app.add_option("-j,--jobs", jobs, "Worker threads (default: the online processors)")
      ->check(whole_from_one);
}

// SECTION or SECTION=COUNT, COUNT a whole number from 1 up (fallback when not given).
std::pair<std::string, std::size_t> section_and_count(const char* option, const std::string& f,
                                                      std::size_t fallback) {
  // The last '=' splits: a=b=5 is section a=b with count 5. Without one, eq is npos and substr
  // takes the whole text.
  const std::size_t eq = f.rfind('=');
  std::string section = f.substr(0, eq);
  std::size_t count = fallback;
  if (eq != std::string::npos) {
    const auto n = site::setting_count(std::string_view(f).substr(eq + 1));
    if (!n)
      throw usage_error(std::string(option) + " " + f + ": the count is a whole number from 1 up");
    count = *n;
  }
  if (const std::string why = site::section_problem(section); !why.empty())
    throw usage_error(std::string(option) + " " + f + ": " + why);
  return {std::move(section), count};
}

site::site_options to_site_options(const site_command_options& o) {
  site::site_options s;
  s.src = o.src;
  s.out = o.out;
  for (const check::define& d : parse_defines(o.defines)) s.defines.emplace_back(d.name, d.value);
  s.include_dirs = o.include_dirs;
  s.ext = o.ext;
  s.drafts = o.drafts;
  s.base_url = o.base_url;
  // --feed news asks for 20 pages, --feed news=5 for 5. The help texts repeat the fallbacks 20 and
  // 10, so change both together.
  for (const std::string& f : o.feeds) s.feeds.push_back(section_and_count("--feed", f, 20));
  for (const std::string& p : o.paginate)
    s.paginate.push_back(section_and_count("--paginate", p, 10));
  return s;
}

}  // namespace pxd::front
