// Prints how the stylesheet minifier reads and writes each fuzz input named on the command line,
// for the replay against a reference parser (cssmin_referee.js). Per input, one line: the file
// name, the input in hex, its minified form in hex, then each token of the input as its kind's
// name, a colon and its text in hex, separated by spaces.
#include <cstdio>
#include <string>

#include "cssmin/cssmin.h"
#include "fuzz/fuzz_support.h"

int main(int argc, char** argv) {
  return pxd::fuzz::for_each_input(argc, argv, [](const char* name, const std::string& input) {
    std::string output;
    if (!pxd::cssmin::minify(input, output).ok()) return false;
    std::fputs(name, stdout);
    pxd::fuzz::put_hex(input);
    pxd::fuzz::put_hex(output);
    for (const auto& t : pxd::cssmin::tokenize(input)) {
      std::printf(" %s:", std::string(pxd::cssmin::kind_name(t.kind)).c_str());
      for (char c : t.text) std::printf("%02x", static_cast<unsigned char>(c));
    }
    std::fputc('\n', stdout);
    return true;
  });
}
