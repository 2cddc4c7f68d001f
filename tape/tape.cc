#include "tape/tape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fopenmkdir/atomic_file.h"
#include "fopenmkdir/diag.h"
#include "fopenmkdir/fopenmkdir.h"
#include "pxdcommands/pxdcommands.h"
#include "tape/engine.h"

namespace pxd {

// ---------------------------------------------------------------------------------------------
// template_stream

template_stream::template_stream(int fd, std::size_t block_size, std::uint64_t limit)
    : fd_(fd), block_(new unsigned char[block_size]), block_size_(block_size), limit_(limit) {
  cur_ = end_ = block_.get();
}

template_stream::template_stream(std::string_view bytes, int read_error, bool cut)
    : cur_(reinterpret_cast<const unsigned char*>(bytes.data())),
      end_(cur_ + bytes.size()),
      exhausted_(true),
      error_(read_error),
      cut_(cut) {}

bool template_stream::refill() {
  while (!exhausted_) {
    // One byte past the limit is asked for, to tell a file that ends there from a longer one.
    const std::size_t want =
        limit_ < block_size_ ? static_cast<std::size_t>(limit_) + 1 : block_size_;
    ssize_t got = read_retrying(fd_, block_.get(), want);
    if (got > 0 && static_cast<std::uint64_t>(got) > limit_) {
      got = static_cast<ssize_t>(limit_);
      cut_ = exhausted_ = true;
    }
    if (got > 0) {
      limit_ -= static_cast<std::uint64_t>(got);
      cur_ = block_.get();
      end_ = cur_ + got;
      return true;
    }
    if (cut_) break;
    if (got < 0) error_ = errno;
    // Once ended, the input stays ended: a terminal or FIFO that would deliver more later is
    // not read again, and the separator skip does not spin on read(2).
    exhausted_ = true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// sink

namespace {
constexpr std::size_t MEMORY_START = 64;
constexpr std::size_t DISCARD_BUFFER = 256;
}  // namespace

sink::sink(kind k, std::FILE* f, std::size_t cap)
    : kind_(k), file_(f), buf_(cap != 0 ? new char[cap] : nullptr), cap_(cap) {}

sink sink::to_file(std::FILE* f) { return sink(kind::file, f, FILE_BUFFER); }
sink sink::to_memory() { return sink(kind::memory, nullptr, MEMORY_START); }
sink sink::appending_to(std::string& s) {
  // No buffer of its own: every byte goes through overflow() onto the string.
  sink k(kind::string, nullptr, 0);
  k.string_ = &s;
  return k;
}
sink sink::discard() { return sink(kind::discard, nullptr, DISCARD_BUFFER); }

void sink::write_out(std::size_t n) {
  if (n == 0) return;
  if (error_ == 0 && std::fwrite(buf_.get(), 1, n, file_) != n) error_ = errno_or_eio();
  std::memmove(buf_.get(), buf_.get() + n, len_ - n);
  len_ -= n;
  flushed_ = flushed_ > n ? flushed_ - n : 0;
}

void sink::overflow(std::size_t need) {
  switch (kind_) {
    case kind::file:
      write_out(len_);
      break;
    case kind::discard:
      len_ = 0;
      break;
    case kind::string:
      break;
    case kind::memory: {
      std::size_t cap = cap_ * 2;
      while (cap - len_ < need) cap *= 2;
      std::unique_ptr<char[]> bigger(new char[cap]);
      std::memcpy(bigger.get(), buf_.get(), len_);
      buf_ = std::move(bigger);
      cap_ = cap;
      break;
    }
  }
}

void sink::put_slow(unsigned char c) {
  if (kind_ == kind::string) {
    string_->push_back(static_cast<char>(c));
    return;
  }
  overflow(1);
  buf_[len_++] = static_cast<char>(c);
}

void sink::write_slow(const char* bytes, std::size_t n) {
  if (kind_ == kind::string) {
    string_->append(bytes, n);
    return;
  }
  if (cap_ - len_ < n) {
    overflow(n);
    if (kind_ == kind::discard) return;
    // A run larger than the whole buffer goes to the file directly, after what was buffered.
    if (kind_ == kind::file && n >= cap_) {
      if (error_ == 0 && std::fwrite(bytes, 1, n, file_) != n) error_ = errno_or_eio();
      return;
    }
  }
  std::memcpy(buf_.get() + len_, bytes, n);
  len_ += n;
}

void sink::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  write(text);
}

void pxd_page_note(sink& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string note = vformat(fmt, ap);
  va_end(ap);
  out.write(note);
  if (const engine_state& e = current_engine(); e.observer != nullptr)
    e.observer->page_note_written(e.frame(), note);
}

void pxd_refused(const refusal& what) {
  if (const engine_state& e = current_engine(); e.observer != nullptr)
    e.observer->command_refused(e.frame(), what);
}

void sink::sync() {
  if (kind_ != kind::file) return;
  write_out(flushed_);
  if (error_ == 0 && std::fflush(file_) != 0) error_ = errno_or_eio();
}

int sink::finish() {
  if (kind_ == kind::file) {
    write_out(len_);
    if (error_ == 0 && std::fflush(file_) != 0) error_ = errno_or_eio();
  }
  return error_ == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Dispatch table

namespace {

constexpr std::array<command_handler, 256> make_dispatch_table() {
  std::array<command_handler, 256> table{};
  for (const command_grammar& g : COMMAND_GRAMMAR) table[g.letter] = g.handler;
  return table;
}

constexpr std::array<command_handler, 256> DISPATCH = make_dispatch_table();

}  // namespace

// ---------------------------------------------------------------------------------------------
// Command processor

int pxd_command_processor(template_stream& in, sink& out) {
  engine_state& e = current_engine();
  const unsigned char letter = in.get();
  if (e.observer != nullptr) e.observer->command_started(e.frame(), letter);
  int result = 0;
  if (e.command_depth() >= PXD_MAX_COMMAND_DEPTH) {
    // The letter is consumed, so the text after it is read as plain tag text further up.
    diag("[tape] pxd_command_processor: command %c nested deeper than %d, not run.\n", letter,
         PXD_MAX_COMMAND_DEPTH);
    pxd_page_note(out, "\nPlexidon command %c nested deeper than %d, not run.\n", letter,
                  PXD_MAX_COMMAND_DEPTH);
    pxd_refused({refusal_reason::command_too_deep, letter});
    result = -1;
  } else if (command_handler handler = DISPATCH[letter]) {
    const auto level = e.enter_command();
    result = handler(in, out);
  } else {
    // %d shows the letter as a signed 8-bit number: end of input shows -1.
    const int dec = static_cast<signed char>(letter);
    diag("[tape] pxd_command_processor: unknown command %c (dec: %d)\n", letter, dec);
    pxd_page_note(out, "\nPlexidon unknown command %c\n", letter);
  }
  if (result != 0) {
    diag("[tape] pxd_inline_command_processor: command handler for %c returned an error code.\n",
         letter);
    pxd_page_note(out, "\nPlexidon command handler for %c returned an error code.\n", letter);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Tag processor

int pxd_inline_command_processor(template_stream& in, sink& out, lookback_ring& ring) {
  // Page notes of this tag go to the page until a '#' sends them to a discarding sink.
  std::optional<sink> discarding;
  sink* notes = &out;
  for (;;) {
    const std::uint64_t p = in.position();
    // Tested before every read, so the '@' of "<@" also closes "<@>".
    if (ring.at(p - 1) == '@' && ring.at(p) == '>') {
      if (const engine_state& e = current_engine(); e.observer != nullptr)
        e.observer->tag_ended(e.frame(), true);
      return 0;
    }
    const unsigned char c = in.get();
    const std::uint64_t q = in.position();
    ring.store(q, c);
    if (c == '#') {
      if (!discarding) notes = &discarding.emplace(sink::discard());
      continue;
    }
    if (c == '?') {
      if (pxd_command_processor(in, out) != 0) {
        pxd_page_note(*notes, "\nPlexidon command processor error.\n");
        diag(
            "[tape] pxd_inline_command_processor: pxd_command_processor returned a non-success "
            "status.\n");
      }
      // The slot of the position the command left behind: a '>' read next closes the tag.
      ring.store(in.position(), '@');
      continue;
    }
    if (c == PXD_END_BYTE) {
      pxd_page_note(*notes,
                    "\nPlexidon syntax error: EOF reached before closing command tag --- stopped "
                    "with this pxd file\n");
      diag(
          "[tape] pxd_inline_command_processor: syntax error: EOF reached before @> --- stopped "
          "with this pxd file\n");
      if (const engine_state& e = current_engine(); e.observer != nullptr)
        e.observer->tag_ended(e.frame(), false);
      return -1;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Stream composer

namespace {

// Bytes that can change the composer's state when read in text: the '@' of an opening mark, the
// '#' of a comment line, and the end byte. Any other byte is copied as it stands.
constexpr std::array<bool, 256> make_state_bytes() {
  std::array<bool, 256> t{};
  t['@'] = t['#'] = t[PXD_END_BYTE] = true;
  return t;
}
constexpr std::array<bool, 256> STATE_BYTES = make_state_bytes();

// The length of the leading run of bytes that are not STATE_BYTES.
std::size_t plain_run(std::string_view bytes) {
  std::size_t n = 0;
#if defined(__SSE2__)
  const __m128i at = _mm_set1_epi8('@'), hash = _mm_set1_epi8('#'), end = _mm_set1_epi8(-1);
  for (; n + 16 <= bytes.size(); n += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + n));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, at), _mm_cmpeq_epi8(v, hash)),
                                     _mm_cmpeq_epi8(v, end));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0)
      return n + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (n < bytes.size() && !STATE_BYTES[static_cast<unsigned char>(bytes[n])]) ++n;
  return n;
}

}  // namespace

namespace {

// Fast path with the same bytes as one pass per byte: in a run of plain bytes every pass writes
// the pending byte and makes the byte just read pending. False when no plain byte is buffered.
bool copy_plain_run(template_stream& in, sink& out, lookback_ring& ring) {
  const std::string_view run = in.buffered();
  const std::size_t n = plain_run(run);
  if (n == 0) return false;
  out.put(ring.at(in.position()));
  out.write(run.data(), n - 1);
  in.consume(n);
  ring.store(in.position(), static_cast<unsigned char>(run[n - 1]));
  return true;
}

// Skips a comment line through its newline, which becomes the pending byte. False when the end
// of input came first.
bool skip_comment(template_stream& in, lookback_ring& ring) {
  for (;;) {
    const std::string_view rest = in.buffered();
    if (const void* nl = std::memchr(rest.data(), '\n', rest.size())) {
      in.consume(static_cast<std::size_t>(static_cast<const char*>(nl) - rest.data()) + 1);
      ring.store(in.position(), '\n');
      return true;
    }
    in.consume(rest.size());
    if (rest.empty()) return false;
  }
}

void run_tag(template_stream& in, sink& out, lookback_ring& ring) {
  if (pxd_inline_command_processor(in, out, ring) == -1) {
    pxd_page_note(out, "\npxd_inline_command_processor returned an error status.\n");
    diag("[tape] pxd_inline_command_processor returned an error status.\n");
  }
  // The byte after the closing mark becomes pending without being examined.
  const unsigned char after = in.get();
  ring.store(in.position(), after);
}

}  // namespace

int pxd_compose_stream(template_stream& in, sink& out) {
  if (engine_state& e = current_engine(); e.include_depth() == 0) {
    // A composition outside any include is a page of its own.
    e.includes_in_page = 0;
    e.page_failed = false;
  }
  lookback_ring ring;
  bool copying = false;
  for (;;) {
    if (copying && copy_plain_run(in, out, ring)) continue;
    const unsigned char c = in.get();
    const std::uint64_t p = in.position();
    ring.store(p, c);
    const unsigned char previous = ring.at(p - 1);
    if (previous == '<' && c == '@') {
      run_tag(in, out, ring);
      continue;
    }
    if (previous == '\n' && c == '#') {
      if (skip_comment(in, ring)) continue;
    } else if (c != PXD_END_BYTE) {
      if (copying) out.put(previous);
      copying = true;
      continue;
    }
    // The end of input, also inside a comment line, ends the page.
    out.put('\n');
    return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Page composer

namespace {
// Names the existing file the page will replace in the engine state while the page is composed.
class page_mark {
 public:
  explicit page_mark(const std::optional<file_id>& replaced) : state_(current_engine()) {
    state_.page_destination = replaced;
  }
  ~page_mark() { state_.page_destination.reset(); }
  page_mark(const page_mark&) = delete;
  page_mark& operator=(const page_mark&) = delete;

 private:
  engine_state& state_;
};
}  // namespace

int pxd_compose_page(const char* src, const char* dst) {
  // The template first: one that cannot be opened leaves the page as it was, no folder made.
  struct stat template_status;
  const fd_owner template_fd(open_for_reading(src, fifo_open::wait, &template_status));
  if (template_fd.get() < 0) {
    diag("[tape] pxd_compose_page: cannot open %s: %s\n", src, std::strerror(errno));
    return -1;
  }
  // The page would replace its own template; asked before the destination is prepared, as a
  // destination written in place is emptied then. The open template tells its own identity.
  if (const auto page_id = file_id_of(dst);
      page_id && S_ISREG(template_status.st_mode) && *page_id == file_id_from(template_status)) {
    diag("[tape] pxd_compose_page: %s is the template %s itself; not overwriting it.\n", dst, src);
    return -1;
  }
  // A page whose bytes come out as they were is left alone, its time set: rewriting costs more
  // than comparing, and tools that compare times still see it fresh.
  atomic_file page;
  atomic_options options;
  options.keep_identical = true;
  std::FILE* stream = page.prepare(dst, options) == 0 ? page.stream() : nullptr;
  if (stream == nullptr) {
    diag("[tape] pxd_compose_page: cannot open %s for writing: %s\n", dst, page.error_text());
    return -1;
  }
  // The sink hands over whole blocks; a second buffer would only copy them again.
  std::setvbuf(stream, nullptr, _IONBF, 0);

  int result = 0;
  {
    const page_mark writing(page.replaced());
    sink out = sink::to_file(stream);
    if (pxd_compose_template(template_fd.get(), src, out, &template_status) != 0) {
      diag("[tape] pxd_compose_page: cannot read %s: %s\n", src, std::strerror(errno));
      result = -1;
    }
    if (out.finish() != 0) {
      diag("[tape] pxd_compose_page: cannot write %s: %s\n", dst, std::strerror(out.error()));
      result = -1;
    }
    // An include of the destination, or one whose read failed, has been reported already.
    if (current_engine().page_failed) result = -1;
  }
  // A page that failed is not put in place: the previous one stays as it was.
  if (result != 0) return -1;
  if (page.commit() == write_outcome::failed) {
    diag("[tape] pxd_compose_page: cannot write %s: %s\n", dst, page.error_text());
    return -1;
  }
  return 0;
}

}  // namespace pxd
