// The front-end program `pxd`: one program with a command per task (check, build, serve, ...),
// its help and version, and the exit statuses 0 (done), 1 (the work found errors), 2 (usage).
#pragma once

namespace pxd {

// Everything `pxd` does; programs/pxd.cc is this call. `pxd serve` is run by pxd-serve, found
// beside pxd's own executable, so that only that program loads the HTTP library.
int pxd_main(int argc, char** argv);

// The same for pxd-serve, which runs `pxd serve` itself (defined in the library front_serve);
// programs/pxd-serve.cc is this call.
int pxd_serve_main(int argc, char** argv);

}  // namespace pxd
