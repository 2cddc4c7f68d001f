#include "site/index.h"

#include "fopenmkdir/fopenmkdir.h"
#include "markdown/markdown.h"
#include "site/pool.h"
#include "site/walk.h"

namespace pxd::site {

const std::string* indexed_page::find(std::string_view name) const {
  for (const auto& [key, value] : variables)
    if (key == name) return &value;
  return nullptr;
}

std::string section_of(std::string_view source) {
  const std::size_t slash = source.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(source.substr(0, slash));
}

site_index build_index(int src_fd, std::span<const std::string> sources, std::string_view ext,
                       unsigned jobs) {
  site_index index;
  index.ext = ext;
  index.pages.resize(sources.size());
  parallel_for(sources.size(), jobs, [&](std::size_t i, unsigned) {
    indexed_page& p = index.pages[i];
    p.source = sources[i];
    p.page = page_name(p.source, ext);
    p.section = section_of(p.source);
    p.markdown = p.source.ends_with(".md");
    if (!p.markdown) return;
    std::string file;
    const fd_owner fd(open_for_reading_at(src_fd, p.source.c_str(), fifo_open::no_wait, nullptr));
    if (fd.get() < 0 || read_all(fd.get(), file) != 0) return;
    const markdown::front_matter fm = markdown::read_front_matter(file);
    for (const markdown::variable& v : fm.variables) p.variables.emplace_back(v.name, v.value);
    if (const std::string* draft = p.find("draft")) p.draft = *draft == "true";
  });
  return index;
}

}  // namespace pxd::site
