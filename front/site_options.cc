#include "front/site_options.h"

#include "check/check.h"
#include "front/command.h"

namespace pxd::front {

void add_site_options(CLI::App& app, site_command_options& o) {
  app.add_option("SRC", o.src, "The source folder")->required();
  app.add_option("OUT", o.out, "The output folder, made when missing")->required();
  app.add_option("-D,--define", o.defines, "Set a variable before each page (name=value)")
      ->allow_extra_args(false);
  app.add_option("-I,--include,--include-dir", o.include_dirs,
                 "A folder of the starting include path, relative to the working directory")
      ->allow_extra_args(false);
  app.add_option("--ext", o.ext, "The page extension (default: .html)");
}

void add_jobs_option(CLI::App& app, unsigned& jobs) {
  // Said in words: a range validator would print the bounds of a double.
  const CLI::Validator whole_from_one(
      [](const std::string& v) -> std::string {
        const bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
        if (digits && v.find_first_not_of('0') != std::string::npos) return "";
        return "the number of worker threads is a whole number from 1 up, not " + v +
               " (without -j, one per online processor)";
      },
      "N");
  app.add_option("-j,--jobs", jobs, "Worker threads (default: the online processors)")
      ->check(whole_from_one);
}

site::site_options to_site_options(const site_command_options& o) {
  site::site_options s;
  s.src = o.src;
  s.out = o.out;
  for (const check::define& d : parse_defines(o.defines)) s.defines.emplace_back(d.name, d.value);
  s.include_dirs = o.include_dirs;
  s.ext = o.ext;
  return s;
}

}  // namespace pxd::front
