// md4c's own HTML renderer on one file, the way `pxd markdown` reads and writes it: the whole input
// read, rendered into one buffer, written to standard output. The referee of `pxd markdown`'s
// HTML in the tests and its speed to match in bench/markdown.
//
//   md4c_html [--commonmark] [FILE|-]
#include <md4c-html.h>
#include <md4c.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool read_all(std::FILE* f, std::string& out) {
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return std::ferror(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned flags = MD_DIALECT_GITHUB;
  const char* path = "-";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--commonmark") == 0)
      flags = MD_DIALECT_COMMONMARK;
    else
      path = argv[i];
  }
  std::FILE* in = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
  std::string text;
  if (in == nullptr || !read_all(in, text)) {
    std::perror(path);
    return 1;
  }
  std::string html;
  html.reserve(text.size() + text.size() / 4);
  const auto append = [](const MD_CHAR* s, MD_SIZE n, void* out) {
    static_cast<std::string*>(out)->append(s, n);
  };
  if (md_html(text.data(), static_cast<MD_SIZE>(text.size()), append, &html, flags, 0) != 0) {
    std::fputs("md_html failed\n", stderr);
    return 1;
  }
  if (std::fwrite(html.data(), 1, html.size(), stdout) != html.size() || std::fflush(stdout) != 0) {
    std::perror("stdout");
    return 1;
  }
  return 0;
}
