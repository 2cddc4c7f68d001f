// mkdir_p and fopen_mkdir in a scratch folder, against models written from their rules. Two
// identical trees, A and B, hold a few folders and regular files; the input spells a path of
// 'a', 'b', 'f' and '/' (paths meet the existing entries and pass through regular files), which
// the function under test works on in A and the model in B. Results, errno and both trees after
// the call must be the same. The first byte can pad the path with slashes to just below or above
// the 4096-byte path limit. Both trees are laid anew for every input.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fopenmkdir/fopenmkdir.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string scratch;

void lay_tree(const std::string& root) {
  ::mkdir(root.c_str(), 0700);
  ::mkdir((root + "/a").c_str(), 0700);
  ::mkdir((root + "/a/b").c_str(), 0700);
  pxd::fuzz::put_file(root + "/f", "");
  pxd::fuzz::put_file(root + "/a/f", "");
}

std::vector<std::string> listing;
std::size_t listing_root = 0;

int note_entry(const char* path, const struct stat* st, int, struct FTW*) {
  listing.push_back(std::string(path + listing_root) + (S_ISDIR(st->st_mode) ? "/" : "") + " " +
                    std::to_string(st->st_mode & 07777));
  return 0;
}

std::vector<std::string> tree_of(const std::string& root) {
  listing.clear();
  listing_root = root.size();
  (void)::nftw(root.c_str(), note_entry, 16, FTW_PHYS);
  std::sort(listing.begin(), listing.end());
  return listing;
}

bool made_or_exists(const char* path) { return ::mkdir(path, 0700) == 0 || errno == EEXIST; }

int model_mkdir_p(const char* path) {
  errno = 0;
  const std::size_t len = std::strlen(path);
  if (len >= pxd::PATH_LIMIT) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::string copy(path);
  for (std::size_t i = 1; i < len; ++i) {
    if (copy[i] != '/') continue;
    copy[i] = '\0';
    if (!made_or_exists(copy.c_str())) return -1;
    copy[i] = '/';
  }
  return made_or_exists(copy.c_str()) ? 0 : -1;
}

std::FILE* model_fopen_mkdir(const char* path) {
  if (std::FILE* f = std::fopen(path, "w")) return f;
  std::string dir(path);
  if (dir.size() >= pxd::PATH_LIMIT) return nullptr;
  const std::size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return nullptr;
  dir.resize(slash);
  if (model_mkdir_p(dir.c_str()) != 0) return nullptr;
  return std::fopen(path, "w");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch = pxd::fuzz::enter_scratch_dir("pxd-paths-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  // A few hundred bytes reach every case; longer paths only cost time (deep trees to make and
  // remove), and the padding below covers the length limit.
  std::string rel;
  for (std::size_t i = 2; i < size && rel.size() < 300; ++i) rel += "abf/"[data[i] % 4];
  const std::string a_root = scratch + "/A", b_root = scratch + "/B";
  // Padding costs a few thousand mkdir calls, so only one input in four takes it.
  if ((data[0] & 0x11) == 0x11) {
    // Slashes in the middle, to a whole length from 4080 to 4111 bytes.
    const std::size_t want = 4080 + data[1] % 32, now = a_root.size() + 1 + rel.size();
    if (now < want) rel.insert(rel.size() / 2, want - now, '/');
  }
  const std::string a_path = a_root + "/" + rel, b_path = b_root + "/" + rel;
  pxd::fuzz::remove_tree(a_root);
  pxd::fuzz::remove_tree(b_root);
  lay_tree(a_root);
  lay_tree(b_root);

  if ((data[0] & 2) != 0) {
    errno = 0;
    std::FILE* got = pxd::fopen_mkdir(a_path.c_str(), "w");
    std::FILE* want = model_fopen_mkdir(b_path.c_str());
    FUZZ_CHECK((got != nullptr) == (want != nullptr));
    if (got != nullptr) std::fclose(got);
    if (want != nullptr) std::fclose(want);
  } else {
    const int got = pxd::mkdir_p(a_path.c_str());
    const int got_errno = errno;
    const int want = model_mkdir_p(b_path.c_str());
    FUZZ_CHECK(got == want);
    FUZZ_CHECK(got_errno == errno);
    if (got == 0) {
      // Something carries the name, not always a folder: "f/" succeeds on the file f, since
      // mkdir reports EEXIST for it.
      std::string named = a_path;
      while (named.size() > 1 && named.back() == '/') named.pop_back();
      struct stat st;
      FUZZ_CHECK(::lstat(named.c_str(), &st) == 0);
    }
  }
  FUZZ_CHECK(tree_of(a_root) == tree_of(b_root));
  return 0;
}
