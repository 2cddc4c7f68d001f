// The commands of `pxd`: each lives in front/NAME_command.cc, defines its registration function
// and joins by two lines here, its declaration and its place in the table.
#include <vector>

#include "front/command.h"

namespace pxd::front {

registered_command register_check_command(CLI::App& program);   // front/check_command.cc
registered_command register_build_command(CLI::App& program);   // front/build_command.cc
registered_command register_deps_command(CLI::App& program);    // front/deps_command.cc
registered_command register_minify_command(CLI::App& program);  // front/minify_command.cc
registered_command register_serve_command(CLI::App& program);   // front/serve_command.cc

namespace {
// In the order `pxd --help` lists them.
const std::vector<command_registration> COMMANDS = {
    register_check_command, register_build_command,  register_deps_command,
    register_serve_command, register_minify_command,
};
}  // namespace

std::span<const command_registration> command_table() { return COMMANDS; }

}  // namespace pxd::front
