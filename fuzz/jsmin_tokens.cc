// Prints how the minifier's tokenizer reads each fuzz input named on the command line, for the
// replay against a reference tokenizer (jsmin_acorn.js). Per input, one line: the file name, the
// code (see jsmin_input.h) in hex, then each token's text in hex, separated by spaces; or, when
// the tokenizer stops, the code followed by "error" and the message.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/jsmin_input.h"
#include "jsmin/jsmin.h"

namespace {

void put_hex(std::string_view bytes) {
  std::fputc(' ', stdout);
  if (bytes.empty()) std::fputc('-', stdout);  // an empty template text keeps its place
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
    std::string built;
    const std::string_view code = pxd::fuzz::jsmin_input(input, built);
    std::vector<pxd::jsmin::token> tokens;
    const pxd::jsmin::result r = pxd::jsmin::tokenize(code, tokens);
    std::fputs(argv[i], stdout);
    put_hex(code);
    if (!r.ok()) {
      std::printf(" error %s\n", r.message.c_str());
      continue;
    }
    for (const auto& t : tokens) put_hex(t.text);
    std::fputc('\n', stdout);
  }
  return 0;
}
