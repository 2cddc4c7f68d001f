// The shape of a template as the engine will read it, found from its bytes alone: where each tag
// opens and closes, where each command and each of its arguments stands, which bytes inside a
// tag no command reads, and which bytes the page loses at the end.
//
// The shape does not depend on what the commands do: a command reads a fixed number of arguments
// for its letter, each with a fixed break set, and a nested command reads its own from the same
// bytes. So the checker can place every engine event on a byte of the file, and can see what the
// engine drops without a word (text inside a tag, the last byte, everything after a 0xFF byte).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace pxd::check {

constexpr std::uint64_t NO_OFFSET = std::numeric_limits<std::uint64_t>::max();

struct scanned_argument {
  std::uint64_t start = 0;  // offset of its first byte (after the separators skipped)
  std::uint64_t end = 0;    // offset just past the bytes it collected from the template
  std::string literal;      // the bytes it collected before a nested command, if any
  // Offset of the '?' of the nested command that ends it, NO_OFFSET when none does.
  std::uint64_t nested = NO_OFFSET;
};

struct scanned_command {
  std::uint64_t question = 0;  // offset of its '?'
  unsigned char letter = 0;    // 0xFF also when the '?' is the last byte
  bool known = false;          // the letter names a command
  // 0 in a tag, 1 and more as a nested command of an argument. From PXD_MAX_COMMAND_DEPTH on,
  // the engine reads the letter and runs nothing, and so does the scan.
  int depth = 0;
  std::uint64_t end = 0;  // stream position once its arguments are read
  std::vector<scanned_argument> arguments;
};

struct scanned_tag {
  std::uint64_t open = 0;         // offset of its '<'
  std::uint64_t end = NO_OFFSET;  // position after its closing '>', NO_OFFSET when never closed
  bool cut_by_end_byte = false;   // a 0xFF byte in the file, not the end of the file, ended it
};

// Bytes of a tag that no command reads, other than blanks and the marks: dropped unseen.
struct stray_run {
  std::uint64_t offset = 0;
  std::string bytes;
};

struct template_shape {
  std::vector<scanned_tag> tags;
  // Every command, nested ones included, in the order their '?' stands in the file.
  std::vector<scanned_command> commands;
  std::vector<stray_run> strays;
  // 0xFF bytes that act as the end of input where they stand, in text, tags or arguments (in a
  // comment line they are skipped like any byte).
  std::vector<std::uint64_t> end_bytes;
  // The byte the page loses at the end in place of its final newline, when it is not a newline;
  // NO_OFFSET when nothing is lost.
  std::uint64_t dropped_last = NO_OFFSET;
  // True when a 0xFF byte in text ended the composition before the end of the file.
  bool ended_early = false;

  // The command whose '?' stands at offset, or null.
  const scanned_command* command_at(std::uint64_t question) const;
};

template_shape scan_template(std::string_view bytes);

// True for the letters the engine runs a command for.
bool is_command_letter(unsigned char letter);

}  // namespace pxd::check
