#include "minifier/minifier.h"

#include <fcntl.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "fopenmkdir/atomic_file.h"
#include "fopenmkdir/fopenmkdir.h"

namespace pxd {

namespace {

// End of input, apart from every byte value: a 0xFF byte is an identifier character here.
constexpr int END = EOF;
static_assert(END < 0);

// Output buffers: a file gets few large writes; a string only needs appends that are not per
// byte, and a small buffer keeps many short in-memory runs cheap.
constexpr std::size_t FILE_BUFFER = 1 << 18;
constexpr std::size_t TEXT_BUFFER = 1 << 12;

using byte_table = std::array<bool, 256>;

constexpr byte_table table_of(std::string_view chars) {
  byte_table t{};
  for (const char c : chars) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr byte_table make_alnum() {
  byte_table t = table_of("_$\\");
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  // DEL, 0xFF and every byte of a multi-byte UTF-8 sequence.
  for (int c = 127; c <= 255; ++c) t[static_cast<std::size_t>(c)] = true;
  return t;
}

constexpr byte_table ALNUM = make_alnum();
constexpr byte_table OPERATOR = table_of("+-*/");
constexpr byte_table QUOTE = table_of("'\"`");
// After one of these a slash opens a regular-expression literal rather than dividing.
constexpr byte_table REGEX_OPENER = table_of("!&(*+,-/:;=?[{|}~");

// Raw bytes that the normalised read turns into a space: every control byte but the two line
// breaks, and the space itself.
constexpr byte_table make_blank() {
  byte_table t{};
  for (int c = 0; c <= ' '; ++c) t[static_cast<std::size_t>(c)] = c != '\n' && c != '\r';
  return t;
}
constexpr byte_table BLANK = make_blank();

// Raw bytes a string literal copies unchanged and that can neither end it nor escape: any byte
// from the space up but the quotes and the backslash, and the newline. Carriage returns and
// other control bytes take the character-at-a-time path, which normalises them.
constexpr byte_table make_string_plain() {
  byte_table t{};
  for (int c = ' '; c <= 255; ++c) t[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("'\"`\\")) t[static_cast<unsigned char>(c)] = false;
  t['\n'] = true;
  return t;
}
constexpr byte_table STRING_PLAIN = make_string_plain();

// Raw bytes that read as neither a blank, a line break, a slash nor a quote. Between two of them
// the table always picks write_a, which writes one and moves on without side effects.
constexpr byte_table make_code_plain() {
  byte_table t{};
  for (int c = '!'; c <= 255; ++c) t[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("/'\"`")) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr byte_table CODE_PLAIN = make_code_plain();

// The first byte in [p, e) outside the table, or e.
inline const unsigned char* scan(const byte_table& t, const unsigned char* p,
                                 const unsigned char* e) {
  while (p != e && t[*p]) ++p;
  return p;
}

#if defined(__SSE2__)
inline __m128i equal(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
inline __m128i at_most(__m128i v, char c) {
  return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(c)), v);
}
inline __m128i quotes(__m128i v) {
  return _mm_or_si128(_mm_or_si128(equal(v, '\''), equal(v, '"')), equal(v, '`'));
}

template <typename stop_mask>
inline const unsigned char* scan16(const byte_table& t, const unsigned char* p,
                                   const unsigned char* e, stop_mask stop) {
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (const int m = _mm_movemask_epi8(stop(v)))
      return p + __builtin_ctz(static_cast<unsigned>(m));
    p += 16;
  }
  return scan(t, p, e);
}
#endif

// scan() for CODE_PLAIN and STRING_PLAIN, 16 bytes at a time where SSE2 is there. Runs are
// short (an identifier, a word of a string): the point is to find the end of one without a
// mispredicted branch per byte.
inline const unsigned char* code_stop(const unsigned char* p, const unsigned char* e) {
#if defined(__SSE2__)
  return scan16(CODE_PLAIN, p, e, [](__m128i v) {
    return _mm_or_si128(_mm_or_si128(at_most(v, ' '), equal(v, '/')), quotes(v));
  });
#else
  return scan(CODE_PLAIN, p, e);
#endif
}

inline const unsigned char* string_stop(const unsigned char* p, const unsigned char* e) {
#if defined(__SSE2__)
  return scan16(STRING_PLAIN, p, e, [](__m128i v) {
    const __m128i control = _mm_andnot_si128(equal(v, '\n'), at_most(v, 0x1F));
    return _mm_or_si128(_mm_or_si128(control, equal(v, '\\')), quotes(v));
  });
#else
  return scan(STRING_PLAIN, p, e);
#endif
}

inline bool has(const byte_table& t, int c) { return c >= 0 && t[static_cast<std::size_t>(c)]; }
inline bool is_alphanum(int c) { return has(ALNUM, c); }

// The source, handed out a block at a time: from a file descriptor through one fixed buffer, or
// from bytes in memory in slices of the same size (no copy). Once the input is exhausted, or a
// read failed, every get() reports END.
class byte_reader {
 public:
  byte_reader(int fd, std::size_t block_size)
      : fd_(fd), capacity_(block_size), buffer_(new unsigned char[block_size]) {}
  byte_reader(std::string_view bytes, std::size_t block_size)
      : capacity_(block_size),
        rest_(reinterpret_cast<const unsigned char*>(bytes.data())),
        rest_size_(bytes.size()) {}

  // The next raw byte, or END.
  int get() { return pos_ != end_ ? *pos_++ : refill(); }

  // The unread part of the current block, for scans that consume several bytes at once.
  const unsigned char* pos() const { return pos_; }
  const unsigned char* end() const { return end_; }
  void skip_to(const unsigned char* p) { pos_ = p; }

  bool failed() const { return errno_value_ != 0; }
  int errno_value() const { return errno_value_; }

 private:
  int refill() {
    if (done_) return END;
    std::size_t n = 0;
    if (buffer_ == nullptr) {
      n = rest_size_ < capacity_ ? rest_size_ : capacity_;
      pos_ = rest_;
      rest_ += n;
      rest_size_ -= n;
    } else {
      const ssize_t got = read_retrying(fd_, buffer_.get(), capacity_);
      if (got < 0) errno_value_ = errno_or_eio();
      n = got > 0 ? static_cast<std::size_t>(got) : 0;
      pos_ = buffer_.get();
    }
    end_ = pos_ + n;
    if (n == 0) {
      done_ = true;
      return END;
    }
    return *pos_++;
  }

  int fd_ = -1;
  std::size_t capacity_;
  std::unique_ptr<unsigned char[]> buffer_;  // null when reading from memory
  const unsigned char* rest_ = nullptr;      // memory not yet handed out
  std::size_t rest_size_ = 0;
  const unsigned char* pos_ = nullptr;
  const unsigned char* end_ = nullptr;
  bool done_ = false;
  int errno_value_ = 0;
};

// The output, collected in one fixed buffer and written out in blocks to a stream or appended to
// a string. After a failed write the bytes are dropped and failed() stays true.
class byte_sink {
 public:
  explicit byte_sink(std::FILE* f) : file_(f), buffer_(new char8_t[FILE_BUFFER]) {
    end_ = buffer_.get() + FILE_BUFFER;
  }
  explicit byte_sink(std::string* s) : text_(s), buffer_(new char8_t[TEXT_BUFFER]) {
    end_ = buffer_.get() + TEXT_BUFFER;
  }

  void put(int c) {
    if (pos_ == end_) flush();
    *pos_++ = static_cast<char8_t>(c);
  }

  void write(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      if (pos_ == end_) flush();
      const auto room = static_cast<std::size_t>(end_ - pos_);
      const std::size_t k = n < room ? n : room;
      std::memcpy(pos_, p, k);
      pos_ += k;
      p += k;
      n -= k;
    }
  }

  // write() for a run found by a scan, most of them shorter than 16 bytes: when 16 bytes can be
  // read at p and stored here, one fixed-size copy does it, with no call.
  void write_run(const unsigned char* p, std::size_t n, const unsigned char* readable_end) {
    if (n <= 16 && readable_end - p >= 16 && end_ - pos_ >= 16) {
      std::memcpy(pos_, p, 16);
      pos_ += n;
      return;
    }
    write(p, n);
  }

  // For loops that store bytes themselves: the write position, with room for n bytes after it
  // (flushing first when needed). commit() hands the position back. The second form continues
  // from a position not yet committed.
  char8_t* reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n) flush();
    return pos_;
  }
  char8_t* reserve(std::size_t n, char8_t* at) {
    if (static_cast<std::size_t>(end_ - at) >= n) return at;
    pos_ = at;
    flush();
    return pos_;
  }
  void commit(char8_t* at) { pos_ = at; }

  // Hands the buffered bytes on; false once any write has failed.
  bool flush() {
    const auto n = static_cast<std::size_t>(pos_ - buffer_.get());
    pos_ = buffer_.get();
    if (failed() || n == 0) return !failed();
    if (text_ != nullptr) {
      text_->append(reinterpret_cast<const char*>(buffer_.get()), n);
    } else if (std::fwrite(buffer_.get(), 1, n, file_) != n) {
      errno_value_ = errno_or_eio();
    }
    return !failed();
  }

  bool failed() const { return errno_value_ != 0; }
  int errno_value() const { return errno_value_; }

 private:
  std::FILE* file_ = nullptr;
  std::string* text_ = nullptr;
  // char8_t rather than unsigned char: a store through it may not alias anything else, so the
  // minifier's state can stay in registers across the per-byte writes.
  std::unique_ptr<char8_t[]> buffer_;
  char8_t* pos_ = buffer_.get();
  char8_t* end_ = nullptr;
  int errno_value_ = 0;
};

// The three actions of the decision table; each goes on into the ones after it.
enum class action_code {
  write_a,  // write the_a, then move_b
  move_b,   // move the_b into the_a, then read_b
  read_b,   // read the next the_b
};

// One run of the algorithm over one input. the_a is the character written next or dropped,
// the_b the one after it, look_ahead a character peeked and not yet consumed, the_x and the_y the
// last two characters next() returned (the operator rule of write_a looks at the_y).
//
// With fast paths on, a few scans take several bytes of the current block in one step where the
// character-at-a-time path would take the same branch for each of them; each leaves the state
// exactly as that path would. They run only while look_ahead is empty, so that the block holds
// the very next input.
class minifier {
 public:
  minifier(byte_reader& source, byte_sink& output, bool fast_paths)
      : in_(source), out_(output), fast_(fast_paths) {}

  minify_error minify_pass();

 private:
  // Records the first input error; every loop then stops without writing more.
  void error(minify_error e) {
    if (error_ == minify_error::none) error_ = e;
  }
  bool stopped() const { return error_ != minify_error::none; }

  // The next character: carriage return becomes newline, every other control byte but the
  // newline a space. END passes unchanged.
  int get() {
    int c = look_ahead;
    look_ahead = END;
    if (c == END) c = in_.get();
    if (c >= ' ' || c == '\n' || c == END) return c;
    return c == '\r' ? '\n' : ' ';
  }

  int peek() {
    look_ahead = get();
    return look_ahead;
  }

  int next();
  void action(action_code d);
  action_code pick_action() const;
  bool copy_string();
  bool copy_regex();

  bool block_ready() const { return fast_ && look_ahead == END; }
  void skip_block_comment_body();
  void skip_line_comment_body();
  void copy_string_run();
  void copy_code_run();
  void skip_blank_run();

  byte_reader& in_;
  byte_sink& out_;
  const bool fast_;
  minify_error error_ = minify_error::none;

  int the_a = 0;
  int the_b = 0;
  int look_ahead = END;
  int the_x = END;
  int the_y = END;
};

// The next character with comments removed: a block comment reads as one space, a line comment
// as the newline (or END) that ends it.
int minifier::next() {
  int c = get();
  if (c == '/') {
    const int after = peek();
    if (after == '*') {
      get();
      for (;;) {
        skip_block_comment_body();
        const int d = get();
        if (d == '*') {
          // A run of asterisks closes too: each one peeks at its successor.
          if (peek() == '/') {
            get();
            break;
          }
        } else if (d == END) {
          error(minify_error::unterminated_comment);
          return END;
        }
      }
      c = ' ';
    } else if (after == '/') {
      // After normalisation only a newline or END is 10 or less.
      do {
        skip_line_comment_body();
        c = get();
      } while (c > '\n');
    }
  }
  the_y = the_x;
  the_x = c;
  return c;
}

// write_a writes the_a, then does move_b; move_b moves the_b into the_a (copying a string
// literal through), then does read_b; read_b reads the next the_b (copying a regular expression
// literal through).
void minifier::action(action_code d) {
  switch (d) {
    case action_code::write_a:
      out_.put(the_a);
      // Keeps 'a - -b' and 'a + ++b' from fusing into a decrement or increment.
      if ((the_y == ' ' || the_y == '\n') && has(OPERATOR, the_a) && has(OPERATOR, the_b)) {
        out_.put(the_y);
      }
      [[fallthrough]];
    case action_code::move_b:
      the_a = the_b;
      if (has(QUOTE, the_a) && !copy_string()) return;
      [[fallthrough]];
    case action_code::read_b:
      if (fast_ && the_a != ' ' && the_a != '\n' && the_a != END) copy_code_run();
      the_b = next();
      if (stopped()) return;
      if (the_b == '/' && has(REGEX_OPENER, the_a)) {
        if (!copy_regex()) return;
        the_b = next();
        if (stopped()) return;
      }
      if (fast_ && the_b == ' ') skip_blank_run();
      break;
  }
}

// Copies a string or template literal whose opening quote is in the_a and the_b. The closing
// quote stays in the_a for a later write_a; an escaped quote never closes.
bool minifier::copy_string() {
  for (;;) {
    out_.put(the_a);
    copy_string_run();
    the_a = get();
    if (the_a == the_b) return true;
    if (the_a == '\\') {
      out_.put(the_a);
      the_a = get();
    }
    if (the_a == END) {
      error(minify_error::unterminated_string);
      return false;
    }
  }
}

// Copies a regular-expression literal: the_a is its opener, the_b its opening slash. The
// closing slash stays in the_a for a later write_a. A slash inside a character class or after a
// backslash does not close it.
bool minifier::copy_regex() {
  out_.put(the_a);
  // 'a / /re/' must not become a line comment, nor 'a * /re/' a comment end.
  if (the_a == '/' || the_a == '*') out_.put(' ');
  out_.put(the_b);
  for (;;) {
    the_a = get();
    if (the_a == '[') {
      for (;;) {
        out_.put(the_a);
        the_a = get();
        if (the_a == ']') break;
        if (the_a == '\\') {
          out_.put(the_a);
          the_a = get();
        }
        if (the_a == END) {
          error(minify_error::unterminated_set);
          return false;
        }
      }
    } else if (the_a == '/') {
      const int after = peek();
      if (after == '/' || after == '*') {
        error(minify_error::unterminated_set);
        return false;
      }
      return true;
    } else if (the_a == '\\') {
      out_.put(the_a);
      the_a = get();
    }
    if (the_a == END) {
      error(minify_error::unterminated_regex);
      return false;
    }
    out_.put(the_a);
  }
}

// The decision table, first matching row.
action_code minifier::pick_action() const {
  switch (the_a) {
    case ' ':
      return is_alphanum(the_b) ? action_code::write_a : action_code::move_b;
    case '\n':
      switch (the_b) {
        case '{':
        case '[':
        case '(':
        case '+':
        case '-':
        case '!':
        case '~':
          return action_code::write_a;
        case ' ':
          return action_code::read_b;
        default:
          return is_alphanum(the_b) ? action_code::write_a : action_code::move_b;
      }
    default:
      switch (the_b) {
        case ' ':
          return is_alphanum(the_a) ? action_code::write_a : action_code::read_b;
        case '\n':
          switch (the_a) {
            case '}':
            case ']':
            case ')':
            case '+':
            case '-':
            case '"':
            case '\'':
            case '`':
              return action_code::write_a;
            default:
              return is_alphanum(the_a) ? action_code::write_a : action_code::read_b;
          }
        default:
          return action_code::write_a;
      }
  }
}

minify_error minifier::minify_pass() {
  // Only the first byte is examined: 0xEF drops it and the two bytes after it, which removes the
  // UTF-8 byte-order mark.
  if (peek() == 0xEF) {
    get();
    get();
    get();
  }
  the_a = '\n';
  action(action_code::read_b);
  while (the_a != END && !stopped() && !out_.failed()) action(pick_action());
  const bool written = out_.flush();
  // A failed read looks like the end of input, so an error found after it is only its echo.
  if (in_.failed()) return minify_error::read_failed;
  if (stopped()) return error_;
  return written ? minify_error::none : minify_error::write_failed;
}

// Inside a block comment only an asterisk matters, and no other byte normalises to one.
void minifier::skip_block_comment_body() {
  if (!block_ready()) return;
  const unsigned char* p = in_.pos();
  const auto n = static_cast<std::size_t>(in_.end() - p);
  const void* star = std::memchr(p, '*', n);
  in_.skip_to(star != nullptr ? static_cast<const unsigned char*>(star) : p + n);
}

// A line comment ends at the first raw newline or carriage return; every other byte reads as
// something above 10.
void minifier::skip_line_comment_body() {
  if (!block_ready()) return;
  const unsigned char* p = in_.pos();
  auto n = static_cast<std::size_t>(in_.end() - p);
  if (const void* nl = std::memchr(p, '\n', n)) {
    n = static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - p);
  }
  const void* cr = std::memchr(p, '\r', n);
  in_.skip_to(cr != nullptr ? static_cast<const unsigned char*>(cr) : p + n);
}

// Bytes that the literal loop would write one by one, each followed by a get() that neither
// ends the literal nor escapes.
void minifier::copy_string_run() {
  if (!block_ready()) return;
  const unsigned char* p = in_.pos();
  const unsigned char* q = string_stop(p, in_.end());
  if (q == p) return;
  out_.write_run(p, static_cast<std::size_t>(q - p), in_.end());
  in_.skip_to(q);
}

// What a stretch of whitespace (raw bytes up to the space) holds, as far as the table cares:
// no line break, line breaks but a blank last, or a line break last (the character that the
// operator rule would write).
enum whitespace_kind : unsigned char { blanks_only, ends_blank, ends_break };

// The end of the whitespace that starts at p, and its kind. Indentation mostly fits in one
// 16-byte window.
inline const unsigned char* whitespace_end(const unsigned char* p, const unsigned char* e,
                                           whitespace_kind& kind) {
  bool any_break = false;
  bool last_break = false;
#if defined(__SSE2__)
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto blank = static_cast<unsigned>(_mm_movemask_epi8(at_most(v, ' ')));
    const auto breaks =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(equal(v, '\n'), equal(v, '\r'))));
    if (blank != 0xFFFF) {
      const int n = __builtin_ctz(~blank);
      if (n > 0) {
        any_break |= (breaks & ((1u << n) - 1)) != 0;
        last_break = ((breaks >> (n - 1)) & 1) != 0;
      }
      p += n;
      kind = any_break ? (last_break ? ends_break : ends_blank) : blanks_only;
      return p;
    }
    any_break |= breaks != 0;
    last_break = (breaks >> 15) != 0;
    p += 16;
  }
#endif
  for (; p != e && *p <= ' '; ++p) {
    last_break = *p == '\n' || *p == '\r';
    any_break |= last_break;
  }
  kind = any_break ? (last_break ? ends_break : ends_blank) : blanks_only;
  return p;
}

// Classes of the characters on either side of whitespace, for the gap table below. A closer
// keeps a newline after it, an opener keeps one before it; plus and minus do both and are
// operators, star and slash are operators only.
enum char_class : unsigned char { other, word, closer, opener, plus_minus, star_slash };

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    if (ALNUM[c]) t[c] = word;
  }
  for (const char c : std::string_view("}])\"'`")) t[static_cast<unsigned char>(c)] = closer;
  for (const char c : std::string_view("{[(!~")) t[static_cast<unsigned char>(c)] = opener;
  t['+'] = t['-'] = plus_minus;
  t['*'] = t['/'] = star_slash;
  return t;
}
constexpr std::array<unsigned char, 256> CLASS = make_classes();

// In gap_between's answer: the whitespace's last character (a space or a newline).
constexpr unsigned char LAST = 1;

// What the table writes between x and y, two characters apart by whitespace alone (raw bytes up
// to the space), y a plain one; newline tells whether the whitespace holds a line break.
//  - x an identifier character: write_a writes it and the whitespace slides through the_a,
//    which ends a newline when there was one. A newline survives before the characters that may
//    start a line, a space before an identifier character.
//  - x a closer or plus or minus: read_b drops blanks until a newline, which write_a then
//    keeps in the_a, as above. Without a newline the table drops it all.
//  - otherwise read_b drops it all, and the operator rule may write its last character
//    ('a + +b', 'a *\n-b').
constexpr unsigned char gap_between(unsigned char x, unsigned char y, bool newline) {
  const bool starts_line = y == word || y == opener || y == plus_minus;
  const bool ends_line = x == word || x == closer || x == plus_minus;
  if (x == word && !newline) return y == word ? ' ' : 0;
  if (ends_line && newline) return starts_line ? '\n' : 0;
  const bool operators =
      (x == plus_minus || x == star_slash) && (y == plus_minus || y == star_slash);
  return operators ? LAST : 0;
}

// gap_between for every kind of whitespace and pair of classes, LAST resolved: the byte to
// write, or 0. Indexed by kind * 36 + class of x * 6 + class of y.
constexpr std::array<unsigned char, 3 * 36> make_gaps() {
  std::array<unsigned char, 3 * 36> t{};
  for (unsigned char k = 0; k < 3; ++k) {
    for (unsigned char x = 0; x < 6; ++x) {
      for (unsigned char y = 0; y < 6; ++y) {
        const unsigned char g = gap_between(x, y, k != blanks_only);
        t[k * 36u + x * 6u + y] = g != LAST ? g : k == ends_break ? '\n' : ' ';
      }
    }
  }
  return t;
}
constexpr std::array<unsigned char, 3 * 36> GAP = make_gaps();

// With anything but a blank, a newline or END in the_a, each following plain byte r takes the
// same round: next() returns it as the_b (no slash, so no comment), the table picks write_a,
// which writes the_a (the_y is the plain byte before r, so the operator rule stays silent; the
// first round is the exception, checked below) and moves r into the_a (no quote, so no
// literal), and no slash follows to open a regular expression. For a run r1..rk that writes the_a
// and r1..r(k-1) and leaves rk in the_a, as the last character next() returned. Whitespace
// between two plain characters is settled by gap_between, after which the second starts the
// next run. Identifiers, numbers, punctuation and the blanks and line breaks between them go
// this way; a slash, a quote or the end of the block stops it.
// Where one copy_code_run stands: the bytes left in the block, the output reserved for the round
// under way, the character still owed to the output, and what the minifier's state must hold
// when the copy stops. Its steps are forced inline so that its fields stay in registers, as the
// locals of one function would (out of line, the copy runs about a tenth slower).
struct code_cursor {
  // One round writes at most 19 bytes: a, a run of up to 16 copied whole, and a gap.
  static constexpr std::size_t ROUND = 32;

  code_cursor(const unsigned char* from, const unsigned char* to, byte_sink& sink, int first,
              int read_before)
      : p(from), e(to), out(sink), o(sink.reserve(ROUND)), a(first), before(read_before) {}

  // Copies the plain run [p, q), q > p, after a pending a.
  [[gnu::always_inline]] void take_run(const unsigned char* q) {
    const auto n = static_cast<std::size_t>(q - p);
    *o = static_cast<char8_t>(a);
    o += pending;
    if (n <= 16 && e - p >= 16) {
      std::memcpy(o, p, 16);
      o += n - 1;
    } else {
      out.commit(o);
      out.write(p, n - 1);
      o = out.reserve(ROUND);
    }
    run = p;
    before_run = before;
    a = before = q[-1];
    pending = true;
    p = q;
  }

  // Settles the whitespace [p, w) before the plain byte at w.
  [[gnu::always_inline]] void take_gap(const unsigned char* w, whitespace_kind kind) {
    const unsigned char gap =
        GAP[kind * 36u + CLASS[static_cast<unsigned char>(a)] * 6u + CLASS[*w]];
    *o++ = static_cast<char8_t>(a);
    *o = static_cast<char8_t>(gap);
    o += gap != 0;
    o = out.reserve(ROUND, o);
    pending = false;
    before = kind == ends_break ? '\n' : ' ';
    p = w;
  }

  // Takes the whitespace at p and the run after it, when a plain byte follows the whitespace;
  // false when a slash, a quote or the end of the block stops the copy. Most rounds fit in 16
  // bytes, and one load finds both ends.
  [[gnu::always_inline]] bool take_round() {
#if defined(__SSE2__)
    if (e - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i white_bytes = at_most(v, ' ');
      const auto white = static_cast<unsigned>(_mm_movemask_epi8(white_bytes));
      const auto stop = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(white_bytes, equal(v, '/')), quotes(v))));
      const auto n = static_cast<unsigned>(__builtin_ctz(~white));  // 16 when all are white
      if (n == 0) return false;                                     // a slash or a quote
      if (n < 16) {
        if ((stop >> n) & 1) return false;  // a slash or a quote after the whitespace
        const auto breaks =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(equal(v, '\n'), equal(v, '\r')))) &
            ((1u << n) - 1);
        take_gap(p + n, breaks == 0                      ? blanks_only
                        : ((breaks >> (n - 1)) & 1) != 0 ? ends_break
                                                         : ends_blank);
        const unsigned after = stop >> n;  // bit 0 is the plain byte now at p
        take_run(after != 0 ? p + __builtin_ctz(after) : code_stop(p, e));
        return true;
      }
    }
#endif
    whitespace_kind kind;
    const unsigned char* w = whitespace_end(p, e, kind);
    // p ends a run or starts the block's rest, so no whitespace means a slash or a quote here.
    if (w == e || !CODE_PLAIN[*w]) return false;
    take_gap(w, kind);
    take_run(code_stop(p, e));
    return true;
  }

  const unsigned char* p;
  const unsigned char* const e;
  byte_sink& out;
  char8_t* o;
  int a;
  bool pending = true;  // a is still to be written; a gap writes it before the next run
  int before;           // what next() returned before the byte at p
  const unsigned char* run = nullptr;  // the last run copied, for the_y
  int before_run = 0;
};

void minifier::copy_code_run() {
  // Reached from the table with a blank in the_b, that blank becomes the_y of the first round,
  // and the operator rule may write it: 'a + --b'.
  if (!block_ready() || ((the_x == ' ' || the_x == '\n') && has(OPERATOR, the_a))) return;
  code_cursor c(in_.pos(), in_.end(), out_, the_a, the_x);
  if (const unsigned char* q = code_stop(c.p, c.e); q != c.p) c.take_run(q);
  while (c.take_round()) {
  }
  out_.commit(c.o);
  if (c.run == nullptr) return;  // nothing taken
  // The state the character-at-a-time path reaches: the last run's last byte in the_a and the_x,
  // the character read before it in the_y.
  the_a = c.a;
  the_x = c.a;
  the_y = c.p - c.run >= 2 ? c.p[-2] : c.before_run;
  in_.skip_to(c.p);
}

// With a space in the_b, every further blank byte is read and dropped: the table picks read_b,
// or move_b when the_a is a space (one space moved onto another), or write_a once when the_a is an
// identifier character (it writes the_a and leaves the space there). None of the blanks is
// written, so the output is the same bytes in the same order; the_x and the_y both end up a
// space.
void minifier::skip_blank_run() {
  if (!block_ready()) return;
  const unsigned char* p = in_.pos();
  const unsigned char* q = scan(BLANK, p, in_.end());
  if (q == p) return;
  the_y = ' ';
  the_x = ' ';
  in_.skip_to(q);
}

}  // namespace

const char* minify_error_message(minify_error e) {
  switch (e) {
    case minify_error::unterminated_comment:
      return "Unterminated comment.";
    case minify_error::unterminated_string:
      return "Unterminated string literal.";
    case minify_error::unterminated_set:
      return "Unterminated set in Regular Expression literal.";
    case minify_error::unterminated_regex:
      return "Unterminated Regular Expression literal.";
    default:
      return "";
  }
}

minify_result minify_bytes(std::string_view source, const minify_options& options) {
  minify_result r;
  byte_reader in(source, options.block_size > 0 ? options.block_size : 1);
  byte_sink out(&r.out);
  r.error = minifier(in, out, options.fast_paths).minify_pass();
  return r;
}

minify_js_result minify_js(const char* source_path, const char* output_path) {
  minify_js_result r;
  // Replacing the output would replace the source.
  if (same_regular_file(source_path, output_path)) {
    r.file = file_failure::same_file;
    return r;
  }
  // The source first: one that cannot be opened leaves the output untouched. A folder opens and
  // fails at its first read, as it always has.
  const fd_owner source(::open(source_path, O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) {
    r.file = file_failure::open_source;
    r.errno_value = errno;
    return r;
  }
  atomic_file output;
  std::FILE* stream = output.prepare(output_path) == 0 ? output.stream() : nullptr;
  if (stream == nullptr) {
    r.file = file_failure::open_output;
    r.errno_value = output.error();
    r.reason = output.error_text();
    return r;
  }
  // The sink hands over whole blocks; a second buffer would only copy them again.
  std::setvbuf(stream, nullptr, _IONBF, 0);

  const minify_options options;
  byte_reader in(source.get(), options.block_size);
  byte_sink out(stream);
  const minify_error e = minifier(in, out, options.fast_paths).minify_pass();
  if (e == minify_error::read_failed) {
    r.file = file_failure::read_source;
    r.errno_value = in.errno_value();
  } else if (e != minify_error::write_failed) {
    r.input = e;
  }
  // Checked apart from e: the flush that keeps the output of an input error can fail too.
  if (r.file == file_failure::none && out.failed()) {
    r.file = file_failure::write_output;
    r.errno_value = out.errno_value();
  }
  // A failed read or write leaves the previous output; after an input error the output holds
  // what was minified before it, as it always has.
  if (r.file != file_failure::none) return r;
  if (output.commit() == write_outcome::failed) {
    r.file = file_failure::write_output;
    r.errno_value = output.error();
    r.reason = output.error_text();
  }
  return r;
}

std::string failure_text(const minify_js_result& r, const char* source_path,
                         const char* output_path) {
  std::string text;
  if (r.input != minify_error::none) {
    text += "JSMIN Error: ";
    text += minify_error_message(r.input);
    text += '\n';
  }
  const auto line = [&](const char* what, const char* path, const char* reason) {
    text += "jsshrink: cannot ";
    text += what;
    text += ' ';
    text += path;
    text += ": ";
    text += reason;
    text += '\n';
  };
  switch (r.file) {
    case file_failure::none:
      break;
    case file_failure::same_file:
      line("write", output_path, "it is the source file");
      break;
    case file_failure::open_output:
      line("open", output_path, r.reason.empty() ? std::strerror(r.errno_value) : r.reason.c_str());
      break;
    case file_failure::open_source:
      line("open", source_path, std::strerror(r.errno_value));
      break;
    case file_failure::read_source:
      line("read", source_path, std::strerror(r.errno_value));
      break;
    case file_failure::write_output:
      line("write", output_path,
           r.reason.empty() ? std::strerror(r.errno_value) : r.reason.c_str());
      break;
  }
  return text;
}

}  // namespace pxd
