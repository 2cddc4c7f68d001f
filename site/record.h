// The dependency record: one hidden file beside OUT that tells, for every file an earlier build
// wrote, what it was made from and what the composition looked at, so that the next build
// redoes only what changed. Written all-or-nothing at the end of a build; a record that cannot
// be read, or that another version of the kit wrote, counts as none (everything is rebuilt).
//
// A record is read on every build, so it is laid out to be read without copying: the entries
// first, in the order of their outputs, then the table of paths and of what each path was when
// it was looked at, then a fixed footer that says where the table starts. What a path was is
// kept once however many pages looked at it, so a header included by every page costs one
// index per page, and the next build states each path once. A page's own template (a copy's
// own source) is kept with its entry instead: no other page shares it, and a build can then
// write its entries as they come while it holds only the looks that pages share.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "report/report.h"

namespace pxd::site {

// The end of the record's file name: the record of a build into "site/out" is
// "site/.out.pxd-record".
constexpr const char* RECORD_SUFFIX = ".pxd-record";

// What a file was when it was looked at: the identity that tells it changed. A file rewritten in
// place within one clock tick keeps its mtime but rarely its size, inode and mtime together.
struct file_stamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const file_stamp&) const = default;
};
file_stamp stamp_of(const struct stat& st);

// What a path was when a composition looked at it. Anything but present is a candidate the
// include search passed over; it counts as changed once it is something else.
enum class dep_state : std::uint8_t { present = 0, absent = 1, folder = 2, unreadable = 3 };

// One look at a path (relative to SRC as the engine resolved it, or absolute): a file read
// (present, with its stamp) or a candidate passed over. Pages that saw the same path alike
// share one observation.
struct observation {
  std::uint32_t path = 0;  // index into record::paths
  dep_state state = dep_state::absent;
  file_stamp stamp;  // when present
  bool operator==(const observation&) const = default;
};

// A look at a path that no other entry shares: an entry's own source, stored with the entry
// rather than in the table, so that the record can be written as the outputs come and a build's
// memory does not grow with a table of every template.
struct look {
  std::string_view path;  // relative to SRC
  dep_state state = dep_state::absent;
  file_stamp stamp;  // when present
  bool operator==(const look&) const = default;
};

// bundle: the files of a bundle folder ("js/site.js/") joined into the one output of its name.
enum class output_kind : std::uint8_t { page = 0, copy = 1, bundle = 2 };

struct record_entry {
  std::string_view output;  // relative to OUT
  output_kind kind = output_kind::page;
  bool minified = false;  // a copy that went through the minifier
  file_stamp written;     // the output file as this build left it
  look source;            // a page's template or a copy's source
  // Into record::deps: the observations in the table of what else the output was made from.
  std::uint32_t first_dep = 0;
  std::uint32_t dep_count = 0;
  // What composing the page found, its files named from the working folder, as stored (see
  // problems_of): a build that finds the page current tells them again, so a broken page fails
  // every build until it is mended.
  std::string_view problems;
  std::string_view stored;  // the whole entry as the record holds it
};

// A record read from bytes that the caller keeps alive: the views point into them.
struct record {
  std::string_view version;   // of the kit that wrote it
  std::string_view settings;  // the defines and include folders of the build
  // Names the kept front matter (see index.h) that the lists of this record were stated from;
  // empty when none was.
  std::string_view index_id;
  std::vector<std::string_view> paths;
  std::vector<observation> observations;
  std::vector<std::uint32_t> deps;    // indices into observations
  std::vector<record_entry> entries;  // sorted by output, each output once
  // The paths and the observations as stored, their counts left out.
  std::string_view stored_paths;
  std::string_view stored_observations;

  std::span<const std::uint32_t> deps_of(const record_entry& e) const {
    return std::span<const std::uint32_t>(deps).subspan(e.first_dep, e.dep_count);
  }
};

// Null when bytes are not a whole record of this format, or when an entry's output is not a
// plain relative path (see below).
std::optional<record> parse_record(std::string_view bytes);

// The bytes of the record file at path, copied into memory: a record parsed from a mapping of
// the file would end the build with SIGBUS if another process truncated the file while the
// build still reads it. Null when there is no such regular file, when it is empty or cannot be
// read; never through a link, and a FIFO put in its place neither blocks nor is read.
std::optional<std::string> read_record_file(const std::string& path);
// The same in two steps: the file opened (a descriptor, or -1), then read from it, which takes
// the descriptor over. A build opens its record before its other threads take descriptors, so
// that a process short of them still finds the record it has.
int open_record_file(const std::string& path);
std::optional<std::string> read_record_file(int fd);

// True for a path of names joined by single '/', none of them "." or "..": relative, and inside
// the folder it is taken from (unless a link leads out).
bool is_plain_relative_path(std::string_view path);

// The stored problems of an entry, read back.
std::vector<problem> problems_of(const record_entry& e);

// Problems in the form a record stores them.
std::string problem_bytes(const std::vector<problem>& problems);

// Writes a record entry by entry, in the order of the outputs, handing its bytes on as they come:
// only the table of shared looks is held until the end. Built on the record of the earlier
// build, it keeps that record's table as it is, so an entry still current is copied as stored;
// once many looks of that table are named by no entry, the table is renumbered without them
// (and the entries with it).
class record_builder {
 public:
  // Takes the record's bytes in order, in pieces that are valid only during the call; false
  // when they could not be written (errno tells why).
  using sink = std::function<bool(std::span<const std::string_view> pieces)>;

  record_builder(std::string_view version, std::string_view settings, sink out,
                 const record* base = nullptr, std::string_view index_id = {});

  // The index of this look at a path, the same for every page that saw it alike. like: the
  // observations an earlier entry of the same output made, tried first.
  std::uint32_t observe(std::string_view path, dep_state state, const file_stamp& stamp,
                        std::span<const std::uint32_t> like = {});
  // problems as problem_bytes gives them (or as an entry of a read record holds them).
  void add(std::string_view output, output_kind kind, bool minified, const file_stamp& written,
           const look& source, std::span<const std::uint32_t> observations,
           std::string_view problems);
  // An entry of the base record, as it stands.
  void add_stored(const record_entry& e);
  // Every path the table names, in the order first met.
  const std::vector<std::string_view>& paths() const { return paths_; }
  // Writes the table and the footer. False when a write failed, then or before: errno is
  // that failure's.
  [[nodiscard]] bool finish();

 private:
  struct observation_key {
    std::uint32_t path;
    dep_state state;
    file_stamp stamp;
    bool operator==(const observation_key&) const = default;
  };
  struct key_hash {
    std::size_t operator()(const observation_key& k) const noexcept;
  };
  std::uint32_t path_index(std::string_view path);
  void compact_base();
  std::uint32_t from_base(std::uint32_t o) const {
    return renumbered_.empty() ? o : renumbered_[o];
  }
  void put_entry(std::string_view output, output_kind kind, bool minified,
                 const file_stamp& written, const look& source,
                 std::span<const std::uint32_t> observations, bool base_numbers,
                 std::string_view problems);
  // A piece is a span of out_ (base false) or of the base record's bytes.
  struct piece {
    bool base;
    std::size_t offset;  // into out_ when owned
    const char* at;      // into the base's bytes otherwise
    std::size_t size;
  };
  void own(std::size_t from);  // out_ grew from `from`: the bytes join the pieces
  void borrow(std::string_view bytes);
  void flush_when_full();
  void flush();

  const record* base_;
  sink sink_;
  bool failed_ = false;
  int error_ = 0;
  std::uint64_t handed_ = 0;  // bytes given to the sink so far
  std::string out_;
  std::vector<piece> pieces_;
  // Per observation of the base, its index here when the base's table was renumbered; empty
  // while that table is kept as it is stored.
  std::vector<std::uint32_t> renumbered_;
  std::vector<std::string_view> paths_;
  std::size_t base_paths_ = 0, base_observations_ = 0;  // the base's part of the table
  std::deque<std::string> owned_paths_;  // not moved as it grows: paths_ holds views of them
  std::unordered_map<std::string_view, std::uint32_t> path_index_;  // filled on first need
  bool indexed_base_paths_ = false;
  std::vector<observation> observations_;
  std::unordered_map<observation_key, std::uint32_t, key_hash> observation_index_;
  bool indexed_base_observations_ = false;
  std::uint32_t entries_ = 0;
};

// A sink that appends the record to bytes.
record_builder::sink append_to(std::string& bytes);

}  // namespace pxd::site
