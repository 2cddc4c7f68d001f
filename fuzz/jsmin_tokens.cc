// Prints how the minifier's tokenizer reads each fuzz input named on the command line, for the
// replay against a reference tokenizer (jsmin_acorn.js). Per input, one line: the file name, the
// code (see jsmin_input.h) in hex, then each token's text in hex, separated by spaces; or, when
// the tokenizer stops, the code followed by "error" and the message.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/jsmin_input.h"
#include "jsmin/jsmin.h"

int main(int argc, char** argv) {
  return pxd::fuzz::for_each_input(argc, argv, [](const char* name, const std::string& input) {
    std::string built;
    const std::string_view code = pxd::fuzz::jsmin_input(input, built);
    std::vector<pxd::jsmin::token> tokens;
    const pxd::jsmin::result r = pxd::jsmin::tokenize(code, tokens);
    std::fputs(name, stdout);
    pxd::fuzz::put_hex(code);
    if (!r.ok()) {
      std::printf(" error %s\n", r.message.c_str());
      return true;
    }
    for (const auto& t : tokens) pxd::fuzz::put_hex(t.text);
    std::fputc('\n', stdout);
    return true;
  });
}
