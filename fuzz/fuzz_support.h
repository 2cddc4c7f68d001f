// Helpers shared by the fuzz targets: a failed check that libFuzzer reports as a crash, and the
// scratch folder that targets reading or writing files work in.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// Aborts with the failed condition: libFuzzer then saves the input as a crash.
#define FUZZ_CHECK(cond)                                             \
  do {                                                               \
    if (!(cond)) pxd::fuzz::check_failed(#cond, __FILE__, __LINE__); \
  } while (0)

namespace pxd::fuzz {

[[noreturn]] void check_failed(const char* what, const char* file, int line);

// Creates a fresh folder under the temporary directory, makes it the working directory, and
// removes it with everything in it when the process exits normally. Returns its path.
const std::string& enter_scratch_dir(const char* name);

// Removes path and everything below it; no error when it does not exist.
void remove_tree(const std::string& path);

// Writes bytes to path (relative to the working directory), creating nothing else.
void put_file(const std::string& path, std::string_view bytes);

// The whole file at path.
std::string get_file(const std::string& path);

// Sends the engine's diagnostic lines to the null device for the rest of the process.
void silence_diagnostics();

// For the programs that print how a minifier reads the corpus, one line per input, for a
// reference parser in node to read back: a space, then bytes in hex ("-" for none, so that an
// empty text keeps its place among the fields).
void put_hex(std::string_view bytes);

// Calls each(name, bytes) for every file named on the command line, in order. Returns 1 at the
// first one that cannot be read (with a message) or for which each returns false; else 0.
int for_each_input(int argc, char** argv,
                   const std::function<bool(const char* name, const std::string& bytes)>& each);

}  // namespace pxd::fuzz
