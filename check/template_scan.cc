#include "check/template_scan.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "pxdcommands/pxdcommands.h"
#include "tape/tape.h"

namespace pxd::check {

namespace {

// A break set of the engine's grammar, as a table by byte; NUL and the end byte are in every set.
constexpr std::array<bool, 256> byte_set(const char* members) {
  std::array<bool, 256> set{};
  for (std::size_t i = 0; i < BREAK_SET_SIZE; ++i)
    set[static_cast<unsigned char>(members[i])] = true;
  set[0] = set[PXD_END_BYTE] = true;
  return set;
}
constexpr auto SEPARATORS = byte_set(PXD_SEPARATOR_CHARS);

// The break sets of every command's arguments, in the grammar's order.
constexpr std::size_t GRAMMAR_SIZE = std::size(COMMAND_GRAMMAR);
constexpr auto ARGUMENT_BREAKS = [] {
  std::array<std::array<std::array<bool, 256>, MAX_ARGUMENTS>, GRAMMAR_SIZE> sets{};
  for (std::size_t i = 0; i < GRAMMAR_SIZE; ++i)
    for (std::size_t k = 0; k < COMMAND_GRAMMAR[i].argument_count; ++k)
      sets[i][k] = byte_set(COMMAND_GRAMMAR[i].breaks[k]);
  return sets;
}();
constexpr auto BLANKS = [] {
  std::array<bool, 256> set{};
  for (const char c : std::string_view(" \t\n\r\f\v")) set[static_cast<unsigned char>(c)] = true;
  return set;
}();

// Bytes that can change the stream composer's state in text: the '@' of an opening mark, the '#'
// of a comment line and the end byte.
constexpr auto STATE_BYTES = [] {
  std::array<bool, 256> set{};
  set['@'] = set['#'] = set[PXD_END_BYTE] = true;
  return set;
}();

// Reads the bytes as the engine's template stream, lookback ring, stream composer, tag
// processor, command processor and argument reader do, recording where things stand.
class scanner {
 public:
  explicit scanner(std::string_view bytes) : bytes_(bytes) {}

  template_shape run() {
    compose();
    std::sort(shape_.end_bytes.begin(), shape_.end_bytes.end());
    return std::move(shape_);
  }

 private:
  // The next byte, or PXD_END_BYTE at the end with the position left as it is.
  unsigned char get() {
    if (pos_ >= bytes_.size()) {
      at_end_ = true;
      return PXD_END_BYTE;
    }
    at_end_ = false;
    return static_cast<unsigned char>(bytes_[pos_++]);
  }
  // After get() returned PXD_END_BYTE: true when it was a byte of the file.
  bool end_byte_read() {
    if (at_end_) return false;
    shape_.end_bytes.push_back(pos_ - 1);
    return true;
  }
  void store(std::uint64_t pos, unsigned char c) { ring_.store(pos, c); }
  unsigned char slot(std::uint64_t pos) const { return ring_.at(pos); }

  void compose() {
    std::uint64_t pending = NO_OFFSET;  // the byte the next copy step writes, when one of the file
    for (;;) {
      // A run of bytes that cannot change the state is a copy step each: only its last byte
      // stays in view, as the pending one.
      std::size_t run = pos_;
      while (run < bytes_.size() && !STATE_BYTES[static_cast<unsigned char>(bytes_[run])]) ++run;
      if (run > pos_ + 1) {
        pos_ = run - 1;
        store(pos_, static_cast<unsigned char>(bytes_[pos_ - 1]));
      }
      const unsigned char c = get();
      store(pos_, c);
      const unsigned char previous = slot(pos_ - 1);
      if (previous == '<' && c == '@') {
        tag();
        const unsigned char after = get();  // pending, never examined
        store(pos_, after);
        pending = at_end_ ? NO_OFFSET : pos_ - 1;
        continue;
      }
      if (previous == '\n' && c == '#') {
        const std::size_t nl = bytes_.find('\n', pos_);
        if (nl == std::string_view::npos) return;  // a comment cut off by the end ends the page
        pos_ = nl + 1;
        store(pos_, '\n');
        pending = nl;
        continue;
      }
      if (c == PXD_END_BYTE) {
        if (end_byte_read()) {
          shape_.ended_early = true;
        } else if (pending != NO_OFFSET && bytes_[pending] != '\n') {
          shape_.dropped_last = pending;
        }
        return;
      }
      pending = pos_ - 1;
    }
  }

  void tag() {
    scanned_tag t;
    t.open = pos_ - 2;
    stray_run stray;
    std::vector<stray_run> strays;  // kept only when the tag closes: an open one is an error
    const auto end_stray = [&] {
      while (!stray.bytes.empty() && BLANKS[static_cast<unsigned char>(stray.bytes.back())])
        stray.bytes.pop_back();
      if (!stray.bytes.empty()) strays.push_back(std::move(stray));
      stray = {};
    };
    for (;;) {
      if (slot(pos_ - 1) == '@' && slot(pos_) == '>') {
        t.end = pos_;
        shape_.strays.insert(shape_.strays.end(), strays.begin(), strays.end());
        break;
      }
      const unsigned char c = get();
      store(pos_, c);
      if (c == '#') {
        end_stray();
        continue;
      }
      if (c == '?') {
        end_stray();
        command(0);
        store(pos_, '@');  // what the tag processor stores: a '>' next closes the tag
        continue;
      }
      if (c == PXD_END_BYTE) {
        end_stray();
        t.cut_by_end_byte = end_byte_read();
        break;
      }
      const bool closing = (c == '@' && pos_ < bytes_.size() && bytes_[pos_] == '>') ||
                           (c == '>' && slot(pos_ - 1) == '@');
      if (closing) {
        end_stray();
      } else if (!stray.bytes.empty() || !BLANKS[c]) {
        if (stray.bytes.empty()) stray.offset = pos_ - 1;
        stray.bytes += static_cast<char>(c);
      }
    }
    shape_.tags.push_back(t);
  }

  void command(int depth) {
    const std::size_t at = shape_.commands.size();
    shape_.commands.push_back({});
    scanned_command& c = shape_.commands.back();
    c.question = pos_ - 1;
    c.depth = depth;
    c.letter = get();
    const command_grammar* grammar = grammar_of(c.letter);
    c.known = grammar != nullptr;
    if (c.known && depth < PXD_MAX_COMMAND_DEPTH) {
      const auto& breaks = ARGUMENT_BREAKS[static_cast<std::size_t>(grammar - COMMAND_GRAMMAR)];
      for (std::size_t k = 0; k < grammar->argument_count; ++k) {
        scanned_argument a = argument(breaks[k], depth);
        shape_.commands[at].arguments.push_back(std::move(a));
      }
    }
    shape_.commands[at].end = pos_;
  }

  scanned_argument argument(const std::array<bool, 256>& breaks, int depth) {
    scanned_argument a;
    unsigned char c = get();
    while (c != PXD_END_BYTE && SEPARATORS[c]) c = get();
    a.start = at_end_ ? pos_ : pos_ - 1;
    for (;;) {
      if (breaks[c]) {
        a.end = at_end_ ? pos_ : pos_ - 1;
        if (c == PXD_END_BYTE) end_byte_read();
        return a;
      }
      if (c == '?') {
        // The nested command's output ends the argument.
        a.end = a.nested = pos_ - 1;
        command(depth + 1);
        return a;
      }
      a.literal += static_cast<char>(c);
      c = get();
    }
  }

  std::string_view bytes_;
  std::uint64_t pos_ = 0;
  bool at_end_ = false;
  lookback_ring ring_;
  template_shape shape_;
};

}  // namespace

const scanned_command* template_shape::command_at(std::uint64_t question) const {
  const auto it =
      std::lower_bound(commands.begin(), commands.end(), question,
                       [](const scanned_command& c, std::uint64_t q) { return c.question < q; });
  return it != commands.end() && it->question == question ? &*it : nullptr;
}

template_shape scan_template(std::string_view bytes) { return scanner(bytes).run(); }

bool is_command_letter(unsigned char letter) { return grammar_of(letter) != nullptr; }

}  // namespace pxd::check
