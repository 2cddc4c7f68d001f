// End-to-end runs of the built pxd: its help, version, exit statuses and usage errors. Each
// command has its own test file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pxd_version.h"
#include "tests/support/test_support.h"

namespace pxd::testing {
namespace {

// The path comes in as a macro; run() passes it to execv, which does no PATH search, so a bare
// program name would not be found.
const std::string PXD = PXD_PATH;

// Puts the program's path in front as argv[0], so an empty list runs pxd with no arguments at all.
// It passes no folder and no input, so pxd runs in the test's own folder and finds its standard
// input already at its end.
run_result pxd(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PXD};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

TEST(Pxd, HelpAndVersionGoToStandardOutput) {
  struct case_ {
    const char* name;
    std::vector<std::string> args;
    std::string starts;  // the first line of standard output
  };
  const case_ cases[] = {
      {"--help", {"--help"}, "pxd: checks, builds and serves sites made of pxd templates.\n"},
      {"-h", {"-h"}, "pxd: checks, builds and serves sites made of pxd templates.\n"},
      {"help", {"help"}, "pxd: checks, builds and serves sites made of pxd templates.\n"},
      {"help help", {"help", "help"}, "Print the help of a command and exit\n"},
      // A command's name after help is help's argument, not a second command to run.
      {"help serve", {"help", "serve"}, "Build a site, serve it on this machine and rebuild"},
      {"serve --help", {"serve", "--help"}, "Build a site, serve it on this machine and rebuild"},
      {"--version", {"--version"}, "pxd " + std::string(KIT_VERSION) + "\n"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = pxd(c.args);
    EXPECT_EQ(r.status, 0);
    // Only the beginning is compared, so the rest of a help text can change freely. Output shorter
    // than the expected start fails the comparison, since substr clips to what is there.
    EXPECT_EQ(r.out.substr(0, c.starts.size()), c.starts);
    EXPECT_EQ(r.err, "");
  }
  // The table pins only how the text begins, so the usage line and the equality of the two whole
  // help texts are checked here.
  const auto top = pxd({"--help"});
  EXPECT_NE(top.out.find("Usage: pxd [OPTIONS] [COMMAND]\n"), std::string::npos) << top.out;
  EXPECT_EQ(pxd({"help"}).out, top.out) << "pxd help is pxd --help";
}

TEST(Pxd, UsageErrorsNameTheProblemAndPointToTheHelp) {
  struct case_ {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string TRY = "Try 'pxd --help' for more information.\n";
  // Only the unknown word is quoted: "frob x" reports 'frob' and leaves out x, and "help frob"
  // gives the same message as "frob" alone.
  const case_ cases[] = {
      {"nothing", {}, "pxd: no command given\n" + TRY},
      {"unknown command", {"frob", "x"}, "pxd: unknown command 'frob'\n" + TRY},
      {"unknown option",
       {"--frob"},
       "pxd: The following argument was not expected: --frob\n" + TRY},
      {"help on an unknown command", {"help", "frob"}, "pxd: unknown command 'frob'\n" + TRY},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = pxd(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The whole text is compared, so an extra line on standard error fails the case too.
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace pxd::testing
