// sitebatch: composes every template of a folder into pages of another folder.
#include <dirent.h>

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

// The entries in the folder's own order, unsorted. Read whole before any page is written, so
// pages written into the source folder itself are not taken for templates of this run.
std::optional<std::vector<std::string>> read_entries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

struct page_job {
  std::string src, dst;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::printf("usage: %s source-dir/ destination-dir/ [destination .extension=.html]\n",
                argc > 0 ? argv[0] : "sitebatch");
    return 1;
  }
  const std::string src_dir = argv[1], dst_dir = argv[2];
  const std::string page_ext = argc == 4 ? argv[3] : ".html";

  const auto entries = read_entries(argv[1]);
  if (!entries) return 1;

  std::vector<page_job> jobs;
  std::vector<pxd::file_id> templates;
  for (const std::string& name : *entries) {
    if (name == "." || name == ".." || !is_template_name(name)) continue;
    std::string dst = dst_dir + name;
    dst.resize(dst.rfind('.'));
    dst += page_ext;
    jobs.push_back({src_dir + name, std::move(dst)});
    if (const auto id = pxd::file_id_of(jobs.back().src.c_str()); id && id->regular)
      templates.push_back(*id);
  }

  for (const page_job& job : jobs) {
    std::fprintf(stderr, "[sitebatch] %s -> %s ", job.src.c_str(), job.dst.c_str());
    std::fflush(stderr);
    // A page must never replace a template of the run, its own or another one.
    int result = 0;
    const auto dst_id = pxd::file_id_of(job.dst.c_str());
    bool clobbers = false;
    for (const auto& t : templates) clobbers = clobbers || (dst_id && *dst_id == t);
    if (clobbers) {
      pxd::diag("[sitebatch] %s is a template; not overwriting it.\n", job.dst.c_str());
      result = -1;
    } else {
      result = pxd::pxd_compose_page(job.src.c_str(), job.dst.c_str());
    }
    std::fputs(result != 0 ? "FAILURE!!!\n" : "SUCCESS!\n", stderr);
  }
  return 0;
}
