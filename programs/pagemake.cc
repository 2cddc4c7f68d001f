// pagemake: composes one template file into one page file.
#include <cstdio>

#include "fopenmkdir/atomic_file.h"
#include "tape/tape.h"

int main(int argc, char** argv) {
  pxd::ensure_standard_streams();
  if (argc != 3) {
    std::printf("usage: %s source-file destination-file\n", argc > 0 ? argv[0] : "pagemake");
    return 1;
  }
  // Callers rely on the status being 1 whatever happened; problems are reported on standard
  // error, and a clean page leaves it empty.
  (void)pxd::pxd_compose_page(argv[1], argv[2]);
  return 1;
}
