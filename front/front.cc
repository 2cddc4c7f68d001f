#include "front/front.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "front/command.h"
#include "front/serve_command.h"
#include "pxd_version.h"
#include "pxdvar/pxdvar.h"

namespace pxd {

namespace front {

std::vector<check::define> parse_defines(const std::vector<std::string>& texts) {
  std::vector<check::define> out;
  for (const std::string& t : texts) {
    const std::size_t eq = t.find('=');
    check::define d{t.substr(0, eq), eq == std::string::npos ? "1" : t.substr(eq + 1)};
    if (d.name.empty()) throw usage_error("-D " + t + ": no variable name before '='");
    if (d.name.size() >= PXD_MAX_VARIABLE_SIZE)
      throw usage_error("-D " + d.name.substr(0, 40) + ": a variable's name holds " +
                        std::to_string(PXD_MAX_VARIABLE_SIZE - 1) + " bytes at most");
    if (d.value.size() >= PXD_STORE_LIMITS.value_size)
      throw usage_error("-D " + d.name + ": a variable's value holds " +
                        std::to_string(PXD_STORE_LIMITS.value_size - 1) + " bytes at most");
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace front

namespace {

using namespace front;

// A usage error: one line naming the problem, one pointing to the help; standard error, status 2.
int usage(const std::string& command, std::string_view what) {
  const std::string who = command.empty() ? "pxd" : "pxd " + command;
  std::fprintf(stderr, "%s: %.*s\nTry '%s --help' for more information.\n", who.c_str(),
               static_cast<int>(what.size()), what.data(), who.c_str());
  return EXIT_USAGE;
}

// The first word that is not an option: the command, since pxd's own options take no value.
std::string command_word(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') return argv[i];
  return {};
}

// The command called name, or null.
CLI::App* find_command(CLI::App& app, const std::string& name) {
  const auto found = app.get_subcommands([&](CLI::App* c) { return c->check_name(name); });
  return found.empty() ? nullptr : found.front();
}

}  // namespace

int front::front_main(const front_program& self) {
  // A file grown past the limit of `ulimit -f` would kill the process without a word; ignored,
  // the write fails with EFBIG and is told as any failed write is.
  std::signal(SIGXFSZ, SIG_IGN);
  const int argc = self.argc;
  char** const argv = self.argv;
  CLI::App app{"pxd: checks, builds and serves sites made of pxd templates.", "pxd"};
  app.set_help_flag("-h,--help", "Print this help and exit");
  // One command a run: after it, a word that names another command is that command's argument
  // ("pxd help serve"), not a second command.
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", "pxd " + std::string(KIT_VERSION));
  app.footer(
      "Run 'pxd help COMMAND' or 'pxd COMMAND --help' for the options of a command.\n"
      "Exit status: 0 done, 1 the work found errors, 2 usage error. Manual: pxd(1).");

  app.get_formatter()->label("SUBCOMMAND", "COMMAND");

  std::vector<registered_command> commands;
  for (const command_registration add : command_table()) {
    commands.push_back(add(app, self));
    commands.back().app->group("Commands");
  }
  CLI::App* help = app.add_subcommand("help", "Print the help of a command and exit");
  help->group("Commands");
  std::string topic;
  help->add_option("COMMAND", topic, "The command to explain");

  const std::string word = command_word(argc, argv);
  if (!word.empty() && find_command(app, word) == nullptr)
    return usage("", "unknown command '" + word + "'");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help and --version, on standard output
  } catch (const CLI::ParseError& e) {
    return usage(word, e.what());
  }

  if (help->parsed()) {
    // Formatted directly: App::help() would show the help of the command being run, "help".
    CLI::App* about = topic.empty() ? &app : find_command(app, topic);
    if (about == nullptr) return usage("", "unknown command '" + topic + "'");
    const std::string name = about == &app ? "pxd" : "pxd " + about->get_name();
    std::fputs(about->get_formatter()->make_help(about, name, CLI::AppFormatMode::Normal).c_str(),
               stdout);
    return EXIT_DONE;
  }
  for (const registered_command& c : commands) {
    if (!c.app->parsed()) continue;
    try {
      return c.run();
    } catch (const usage_error& e) {
      return usage(c.app->get_name(), e.what());
    }
  }
  return usage("", "no command given");
}

int pxd_main(int argc, char** argv) { return front_main({argc, argv, hand_off_serve}); }

}  // namespace pxd
