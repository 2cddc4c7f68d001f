// `pxd markdown [FILE|-]`: the HTML body of one Markdown page on standard output, its front matter
// left out, for editors' previews and scripts. Problems of the front matter go to standard error
// as FILE:LINE:COL and make the status 1; the body is still written when the block was closed,
// so that a preview keeps showing the text while its header is being mended.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fopenmkdir/fopenmkdir.h"
#include "front/command.h"
#include "markdown/markdown.h"
#include "report/report.h"

namespace pxd::front {

namespace {

struct markdown_settings {
  std::string input = "-";
  bool commonmark = false;
  bool no_front_matter = false;
};

int fail_on(const std::string& what, int err) {
  std::fprintf(stderr, "pxd markdown: %s: %s\n", what.c_str(), std::strerror(err));
  return EXIT_PROBLEMS;
}

int run_markdown(const markdown_settings& s) {
  const bool from_stdin = s.input == "-";
  const std::string shown = from_stdin ? "<stdin>" : s.input;
  fd_owner owned;
  if (!from_stdin) {
    owned = fd_owner(open_for_reading(s.input.c_str()));
    if (owned.get() < 0) return fail_on(shown, errno_or_eio());
  }
  std::string file;
  if (read_all(from_stdin ? STDIN_FILENO : owned.get(), file) != 0)
    return fail_on(shown, errno_or_eio());
  // The room the renderer pads the body with, made before anything holds a view of the file.
  file.reserve(file.size() + markdown::RENDER_PADDING);

  markdown::front_matter fm;
  if (!s.no_front_matter) fm = markdown::read_front_matter(file);
  line_finder lines;
  if (!fm.errors.empty()) lines.provide(shown, file);
  for (const markdown::front_matter_error& e : fm.errors) {
    problem p;
    p.where = {shown, e.offset};
    p.rule = "front-matter";
    p.text = e.text;
    std::fputs(format_text(p, lines).c_str(), stderr);
  }

  markdown::render_options options;
  options.github_extensions = !s.commonmark;
  std::string html;
  const std::size_t body_size = file.size() - fm.body_offset;
  // Rendered where it was read: a copy of a large file would cost more than its parse.
  if (!markdown::render_html_of(file, fm.body_offset, options, html)) {
    std::fprintf(stderr, "pxd markdown: %s: %s\n", shown.c_str(),
                 body_size > markdown::MAX_BODY_SIZE ? "the body is over 4 GiB"
                                                     : "out of memory rendering the body");
    return EXIT_PROBLEMS;
  }
  if (write_all(STDOUT_FILENO, html.data(), html.size()) != 0)
    return fail_on("<stdout>", errno_or_eio());
  return fm.errors.empty() ? EXIT_DONE : EXIT_PROBLEMS;
}

}  // namespace

registered_command register_markdown_command(CLI::App& program, const front_program&) {
  CLI::App* app = program.add_subcommand(
      "markdown", "Write the HTML of a Markdown page's body, its front matter left out");
  auto s = std::make_shared<markdown_settings>();
  app->add_option("FILE", s->input, "The Markdown file; - or none for standard input");
  app->add_flag("--commonmark", s->commonmark,
                "CommonMark alone: no tables, strikethrough, autolinks of bare addresses or task "
                "lists");
  app->add_flag("--no-front-matter", s->no_front_matter,
                "Read the whole file as Markdown: a first line '---' is then a thematic break");
  app->footer(
      "Headings get id attributes made from their text, unique within the page. Problems of the "
      "front matter are printed as FILE:LINE:COL: error: TEXT [front-matter] and make the exit "
      "status 1.");
  return {app, [s] { return run_markdown(*s); }};
}

}  // namespace pxd::front
