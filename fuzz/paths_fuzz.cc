// mkdir_p and fopen_mkdir in a scratch tree, checked against what must hold after the call rather
// than against a second implementation. The tree holds the folders a and a/b and the regular
// files f and a/f (each holding "x"); the input spells a path of 'a', 'b', 'f' and '/' below it,
// so paths meet existing folders, pass through or end at regular files, and repeat or end in
// slashes. The first byte chooses the function and can pad the path with slashes to just below
// or above the 4096-byte path limit. The tree is laid anew for every input.
//
// What is read from the tree before the call decides the outcome: a call fails when the path is
// too long, or when a folder it would pass through is an existing regular file; fopen_mkdir
// also fails when the path ends in '/' or names an existing folder. After any call, everything
// that existed is unchanged (but the file fopen_mkdir opened, now empty), and every new entry
// is a folder named by a prefix of the path, with mode 0700 less the umask.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fopenmkdir/fopenmkdir.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string scratch;
mode_t umask_now = 0;

struct entry {
  bool folder = false;
  mode_t mode = 0;
  std::string bytes;  // of a regular file

  bool operator==(const entry&) const = default;
};

// The tree below root, keyed by the path below it ("/a/b"; "" for root itself).
using tree = std::map<std::string, entry>;

tree* listing = nullptr;
std::size_t listing_root = 0;

int note_entry(const char* path, const struct stat* st, int, struct FTW*) {
  entry e{S_ISDIR(st->st_mode), static_cast<mode_t>(st->st_mode & 07777), {}};
  if (S_ISREG(st->st_mode)) e.bytes = pxd::fuzz::get_file(path);
  (*listing)[std::string(path + listing_root)] = e;
  return 0;
}

tree tree_of(const std::string& root) {
  tree t;
  listing = &t;
  listing_root = root.size();
  (void)::nftw(root.c_str(), note_entry, 16, FTW_PHYS);
  return t;
}

void lay_tree(const std::string& root) {
  pxd::fuzz::remove_tree(root);
  ::mkdir(root.c_str(), 0700);
  ::mkdir((root + "/a").c_str(), 0700);
  ::mkdir((root + "/a/b").c_str(), 0700);
  pxd::fuzz::put_file(root + "/f", "x");
  pxd::fuzz::put_file(root + "/a/f", "x");
}

// The names of the path's prefixes below root, one a component: "a//b/" gives "/a", "/a/b".
std::vector<std::string> prefixes_of(const std::string& rel) {
  std::vector<std::string> names;
  std::string name;
  for (std::size_t i = 0; i < rel.size();) {
    if (rel[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(rel.find('/', i), rel.size());
    name += "/" + rel.substr(i, end - i);
    names.push_back(name);
    i = end;
  }
  return names;
}

// True when a folder the path must pass through is, before the call, an existing entry that is
// not a folder. Below the first missing prefix everything is new, so nothing can block.
bool passes_through_a_file(const tree& before, const std::vector<std::string>& prefixes) {
  for (std::size_t i = 0; i + 1 < prefixes.size(); ++i) {
    const auto it = before.find(prefixes[i]);
    if (it == before.end()) return false;
    if (!it->second.folder) return true;
  }
  return false;
}

// Existing entries stay as they were, but for the one named kept_file, which may now be empty;
// new ones are folders among the prefixes, each with the mode mkdir_p gives.
void check_only_folders_added(const tree& before, const tree& after,
                              const std::vector<std::string>& prefixes,
                              const std::string& kept_file) {
  for (const auto& [name, was] : before) {
    const auto it = after.find(name);
    FUZZ_CHECK(it != after.end());
    if (name != kept_file) FUZZ_CHECK(it->second == was);
  }
  for (const auto& [name, now] : after) {
    if (before.count(name) != 0 || name == kept_file) continue;
    bool prefix = false;
    for (const std::string& p : prefixes) prefix = prefix || p == name;
    FUZZ_CHECK(prefix);
    FUZZ_CHECK(now.folder);
    FUZZ_CHECK(now.mode == (0700 & ~umask_now));
  }
}

void check_mkdir_p(const std::string& root, const std::string& rel, const std::string& path) {
  const std::vector<std::string> prefixes = prefixes_of(rel);
  const tree before = tree_of(root);
  const bool too_long = path.size() >= pxd::PATH_LIMIT;
  const bool blocked = passes_through_a_file(before, prefixes);

  const int got = pxd::mkdir_p(path.c_str());
  const int got_errno = errno;
  const tree after = tree_of(root);
  if (too_long || blocked) {
    FUZZ_CHECK(got == -1);
    FUZZ_CHECK(got_errno == (too_long ? ENAMETOOLONG : ENOTDIR));
    // The refusal comes before anything is made: nothing above the file is missing.
    FUZZ_CHECK(after == before);
    return;
  }
  FUZZ_CHECK(got == 0);
  check_only_folders_added(before, after, prefixes, "");
  // Every prefix now exists, and all but the last are folders; the last is one too unless an
  // entry of another kind had its name already.
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    const auto it = after.find(prefixes[i]);
    FUZZ_CHECK(it != after.end());
    const bool was_other = before.count(prefixes[i]) != 0 && !before.at(prefixes[i]).folder;
    FUZZ_CHECK(it->second.folder || (i + 1 == prefixes.size() && was_other));
  }
  // Once made, made: a second call succeeds and changes nothing.
  FUZZ_CHECK(pxd::mkdir_p(path.c_str()) == 0);
  FUZZ_CHECK(tree_of(root) == after);
}

void check_fopen_mkdir(const std::string& root, const std::string& rel, const std::string& path) {
  const std::vector<std::string> prefixes = prefixes_of(rel);
  const tree before = tree_of(root);
  const std::string last = prefixes.empty() ? "" : prefixes.back();
  const bool names_a_folder = before.count(last) != 0 && before.at(last).folder;
  const bool opens = path.size() < pxd::PATH_LIMIT && !passes_through_a_file(before, prefixes) &&
                     !rel.empty() && rel.back() != '/' && !names_a_folder;

  std::FILE* got = pxd::fopen_mkdir(path.c_str(), "w");
  FUZZ_CHECK((got != nullptr) == opens);
  if (got != nullptr) std::fclose(got);
  const tree after = tree_of(root);
  check_only_folders_added(before, after, prefixes, opens ? last : "");
  if (opens) {
    // "w" leaves an empty regular file, in a folder made for it where one was missing.
    const auto it = after.find(last);
    FUZZ_CHECK(it != after.end() && !it->second.folder && it->second.bytes.empty());
    for (std::size_t i = 0; i + 1 < prefixes.size(); ++i) FUZZ_CHECK(after.at(prefixes[i]).folder);
  } else if (path.size() >= pxd::PATH_LIMIT) {
    FUZZ_CHECK(after == before);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch = pxd::fuzz::enter_scratch_dir("pxd-paths-fuzz");
  umask_now = ::umask(0);
  ::umask(umask_now);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  // A few hundred bytes reach every case; longer paths only cost time (deep trees to make and
  // remove), and the padding below covers the length limit.
  std::string rel;
  for (std::size_t i = 2; i < size && rel.size() < 300; ++i) rel += "abf/"[data[i] % 4];
  const std::string root = scratch + "/T";
  // Padding costs a few thousand mkdir calls, so only one input in four takes it.
  if ((data[0] & 0x11) == 0x11) {
    // Slashes in the middle, to a whole length from 4080 to 4111 bytes.
    const std::size_t want = 4080 + data[1] % 32, now = root.size() + 1 + rel.size();
    if (now < want) rel.insert(rel.size() / 2, want - now, '/');
  }
  lay_tree(root);
  const std::string path = root + "/" + rel;
  if ((data[0] & 2) != 0) {
    check_fopen_mkdir(root, rel, path);
  } else {
    check_mkdir_p(root, rel, path);
  }
  return 0;
}
