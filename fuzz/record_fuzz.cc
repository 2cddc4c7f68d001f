// The dependency record, the binary file the kit reads back: any bytes go to parse_record,
// which either refuses them or gives a record whose every index lies inside its tables and whose
// every output is a plain path inside OUT. A record it accepts is then written again on itself,
// as a build writes the next record on the earlier one (some entries copied as stored, some made
// anew from their looks, some dropped, so that the table is also renumbered), and read back: each
// kept entry must say what it said before.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "site/index.h"
#include "site/lists.h"
#include "site/record.h"

namespace {

using namespace pxd::site;

// What an entry says, spelt out: its output and how it was made, then its looks, its own first.
using look_t = std::tuple<std::string, dep_state, file_stamp>;
struct said {
  std::string output;
  output_kind kind;
  bool minified;
  file_stamp written;
  std::vector<look_t> looks;
  std::string problems;
  bool operator==(const said&) const = default;
};

said what_it_says(const record& r, const record_entry& e) {
  said s{std::string(e.output), e.kind, e.minified, e.written, {}, std::string(e.problems)};
  s.looks.emplace_back(std::string(e.source.path), e.source.state, e.source.stamp);
  for (const std::uint32_t o : r.deps_of(e)) {
    const observation& seen = r.observations[o];
    s.looks.emplace_back(std::string(r.paths[seen.path]), seen.state, seen.stamp);
  }
  return s;
}

void check_indices(const record& r) {
  for (const observation& o : r.observations) FUZZ_CHECK(o.path < r.paths.size());
  for (const std::uint32_t d : r.deps) FUZZ_CHECK(d < r.observations.size());
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    const record_entry& e = r.entries[i];
    FUZZ_CHECK(is_plain_relative_path(e.output));
    FUZZ_CHECK(i == 0 || r.entries[i - 1].output < e.output);
    FUZZ_CHECK(std::size_t{e.first_dep} + e.dep_count <= r.deps.size());
    (void)problems_of(e);  // stored problems read back without a fault
  }
}

// The front matter kept beside the record, the other file read back: bytes it accepts are
// written again from what they say and read back as the same pages.
void fuzz_index_cache(std::string_view bytes) {
  const auto cache = parse_index_cache(std::make_shared<const std::string>(bytes), "fuzz");
  if (!cache) return;
  site_index index;
  for (const index_cache::page& page : cache->pages) {
    if (!page.markdown) continue;
    indexed_page p;
    p.source = page.source;
    p.markdown = true;
    p.stamp = page.stamp;
    cached_variables(page.variables, p.variables);
    index.pages.push_back(std::move(p));
  }
  std::string again = index_cache_bytes(index, "fuzz", cache->id, cache->basis);
  add_generated(again, cache->generated);
  const auto back = parse_index_cache(std::make_shared<const std::string>(again), "fuzz");
  FUZZ_CHECK(back.has_value() && back->id == cache->id && back->basis == cache->basis &&
             back->generated == cache->generated);
  // Pages the cache keeps as they are made for the index read back as the same pages.
  if (const auto generated = parse_generated(cache->generated)) {
    FUZZ_CHECK(generated_bytes(*generated) == cache->generated);
    for (const generated_page& g : *generated) FUZZ_CHECK(is_plain_relative_path(g.output));
  }
  FUZZ_CHECK(back.has_value() && back->pages.size() == index.pages.size());
  for (std::size_t k = 0; k < index.pages.size(); ++k) {
    const indexed_page& p = index.pages[k];
    const index_cache::page& kept = back->pages[k];
    FUZZ_CHECK(kept.source == p.source && kept.markdown && kept.stamp == *p.stamp);
    FUZZ_CHECK(back->markdown_page(p.source, k) != nullptr);
    std::vector<std::pair<std::string_view, std::string_view>> read;
    cached_variables(kept.variables, read);
    FUZZ_CHECK(read == p.variables);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz_index_cache(bytes);
  const auto old = parse_record(bytes);
  if (!old) return 0;
  check_indices(*old);

  std::string again;
  std::vector<said> kept;
  {
    record_builder next(old->version, old->settings, append_to(again), &*old, old->index_id);
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < old->entries.size(); ++i) {
      const record_entry& e = old->entries[i];
      // Which way an entry goes, from its place: dropped, copied as stored, or made anew.
      switch (i % 3) {
        case 0:
          if (old->entries.size() > 1) continue;
          [[fallthrough]];
        case 1:
          next.add_stored(e);
          break;
        default: {
          ids.clear();
          for (const std::uint32_t o : old->deps_of(e)) {
            const observation& seen = old->observations[o];
            ids.push_back(
                next.observe(old->paths[seen.path], seen.state, seen.stamp, old->deps_of(e)));
          }
          next.add(e.output, e.kind, e.minified, e.written, e.source, ids, e.problems);
        }
      }
      kept.push_back(what_it_says(*old, e));
    }
    FUZZ_CHECK(next.finish());
  }
  const auto back = parse_record(again);
  FUZZ_CHECK(back.has_value());
  check_indices(*back);
  FUZZ_CHECK(back->version == old->version && back->settings == old->settings);
  FUZZ_CHECK(back->entries.size() == kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    FUZZ_CHECK(what_it_says(*back, back->entries[i]) == kept[i]);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }
