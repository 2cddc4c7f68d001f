// jsshrink: minifies one JavaScript file into an output file.
#include <cstdio>

#include "fopenmkdir/atomic_file.h"
#include "minifier/minifier.h"

int main(int argc, char** argv) {
  pxd::ensure_standard_streams();
  if (argc < 3) {
    std::printf("usage: %s source.js output.min.js\n", argc > 0 ? argv[0] : "jsshrink");
    return 1;
  }
  // Arguments after the second are ignored.
  const pxd::minify_js_result r = pxd::minify_js(argv[1], argv[2]);
  if (r.ok()) return 0;
  std::fputs(pxd::failure_text(r, argv[1], argv[2]).c_str(), stderr);
  return 1;
}
