/*
 * Gives the fuzz targets a scratch working folder, whole-file reads and writes, and a loop over
 * input files for the replay tools. enter_scratch_dir comes first, since relative names then
 * resolve inside that folder, which is removed at normal exit. Failed setup exits with 1; a failed
 * check aborts.
 */
#include "fuzz/fuzz_support.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "fopenmkdir/diag.h"

namespace pxd::fuzz {

// Aborting lets the fuzzer record the input as a crash. It skips atexit handlers, so the scratch
// folder stays.
void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

namespace {

std::string scratch;

// A non-zero return stops nftw at the first entry that cannot be removed.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path) == 0 ? 0 : -1;
}

void remove_scratch() {
  // Leave the folder first: some systems refuse to remove the working directory.
  if (::chdir("/") == 0) remove_tree(scratch);
}

}  // namespace

const std::string& enter_scratch_dir(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the folder's real name.
  if (::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) {
    std::perror("scratch folder");
    std::exit(1);
  }
  scratch = pattern;
  std::atexit(remove_scratch);
  return scratch;
}

void remove_tree(const std::string& path) {
  // Depth first, without following links, so a link is removed and never what it names.
  (void)::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void put_file(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // "wb" empties the file first, so no tail of a longer earlier input remains. Buffered bytes may
  // reach the file only in fclose, so its result counts too.
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
      std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

std::string get_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) check_failed(("cannot read " + path).c_str(), __FILE__, __LINE__);
  std::string bytes;
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) bytes.append(block, n);
  std::fclose(f);
  return bytes;
}

void silence_diagnostics() {
  std::FILE* null = std::fopen("/dev/null", "w");
  // The stream is left open because diagnostics keep going to it.
  if (null != nullptr) set_diag_stream(null);
}

void put_hex(std::string_view bytes) {
  std::fputc(' ', stdout);
  // The dash keeps an empty value visible as a field of its own.
  if (bytes.empty()) std::fputc('-', stdout);
  for (char c : bytes) std::printf("%02x", static_cast<unsigned char>(c));
}

int for_each_input(int argc, char** argv,
                   const std::function<bool(const char* name, const std::string& bytes)>& each) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    if (!each(argv[i], std::string(std::istreambuf_iterator<char>(f), {}))) return 1;
  }
  return 0;
}

}  // namespace pxd::fuzz
