// The template engine at the level of text: the template stream, the output sinks, the lookback
// ring, and the four composing operations (page, stream, tag, command) with the dispatch table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace pxd {

// End of input as the engine stores it. A 0xFF byte in a template is indistinguishable from it.
constexpr unsigned char PXD_END_BYTE = 0xFF;

// A template read forward one byte at a time, from a file descriptor (any readable file, FIFOs
// included) in large blocks, or from bytes in memory. position() counts the bytes consumed; at end
// of input get() returns PXD_END_BYTE and position() stays where it was.
class template_stream {
 public:
  static constexpr std::size_t BLOCK_SIZE = 64 * 1024;

  // Reads fd (borrowed: the caller closes it), at most limit bytes of it: a file that holds more
  // ends there, and cut() tells so.
  explicit template_stream(int fd, std::size_t block_size = BLOCK_SIZE,
                           std::uint64_t limit = UINT64_MAX);
  // Reads the bytes, which must outlive the stream. read_error: the errno of a read that failed
  // after them, reported as the stream's own; cut: the file they came from held more.
  explicit template_stream(std::string_view bytes, int read_error = 0, bool cut = false);

  template_stream(const template_stream&) = delete;
  template_stream& operator=(const template_stream&) = delete;

  unsigned char get() {
    if (cur_ == end_ && !refill()) {
      ended_ = true;
      return PXD_END_BYTE;
    }
    ++pos_;
    return *cur_++;
  }
  std::uint64_t position() const { return pos_; }
  // True once a get() has returned PXD_END_BYTE because the input was exhausted (not for a 0xFF
  // byte that stands in the template).
  bool ended() const { return ended_; }

  // The bytes buffered but not yet consumed, refilling first when none are; empty only at end of
  // input. Lets the composer copy runs of text without a call per byte.
  std::string_view buffered() {
    if (cur_ == end_) refill();
    return {reinterpret_cast<const char*>(cur_), static_cast<std::size_t>(end_ - cur_)};
  }
  // Consumes n bytes of buffered(); n must not exceed its size.
  void consume(std::size_t n) {
    cur_ += n;
    pos_ += n;
  }

  // errno of a failed read, 0 when none failed. A failed read ends the input.
  int read_error() const { return error_; }
  // True when the file held more than the limit, which ended the input.
  bool cut() const { return cut_; }

 private:
  bool refill();

  int fd_ = -1;
  std::unique_ptr<unsigned char[]> block_;
  std::size_t block_size_ = 0;
  const unsigned char* cur_ = nullptr;
  const unsigned char* end_ = nullptr;
  std::uint64_t pos_ = 0;
  bool exhausted_ = false;
  bool ended_ = false;
  int error_ = 0;
  std::uint64_t limit_ = UINT64_MAX;  // bytes that may still be read from fd
  bool cut_ = false;
};

// Where composed bytes go: a page file, memory (a nested command's output), or nowhere (the note
// sink of a tag after its '#'). Buffered; the file kind writes its buffer out when it is full,
// at sync() and at finish().
class sink {
 public:
  static constexpr std::size_t FILE_BUFFER = 64 * 1024;

  // Writes to f, which it borrows; the page composer closes f after finish().
  static sink to_file(std::FILE* f);
  static sink to_memory();
  // Appends to s, which must outlive the sink: a nested command's output joins its argument.
  static sink appending_to(std::string& s);
  static sink discard();

  sink(sink&&) noexcept = default;
  sink& operator=(sink&&) noexcept = default;

  void put(unsigned char c) {
    if (len_ == cap_) return put_slow(c);
    buf_[len_++] = static_cast<char>(c);
  }
  void write(const char* bytes, std::size_t n) {
    // Short pieces (values, runs of text between tags) are copied inline.
    if (n <= SHORT_WRITE && cap_ - len_ >= n && kind_ != kind::string) {
      for (std::size_t i = 0; i < n; ++i) buf_[len_ + i] = bytes[i];
      len_ += n;
      return;
    }
    write_slow(bytes, n);
  }
  void write(std::string_view s) { write(s.data(), s.size()); }
  // printf into the sink; every byte the format produces is kept, NULs from %c included.
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // What the handlers call after writing. A page defers the system call: only an include can see
  // what reached the file, so the bytes up to the latest flush() are written out by sync(), which
  // the include command calls before it opens a file.
  void flush() { flushed_ = len_; }
  void sync();
  // Writes out everything buffered; 0, or -1 when any write to the file failed (see error()).
  [[nodiscard]] int finish();
  int error() const { return error_; }

  // The bytes collected by a memory sink.
  std::string_view contents() const { return {buf_.get(), len_}; }

 private:
  enum class kind { file, memory, string, discard };
  sink(kind k, std::FILE* f, std::size_t cap);
  static constexpr std::size_t SHORT_WRITE = 32;
  void write_slow(const char* bytes, std::size_t n);
  void overflow(std::size_t need);
  void put_slow(unsigned char c);
  void write_out(std::size_t n);

  kind kind_;
  std::FILE* file_ = nullptr;
  std::string* string_ = nullptr;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
  std::size_t flushed_ = 0;
  int error_ = 0;
};

// The 128 bytes that the composer and the tag processor look back on. A byte read is stored at
// the slot of the stream position just after the read; only that slot (current) and the one
// before it (previous) are ever examined.
class lookback_ring {
 public:
  static constexpr std::size_t SLOTS = 128;
  lookback_ring() {
    for (auto& s : slots_) s = '\n';
  }
  void store(std::uint64_t pos, unsigned char c) { slots_[pos % SLOTS] = c; }
  unsigned char at(std::uint64_t pos) const { return slots_[pos % SLOTS]; }

 private:
  unsigned char slots_[SLOTS];
};

// A command handler reads its own arguments from the stream, positioned just after its letter,
// writes to out, and returns 0 or -1.
using command_handler = int (*)(template_stream& in, sink& out);

// Composes the template file src into the page file dst, all or nothing: the page is written
// into a temporary file and put in place (missing parents of dst created) only when it was
// composed, read and written whole; on any failure the previous dst stays byte for byte. The
// template is opened first, so one that cannot be opened leaves dst untouched. A page whose
// bytes equal the existing file's is not rewritten, only its modification time set. A dst that
// names src itself is refused, and so is an include of the file dst names (the page fails).
// Returns 0, or -1 when a file could not be opened, read or written (a diagnostic line says
// which) or the composition failed the page.
int pxd_compose_page(const char* src, const char* dst);

// Copies the template into out one byte behind reading, dropping comment lines and running
// command tags; ends the page with one newline. Returns 0. Called outside any include, it starts
// the include budget of the current engine state afresh (see tape/engine.h).
int pxd_compose_stream(template_stream& in, sink& out);

// Runs one tag, entered with '<' in the previous and '@' in the current slot. 0 when its closing
// mark was read, -1 when end of input came first.
int pxd_inline_command_processor(template_stream& in, sink& out, lookback_ring& ring);

// Commands run inside commands (nested arguments, includes) at most this deep. Deeper ones are
// refused with a report, so hostile nesting cannot exhaust the stack.
constexpr int PXD_MAX_COMMAND_DEPTH = 1000;

// Reads a command letter and runs its handler. 0 on success and for an unknown letter; -1 when
// the handler failed.
int pxd_command_processor(template_stream& in, sink& out);

}  // namespace pxd
