// What every command of `pxd` shares: how it joins the command table, its exit statuses, and the
// options that mean the same to every command (-D as a C compiler reads it).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "check/check.h"

namespace pxd::front {

// The conventions of compilers and linters.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_PROBLEMS = 1;  // the work found errors
constexpr int EXIT_USAGE = 2;

// Runs a command once its command line has been read; returns the exit status.
using command_action = std::function<int()>;

// A command as its registration made it: the subcommand with its options, and the action, which
// reads what the parser stored through them.
struct registered_command {
  CLI::App* app;
  command_action run;
};

struct serve_command_options;  // front/serve_command.h

// How a program runs `pxd serve` once its command line has been read: pxd hands the whole command
// line on to pxd-serve, the one program that links the HTTP library, and pxd-serve serves.
using serve_runner = int (*)(serve_command_options& options, int argc, char** argv);

// What a command may need of the program it runs in, beyond its own options.
struct front_program {
  int argc;
  char** argv;
  serve_runner run_serve;
};

// Adds one command to the program and returns it; front/command_table.cc declares each
// registration by this type.
using command_registration_function = registered_command(CLI::App& program,
                                                         const front_program& self);
using command_registration = command_registration_function*;

// The commands in the order `pxd --help` lists them: the one table of front/command_table.cc.
std::span<const command_registration> command_table();

// The front-end's main, shared by pxd and pxd-serve: the commands of the table, their help and
// exit statuses, with self.run_serve running `serve`.
int front_main(const front_program& self);

// A command line that reads well to the parser but means nothing, found by an action: printed as
// a usage error (status 2) naming the command.
class usage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the texts given to -D ("name=value"; "name" alone gives the value "1", as a C compiler
// does); throws usage_error for an empty name.
std::vector<check::define> parse_defines(const std::vector<std::string>& texts);

}  // namespace pxd::front
