// sitebatch: composes every template of a folder into pages of another folder.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fopenmkdir/diag.h"
#include "fopenmkdir/fopenmkdir.h"
#include "tape/tape.h"

namespace {

bool is_template_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  return ext == ".pxd" || ext == ".plexidon";
}

// The templates of the folder, in its own order, unsorted, with the identities of those that are
// regular files, sorted for the check that no page replaces one. Read whole before any page is
// written, so pages written into the source folder itself are not taken for templates of this run.
struct listing {
  std::vector<std::string> names;
  std::vector<pxd::file_id> templates;
};

std::optional<listing> read_templates(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  listing l;
  std::string path;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || !is_template_name(name)) continue;
    l.names.emplace_back(name);
    path.assign(dir).append(name);
    if (const auto id = pxd::file_id_of(path.c_str()); id && id->regular)
      l.templates.push_back(*id);
  }
  ::closedir(d);
  std::sort(l.templates.begin(), l.templates.end());
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::printf("usage: %s source-dir/ destination-dir/ [destination .extension=.html]\n",
                argc > 0 ? argv[0] : "sitebatch");
    return 1;
  }
  const std::string src_dir = argv[1], dst_dir = argv[2];
  const std::string page_ext = argc == 4 ? argv[3] : ".html";

  const auto l = read_templates(src_dir);
  if (!l) return 1;

  std::string src, dst;
  for (const std::string& name : l->names) {
    src.assign(src_dir).append(name);
    dst.assign(dst_dir).append(name);
    dst.resize(dst.rfind('.'));
    dst += page_ext;
    std::fprintf(stderr, "[sitebatch] %s -> %s ", src.c_str(), dst.c_str());
    std::fflush(stderr);
    // A page must never replace a template of the run, its own or another one.
    int result = 0;
    const auto dst_id = pxd::file_id_of(dst.c_str());
    if (dst_id && std::binary_search(l->templates.begin(), l->templates.end(), *dst_id)) {
      pxd::diag("[sitebatch] %s is a template; not overwriting it.\n", dst.c_str());
      result = -1;
    } else {
      result = pxd::pxd_compose_page(src.c_str(), dst.c_str());
    }
    std::fputs(result != 0 ? "FAILURE!!!\n" : "SUCCESS!\n", stderr);
  }
  return 0;
}
