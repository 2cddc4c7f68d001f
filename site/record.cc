#include "site/record.h"

#include <cstring>

namespace pxd::site {

file_stamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

namespace {

// The first bytes of every record; the digit changes with the layout.
constexpr std::string_view MAGIC = "pxd-record 2\n";

// Numbers are written little-endian, whatever the machine, so a record moved to another one is
// read as what it is.
class writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) { fixed(v); }
  void u64(std::uint64_t v) { fixed(v); }
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void stamp(const file_stamp& s) {
    u64(s.dev);
    u64(s.ino);
    u64(s.size);
    u64(static_cast<std::uint64_t>(s.mtime_ns));
  }
  void raw(std::string_view s) { out_.append(s); }
  void reserve(std::size_t n) { out_.reserve(n); }
  std::string take() { return std::move(out_); }

 private:
  template <class T>
  void fixed(T v) {
    char bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>(v >> (8 * i));
    out_.append(bytes, sizeof(T));
  }
  std::string out_;
};

// Every read checks the bytes left; once one fails, all later ones fail too.
class reader {
 public:
  explicit reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool at_end() const { return in_.empty(); }
  bool raw(std::string_view want) {
    if (!ok_ || in_.substr(0, want.size()) != want) {
      ok_ = false;
      return false;
    }
    in_.remove_prefix(want.size());
    return true;
  }
  std::uint8_t u8() { return fixed<std::uint8_t>(); }
  std::uint32_t u32() { return fixed<std::uint32_t>(); }
  std::uint64_t u64() { return fixed<std::uint64_t>(); }
  std::string str() {
    const std::uint32_t n = u32();
    if (!ok_ || in_.size() < n) {
      ok_ = false;
      return {};
    }
    std::string s(in_.substr(0, n));
    in_.remove_prefix(n);
    return s;
  }
  file_stamp stamp() {
    file_stamp s;
    s.dev = u64();
    s.ino = u64();
    s.size = u64();
    s.mtime_ns = static_cast<std::int64_t>(u64());
    return s;
  }
  // A count of items of at least min_size bytes each: more than the bytes left is a lie.
  std::uint32_t count(std::size_t min_size) {
    const std::uint32_t n = u32();
    if (ok_ && n > in_.size() / min_size) ok_ = false;
    return ok_ ? n : 0;
  }

 private:
  template <class T>
  T fixed() {
    if (!ok_ || in_.size() < sizeof(T)) {
      ok_ = false;
      return 0;
    }
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      v = static_cast<T>(
          v | static_cast<T>(static_cast<T>(static_cast<unsigned char>(in_[i])) << (8 * i)));
    in_.remove_prefix(sizeof(T));
    return v;
  }

  std::string_view in_;
  bool ok_ = true;
};

constexpr std::uint8_t FLAG_MINIFIED = 2;

void put_location(writer& w, const source_location& at) {
  w.str(at.file);
  w.u64(at.offset);
}

source_location get_location(reader& in) {
  source_location at;
  at.file = in.str();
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

bool get_problem(reader& in, problem& p) {
  p.where = get_location(in);
  const std::uint8_t level = in.u8();
  if (level > static_cast<std::uint8_t>(severity::note)) return false;
  p.level = static_cast<severity>(level);
  p.rule = in.str();
  p.text = in.str();
  p.notes.resize(in.count(4));
  for (auto& n : p.notes) n = in.str();
  p.included_from.resize(in.count(12));
  for (auto& at : p.included_from) at = get_location(in);
  return in.ok();
}

}  // namespace

std::string serialize_record(const record& r) {
  // Sized beforehand: a record of a large site is megabytes, grown from many small appends.
  std::size_t size = MAGIC.size() + r.version.size() + r.settings.size() + 16;
  for (const auto& p : r.paths) size += 4 + p.size();
  for (const auto& e : r.entries) size += 4 + e.output.size() + 2 + 32 + 8 + e.deps.size() * 37;
  writer w;
  w.reserve(size);
  w.raw(MAGIC);
  w.str(r.version);
  w.str(r.settings);
  w.u32(static_cast<std::uint32_t>(r.paths.size()));
  for (const auto& p : r.paths) w.str(p);
  w.u32(static_cast<std::uint32_t>(r.entries.size()));
  for (const auto& e : r.entries) {
    w.str(e.output);
    w.u8(static_cast<std::uint8_t>(e.kind));
    w.u8(e.minified ? FLAG_MINIFIED : 0);
    w.stamp(e.written);
    w.u32(static_cast<std::uint32_t>(e.deps.size()));
    for (const auto& d : e.deps) {
      w.u32(d.path);
      w.u8(static_cast<std::uint8_t>(d.state));
      if (d.state == dep_state::present) w.stamp(d.stamp);
    }
    w.u32(static_cast<std::uint32_t>(e.problems.size()));
    for (const auto& p : e.problems) put_problem(w, p);
  }
  return w.take();
}

std::optional<record> parse_record(std::string_view bytes) {
  reader in(bytes);
  record r;
  in.raw(MAGIC);
  r.version = in.str();
  r.settings = in.str();
  r.paths.resize(in.count(4));
  for (auto& p : r.paths) p = in.str();
  r.entries.resize(in.count(4 + 2 + 32 + 4 + 4));
  for (auto& e : r.entries) {
    e.output = in.str();
    const std::uint8_t kind = in.u8();
    if (kind > static_cast<std::uint8_t>(output_kind::copy)) return std::nullopt;
    e.kind = static_cast<output_kind>(kind);
    const std::uint8_t flags = in.u8();
    e.minified = (flags & FLAG_MINIFIED) != 0;
    e.written = in.stamp();
    e.deps.resize(in.count(5));
    for (auto& d : e.deps) {
      d.path = in.u32();
      if (in.ok() && d.path >= r.paths.size()) return std::nullopt;
      const std::uint8_t state = in.u8();
      if (state > static_cast<std::uint8_t>(dep_state::unreadable)) return std::nullopt;
      d.state = static_cast<dep_state>(state);
      if (d.state == dep_state::present) d.stamp = in.stamp();
    }
    e.problems.resize(in.count(4 + 8 + 1 + 4 + 4 + 4 + 4));
    for (auto& p : e.problems)
      if (!get_problem(in, p)) return std::nullopt;
    if (!in.ok()) return std::nullopt;
  }
  if (!in.ok() || !in.at_end()) return std::nullopt;
  return r;
}

}  // namespace pxd::site
