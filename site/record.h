// The dependency record: one hidden file in OUT that tells, for every file an earlier build
// wrote, what it was made from and what the composition looked at, so that the next build
// redoes only what changed. Written all-or-nothing at the end of a build; a record that cannot
// be read, or that another version of the kit wrote, counts as none (everything is rebuilt).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/report.h"

namespace pxd::site {

// The record's file name inside OUT.
constexpr const char* RECORD_NAME = ".pxd-record";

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

// One path a composition depended on, as the engine resolved it (relative to SRC, or absolute):
// a file it read (present, with its stamp), or a candidate it probed and did not open.
struct dependency {
  std::uint32_t path = 0;  // index into record::paths
  dep_state state = dep_state::absent;
  file_stamp stamp;  // when present
  bool operator==(const dependency&) const = default;
};

enum class output_kind : std::uint8_t { page = 0, copy = 1 };

struct record_entry {
  std::string output;  // relative to OUT
  output_kind kind = output_kind::page;
  bool minified = false;  // a copy that went through the minifier
  file_stamp written;     // the output file as this build left it
  // A page's template or a copy's source comes first.
  std::vector<dependency> deps;
  // What composing the page found, its files named from the working folder: a build that finds
  // the page current tells them again, so a broken page fails every build until it is mended.
  std::vector<problem> problems;
};

struct record {
  std::string version;   // of the kit that wrote it
  std::string settings;  // the defines and include folders of the build
  std::vector<std::string> paths;
  std::vector<record_entry> entries;  // sorted by output
};

std::string serialize_record(const record& r);
// Null when bytes are not a whole record of this format.
std::optional<record> parse_record(std::string_view bytes);

}  // namespace pxd::site
