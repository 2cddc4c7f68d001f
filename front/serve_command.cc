// pxd serve SRC [OUT]: its options and help, which pxd and pxd-serve share, and pxd's hand-off of
// the run to pxd-serve (front/serve_runner.cc serves).
#include "front/serve_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "front/command.h"
#include "front/site_options.h"

namespace pxd::front {

namespace {

constexpr const char* SERVE_PROGRAM = "pxd-serve";

// The folder of this program's executable, with a trailing '/', symbolic links followed: a link to
// pxd placed elsewhere must still find the pxd-serve installed beside the real one. Where
// /proc/self/exe is missing, argv[0] when it names a path; never a search of PATH, so that nothing
// from outside the kit is run. Empty when neither tells.
std::string own_folder(const char* argv0) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec && argv0 != nullptr && std::strchr(argv0, '/') != nullptr) exe = fs::canonical(argv0, ec);
  if (ec || !exe.has_parent_path()) return {};
  return exe.parent_path().string() + '/';
}

}  // namespace

int hand_off_serve(serve_command_options&, int argc, char** argv) {
  const std::string folder = own_folder(argc > 0 ? argv[0] : nullptr);
  std::string server = folder + SERVE_PROGRAM;
  int err = ENOENT;
  if (!folder.empty()) {
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    args[0] = server.data();
    ::execv(server.c_str(), args.data());
    err = errno;
  } else {
    server = SERVE_PROGRAM;
  }
  // Status 2, as for a usage error, not 1: no site was looked at, and no run can work until the
  // kit is whole again (pxd-serve is installed beside pxd); 1 would read as "the site has errors".
  std::fprintf(stderr, "pxd serve: cannot run %s, the preview server installed beside pxd: %s\n",
               server.c_str(),
               folder.empty() ? "this program's folder is unknown" : std::strerror(err));
  return EXIT_USAGE;
}

registered_command register_serve_command(CLI::App& program, const front_program& self) {
  CLI::App* app = program.add_subcommand(
      "serve", "Build a site, serve it on this machine and rebuild and reload it at every save");
  auto o = std::make_shared<serve_command_options>();
  add_site_options(*app, o->site);
  app->get_option("OUT")->required(false)->description(
      "The output folder (default: a temporary folder, removed at exit)");
  add_jobs_option(*app, o->jobs);
  app->add_option("--bind", o->bind, "The address to listen on (default: 127.0.0.1)");
  app->add_option("--port", o->port, "The port (default: 8080; 0 picks a free one)")
      ->check(CLI::Range(0, 65535));
  app->add_option("--allow-host", o->allow_hosts,
                  "Also answer requests for this host name (by default only for loopback names "
                  "and the address bound)")
      ->allow_extra_args(false);
  app->add_flag("--open", o->open, "Start the desktop's browser on the site");
  app->add_flag("--poll", o->poll, "Watch by comparing files every 200 ms, not through inotify");
  app->add_flag("-q,--quiet", o->quiet, "Print problems only");
  app->add_flag("--werror", o->werror, "Show warnings over the pages as errors are shown");
  return {app, [o, self] { return self.run_serve(*o, self.argc, self.argv); }};
}

}  // namespace pxd::front
