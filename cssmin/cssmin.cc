/*
 * Minifies CSS by copying tokens through unchanged and deciding, for the whitespace and comments
 * between two tokens, whether a space, an empty comment, a newline or nothing has to stand there.
 * The engine works on a window of the input: skip_gap() passes the gap, classify() names the next
 * token, put_separator() weighs it against prev_, then read_token() moves p_ past it and apply()
 * updates the statement and bracket state. That order matters, because the separator is judged in
 * the state before the new token. Tokenizing uses the same readers with their output captured
 * token by token.
 */
#include "cssmin/cssmin.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "cssmin/engine.h"
#include "cssmin/parallel.h"

namespace pxd::cssmin {

namespace {

using byte_table = std::array<std::uint8_t, 256>;

// Bit flags, so that one table lookup can test several classes. A byte may carry more than one:
// "a" gets NAME, START and HEX, 1 + 2 + 8 = 11, and a line feed gets SPACE, NEWLINE and URL_STOP,
// 4 + 32 + 64 = 100.
enum : std::uint8_t {
  NAME = 1,   // continues an ident: letters, digits, "-", "_", bytes from 0x80, NUL
  START = 2,  // starts one: the same less digits and "-"
  SPACE = 4,
  HEX = 8,
  DIGIT = 16,
  NEWLINE = 32,
  // Ends the plain run of a url token: ")", whitespace, quotes, "(", "\\", bytes that are not
  // printable.
  URL_STOP = 64,
};

constexpr byte_table make_classes() {
  byte_table t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t v = 0;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A NUL reads as U+FFFD, which is a name character like every non-ASCII one.
    if (letter || c == '_' || c >= 0x80 || c == 0) v |= NAME | START;
    if (c >= '0' && c <= '9') v |= NAME | DIGIT | HEX;
    if (c == '-') v |= NAME;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) v |= HEX;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') v |= SPACE;
    if (c == '\n' || c == '\r' || c == '\f') v |= NEWLINE;
    const bool unprintable =
        (c >= 1 && c <= 8) || c == 0x0b || (c >= 0x0e && c <= 0x1f) || c == 0x7f;
    if (unprintable || (v & SPACE) || c == ')' || c == '"' || c == '\'' || c == '(' || c == '\\')
      v |= URL_STOP;
    t[static_cast<std::size_t>(c)] = v;
  }
  return t;
}
constexpr byte_table CLASS = make_classes();

// -1 stands for the end of the input.
constexpr bool is(int c, std::uint8_t cls) {
  // Callers that hold a plain char cast it to unsigned char first: where char is signed, a byte
  // from 0x80 would turn negative and be taken for the end of the input instead of a name
  // character.
  return c >= 0 && (CLASS[static_cast<std::size_t>(c)] & cls) != 0;
}
constexpr bool is_newline(int c) { return is(c, NEWLINE); }
// A backslash that starts an escape: anything but a line break follows (the end counts).
constexpr bool valid_escape(int c0, int c1) { return c0 == '\\' && !is_newline(c1); }
// A lone "-" starts no ident while "--" is enough by itself. "-5" fails here because a digit is
// not in START.
constexpr bool starts_ident(int c0, int c1, int c2) {
  if (c0 == '-') return is(c1, START) || c1 == '-' || valid_escape(c1, c2);
  if (c0 == '\\') return valid_escape(c0, c1);
  return is(c0, START);
}
// A sign or a point counts only with a digit behind it: "+.5" starts a number, "+." and ".a" do
// not.
constexpr bool starts_number(int c0, int c1, int c2) {
  if (c0 == '+' || c0 == '-') return is(c1, DIGIT) || (c1 == '.' && is(c2, DIGIT));
  if (c0 == '.') return is(c1, DIGIT);
  return is(c0, DIGIT);
}

// The second argument has to be in lower case already, since only the first is folded. Folding by
// hand keeps the result independent of the locale.
bool ascii_iequal(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool any_of_names(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (ascii_iequal(name, n)) return true;
  return false;
}

// Strips a vendor prefix ("-webkit-calc" reads as "calc").
std::string_view unprefixed(std::string_view name) {
  // A custom name such as "--calc" is left whole, and so is "-calc", which has no second dash to
  // end a prefix.
  if (name.size() > 1 && name[0] == '-' && name[1] != '-') {
    const std::size_t dash = name.find('-', 1);
    if (dash != std::string_view::npos) return name.substr(dash + 1);
  }
  return name;
}

bool is_math_function(std::string_view name) {
  // The names in the list have three letters or more, so a shorter one is turned away without
  // going through it.
  if (name.size() < 3) return false;
  return any_of_names(
      unprefixed(name),
      {"calc", "min",  "max",   "clamp", "round", "mod",   "rem", "sin", "cos", "tan", "asin",
       "acos", "atan", "atan2", "pow",   "sqrt",  "hypot", "log", "exp", "abs", "sign"});
}

// At-rules whose block holds rules; the others (font-face, page, unknown ones) hold
// declarations, which is the reading that drops less.
bool holds_rules(std::string_view name) {
  return any_of_names(unprefixed(name), {"media", "supports", "document", "layer", "container",
                                         "scope", "starting-style", "keyframes"});
}

}  // namespace

namespace detail {

// Slides the unread bytes to the front of the buffer and reads behind them until n bytes are there
// or the input ends. Pointers into the buffer go stale here, so whatever has to outlive the move
// is dealt with first: the name is taken into storage of its own and the pending copy run is
// written out.
void engine::refill(std::size_t n) {
  own_name();
  char* buf = owned_.get();
  // The memmove below overwrites the bytes of an open copy run, so they are written now. The run
  // then goes on from the front of the buffer, where p_ is about to stand.
  if (copy_from_) {
    put(copy_from_, static_cast<std::size_t>(p_ - copy_from_));
    copy_from_ = buf;
  }
  const std::size_t kept = static_cast<std::size_t>(end_ - p_);
  // buf_at_ moves on by the bytes consumed. This has to come before p_ is reset, or the difference
  // would be zero.
  buf_at_ += p_ - buf;
  std::memmove(buf, p_, kept);
  p_ = buf;
  char* fill = buf + kept;
  const std::size_t capacity = block_ + LOOKAHEAD;
  while (!eof_ && static_cast<std::size_t>(fill - buf) < n) {
    const std::ptrdiff_t got =
        in_->read(fill, std::min(block_, capacity - static_cast<std::size_t>(fill - buf)));
    // A failed read also counts as the end of the input, so the token readers stop waiting for
    // more. run() sees read_failed_ after the token and leaves the loop.
    if (got < 0) {
      read_failed_ = true;
      errno_ = errno != 0 ? errno : EIO;
      eof_ = true;
      break;
    }
    if (got == 0) {
      eof_ = true;
      break;
    }
    const std::size_t size = static_cast<std::size_t>(got);
    const auto newlines = std::count(fill, fill + size, '\n');
    // The column restarts behind the last line feed of the block. For "ab\ncd" the size is 5 and
    // the line feed stands at 2, so the column becomes 3, that of the byte after "d".
    if (newlines > 0) {
      read_line_ += newlines;
      const char* last = fill + size - 1;
      while (*last != '\n') --last;
      read_column_ = fill + size - last;
    } else {
      read_column_ += got;
    }
    fill += got;
  }
  end_ = fill;
  aim_stop();
}

// Bytes go to the capture string when one is set, nowhere when there is no sink, and to the output
// buffer otherwise. out_last_ follows the last case alone.
void engine::put(const char* data, std::size_t n) {
  if (n == 0) return;
  if (capture_) {
    capture_->append(data, n);
    return;
  }
  if (!out_) return;
  out_last_ = data[n - 1];
  // The buffer is flushed before a large piece goes straight to the sink, which keeps the bytes in
  // order. A piece smaller than OUT_BUFFER always fits after the flush, as flush_out() sets the
  // length to zero even when the write fails.
  if (n > OUT_BUFFER - out_len_) {
    flush_out();
    if (n >= OUT_BUFFER) {
      if (!write_failed_ && !out_->write(data, n)) {
        write_failed_ = true;
        errno_ = errno != 0 ? errno : EIO;
      }
      return;
    }
  }
  std::memcpy(out_buf_.get() + out_len_, data, n);
  out_len_ += n;
}

void engine::flush_out() {
  if (out_len_ > 0 && !write_failed_ && !out_->write(out_buf_.get(), out_len_)) {
    write_failed_ = true;
    errno_ = errno != 0 ? errno : EIO;
  }
  out_len_ = 0;
}

// One stretch of whitespace may cross several refills, so the result is gathered over the rounds.
// It ends at another byte or at the end of the input.
bool engine::skip_space() {
  bool any = false;
  for (;;) {
    const char* from = p_;
    while (p_ < end_ && is(static_cast<unsigned char>(*p_), SPACE)) ++p_;
    any = any || p_ != from;
    if (p_ < end_ || !more(1)) return any;
  }
}

// The kind of the token at p_, from its first bytes (an ident-like token reads as ident).
token_kind engine::classify() const {
  // Looks at up to four bytes, which the caller must have brought into the buffer. Functions,
  // urls, dimensions and percentages are not told apart yet: read_token() refines the kind once it
  // has seen where the name or number ends.
  const int c0 = at(0), c1 = at(1), c2 = at(2);
  switch (c0) {
    case '"':
    case '\'':
      return token_kind::string;
    case '#':
      return is(c1, NAME) || valid_escape(c1, c2) ? token_kind::hash : token_kind::delim;
    case '(':
      return token_kind::open_paren;
    case ')':
      return token_kind::close_paren;
    case '[':
      return token_kind::open_square;
    case ']':
      return token_kind::close_square;
    case '{':
      return token_kind::open_curly;
    case '}':
      return token_kind::close_curly;
    case ',':
      return token_kind::comma;
    case ':':
      return token_kind::colon;
    case ';':
      return token_kind::semicolon;
    case '+':
    case '.':
      return starts_number(c0, c1, c2) ? token_kind::number : token_kind::delim;
    case '-':
      // The order of the three tests matters. "-5" has to be a number before anything else is
      // tried, and "-->" has to be caught before starts_ident(), which accepts any "--".
      if (starts_number(c0, c1, c2)) return token_kind::number;
      if (c1 == '-' && c2 == '>') return token_kind::cdc;
      return starts_ident(c0, c1, c2) ? token_kind::ident : token_kind::delim;
    case '<':
      return c1 == '!' && c2 == '-' && at(3) == '-' ? token_kind::cdo : token_kind::delim;
    case '@':
      return starts_ident(c1, c2, at(3)) ? token_kind::at_keyword : token_kind::delim;
    case '\\':
      return valid_escape(c0, c1) ? token_kind::ident : token_kind::delim;
    default:
      if (is(c0, DIGIT)) return token_kind::number;
      if (is(c0, START)) return token_kind::ident;
      return token_kind::delim;
  }
}

void engine::read_escape() {
  // at the backslash of a valid escape
  own_name();
  // Eight bytes cover the longest rest of an escape: six hex digits and a CR LF.
  ++p_;
  more(8);
  last_hex_open_ = false;
  int c = at(0);
  // A backslash as the last byte of the input adds nothing to the name.
  if (c < 0) return;
  if (is(c, HEX)) {
    unsigned value = 0;
    for (int i = 0; i < 6 && is(at(0), HEX); ++i) {
      const int h = at(0);
      // Setting bit 0x20 folds the letters to lower case. "\61" gives 6 * 16 + 1 = 97, the letter
      // "a", and six digits stay within 24 bits.
      value = value * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      ++p_;
    }
    // One whitespace character after the digits belongs to the escape, and CR LF counts as one. It
    // is passed here so that it is copied with the name and not dropped as a gap.
    if (is(at(0), SPACE)) {
      if (at(0) == '\r' && at(1) == '\n') ++p_;
      ++p_;
    } else {
      last_hex_open_ = true;
    }
    c = value < 0x80 ? static_cast<int>(value) : 0x80;
  } else {
    ++p_;
  }
  // A name that does not fit is marked as cut, and the comparisons that could mistake its
  // beginning for a whole name check that mark.
  if (name_len_ < NAME_LIMIT)
    name_[name_len_++] = static_cast<char>(c);
  else
    name_cut_ = true;
}

void engine::read_name(bool keep_name) {
  last_hex_open_ = false;
  if (keep_name) {
    name_len_ = 0;
    name_cut_ = false;
    // The common name: one run of name characters ended by another byte in the buffer.
    const char* run = p_;
    while (p_ < end_ && is(static_cast<unsigned char>(*p_), NAME)) ++p_;
    const auto n = static_cast<std::size_t>(p_ - run);
    // The name is first left where it stands in the buffer, without a copy. It has to be moved to
    // name_ before a refill or before an escape is added to it.
    name_at_ = run;
    name_len_ = std::min(n, NAME_LIMIT);
    name_cut_ = n > NAME_LIMIT;
    // The name is surely over only when the byte that ended the run is in the buffer and is no
    // backslash. At the edge of the buffer it may go on in the next block, so the slow path below
    // takes over.
    if (p_ + 1 < end_ && *p_ != '\\') return;
    own_name();
  }
  for (;;) {
    const char* run = p_;
    while (p_ < end_ && is(static_cast<unsigned char>(*p_), NAME)) ++p_;
    if (p_ != run) {
      // A name character after an escape leaves the escape away from the end of the name, so a
      // space behind the name can no longer be swallowed.
      last_hex_open_ = false;
      if (keep_name) {
        const std::size_t n = static_cast<std::size_t>(p_ - run);
        const std::size_t room = NAME_LIMIT - name_len_;
        std::memcpy(name_ + name_len_, run, std::min(n, room));
        name_len_ += std::min(n, room);
        if (n > room) name_cut_ = true;
      }
    }
    // A failed more(2) is not yet the end: one last byte may be left, and it still has to be
    // looked at.
    if (!more(2)) {
      if (p_ == end_) return;
    }
    const int c = at(0);
    if (is(c, NAME)) continue;
    if (valid_escape(c, at(1))) {
      read_escape();
      continue;
    }
    return;
  }
}

// The opening quote decides which quote closes the string; the other kind is an ordinary byte in
// it. Escapes are stepped over as a unit, so "\"" does not close it.
void engine::read_string(token_info& t) {
  const char quote = *p_++;
  for (;;) {
    while (p_ < end_) {
      const char c = *p_;
      if (c == quote) {
        ++p_;
        return;
      }
      if (c == '\\' || c == '\n' || c == '\r' || c == '\f') break;
      ++p_;
    }
    if (!more(3)) {            // "\\", CR, LF
      if (p_ == end_) return;  // unterminated at the end: a string all the same
    }
    const int c = at(0);
    if (c == quote) continue;
    // The line break is not consumed. It is what ended the broken string, so needs_newline makes
    // the writer put one back; without it the string would run on into what follows.
    if (is_newline(c)) {
      t.kind = token_kind::bad_string;
      t.needs_newline = true;
      return;
    }
    if (c == '\\') {
      const int next = at(1);
      if (next < 0) {
        ++p_;
      } else if (is_newline(next)) {
        // An escaped line break continues the string. CR LF is one break, so three bytes are
        // passed with the backslash and two otherwise.
        p_ += (next == '\r' && at(2) == '\n') ? 3 : 2;
      } else {
        read_escape();
      }
      continue;
    }
    ++p_;
  }
}

// An escaped ")" does not end the bad url, which is why the backslash is handled here at all.
void engine::read_bad_url_rest() {
  for (;;) {
    while (p_ < end_ && *p_ != ')' && *p_ != '\\') ++p_;
    if (!more(2) && p_ == end_) return;
    const int c = at(0);
    if (c == ')') {
      ++p_;
      return;
    }
    if (c == '\\') {
      if (valid_escape(c, at(1)))
        read_escape();
      else
        ++p_;
      continue;
    }
  }
}

// After "url(" and the spaces that follow it, when no quote comes next: the rest of a url token.
void engine::read_url(token_info& t) {
  for (;;) {
    while (p_ < end_ && !is(static_cast<unsigned char>(*p_), URL_STOP)) ++p_;
    if (!more(2) && p_ == end_) return;
    const int c = at(0);
    if (c == ')') {
      ++p_;
      return;
    }
    // Whitespace may stand only before the closing parenthesis: "url(a )" stays a url, while
    // "url(a b)" turns bad at the "b". At the end of the input an unclosed url keeps its kind.
    if (is(c, SPACE)) {
      skip_space();
      if (p_ == end_) return;
      if (*p_ == ')') {
        ++p_;
        return;
      }
    } else if (c == '\\' && valid_escape(c, at(1))) {
      read_escape();
      continue;
    }
    t.kind = token_kind::bad_url;
    read_bad_url_rest();
    return;
  }
}

void engine::skip_digits() {
  for (;;) {
    while (p_ < end_ && is(static_cast<unsigned char>(*p_), DIGIT)) ++p_;
    if (p_ < end_ || !more(1)) return;
  }
}

void engine::read_number(token_info& t) {
  // classify() saw a number start, so the first bytes are there
  if (*p_ == '+' || *p_ == '-') ++p_;
  bool exponent = false;
  skip_digits();
  // Three bytes are enough for each decision that follows: a point and a digit, an "e" with sign
  // and digit, or the start of a unit.
  more(3);
  // Without a digit behind it the point is not part of the number: "1.em" reads as "1", "." and
  // "em".
  if (at(0) == '.' && is(at(1), DIGIT)) {
    ++p_;
    skip_digits();
    more(3);
  }
  if ((at(0) == 'e' || at(0) == 'E') &&
      (is(at(1), DIGIT) || ((at(1) == '+' || at(1) == '-') && is(at(2), DIGIT)))) {
    // Passes the "e", and the sign when there is one. "1e3" and "1e+3" are whole numbers here,
    // while "1em" fails the test above and becomes a dimension below.
    p_ += is(at(1), DIGIT) ? 1 : 2;
    exponent = true;
    skip_digits();
    more(3);
  }
  if (starts_ident(at(0), at(1), at(2))) {
    t.kind = token_kind::dimension;
    read_name(true);
    t.ends_name = true;
    t.open_hex = last_hex_open_;
    // "1e" then "+2" would read as one number
    t.exponent_e = !exponent && !name_cut_ && name_len_ == 1 && (name()[0] | 0x20) == 'e';
  } else if (at(0) == '%') {
    ++p_;
    t.kind = token_kind::percentage;
  } else {
    t.kind = token_kind::number;
  }
}

void engine::read_comment() {
  p_ += 2;
  for (;;) {
    const char* star =
        static_cast<const char*>(std::memchr(p_, '*', static_cast<std::size_t>(end_ - p_)));
    if (star) {
      p_ = star;
      if (!more(2) && p_ + 1 >= end_) {
        p_ = end_;
        return;
      }
      if (p_[1] == '/') {
        p_ += 2;
        return;
      }
      ++p_;
      continue;
    }
    p_ = end_;
    if (!more(1)) return;
  }
}

// Reads the token classify() named, copying its bytes, and fills in what follows from it.
void engine::read_token(token_kind kind, token_info& t) {
  t = token_info{};
  t.kind = kind;
  switch (kind) {
    case token_kind::string:
      read_string(t);
      return;
    case token_kind::hash:
      ++p_;
      read_name(false);
      t.ends_name = true;
      t.open_hex = last_hex_open_;
      return;
    case token_kind::at_keyword:
      ++p_;
      read_name(true);
      t.ends_name = true;
      t.open_hex = last_hex_open_;
      return;
    case token_kind::number:
      read_number(t);
      return;
    case token_kind::cdc:
      p_ += 3;
      return;
    case token_kind::cdo:
      p_ += 4;
      return;
    case token_kind::ident:
      read_name(true);
      t.open_hex = last_hex_open_;
      // The byte after the name decides between ident and function and may lie in the next block.
      more(1);
      if (at(0) != '(') {
        t.ends_name = true;
        // "--" with ">" directly behind it would read as "-->", so joins() has to know this name.
        t.dashdash = !name_cut_ && name() == "--";
        return;
      }
      ++p_;
      t.kind = token_kind::function;
      if (!name_cut_ && ascii_iequal(name(), "url")) {
        // url( is a function when a quote follows, through spaces; else a url token. The
        // spaces are copied either way: inside a url token they are its bytes.
        const char* paren = p_;
        skip_space();
        if (at(0) == '"' || at(0) == '\'') {
          if (tokens_) p_ = paren;  // in memory, where nothing moves: the spaces are a token
          return;
        }
        t.kind = token_kind::url;
        read_url(t);
      }
      return;
    case token_kind::delim: {
      // Only "!" looks at the byte before it, so only a delimiter's state holds that byte.
      t.before = copy_from_ && p_ > copy_from_ ? p_[-1] : out_last_;
      t.delim = *p_;
      // classify() makes a backslash a delimiter only before a line break. That break has to stay,
      // or the backslash would escape the first byte of the next token.
      t.needs_newline = t.delim == '\\';
      ++p_;
      return;
    }
    default:
      ++p_;
      return;
  }
}

// The innermost bracket decides first, then a raw block around the statement, and only then the
// kind of statement. In raw mode the presence of whitespace is kept.
mode engine::context() const {
  if (safe_) return mode::raw;
  if (!stack_.empty() && stack_.back().closer != '}') return stack_.back().m;
  if (!stack_.empty() && stack_.back().m == mode::raw) return mode::raw;
  switch (st_) {
    case stmt::selector:
      return mode::selector;
    case stmt::decl:
      return mode::value;
    case stmt::custom:
      return mode::raw;
    default:
      return mode::decls;  // start, maybe_decl, atrule: the prelude keeps its whitespace
  }
}

// Whether a and the token at p_ would read as other tokens with nothing between them.
bool engine::joins(const token_info& a, token_kind b) const {
  // p_ stands at the first byte of the second token here, so the bytes ahead are its own and the
  // test must run before that token is read.
  const int b0 = at(0), b1 = at(1), b2 = at(2);
  if (a.ends_name) {
    // Covers "a" before "b", and also "1e" before "-2", as "-" and digits are name characters.
    // Only the "+" of a signed number needs the separate test on exponent_e.
    if (is(b0, NAME) || valid_escape(b0, b1)) return true;
    if (a.kind == token_kind::ident && b0 == '(') return true;
    if (a.dashdash && b0 == '>') return true;
    if (a.exponent_e && b == token_kind::number && b0 == '+') return true;
    return false;
  }
  switch (a.kind) {
    case token_kind::number:
      // "1" before ".5", "%" or "em" would become "1.5", "1%" or "1em".
      return is(b0, DIGIT) || (b0 == '.' && is(b1, DIGIT)) || b0 == '%' || starts_ident(b0, b1, b2);
    case token_kind::delim:
      switch (a.delim) {
        case '#':
          return is(b0, NAME) || valid_escape(b0, b1);
        case '@':
          return starts_ident(b0, b1, b2);
        case '-':
          return is(b0, NAME) || valid_escape(b0, b1) || (b0 == '.' && is(b1, DIGIT));
        case '+':
          return is(b0, DIGIT) || (b0 == '.' && is(b1, DIGIT));
        case '.':
          return is(b0, DIGIT);
        case '<':
          return b0 == '!' && b1 == '-' && b2 == '-';
        case '/':
          return b0 == '*';
        case '|':
          return b0 == '|' || b0 == '=';
        case '!':
          return (a.before == '<' && b0 == '-' && b1 == '-') || b0 == '=';
        case '~':
        case '^':
        case '$':
        case '*':
        case '=':
        case '>':
          // "~ =" is not "~=", nor "< =" "<="
          return b0 == '=';
        default:
          return false;
      }
    default:
      return false;
  }
}

// Whether the whitespace between a and the next token (of kind b, delim b_delim) says
// something that the two tokens alone would not.
bool engine::whitespace_matters(const token_info& a, token_kind b, char b_delim, bool b_structural,
                                bool b_closes) const {
  if (safe_) return true;
  if (a.decl_colon && st_ == stmt::custom && b_structural) return true;  // "--x: ;"
  // A semicolon or brace of the statement level, the colon of a declaration and a top-level "<!--"
  // or "-->" separate by themselves: "a { color : red ; }" needs none of these spaces after them
  // or before a structural one.
  if (a.structural || b_structural || a.decl_colon || a.top_cdo) return false;
  if ((b == token_kind::cdo || b == token_kind::cdc) && st_ == stmt::start && stack_.empty())
    return false;
  const mode m = context();
  if (m == mode::raw) return true;
  if (a.kind == token_kind::comma || b == token_kind::comma) return false;
  if (a.opened || b_closes) return false;
  const char ad = a.kind == token_kind::delim ? a.delim : 0;
  const char bd = b == token_kind::delim ? b_delim : 0;
  // True when one of the two tokens is a delimiter from the set; which side it stands on makes no
  // difference.
  auto either = [&](std::string_view set) {
    return (ad && set.find(ad) != std::string_view::npos) ||
           (bd && set.find(bd) != std::string_view::npos);
  };
  switch (m) {
    case mode::selector:
      // "a > b" can lose its spaces, but the space in "a b" or "a :hover" is a combinator and
      // stays.
      return !either(">+~");
    case mode::value:
      return !either("!/");
    case mode::math:
      // "+" and "-" are missing on purpose of meaning: "1px + 2px" needs its spaces, while "2 * 3"
      // can become "2*3".
      return !either("*/");
    case mode::query:
      return !(either("<>=/") || a.kind == token_kind::colon || b == token_kind::colon);
    case mode::attribute:
      return !either("=");
    default:
      return true;
  }
}

mode engine::inner_mode(token_kind opener) const {
  // Has to be called before the new bracket is pushed, because the mode inside is derived from the
  // context around it. For a function, name() must still hold the name just read.
  const mode m = context();
  // calc() and its kin hold math wherever they stand: no selector has them, and a statement
  // read as one may be a declaration after all ("*width: calc(1px + 2px)").
  if (m != mode::raw && opener == token_kind::function && !name_cut_ && is_math_function(name()))
    return mode::math;
  switch (m) {
    case mode::selector:
    case mode::attribute:
      return opener == token_kind::open_square ? mode::attribute : mode::selector;
    case mode::value:
    case mode::math:
      if (opener == token_kind::function && !name_cut_ && is_math_function(name()))
        return mode::math;
      // Plain parentheses and other functions inside math stay math, so the spaces around "+" in
      // "calc((1px + 2px) * 3)" are judged alike at both depths.
      return m == mode::math && opener != token_kind::open_square ? mode::math : mode::value;
    case mode::query:
      if (opener == token_kind::function && !name_cut_ && ascii_iequal(name(), "selector"))
        return mode::selector;
      return mode::query;
    case mode::decls:
      // a prelude: of an at-rule, or of a statement not yet known
      if (st_ == stmt::atrule) {
        if (opener == token_kind::function && !name_cut_ && ascii_iequal(name(), "selector"))
          return mode::selector;
        return mode::query;
      }
      // It is not known yet whether the statement is a declaration or a rule, so whitespace inside
      // the bracket is kept.
      return mode::raw;
    default:
      return mode::raw;
  }
}

// Moves the statement and bracket state past token t.
void engine::apply(token_kind kind, token_info& t) {
  if (safe_) return;
  // Most tokens of a value or a selector move nothing: idents, numbers, strings, delimiters.
  if (st_ != stmt::start && st_ != stmt::maybe_decl && kind < token_kind::whitespace &&
      kind != token_kind::function)
    return;
  // Taken once, before the state changes below, so the whole call judges the token by the level it
  // was found on.
  const bool statement = at_statement_level();
  if (statement) {
    if (st_ == stmt::start) {
      if (kind == token_kind::at_keyword) {
        st_ = stmt::atrule;
        // Read now, as the next name overwrites this one; the answer is needed only when the block
        // opens.
        at_rules_ = !name_cut_ && holds_rules(name());
      } else if (kind == token_kind::cdo || kind == token_kind::cdc) {
        if (stack_.empty()) {
          t.top_cdo = true;
          return;
        }
        st_ = stmt::selector;
      } else if (block_mode() == mode::decls && kind == token_kind::ident) {
        // An ident in a declaration block may be a property or the start of a nested rule. The
        // next token settles it: a colon makes a declaration, anything else a selector.
        st_ = stmt::maybe_decl;
        custom_ = name().starts_with("--");
      } else if (kind != token_kind::semicolon && kind != token_kind::close_curly) {
        st_ = stmt::selector;
      }
    } else if (st_ == stmt::maybe_decl) {
      if (kind == token_kind::colon) {
        st_ = custom_ ? stmt::custom : stmt::decl;
        t.decl_colon = true;
        return;
      }
      // There is no return here: the token that settled the question may itself be "{", ";" or
      // "}", and the switch below still has to act on it.
      st_ = stmt::selector;
    }
    switch (kind) {
      case token_kind::semicolon:
        st_ = stmt::start;
        t.structural = true;
        return;
      case token_kind::open_curly:
        // Braces in a custom property belong to its value. The statement stays open, so the value
        // goes on after the matching "}".
        if (st_ == stmt::custom) {
          push(mode::raw, '}');
          return;
        }
        // A group rule nested in a rule's block (@media inside a rule) holds declarations.
        push(st_ == stmt::atrule && at_rules_ && block_mode() == mode::rules ? mode::rules
                                                                             : mode::decls,
             '}');
        st_ = stmt::start;
        t.structural = true;
        return;
      case token_kind::close_curly:
        // A "}" with no block open changes nothing. Otherwise it also ends a last declaration that
        // has no semicolon.
        if (!stack_.empty()) {
          stack_.pop_back();
          st_ = stmt::start;
          t.structural = true;
        }
        return;
      default:
        break;
    }
  } else if (!stack_.empty()) {
    const char closer = stack_.back().closer;
    if ((kind == token_kind::close_paren && closer == ')') ||
        (kind == token_kind::close_square && closer == ']') ||
        (kind == token_kind::close_curly && closer == '}')) {
      // Only the closer that matches the innermost bracket pops it, so a stray "]" inside "("
      // leaves the stack as it is.
      stack_.pop_back();
      return;
    }
    if (kind == token_kind::open_curly) {
      push(mode::raw, '}');
      return;
    }
  }
  if (kind == token_kind::function || kind == token_kind::open_paren ||
      kind == token_kind::open_square) {
    const mode inner = inner_mode(kind);
    push(inner, kind == token_kind::open_square ? ']' : ')');
    // Lets whitespace right after the bracket be dropped, except in raw mode, where it has to
    // stay.
    t.opened = inner != mode::raw;
  }
}

result engine::run(bool from_start) {
  token_info& prev = prev_;
  // A byte order mark is no token: it stays in front.
  if (from_start && more(3) && at(0) == 0xef && at(1) == 0xbb && at(2) == 0xbf) {
    put(p_, 3);
    p_ += 3;
  }
  for (;;) {
    if (stop_ && p_ >= stop_ && !hook_->at_stop(*this)) {
      end_copy();
      break;
    }
    const char* const top = p_;
    // The bytes of tokens that follow each other with nothing between them are copied as one
    // run: a minified style sheet goes through in a few large copies.
    gap g;
    skip_gap(g);
    if (p_ == end_) {
      end_copy();
      // The line break that ended a bad string or followed a backslash was passed as a gap, so it
      // is written back even with no token after it.
      if (prev.needs_newline) put_newline();
      break;
    }
    const token_kind kind = classify();
    // What only reads alike over the run's own brackets ends a guarded run before it, at the
    // end of the token before: nothing of this one's whitespace is written yet unless a
    // licence comment was.
    if (guard_base_ && stack_.empty() && !safe_ && !g.kept &&
        (kind == token_kind::close_curly ||
         ((kind == token_kind::cdo || kind == token_kind::cdc) && st_ == stmt::start))) {
      end_copy();
      guarded_at_ = offset();
      guarded_brace_ = kind == token_kind::close_curly;
      p_ = top;
      guarded_ = true;
      break;
    }
    // read_token() never yields the whitespace kind, so in prev_ it means that no token came
    // before, and a leading gap needs no separator.
    if (prev.kind != token_kind::whitespace && (g.space || g.comment || g.kept))
      put_separator(kind, g);
    if (!copy_from_) start_copy();
    token_info t;
    read_token(kind, t);
    // Uses the kind read_token() settled on, not the one from classify(): an ident may have turned
    // out to be a function, which opens a bracket.
    apply(t.kind, t);
    prev = t;
    if (write_failed_ || read_failed_) {
      end_copy();
      break;
    }
  }
  if (out_) flush_out();
  return outcome();
}

// The copy run is closed before p_ passes whitespace or a comment, so a gap is never written as
// part of a run. Several spaces and comments in a row are folded into one set of flags.
void engine::skip_gap(gap& g) {
  for (;;) {
    if (!more(LOOKAHEAD) && p_ == end_) return;
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (is(c, SPACE)) {
      end_copy();
      skip_space();
      g.space = true;
    } else if (c == '/' && at(1) == '*') {
      end_copy();
      if (keep_licences_ && at(2) == '!') {
        // The line break owed to the token before has to come ahead of the kept comment. Clearing
        // the flag stops put_separator() from writing a second one after it.
        if (prev_.needs_newline) {
          put_newline();
          prev_.needs_newline = false;
        }
        start_copy();
        read_comment();
        end_copy();
        g.kept = true;
      } else {
        read_comment();
        g.comment = true;
      }
    } else {
      return;
    }
  }
}

void engine::put_separator(token_kind kind, const gap& g) {
  const token_info& prev = prev_;
  if (prev.needs_newline) {
    put_newline();
    return;
  }
  // With nothing but kept comments in the gap, those already hold the tokens apart.
  if (!g.space && !g.comment) return;
  const bool statement = at_statement_level();
  // Must agree with what apply() will mark as structural for this token, since it has not been
  // applied yet.
  const bool b_structural = statement && (kind == token_kind::semicolon ||
                                          (kind == token_kind::open_curly && st_ != stmt::custom) ||
                                          (kind == token_kind::close_curly && !stack_.empty()));
  const char closer = stack_.empty() ? 0 : stack_.back().closer;
  const bool b_closes = !safe_ && ((kind == token_kind::close_paren && closer == ')') ||
                                   (kind == token_kind::close_square && closer == ']'));
  const bool join = !g.kept && joins(prev, kind);
  if (g.space &&
      (join || whitespace_matters(prev, kind, static_cast<char>(at(0)), b_structural, b_closes)))
    put(prev.open_hex && !g.kept ? "/**/ " : " ");
  else if (join)
    put("/**/");
}

result engine::outcome() const {
  result r;
  if (read_failed_) {
    r.code = status::read_error;
    r.errno_value = errno_;
    r.line = read_line_;
    r.column = read_column_;
  } else if (write_failed_) {
    r.code = status::write_error;
    r.errno_value = errno_;
  }
  return r;
}

bool engine::in_state(const state& s, std::size_t base) const {
  // base is the number of stack entries below the ones compared; those are not looked at. After
  // load(s, base) on a stack at least that deep, this returns true.
  if (stack_.size() != base + s.stack.size() || st_ != s.st || safe_ != s.safe ||
      out_last_ != s.out_last)
    return false;
  // The flags of a statement only count once it has got to where they are read.
  if (st_ == stmt::maybe_decl && custom_ != s.custom) return false;
  if (st_ == stmt::atrule && at_rules_ != s.at_rules) return false;
  const token_info& a = prev_;
  const token_info& b = s.prev;
  if (a.kind != b.kind || a.delim != b.delim || a.before != b.before ||
      a.ends_name != b.ends_name || a.dashdash != b.dashdash || a.exponent_e != b.exponent_e ||
      a.open_hex != b.open_hex || a.needs_newline != b.needs_newline ||
      a.structural != b.structural || a.opened != b.opened || a.decl_colon != b.decl_colon ||
      a.top_cdo != b.top_cdo)
    return false;
  for (std::size_t i = 0; i < s.stack.size(); ++i)
    if (stack_[base + i].m != s.stack[i].m || stack_[base + i].closer != s.stack[i].closer)
      return false;
  return true;
}

void engine::save(state& s) const {
  s.stack = stack_;
  s.st = st_;
  s.custom = custom_;
  s.at_rules = at_rules_;
  s.safe = safe_;
  s.prev = prev_;
  s.out_last = out_last_;
}

void engine::load(const state& s, std::size_t base) {
  // Keeps the lowest base entries and replaces everything above them with the saved stack.
  stack_.resize(base);
  stack_.insert(stack_.end(), s.stack.begin(), s.stack.end());
  st_ = s.st;
  custom_ = s.custom;
  at_rules_ = s.at_rules;
  safe_ = s.safe;
  prev_ = s.prev;
  out_last_ = s.out_last;
}

void engine::run_tokens() {
  if (at(0) == 0xef && at(1) == 0xbb && at(2) == 0xbf) p_ += 3;
  for (;;) {
    more(LOOKAHEAD);
    if (p_ == end_) return;
    token tok;
    // put() now appends to this token's text. The pointer refers to a local of the loop, so it is
    // cleared after end_copy() has delivered the last bytes and before the token is moved away.
    capture_ = &tok.text;
    start_copy();
    if (is(static_cast<unsigned char>(*p_), SPACE)) {
      tok.kind = token_kind::whitespace;
      skip_space();
    } else if (*p_ == '/' && at(1) == '*') {
      tok.kind = token_kind::comment;
      read_comment();
    } else {
      token_info t;
      read_token(classify(), t);
      tok.kind = t.kind;
    }
    end_copy();
    capture_ = nullptr;
    tokens_->push_back(std::move(tok));
  }
}

}  // namespace detail

std::string_view kind_name(token_kind kind) {
  static constexpr std::string_view NAMES[] = {
      "ident-token",      "function-token",  "at-keyword-token", "hash-token",  "string-token",
      "bad-string-token", "url-token",       "bad-url-token",    "delim-token", "number-token",
      "percentage-token", "dimension-token", "whitespace-token", "CDO-token",   "CDC-token",
      "colon-token",      "semicolon-token", "comma-token",      "[-token",     "]-token",
      "(-token",          ")-token",         "{-token",          "}-token",     "comment-token",
  };
  // The table is indexed by the enum's value, so its order has to follow token_kind. apply()
  // relies on the same order when it compares a kind with whitespace.
  return NAMES[static_cast<std::size_t>(kind)];
}

result minify(source& in, sink& out, const options& opts) {
  return detail::minify_parallel(in, out, opts);
}

result minify(std::string_view in, std::string& out, const options& opts) {
  string_sink to(out);
  // There is no source here: the engine reads the caller's bytes, so they have to stay in place
  // until run() returns.
  detail::engine e(nullptr, in, &to, opts, nullptr);
  return e.run();
}

std::vector<token> tokenize(std::string_view in) {
  std::vector<token> out;
  // Without a sink nothing is minified; the tokens, whitespace and comments among them, are
  // collected in out.
  detail::engine e(nullptr, in, nullptr, options{}, &out);
  e.run_tokens();
  return out;
}

}  // namespace pxd::cssmin
