// The options of `pxd serve`, which pxd and pxd-serve both read, and pxd's way to run it: the
// command line handed on to pxd-serve, so that every other command starts without the HTTP
// library and what it loads (OpenSSL, zlib, brotli: some 4.5 MB before main).
#pragma once

#include <string>
#include <vector>

#include "front/command.h"
#include "front/site_options.h"

namespace pxd::front {

struct serve_command_options {
  site_command_options site;
  unsigned jobs = 0;
  std::string bind = "127.0.0.1";
  int port = 8080;
  std::vector<std::string> allow_hosts;  // Host names answered beyond the loopback ones
  bool open = false;
  bool poll = false;
  bool quiet = false;
  bool werror = false;  // warnings shown over the pages as errors are
};

// Replaces this process by pxd-serve from the folder of this program's own executable (symbolic
// links followed), with the same arguments; so signals, exit status, the standard streams and the
// clean-up of a temporary OUT are the server's own. Returns only when it cannot: status 2 after
// one line naming pxd-serve.
int hand_off_serve(serve_command_options& options, int argc, char** argv);

// pxd-serve's way: builds, serves and watches the site until a signal stops it.
int run_serve_here(serve_command_options& options, int argc, char** argv);

}  // namespace pxd::front
