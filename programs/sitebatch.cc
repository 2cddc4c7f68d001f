// sitebatch: composes every template of a folder into pages of another folder.
#include <cstdio>
#include <string>

#include "batch/batch.h"
#include "fopenmkdir/atomic_file.h"

int main(int argc, char** argv) {
  pxd::ensure_standard_streams();
  if (argc != 3 && argc != 4) {
    std::printf("usage: %s source-dir/ destination-dir/ [destination .extension=.html]\n",
                argc > 0 ? argv[0] : "sitebatch");
    return 1;
  }
  return pxd::run_batch(argv[1], argv[2], argc == 4 ? argv[3] : ".html");
}
