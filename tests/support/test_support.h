// Helpers shared by the unit and end-to-end tests: scratch folders, whole-file reads and writes,
// and running a built program with its outputs captured.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pxd::testing {

// A fresh folder under the system's temporary directory, removed with everything in it.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes bytes to path, creating the parent folders.
void write_file(const std::string& path, std::string_view bytes);
// The whole file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// The lines of s, without their '\n'; a last line without one counts too.
std::vector<std::string> lines_of(const std::string& s);
// Names of the entries of a folder, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);

struct run_result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the arguments, in cwd when not empty, with stdin_bytes on its
// standard input, and collects its exit status and both outputs.
run_result run(const std::vector<std::string>& argv, const std::string& cwd = "",
               std::string_view stdin_bytes = {});

}  // namespace pxd::testing
