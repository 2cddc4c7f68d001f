/*
 * Encodes and decodes a binary record of build outputs: a header, the entries, a shared table of
 * paths and observations that entries name by number, and a footer that locates the table.
 * parse_record checks a whole byte string and fills a record; record_builder writes a new one,
 * optionally on top of such a record as its base. The builder gathers pieces, either ranges of its
 * own buffer or views of the base's bytes, and flush passes them to the sink. Entries go out
 * before the table, so observe supplies the numbers an entry needs before add is called, and
 * finish comes last.
 */
#include "site/record.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "fopenmkdir/fopenmkdir.h"
#include "site/bytes.h"

namespace pxd::site {

// The modification time becomes one count of nanoseconds: 5 s and 7 ns give 5000000007. The cast
// comes before the multiplication so that the product is computed in 64 bits.
file_stamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

namespace {

// The first bytes of every record; the digit changes with the layout.
constexpr std::string_view MAGIC = "pxd-record 5\n";
// The footer: where the table starts (u64), the number of entries (u32).
constexpr std::size_t FOOTER = 12;

using bytes::reader;
using bytes::writer;

// A bit in the entry's flags byte. parse_record tests this bit alone and ignores the others.
constexpr std::uint8_t FLAG_MINIFIED = 2;

void put_location(writer& w, const source_location& at) {
  w.str(at.file);
  w.u64(at.offset);
}

source_location get_location(reader& in) {
  source_location at;
  at.file = std::string(in.str());
  at.offset = in.u64();
  return at;
}

void put_problem(writer& w, const problem& p) {
  put_location(w, p.where);
  w.u8(static_cast<std::uint8_t>(p.level));
  w.str(p.rule);
  w.str(p.text);
  w.u32(static_cast<std::uint32_t>(p.notes.size()));
  for (const auto& n : p.notes) w.str(n);
  w.u32(static_cast<std::uint32_t>(p.included_from.size()));
  for (const auto& at : p.included_from) put_location(w, at);
}

// Reads the fields in the order put_problem writes them. Only the level is checked on the spot,
// before it is cast to the enum; a read past the end shows in the final ok(). The caller may pass
// the same problem again, since every field is overwritten.
bool get_problem(reader& in, problem& p) {
  p.where = get_location(in);
  const std::uint8_t level = in.u8();
  if (level > static_cast<std::uint8_t>(severity::note)) return false;
  p.level = static_cast<severity>(level);
  p.rule = std::string(in.str());
  p.text = std::string(in.str());
  p.notes.resize(in.count(4));
  for (auto& n : p.notes) n = std::string(in.str());
  // A location takes at least 12 bytes: a 4-byte length for an empty file name and the 8-byte
  // offset.
  p.included_from.resize(in.count(12));
  for (auto& at : p.included_from) at = get_location(in);
  return in.ok();
}

// Problems as stored: their count, then each. Null when the bytes are not exactly that.
std::optional<std::vector<problem>> read_problems(std::string_view bytes) {
  reader in(bytes);
  std::vector<problem> problems(in.count(4 + 8 + 1 + 4 + 4 + 4 + 4));
  for (auto& p : problems)
    if (!get_problem(in, p)) return std::nullopt;
  if (!in.ok() || !in.at_end()) return std::nullopt;
  return problems;
}

constexpr std::size_t STAMP_SIZE = 32;

// The stamp is written only for a present file, so a reader must look at the state before it knows
// whether a stamp follows.
void put_look(writer& w, const look& l) {
  w.str(l.path);
  w.u8(static_cast<std::uint8_t>(l.state));
  if (l.state == dep_state::present) w.stamp(l.stamp);
}

bool get_state(reader& in, dep_state& state) {
  const std::uint8_t v = in.u8();
  if (!in.ok() || v > static_cast<std::uint8_t>(dep_state::unreadable)) return false;
  state = static_cast<dep_state>(v);
  return true;
}

// Owned bytes are handed on once this many have gathered.
constexpr std::size_t FLUSH_AT = 64 * 1024;
// Writers take at most 1024 pieces at once.
constexpr std::size_t PIECES_AT = 256;

}  // namespace

// An empty list still gives four bytes, a count of zero, which is the same as what put_entry
// writes when it is handed no problem bytes at all.
std::string problem_bytes(const std::vector<problem>& problems) {
  std::string bytes;
  writer w(bytes);
  w.u32(static_cast<std::uint32_t>(problems.size()));
  for (const auto& p : problems) put_problem(w, p);
  return bytes;
}

// An entry without problems holds an empty view, not a stored zero count, and comes out as an
// empty vector.
std::vector<problem> problems_of(const record_entry& e) {
  // Checked when the record was read.
  auto problems = read_problems(e.problems);
  return problems ? std::move(*problems) : std::vector<problem>();
}

// Mixes every field that tells two observations apart. The value is used only for lookup within
// one run and is never stored, so the mixing can change without touching the layout.
std::size_t record_builder::key_hash::operator()(const observation_key& k) const noexcept {
  std::uint64_t h = k.path * 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint64_t>(k.state);
  for (const std::uint64_t v :
       {k.stamp.dev, k.stamp.ino, k.stamp.size, static_cast<std::uint64_t>(k.stamp.mtime_ns)})
    h = (h ^ v) * 0x100000001b3ULL + (h >> 29);
  return static_cast<std::size_t>(h);
}

// The sink keeps a reference to the string, which must outlive it.
record_builder::sink append_to(std::string& bytes) {
  return [&bytes](std::span<const std::string_view> pieces) {
    for (const std::string_view p : pieces) bytes.append(p);
    return true;
  };
}

// The base is kept by pointer and its paths as views, so the base and the bytes it was parsed from
// must outlive the builder. The base's table is compacted before its sizes are noted, because
// base_paths_ and base_observations_ mark where the inherited part ends and additions begin.
record_builder::record_builder(std::string_view version, std::string_view settings, sink out,
                               const record* base, std::string_view index_id)
    : base_(base), sink_(std::move(out)) {
  out_.reserve(FLUSH_AT + 4096);
  writer w(out_);
  w.raw(MAGIC);
  w.str(version);
  w.str(settings);
  w.str(index_id);
  own(0);
  if (base_ == nullptr) return;
  paths_ = base_->paths;
  observations_ = base_->observations;
  compact_base();
  base_paths_ = paths_.size();
  base_observations_ = observations_.size();
}

// A page rebuilt leaves the looks of its earlier build behind in the table, named by no entry.
// Once they are many, the base's table is renumbered without them before any entry is written,
// so that entries go out as they come, each renumbered on its way.
void record_builder::compact_base() {
  std::vector<char> used(observations_.size(), 0);
  for (const std::uint32_t o : base_->deps) used[o] = 1;
  const auto unused = static_cast<std::size_t>(std::count(used.begin(), used.end(), 0));
  // Both limits must be passed: more than 64 unused looks, and more than a quarter of the table.
  // Of 400 looks, 100 unused leave the table alone (100 * 4 = 400), while 101 cause the
  // renumbering.
  if (unused <= 64 || unused * 4 <= observations_.size()) return;
  constexpr std::uint32_t GONE = UINT32_MAX;
  renumbered_.assign(observations_.size(), GONE);
  std::vector<std::uint32_t> path_to(paths_.size(), GONE);
  std::vector<observation> observations;
  std::vector<std::string_view> paths;
  for (std::size_t k = 0; k < observations_.size(); ++k) {
    if (used[k] == 0) continue;
    observation o = observations_[k];
    // Paths are numbered anew in the order kept looks first name them; a path that only dropped
    // looks named is left out.
    if (path_to[o.path] == GONE) {
      path_to[o.path] = static_cast<std::uint32_t>(paths.size());
      paths.push_back(paths_[o.path]);
    }
    o.path = path_to[o.path];
    renumbered_[k] = static_cast<std::uint32_t>(observations.size());
    observations.push_back(o);
  }
  observations_ = std::move(observations);
  paths_ = std::move(paths);
}

// Returns the number of a path, adding it if it is new. The base's paths are put into the index
// only on the first miss, so a build whose looks all match earlier ones never pays for that.
std::uint32_t record_builder::path_index(std::string_view path) {
  auto found = path_index_.find(path);
  if (found == path_index_.end() && base_ != nullptr && !indexed_base_paths_) {
    // Only a page that looks at a path its earlier entry did not name gets here.
    indexed_base_paths_ = true;
    path_index_.reserve(paths_.size() + 16);
    for (std::uint32_t i = 0; i < base_paths_; ++i) path_index_.try_emplace(paths_[i], i);
    found = path_index_.find(path);
  }
  if (found != path_index_.end()) return found->second;
  // paths_ holds views, so a new path is copied first; the caller's bytes may go away after the
  // call.
  owned_paths_.emplace_back(path);
  paths_.push_back(owned_paths_.back());
  const auto id = static_cast<std::uint32_t>(paths_.size() - 1);
  path_index_.emplace(paths_.back(), id);
  return id;
}

// Returns the number of an observation, adding it if needed. like holds observation numbers of the
// base, tried first: the first one with the same path settles the matter, either as a full match
// or by giving the path's number without a search of the index.
std::uint32_t record_builder::observe(std::string_view path, dep_state state,
                                      const file_stamp& stamp,
                                      std::span<const std::uint32_t> like) {
  // A stamp means nothing unless the file is present and is not stored then, so it is cleared to
  // make equal states compare and hash as equal.
  const file_stamp kept = state == dep_state::present ? stamp : file_stamp{};
  std::uint32_t path_id = UINT32_MAX;
  for (const std::uint32_t base_o : like) {
    const std::uint32_t o = from_base(base_o);
    const observation& seen = observations_[o];
    if (paths_[seen.path] != path) continue;
    if (seen.state == state && seen.stamp == kept) return o;
    path_id = seen.path;
    break;
  }
  if (path_id == UINT32_MAX) {
    path_id = path_index(path);
    if (like.empty() && base_ != nullptr && !indexed_base_observations_) {
      // A page the earlier build did not make: it may well look at what others looked at.
      indexed_base_observations_ = true;
      observation_index_.reserve(base_observations_ + 16);
      // Looks already in the index keep their number, as try_emplace does not replace them.
      for (std::uint32_t i = 0; i < base_observations_; ++i) {
        const observation& o = observations_[i];
        observation_index_.try_emplace({o.path, o.state, o.stamp}, i);
      }
    }
  }
  const observation_key key{path_id, state, kept};
  // The number offered is the position the observation will take if it is pushed next, so index
  // and table stay in step. When the key is already known, its older number is returned.
  const auto [it, added] =
      observation_index_.try_emplace(key, static_cast<std::uint32_t>(observations_.size()));
  if (added) observations_.push_back({key.path, key.state, key.stamp});
  return it->second;
}

// Writes one entry in the field order parse_record reads. Entries must arrive in strictly
// ascending order of output: nothing here sorts them, and parse_record refuses a record with equal
// or falling names.
void record_builder::put_entry(std::string_view output, output_kind kind, bool minified,
                               const file_stamp& written, const look& source,
                               std::span<const std::uint32_t> observations, bool base_numbers,
                               std::string_view problems) {
  const std::size_t from = out_.size();
  writer w(out_);
  w.str(output);
  w.u8(static_cast<std::uint8_t>(kind));
  w.u8(minified ? FLAG_MINIFIED : 0);
  w.stamp(written);
  put_look(w, source);
  w.u32(static_cast<std::uint32_t>(observations.size()));
  // Numbers taken from a base entry go through from_base, as the table may have been renumbered;
  // those returned by observe are already final.
  for (const std::uint32_t o : observations) w.u32(base_numbers ? from_base(o) : o);
  if (problems.empty()) {
    w.u32(0);
  } else {
    w.raw(problems);
  }
  own(from);
  ++entries_;
  flush_when_full();
}

void record_builder::add(std::string_view output, output_kind kind, bool minified,
                         const file_stamp& written, const look& source,
                         std::span<const std::uint32_t> observations, std::string_view problems) {
  put_entry(output, kind, minified, written, source, observations, false, problems);
}

// Passes on an entry of the base unchanged. While the base's table keeps its numbering, the stored
// bytes are still right and are borrowed without a copy; after a renumbering the entry is written
// afresh with its looks translated.
void record_builder::add_stored(const record_entry& e) {
  if (renumbered_.empty()) {
    borrow(e.stored);
    ++entries_;
    flush_when_full();
    return;
  }
  put_entry(e.output, e.kind, e.minified, e.written, e.source, base_->deps_of(e), true, e.problems);
}

// Records the bytes written to out_ since from. A piece holds an offset, not a pointer, because
// out_ may move as it grows. Adjacent ranges merge: 40 bytes at 0 and then 60 at 40 become one
// piece of 100.
void record_builder::own(std::size_t from) {
  if (out_.size() == from) return;
  if (!pieces_.empty() && !pieces_.back().base &&
      pieces_.back().offset + pieces_.back().size == from) {
    pieces_.back().size += out_.size() - from;
    return;
  }
  pieces_.push_back({false, from, nullptr, out_.size() - from});
}

// Notes bytes of the base without copying them; they must stay in place until the next flush.
// Views that touch in memory merge, so a run of unchanged entries becomes a single piece.
void record_builder::borrow(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!pieces_.empty() && pieces_.back().base &&
      pieces_.back().at + pieces_.back().size == bytes.data()) {
    pieces_.back().size += bytes.size();
    return;
  }
  pieces_.push_back({true, 0, bytes.data(), bytes.size()});
}

void record_builder::flush_when_full() {
  if (out_.size() >= FLUSH_AT || pieces_.size() >= PIECES_AT) flush();
}

// Hands the gathered pieces to the sink in order, then empties both lists together, since offsets
// into out_ are void once it is cleared. After a failure the sink is not called again, and the
// first errno is kept for finish.
void record_builder::flush() {
  std::vector<std::string_view> views;
  views.reserve(pieces_.size());
  for (const piece& p : pieces_) {
    views.push_back(p.base ? std::string_view(p.at, p.size)
                           : std::string_view(out_).substr(p.offset, p.size));
    handed_ += p.size;
  }
  if (!failed_ && !views.empty() && !sink_(views)) {
    failed_ = true;
    error_ = errno;
  }
  pieces_.clear();
  out_.clear();
}

// Writes the table and footer after the last entry and reports whether every hand-over succeeded.
// Nothing may be added afterwards, as the footer must end the record.
bool record_builder::finish() {
  // The table starts after all bytes handed over and all still waiting: 70000 handed and 500
  // waiting give 70500. This has to be summed before the table's own bytes join the pieces.
  std::uint64_t table = handed_;
  for (const piece& p : pieces_) table += p.size;
  // The earlier table stands at the head of this one unless it was renumbered.
  const bool on_base = base_ != nullptr && renumbered_.empty();
  std::size_t from = out_.size();
  writer w(out_);
  w.u32(static_cast<std::uint32_t>(paths_.size()));
  own(from);
  // stored_paths leaves out the base's count, because the count just written covers inherited and
  // new paths together. The observations below work the same way.
  if (on_base) borrow(base_->stored_paths);
  from = out_.size();
  for (std::size_t i = on_base ? base_paths_ : 0; i < paths_.size(); ++i) w.str(paths_[i]);
  w.u32(static_cast<std::uint32_t>(observations_.size()));
  own(from);
  if (on_base) borrow(base_->stored_observations);
  from = out_.size();
  for (std::size_t i = on_base ? base_observations_ : 0; i < observations_.size(); ++i) {
    const observation& o = observations_[i];
    w.u32(o.path);
    w.u8(static_cast<std::uint8_t>(o.state));
    if (o.state == dep_state::present) w.stamp(o.stamp);
  }
  w.u64(table);
  w.u32(entries_);
  own(from);
  flush();
  // Calls made since the failure may have changed errno, so the saved value is put back for the
  // caller.
  if (failed_) errno = error_;
  return !failed_;
}

bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
    return false;
  // The loop runs up to and including path.size() so that a trailing slash is caught: for "a/" the
  // second part starts at 2, is empty, and the path is refused. "a//b" fails likewise, while "..a"
  // passes.
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

std::optional<std::string> read_record_file(const std::string& path) {
  return read_record_file(open_record_file(path));
}

// With O_NOFOLLOW a symbolic link as the last component fails to open, and with O_NONBLOCK a FIFO
// does not block the open; read_record_file then turns it down as not a regular file.
int open_record_file(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Accepts the negative result of a failed open and answers null, as for an empty file. The size
// from fstat only reserves room; what is read decides the content.
std::optional<std::string> read_record_file(int opened) {
  fd_owner fd(opened);
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  if (read_all(fd.get(), bytes) != 0 || bytes.empty()) return std::nullopt;
  return bytes;
}

// Returns null at the first thing out of place, so a record is either wholly valid or not
// returned. Its paths are views into bytes, which must outlive it.
std::optional<record> parse_record(std::string_view bytes) {
  record r;
  reader head(bytes);
  head.raw(MAGIC);
  r.version = head.str();
  r.settings = head.str();
  r.index_id = head.str();
  // Room for the footer is checked first, since the subtractions of FOOTER below would otherwise
  // wrap around.
  if (!head.ok() || head.left() < FOOTER) return std::nullopt;
  const std::size_t entries_at = bytes.size() - head.left();
  reader foot(bytes.substr(bytes.size() - FOOTER));
  const std::uint64_t table_at = foot.u64();
  const std::uint32_t entry_count = foot.u32();
  // The table must lie between header and footer: with 1000 bytes and a 40-byte header, table_at
  // may be 40 to 988.
  if (table_at < entries_at || table_at > bytes.size() - FOOTER) return std::nullopt;

  reader table(bytes.substr(table_at, bytes.size() - FOOTER - table_at));
  r.paths.resize(table.count(4));
  const std::string_view paths_at = table.rest();
  for (auto& p : r.paths) p = table.str();
  r.stored_paths = paths_at.substr(0, paths_at.size() - table.left());
  r.observations.resize(table.count(5));
  const std::string_view observations_at = table.rest();
  for (auto& o : r.observations) {
    o.path = table.u32();
    // Path numbers are checked here because the builder later indexes its paths with them
    // unchecked.
    if (!get_state(table, o.state) || o.path >= r.paths.size()) return std::nullopt;
    if (o.state == dep_state::present) o.stamp = table.stamp();
  }
  if (!table.ok() || !table.at_end()) return std::nullopt;
  r.stored_observations = observations_at;

  reader in(bytes.substr(entries_at, table_at - entries_at));
  // The size of an entry with empty strings and no looks or problems, 51 bytes. Dividing by it
  // bounds entry_count before memory is allocated for that many entries.
  constexpr std::size_t ENTRY_MIN = 4 + 2 + STAMP_SIZE + 4 + 1 + 4 + 4;
  if (entry_count > in.left() / ENTRY_MIN) return std::nullopt;
  r.entries.resize(entry_count);
  // Every look an entry names takes four bytes: no more can follow.
  r.deps.reserve((table_at - entries_at - entry_count * ENTRY_MIN) / 4);
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    record_entry& e = r.entries[i];
    const std::string_view starts = in.rest();
    e.output = in.str();
    // The build states and removes outputs through OUT: one named outside it makes the whole
    // record a stranger's.
    if (!is_plain_relative_path(e.output)) return std::nullopt;
    // Strictly ascending names also rule out duplicates.
    if (i != 0 && !(r.entries[i - 1].output < e.output)) return std::nullopt;
    const std::uint8_t kind = in.u8();
    if (kind > static_cast<std::uint8_t>(output_kind::bundle)) return std::nullopt;
    e.kind = static_cast<output_kind>(kind);
    e.minified = (in.u8() & FLAG_MINIFIED) != 0;
    e.written = in.stamp();
    e.source.path = in.str();
    if (!get_state(in, e.source.state)) return std::nullopt;
    if (e.source.state == dep_state::present) e.source.stamp = in.stamp();
    // Looks of all entries share one array: if the first entry has 3, the second starts at 3.
    e.first_dep = static_cast<std::uint32_t>(r.deps.size());
    e.dep_count = in.count(4);
    for (std::uint32_t k = 0; k < e.dep_count; ++k) {
      const std::uint32_t o = in.u32();
      // A failed read gives no usable number, so the range is judged only while ok() holds; the
      // failure itself is caught after the loop.
      if (in.ok() && o >= r.observations.size()) return std::nullopt;
      r.deps.push_back(o);
    }
    // Problems are rare; they are checked whole here and read again only when told.
    const std::string_view stored = in.rest();
    const std::uint32_t problems = in.count(4 + 8 + 1 + 4 + 4 + 4 + 4);
    if (!in.ok()) return std::nullopt;
    if (problems != 0) {
      problem scratch;
      for (std::uint32_t k = 0; k < problems; ++k)
        if (!get_problem(in, scratch)) return std::nullopt;
      // The view begins at the count, the form that read_problems and put_entry expect.
      e.problems = stored.substr(0, stored.size() - in.left());
    }
    e.stored = starts.substr(0, starts.size() - in.left());
  }
  if (!in.ok() || !in.at_end()) return std::nullopt;
  return r;
}

}  // namespace pxd::site
