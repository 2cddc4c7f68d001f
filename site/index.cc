#include "site/index.h"

#include <sys/stat.h>

#include <algorithm>

#include "fopenmkdir/fopenmkdir.h"
#include "markdown/markdown.h"
#include "site/bytes.h"
#include "site/pool.h"
#include "site/walk.h"

namespace pxd::site {

const std::string_view* indexed_page::find(std::string_view name) const {
  // Lists look up a few names in every member, most of them of another length or first byte
  // than the keys they pass: those are told apart without a call to compare the bytes.
  if (name.empty()) {
    for (const auto& [key, value] : variables)
      if (key.empty()) return &value;
    return nullptr;
  }
  for (const auto& [key, value] : variables)
    if (key.size() == name.size() && key[0] == name[0] && key == name) return &value;
  return nullptr;
}

std::string section_of(std::string_view source) {
  const std::size_t slash = source.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(source.substr(0, slash));
}

namespace {

// The first bytes of every cache; the digit changes with the layout.
constexpr std::string_view CACHE_MAGIC = "pxd-index 2\n";

// A page of the cache: a Markdown page with its front matter, a draft, or neither (a template, or
// a Markdown page that could not be read).
constexpr std::uint8_t CACHED_MARKDOWN = 1, CACHED_DRAFT = 2;

// What the page's variables tell of it beyond themselves: a draft, its tags (the front matter
// joined a list with ", ").
void take_variables(indexed_page& p) {
  if (const std::string_view* draft = p.find("draft")) p.draft = *draft == "true";
  for (auto [name, into] :
       {std::pair{"date", &p.date}, std::pair{"title", &p.title}, std::pair{"weight", &p.weight}})
    if (const std::string_view* v = p.find(name)) *into = *v;
  const std::string_view* all = p.find("tags");
  if (all == nullptr) return;
  std::string_view rest = *all;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(", ");
    const std::string_view tag = rest.substr(0, comma);
    if (std::find(p.tags.begin(), p.tags.end(), tag) == p.tags.end()) p.tags.push_back(tag);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 2);
  }
}

}  // namespace

// A cache stores them as their count, then each name and value.
void cached_variables(std::string_view stored,
                      std::vector<std::pair<std::string_view, std::string_view>>& into) {
  bytes::reader in(stored);
  const std::uint32_t n = in.count(8);
  into.reserve(n);
  for (std::uint32_t k = 0; k < n && in.ok(); ++k) {
    const std::string_view name = in.str();
    const std::string_view value = in.str();
    if (in.ok()) into.emplace_back(name, value);
  }
}

std::optional<index_cache> parse_index_cache(std::shared_ptr<const std::string> stored,
                                             std::string_view version) {
  if (stored == nullptr) return std::nullopt;
  bytes::reader in(*stored);
  in.raw(CACHE_MAGIC);
  if (in.str() != version || !in.ok()) return std::nullopt;
  index_cache cache;
  cache.bytes = stored;
  cache.id = in.str();
  cache.basis = in.str();
  cache.pages.resize(in.count(4 + 1));
  cache.where.reserve(cache.pages.size());
  for (std::size_t k = 0; k < cache.pages.size() && in.ok(); ++k) {
    index_cache::page& p = cache.pages[k];
    p.source = in.str();
    const std::uint8_t flags = in.u8();
    cache.where.insert_or_assign(p.source, k);
    if ((flags & CACHED_MARKDOWN) == 0) continue;
    p.markdown = true;
    p.draft = (flags & CACHED_DRAFT) != 0;
    p.stamp = in.stamp();
    p.variables = in.str();
    // The variables are read when a page takes them; they must read whole now.
    bytes::reader vars(p.variables);
    const std::uint32_t n = vars.count(8);
    for (std::uint32_t v = 0; v < 2 * n; ++v) (void)vars.str();
    if (!vars.ok() || !vars.at_end()) return std::nullopt;
  }
  cache.generated = in.str();
  if (!in.ok() || !in.at_end()) return std::nullopt;
  return cache;
}

const index_cache::page* index_cache::markdown_page(std::string_view source,
                                                    std::size_t hint) const {
  const page* p = nullptr;
  if (hint < pages.size() && pages[hint].source == source) {
    p = &pages[hint];
  } else if (const auto at = where.find(source); at != where.end()) {
    p = &pages[at->second];
  }
  // A source given twice (by a torn or forged file) is read as its last place says.
  if (p != nullptr && where.size() != pages.size()) p = &pages[where.at(source)];
  return p != nullptr && p->markdown ? p : nullptr;
}

namespace {

// A page's part of the cache: its source and flags, then, for a Markdown page that could be read,
// its stamp and variables (as the cache stored them, or encoded anew).
void put_page(bytes::writer& w, const indexed_page& p, std::string& scratch) {
  w.str(p.source);
  const bool kept = p.markdown && p.stamp;
  w.u8(kept ? static_cast<std::uint8_t>(CACHED_MARKDOWN | (p.draft ? CACHED_DRAFT : 0)) : 0);
  if (!kept) return;
  w.stamp(*p.stamp);
  if (!p.stored.empty()) {
    w.str(p.stored);
    return;
  }
  scratch.clear();
  bytes::writer v(scratch);
  v.u32(static_cast<std::uint32_t>(p.variables.size()));
  for (const auto& [name, value] : p.variables) {
    v.str(name);
    v.str(value);
  }
  w.str(scratch);
}

std::string cache_head(const site_index& index, std::string_view version, std::string_view id,
                       std::string_view basis) {
  std::string out;
  bytes::writer w(out);
  w.raw(CACHE_MAGIC);
  w.str(version);
  w.str(id);
  w.str(basis);
  w.u32(static_cast<std::uint32_t>(index.pages.size()));
  return out;
}

}  // namespace

std::string index_cache_bytes(const site_index& index, std::string_view version,
                              std::string_view id, std::string_view basis) {
  std::string out;
  for (const std::string& piece : index_cache_pieces(index, version, id, basis, 1))
    out.append(piece);
  return out;
}

std::vector<std::string> index_cache_pieces(const site_index& index, std::string_view version,
                                            std::string_view id, std::string_view basis,
                                            unsigned jobs) {
  // A few megabytes for a large site: each thread writes a run of pages into a piece of its
  // own, sized before it is written, so that no piece grows by copying what it holds.
  const std::size_t n = index.pages.size();
  const std::size_t runs = std::max<std::size_t>(1, std::min<std::size_t>(jobs, n / 256));
  std::vector<std::string> pieces(runs + 2);
  pieces.front() = cache_head(index, version, id, basis);
  parallel_for(runs, jobs, [&](std::size_t r, unsigned) {
    const std::size_t from = n * r / runs, to = n * (r + 1) / runs;
    std::size_t size = 0;
    for (std::size_t i = from; i < to; ++i) {
      const indexed_page& p = index.pages[i];
      size += 4 + p.source.size() + 1 + 32 + 4 + p.stored.size();
      if (p.stored.empty())
        for (const auto& [name, value] : p.variables) size += 8 + name.size() + value.size();
    }
    std::string& out = pieces[1 + r];
    out.reserve(size + 4);
    bytes::writer w(out);
    std::string scratch;
    for (std::size_t i = from; i < to; ++i) put_page(w, index.pages[i], scratch);
  });
  return pieces;
}

void add_generated(std::string& cache, std::string_view generated) {
  bytes::writer(cache).str(generated);
}

namespace {

// Where a page's variables came from, as build_index tells it.
enum class taken : char { none, cache, changed, restamped };

// Reads the front matter of the Markdown page p from its file, its stamp taken first. False
// when the file cannot be read.
bool read_page(int src_fd, indexed_page& p) {
  std::string file;
  const fd_owner fd(open_for_reading_at(src_fd, p.source.c_str(), fifo_open::no_wait, nullptr));
  // Stated before the read: a file that changes while it is read then differs from its stamp
  // at the next build, which reads it again.
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || read_all(fd.get(), file) != 0) return false;
  if (S_ISREG(st.st_mode)) p.stamp = stamp_of(st);
  const markdown::front_matter fm = markdown::read_front_matter(file);
  // One block holds every name and value, so that the views of them stay put as the page moves.
  auto own = std::make_shared<std::string>();
  for (const markdown::variable& v : fm.variables) own->append(v.name).append(v.value);
  std::size_t at = 0;
  for (const markdown::variable& v : fm.variables) {
    const std::string_view all(*own);
    p.variables.emplace_back(all.substr(at, v.name.size()),
                             all.substr(at + v.name.size(), v.value.size()));
    at += v.name.size() + v.value.size();
  }
  p.own = std::move(own);
  take_variables(p);
  return true;
}

}  // namespace

site_index build_index(int src_fd, std::span<const std::string> sources, std::string_view ext,
                       unsigned jobs, const index_cache* cache, index_reads* reads) {
  const std::vector<std::string_view> views(sources.begin(), sources.end());
  return build_index(src_fd, views, ext, jobs, cache, reads);
}

site_index build_index(int src_fd, std::span<const std::string_view> sources, std::string_view ext,
                       unsigned jobs, const index_cache* cache, index_reads* reads,
                       std::span<const file_stamp* const> stamps_now) {
  site_index index;
  index.ext = ext;
  index.pages.resize(sources.size());
  std::vector<taken> how(sources.size(), taken::none);
  parallel_for(sources.size(), jobs, [&](std::size_t i, unsigned) {
    indexed_page& p = index.pages[i];
    p.source = sources[i];
    p.page = page_name(p.source, ext);
    p.section = section_of(p.source);
    p.markdown = p.source.ends_with(".md");
    if (!p.markdown) return;
    const index_cache::page* kept = nullptr;
    if (cache != nullptr) kept = cache->markdown_page(p.source, i);
    const auto now = [&]() -> std::optional<file_stamp> {
      if (i < stamps_now.size() && stamps_now[i] != nullptr) return *stamps_now[i];
      struct stat st;
      if (::fstatat(src_fd, p.source.c_str(), &st, 0) != 0) return std::nullopt;
      return stamp_of(st);
    };
    if (kept != nullptr && now() == kept->stamp) {
      p.stamp = kept->stamp;
      p.stored = kept->variables;
      cached_variables(kept->variables, p.variables);
      take_variables(p);
      how[i] = taken::cache;
      return;
    }
    how[i] = taken::changed;
    if (!read_page(src_fd, p) || kept == nullptr) return;
    std::vector<std::pair<std::string_view, std::string_view>> was;
    cached_variables(kept->variables, was);
    if (was == p.variables) how[i] = taken::restamped;
  });
  if (std::find(how.begin(), how.end(), taken::cache) != how.end()) index.cache = cache->bytes;
  index.sorted = std::is_sorted(
      index.pages.begin(), index.pages.end(),
      [](const indexed_page& a, const indexed_page& b) { return a.source < b.source; });
  if (reads != nullptr) {
    reads->changed = static_cast<std::size_t>(std::count(how.begin(), how.end(), taken::changed));
    reads->restamped =
        static_cast<std::size_t>(std::count(how.begin(), how.end(), taken::restamped));
  }
  return index;
}

}  // namespace pxd::site
