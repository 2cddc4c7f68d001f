// `pxd minify [OPTIONS] INPUT [OUTPUT]`: the tokenizing minifier on one script or stylesheet. The
// output is all or nothing: a file is written through a temporary that replaces it only when the
// run succeeded, and standard output gets the bytes only once the whole input has been minified.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cssmin/cssmin.h"
#include "fopenmkdir/atomic_file.h"
#include "fopenmkdir/fopenmkdir.h"
#include "front/command.h"
#include "front/site_options.h"
#include "jsmin/jsmin.h"

namespace pxd::front {

namespace {

struct minify_settings {
  std::string input;
  std::string output = "-";
  bool no_licences = false;
  unsigned jobs = 0;
  std::string type;  // "css", "js", or empty: by the input's extension
};

bool ends_with_css(const std::string& name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".css") == 0;
}

// Runs the minifier the input is for; a stylesheet fails only on input or output, and is
// reported as the script minifier reports those.
jsmin::result minify_either(bool css, jsmin::source& in, jsmin::sink& out,
                            const jsmin::options& opts) {
  if (!css) return jsmin::minify(in, out, opts);
  cssmin::options css_opts;
  css_opts.keep_licences = opts.keep_licences;
  css_opts.threads = opts.threads;
  const cssmin::result c = cssmin::minify(in, out, css_opts);
  jsmin::result r;
  r.errno_value = c.errno_value;
  r.line = c.line;
  r.column = c.column;
  r.code = c.code == cssmin::status::ok           ? jsmin::status::ok
           : c.code == cssmin::status::read_error ? jsmin::status::read_error
                                                  : jsmin::status::write_error;
  return r;
}

int fail_on(const std::string& what, int err) {
  std::fprintf(stderr, "pxd minify: %s: %s\n", what.c_str(), std::strerror(err));
  return EXIT_PROBLEMS;
}

// Prints what stopped a run; the status to exit with.
int report(const jsmin::result& r, const std::string& input, const std::string& output) {
  switch (r.code) {
    case jsmin::status::ok:
      return EXIT_DONE;
    case jsmin::status::syntax_error:
      std::fprintf(stderr, "%s:%" PRId64 ":%" PRId64 ": error: %s\n", input.c_str(), r.line,
                   r.column, r.message.c_str());
      return EXIT_PROBLEMS;
    case jsmin::status::read_error:
      if (r.line > 0) {
        std::fprintf(stderr, "%s:%" PRId64 ":%" PRId64 ": error: %s\n", input.c_str(), r.line,
                     r.column, std::strerror(r.errno_value));
        return EXIT_PROBLEMS;
      }
      return fail_on(input, r.errno_value);
    case jsmin::status::write_error:
      return fail_on(output, r.errno_value);
  }
  return EXIT_PROBLEMS;
}

// Minifies into a temporary file that no one else sees, then copies it to standard output.
int minify_to_stdout(bool css, jsmin::source& in, const jsmin::options& opts,
                     const std::string& input) {
  const std::string shown = "<stdout>";
  file_ptr held(std::tmpfile());
  if (!held) return fail_on("temporary file", errno_or_eio());
  const int fd = ::fileno(held.get());
  jsmin::fd_sink to_temp(fd);
  const jsmin::result r = minify_either(css, in, to_temp, opts);
  if (!r.ok()) return report(r, input, "temporary file");
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail_on("temporary file", errno_or_eio());
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read_retrying(fd, buf, sizeof buf);
    if (n < 0) return fail_on("temporary file", errno_or_eio());
    if (n == 0) break;
    if (write_all(STDOUT_FILENO, buf, static_cast<std::size_t>(n)) != 0)
      return fail_on(shown, errno_or_eio());
  }
  return EXIT_DONE;
}

int run_minify(const minify_settings& s) {
  jsmin::options opts;
  opts.keep_licences = !s.no_licences;
  opts.threads = s.jobs;  // 0: as many as the machine and the memory budget allow
  const bool from_stdin = s.input.empty() || s.input == "-";
  const bool css = s.type.empty() ? ends_with_css(s.input) : s.type == "css";
  const std::string input = from_stdin ? "<stdin>" : s.input;
  fd_owner owned;
  if (!from_stdin) {
    owned = fd_owner(open_for_reading(s.input.c_str()));
    if (owned.get() < 0) return fail_on(input, errno_or_eio());
  }
  jsmin::fd_source in(from_stdin ? STDIN_FILENO : owned.get());
  if (s.output == "-") return minify_to_stdout(css, in, opts, input);

  atomic_file out;
  if (out.prepare(s.output.c_str()) != 0) {
    std::fprintf(stderr, "pxd minify: %s: %s\n", s.output.c_str(), out.error_text());
    return EXIT_PROBLEMS;
  }
  jsmin::fd_sink to_file(out.fd());
  const jsmin::result r = minify_either(css, in, to_file, opts);
  if (!r.ok()) return report(r, input, s.output);  // the destructor throws the temporary away
  if (out.commit() == write_outcome::failed) {
    std::fprintf(stderr, "pxd minify: %s: %s\n", s.output.c_str(), out.error_text());
    return EXIT_PROBLEMS;
  }
  return EXIT_DONE;
}

}  // namespace

registered_command register_minify_command(CLI::App& program, const front_program&) {
  CLI::App* app = program.add_subcommand(
      "minify", "Minify a JavaScript or CSS file with a tokenizer that keeps its meaning");
  auto s = std::make_shared<minify_settings>();
  app->add_option("INPUT", s->input,
                  "The script, module or stylesheet (.css) to minify; - or none for standard "
                  "input");
  app->add_option("OUTPUT", s->output,
                  "Where the minified code goes, written all or nothing; - or none for standard "
                  "output");
  app->add_flag("--no-licences", s->no_licences,
                "Drop licence comments too (/*! ... */, @license, @preserve)");
  app->add_option("--type", s->type,
                  "css or js: what the input is, when its name does not end in .css (standard "
                  "input, other names)")
      ->check(CLI::IsMember({"css", "js"}));
  add_jobs_option(*app, s->jobs);
  app->footer(
      "Errors are printed as FILE:LINE:COL: error: TEXT; the output is then left untouched and "
      "the exit status is 1.");
  return {app, [s] { return run_minify(*s); }};
}

}  // namespace pxd::front
