// jsconcat: bundles the files of one directory whose names end in an extension into one file.
#include <cstdio>

#include "fopenmkdir/atomic_file.h"
#include "jsbundle/jsbundle.h"

int main(int argc, char** argv) {
  pxd::ensure_standard_streams();
  if (argc != 4) {
    std::printf("usage: %s bundle.js source_directory/ .js\n",
                argc > 0 && argv[0] != nullptr ? argv[0] : "jsconcat");
    return 1;
  }
  // Every failure has been reported on standard error; the status tells a script whether the
  // bundle holds every matching file.
  return pxd::bundle_js(argv[1], argv[2], argv[3]);
}
