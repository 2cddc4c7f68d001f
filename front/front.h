// The front-end program `pxd`: one program with a command per task (check, build, serve, ...),
// its help and version, and the exit statuses 0 (done), 1 (the work found errors), 2 (usage).
#pragma once

namespace pxd {

// Everything `pxd` does; programs/pxd.cc is this call.
int pxd_main(int argc, char** argv);

}  // namespace pxd
