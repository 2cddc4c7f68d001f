// The commands of `pxd`: each lives in front/NAME_command.cc, defines its registration function
// and joins by two lines here, its declaration and its place in the table.
#include <vector>

#include "front/command.h"

namespace pxd::front {

command_registration_function register_check_command;     // front/check_command.cc
command_registration_function register_build_command;     // front/build_command.cc
command_registration_function register_deps_command;      // front/deps_command.cc
command_registration_function register_minify_command;    // front/minify_command.cc
command_registration_function register_serve_command;     // front/serve_command.cc
command_registration_function register_markdown_command;  // front/markdown_command.cc
command_registration_function register_new_command;       // front/new_command.cc

namespace {
// In the order `pxd --help` lists them.
const std::vector<command_registration> COMMANDS = {
    register_check_command, register_build_command,    register_deps_command,
    register_serve_command, register_markdown_command, register_minify_command,
    register_new_command,
};
}  // namespace

std::span<const command_registration> command_table() { return COMMANDS; }

}  // namespace pxd::front
