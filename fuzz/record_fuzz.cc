// The build record, the one binary file the kit reads back: a build maps whatever OUT holds under
// the record's name and trusts what parse_record makes of it. Any bytes must either be refused
// or give a record whose every index stays inside its tables, and a record that was accepted
// must come out of the writer again as the same record: written anew from its looks, and carried
// over as the next build carries it (its entries copied as stored), which gives back the very
// bytes when every look of the table is still named by an entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "site/record.h"

namespace {

using pxd::site::look;
using pxd::site::observation;
using pxd::site::record;
using pxd::site::record_builder;
using pxd::site::record_entry;

// What an entry's looks are, by path rather than by index: two records that number their tables
// differently still say the same.
std::vector<look> looks_of(const record& r, const record_entry& e) {
  std::vector<look> looks;
  for (const std::uint32_t o : r.deps_of(e)) {
    const observation& seen = r.observations[o];
    looks.push_back({r.paths[seen.path], seen.state, seen.stamp});
  }
  return looks;
}

void check_indices(const record& r) {
  for (const observation& o : r.observations) FUZZ_CHECK(o.path < r.paths.size());
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    const record_entry& e = r.entries[i];
    if (i != 0) FUZZ_CHECK(r.entries[i - 1].output < e.output);
    FUZZ_CHECK(std::size_t{e.first_dep} + e.dep_count <= r.deps.size());
    for (const std::uint32_t o : r.deps_of(e)) FUZZ_CHECK(o < r.observations.size());
    // Stored problems were checked whole when read: they read back as written.
    if (!e.problems.empty())
      FUZZ_CHECK(pxd::site::problem_bytes(pxd::site::problems_of(e)) == e.problems);
  }
}

void check_same(const record& a, const record& b) {
  FUZZ_CHECK(a.version == b.version);
  FUZZ_CHECK(a.settings == b.settings);
  FUZZ_CHECK(a.entries.size() == b.entries.size());
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const record_entry& x = a.entries[i];
    const record_entry& y = b.entries[i];
    FUZZ_CHECK(x.output == y.output && x.kind == y.kind && x.minified == y.minified);
    FUZZ_CHECK(x.written == y.written && x.source == y.source && x.problems == y.problems);
    FUZZ_CHECK(looks_of(a, x) == looks_of(b, y));
  }
}

// The record written entry by entry from its looks, as a build that made every output anew.
std::string written_anew(const record& r) {
  std::string bytes;
  record_builder b(r.version, r.settings, pxd::site::append_to(bytes));
  std::vector<std::uint32_t> seen;
  for (const record_entry& e : r.entries) {
    seen.clear();
    for (const look& l : looks_of(r, e)) seen.push_back(b.observe(l.path, l.state, l.stamp));
    b.add(e.output, e.kind, e.minified, e.written, e.source, seen, e.problems);
  }
  FUZZ_CHECK(b.finish());
  return bytes;
}

// The record carried over whole by a build that found every output current.
std::string carried_over(const record& r) {
  std::string bytes;
  record_builder b(r.version, r.settings, pxd::site::append_to(bytes), &r);
  for (const record_entry& e : r.entries) b.add_stored(e);
  FUZZ_CHECK(b.finish());
  return bytes;
}

bool every_look_named(const record& r) {
  std::vector<bool> named(r.observations.size(), false);
  for (const std::uint32_t o : r.deps) named[o] = true;
  for (const bool n : named)
    if (!n) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = pxd::site::parse_record(bytes);
  if (!parsed) return 0;
  check_indices(*parsed);

  const std::string anew = written_anew(*parsed);
  const auto reread = pxd::site::parse_record(anew);
  FUZZ_CHECK(reread.has_value());
  check_same(*parsed, *reread);

  const std::string carried = carried_over(*parsed);
  const auto carried_read = pxd::site::parse_record(carried);
  FUZZ_CHECK(carried_read.has_value());
  check_same(*parsed, *carried_read);
  if (every_look_named(*parsed)) FUZZ_CHECK(carried == bytes);
  return 0;
}
