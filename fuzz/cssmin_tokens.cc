// Prints how the stylesheet minifier reads and writes each fuzz input named on the command line,
// for the replay against a reference parser (cssmin_referee.js). Per input, one line: the file
// name, the input in hex, its minified form in hex, then each token of the input as its kind's
// name, a colon and its text in hex, separated by spaces.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "cssmin/cssmin.h"

namespace {

void put_hex(std::string_view bytes) {
  std::fputc(' ', stdout);
  if (bytes.empty()) std::fputc('-', stdout);
  for (unsigned char c : bytes) std::printf("%02x", c);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    const std::string input(std::istreambuf_iterator<char>(f), {});
    std::string output;
    if (!pxd::cssmin::minify(input, output).ok()) return 1;
    std::fputs(argv[i], stdout);
    put_hex(input);
    put_hex(output);
    for (const auto& t : pxd::cssmin::tokenize(input)) {
      std::printf(" %s:", std::string(pxd::cssmin::kind_name(t.kind)).c_str());
      for (unsigned char c : t.text) std::printf("%02x", c);
    }
    std::fputc('\n', stdout);
  }
  return 0;
}
