// A plain main for the fuzz targets in builds without libFuzzer: runs every input named on the
// command line (files, or folders whose files are taken in name order) through the target once.
// Fails when no input was found, so a missing corpus does not pass unnoticed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

struct input {
  std::string name, bytes;
};

bool read_into(const std::string& path, std::vector<input>& inputs) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  inputs.push_back({path, std::string(std::istreambuf_iterator<char>(f), {})});
  return true;
}

bool collect(const std::string& path, std::vector<input>& inputs) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return read_into(path, inputs);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (!read_into(path + "/" + n, inputs)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Read everything first: a target may change the working directory when it starts.
  std::vector<input> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], inputs)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s corpus-file-or-folder...: no input found\n", argv[0]);
    return 1;
  }
  LLVMFuzzerInitialize(&argc, &argv);
  for (const auto& in : inputs) {
    // A crash names the input it came from.
    std::fprintf(stderr, "%s\n", in.name.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(in.bytes.data()), in.bytes.size());
  }
  std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
  return 0;
}
