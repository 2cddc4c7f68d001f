// The minifier's constant tables: byte classes, the sets of bytes that end a literal's body (with
// the vector scans over them), which tokens would run into each other, and the keywords. Built at
// compile time; read by the tokenizer on every byte or token.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pxd::jsmin::detail {

// What a run buffers before it writes to its sink.
inline constexpr std::size_t OUT_BUFFER = 1 << 16;
// Bytes a token start may look ahead: ">>>=" needs four; a keyword needs eleven to know where it
// ends, and three more when a multi-byte character follows it.
inline constexpr std::size_t LOOKAHEAD = 16;
inline constexpr std::size_t LONGEST_KEYWORD = 10;

using byte_table = std::array<std::uint8_t, 256>;

constexpr byte_table make_table(std::string_view chars, std::uint8_t value, byte_table t = {}) {
  for (char c : chars) t[static_cast<unsigned char>(c)] = value;
  return t;
}

inline constexpr std::string_view LETTERS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ$_";
inline constexpr std::string_view DIGITS = "0123456789";

constexpr byte_table make_ident_part() {
  byte_table t = make_table(LETTERS, 1);
  t = make_table(DIGITS, 1, t);
  return t;
}
// ASCII identifier characters; a backslash (escape) and bytes from 0x80 are handled apart.
inline constexpr byte_table IDENT_PART = make_ident_part();
inline constexpr byte_table IDENT_START = make_table(LETTERS, 1);
inline constexpr byte_table DIGIT = make_table(DIGITS, 1);
inline constexpr byte_table DIGIT_OR_SEP = make_table("0123456789_", 1);
inline constexpr byte_table HEX = make_table("0123456789abcdefABCDEF", 1);

constexpr byte_table make_gap_start() {
  byte_table t = make_table(" \t\v\f\n\r/", 1);
  for (int c = 0x80; c < 256; ++c) t[static_cast<std::size_t>(c)] = 1;
  return t;
}
// The two-byte beginnings of longer punctuators, space-separated: a punctuator ending in the first
// byte must not touch one starting with the second. "#!" opening the output would make a
// hashbang line.
inline constexpr std::string_view PUNCT_PAIRS =
    "?. ?? .. << <= >> >= == => != ++ += -- -= ** *= /= %= && &= || |= ^= #! ";

using pair_table = std::array<std::array<std::uint8_t, 128>, 128>;
constexpr pair_table make_pair_table() {
  pair_table t{};
  for (std::size_t i = 0; i + 1 < PUNCT_PAIRS.size(); i += 3)
    t[static_cast<unsigned char>(PUNCT_PAIRS[i])][static_cast<unsigned char>(PUNCT_PAIRS[i + 1])] =
        1;
  return t;
}
inline constexpr pair_table PUNCT_PAIR_TABLE = make_pair_table();

// The same for the three-byte beginnings.
inline constexpr std::string_view PUNCT_TRIPLES = "?\?= **= &&= ||= <<= >>= >>> === !== ... ";

// Whether the two bytes begin a longer punctuator ("=" then "=" reads as "==").
constexpr bool joins(unsigned char a, unsigned char b) {
  return a < 0x80 && b < 0x80 && PUNCT_PAIR_TABLE[a][b] != 0;
}

// Whether a two-byte punctuator and the byte after it begin a longer one ("??" then "=").
constexpr bool joins3(unsigned char a, unsigned char b, unsigned char c) {
  for (std::size_t i = 0; i + 2 < PUNCT_TRIPLES.size(); i += 4)
    if (PUNCT_TRIPLES[i] == a && PUNCT_TRIPLES[i + 1] == b && PUNCT_TRIPLES[i + 2] == c)
      return true;
  return false;
}

// Bytes that may begin white space or a comment.
inline constexpr byte_table GAP_START = make_gap_start();

// A set of bytes that ends a run inside a literal or comment body: as a table for the tail of a
// block and as a list of bytes that a vector compare looks for sixteen at a time.
struct stop_set {
  byte_table table;
  std::array<unsigned char, 8> bytes;
  std::size_t count;
};

constexpr stop_set make_stop_set(std::string_view chars) {
  stop_set s{make_table(chars, 1), {}, chars.size()};
  for (std::size_t i = 0; i < chars.size(); ++i) s.bytes[i] = static_cast<unsigned char>(chars[i]);
  return s;
}

// Bytes that end a run inside each literal or comment body.
inline constexpr stop_set STRING_STOP = make_stop_set("'\"\\\n\r\xE2");
inline constexpr stop_set TEMPLATE_STOP = make_stop_set("`$\\\n\xE2");
inline constexpr stop_set REGEX_STOP = make_stop_set("/\\[]\n\r\xE2");
inline constexpr stop_set BLOCK_COMMENT_STOP = make_stop_set("*\n\r\xE2");
inline constexpr stop_set LINE_COMMENT_STOP = make_stop_set("\n\r\xE2");

// Blanks inside a line: runs of them indent most lines.
inline constexpr stop_set BLANKS = make_stop_set(" \t\v\f");

// The first byte of [p, e) that is in the set (when Member) or out of it (when not), or e.
template <const stop_set& S, bool Member>
[[gnu::always_inline]] inline const unsigned char* find_in(const unsigned char* p,
                                                           const unsigned char* e) {
#if defined(__SSE2__)
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(S.bytes[0])));
    for (std::size_t i = 1; i < S.count; ++i)
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(S.bytes[i]))));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)) ^ (Member ? 0u : 0xFFFFu);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < e && (S.table[*p] != 0) != Member) ++p;
  return p;
}

// The first byte of [p, e) that is no ASCII identifier character (IDENT_PART), or e.
[[gnu::always_inline]] inline const unsigned char* skip_ident(const unsigned char* p,
                                                              const unsigned char* e) {
#if defined(__SSE2__)
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A byte x lies in [lo, lo + n] when x - lo, as an unsigned byte, is at most n.
    const auto within = [](__m128i x, char lo, char n) {
      const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(lo));
      return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(n)), d);
    };
    // Setting bit 5 maps "A".."Z" onto "a".."z" and no other byte there.
    __m128i hit = within(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z' - 'a');
    hit = _mm_or_si128(hit, within(v, '0', '9' - '0'));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('$')));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)) ^ 0xFFFFu;
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < e && IDENT_PART[*p]) ++p;
  return p;
}

// What the first byte of a token says about it; the rest is decided by the token readers.
enum class lead : std::uint8_t {
  punct,
  word,
  digit,
  dot,
  quote,
  backtick,
  close_brace,
  slash,
  hash,
  html,  // "<" or "-", which may begin an HTML-like comment
};

constexpr std::array<lead, 256> make_lead_table() {
  std::array<lead, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    if (c >= 0x80 || IDENT_START[c] || c == '\\') t[c] = lead::word;
  }
  for (char c : DIGITS) t[static_cast<unsigned char>(c)] = lead::digit;
  t['.'] = lead::dot;
  t['"'] = t['\''] = lead::quote;
  t['`'] = lead::backtick;
  t['}'] = lead::close_brace;
  t['/'] = lead::slash;
  t['#'] = lead::hash;
  t['<'] = t['-'] = lead::html;
  return t;
}
inline constexpr std::array<lead, 256> LEAD = make_lead_table();

// Punctuators after which a line break ends nothing, for those whose first byte tells alone.
constexpr byte_table make_continues_table() {
  byte_table t{};
  for (std::size_t c = 0x21; c < 0x80; ++c)
    t[c] = !IDENT_PART[c] && c != '@' && c != '\\' && c != '{' && c != '!' && c != '~' && c != '#';
  return t;
}
inline constexpr byte_table CONTINUES = make_continues_table();

// Punctuators that go on to a value unless their byte repeats ("+" but not "++").
inline constexpr byte_table REPEAT_ENDS = make_table("+-.", 1);

// Bytes that begin a punctuator of more than one byte.
constexpr byte_table make_extends_table() {
  byte_table t{};
  for (std::size_t i = 0; i < PUNCT_PAIRS.size(); i += 3)
    t[static_cast<unsigned char>(PUNCT_PAIRS[i])] = 1;
  t['#'] = 0;  // "#!" is no punctuator
  return t;
}
inline constexpr byte_table EXTENDS = make_extends_table();

// Punctuators that end a list or a statement.
inline constexpr byte_table ENDS_LIST = make_table(",)]};:", 1);

// Bytes that may continue a word: identifier characters, a backslash (escape) and every byte
// from 0x80.
constexpr byte_table make_word_byte() {
  byte_table t = make_ident_part();
  t['\\'] = 1;
  for (std::size_t c = 0x80; c < 256; ++c) t[c] = 1;
  return t;
}
inline constexpr byte_table WORD_BYTE = make_word_byte();

constexpr bool ident_part_byte(unsigned char c) { return WORD_BYTE[c] != 0; }

// Whether a token starting with first would run into the previous token, which is a punctuator
// ending in last (after second_last, 0 for a one-byte one) or else, when identlike, a word, a
// number, a regular expression or anything ending in an identifier character, and plain when an
// integer with no dot or exponent. A word holding an escape merges with anything (MERGE_ALWAYS).
constexpr bool merges(bool punct, bool identlike, bool plain, unsigned char second_last,
                      unsigned char last, unsigned char first) {
  if (ident_part_byte(first)) {
    // A word may end in a byte that is no identifier character: "\u{" cut short.
    return identlike || (punct && (last == '#' || (last == '.' && DIGIT[first])));
  }
  if (first == '.' && plain) return true;
  if ((first == '/' || first == '*') && last == '/') return true;  // a comment would open
  if (!punct) return false;
  if (first == '!' && last == '<') return true;  // "<!--" would open a comment
  if (first == '>' && last == '-') return true;  // "-->" too
  return joins(last, first) || (second_last != 0 && joins3(second_last, last, first));
}

// The last bytes of punctuators that something may join (the first bytes of PUNCT_PAIRS and
// the bytes merges() looks at); every other punctuator is kept apart by none.
inline constexpr std::string_view JOINED_LAST = "?.<>=!+-*/%&|^#";

// What would_merge() says, as a table: a row for each kind of previous token, a column for each
// first byte of the next. Rows 0 to 7 are for tokens other than punctuators, by identlike (1),
// plain (2) and a last byte "/" (4); then one for an escaped word, one for each punctuator's
// last byte of JOINED_LAST, one for the other punctuators, and one for each beginning of a
// three-byte punctuator that a punctuator may end in.
inline constexpr std::uint8_t MERGE_ALWAYS =
    8;  // an escape cut short ("\\u") takes in what follows
inline constexpr std::size_t MERGE_PUNCT = 9;
inline constexpr std::size_t MERGE_APART = MERGE_PUNCT + JOINED_LAST.size();
inline constexpr std::size_t MERGE_TRIPLE = MERGE_APART + 1;
inline constexpr std::size_t MERGE_ROWS = MERGE_TRIPLE + PUNCT_TRIPLES.size() / 4;

using merge_table = std::array<std::array<std::uint8_t, 256>, MERGE_ROWS>;
constexpr merge_table make_merges() {
  merge_table t{};
  for (std::size_t f = 0; f < 256; ++f) {
    const auto first = static_cast<unsigned char>(f);
    for (unsigned row = 0; row < 8; ++row)
      t[row][f] = merges(false, row & 1, row & 2, 0, row & 4 ? '/' : 0, first);
    t[MERGE_ALWAYS][f] = 1;
    for (std::size_t i = 0; i < JOINED_LAST.size(); ++i)
      t[MERGE_PUNCT + i][f] =
          merges(true, false, false, 0, static_cast<unsigned char>(JOINED_LAST[i]), first);
    t[MERGE_APART][f] = merges(true, false, false, 0, ';', first);
    for (std::size_t i = 0; i + 2 < PUNCT_TRIPLES.size(); i += 4) {
      const auto a = static_cast<unsigned char>(PUNCT_TRIPLES[i]);
      const auto b = static_cast<unsigned char>(PUNCT_TRIPLES[i + 1]);
      t[MERGE_TRIPLE + i / 4][f] = merges(true, false, false, a, b, first);
    }
  }
  return t;
}
inline constexpr merge_table MERGES = make_merges();

// The row of MERGES for a punctuator by its last two bytes (the first 0 for a one-byte one).
using punct_row_table = std::array<std::array<std::uint8_t, 128>, 128>;
constexpr punct_row_table make_punct_rows() {
  punct_row_table t{};
  for (std::size_t b = 0; b < 128; ++b) {
    const std::size_t i = JOINED_LAST.find(static_cast<char>(b));
    const std::size_t row = i == std::string_view::npos ? MERGE_APART : MERGE_PUNCT + i;
    for (std::size_t a = 0; a < 128; ++a) t[a][b] = static_cast<std::uint8_t>(row);
  }
  // Backwards, so that a beginning listed twice (">>") takes its first row, which is the same.
  for (std::size_t i = PUNCT_TRIPLES.size() / 4; i-- > 0;) {
    const auto a = static_cast<unsigned char>(PUNCT_TRIPLES[4 * i]);
    const auto b = static_cast<unsigned char>(PUNCT_TRIPLES[4 * i + 1]);
    t[a][b] = static_cast<std::uint8_t>(MERGE_TRIPLE + i);
  }
  return t;
}
inline constexpr punct_row_table PUNCT_ROW = make_punct_rows();

// What a previous significant token leaves behind, as far as the next token cares.
enum class tk : std::uint8_t {
  start,          // nothing yet
  name,           // identifier, or a keyword that stands for a value (this, null, ...)
  literal,        // number, string, template, regular expression, private name
  kw_restricted,  // return throw debugger: no line break may follow
  kw_jump,        // break continue: the same, and a label may follow
  kw_yield,       // the same, an operator in a generator and a name elsewhere
  kw_await,       // an operator in an async body or a module, a name elsewhere
  kw_expr,        // typeof instanceof in of new delete void case extends: an operand follows
  kw_stmt,        // else do try finally: a statement follows
  kw_decl,        // var let const
  kw_control,
  kw_for,
  kw_function,
  kw_class,
  kw_export,
  kw_import,
  kw_default,
  dot,  // . or ?.: a property name follows
  arrow,
  semicolon,
  stmt_colon,  // the colon of a label or a case clause
  open_block,  // { of a block or a body
  close_block,
  close_value,  // } ending an object literal, a function or class expression
  close_arrow,  // } ending an arrow body or an import/export clause: a statement may end here
  close_paren_control,
  close_paren_value,
  close_bracket,
  postfix,  // ++ or -- after an operand
  op,       // any other punctuator
  // The name a declaration without initialiser binds ("var a"): whatever follows a line break
  // after it begins the next statement.
  binding,
  // A token that ends its statement: the label of a break or continue, the module name of an
  // import or export. A line break after it stays.
  stmt_end,
  // In a speculative run, a "}" that closed a level the run did not see open: a block, a value
  // or an arrow body, decided only when the next token asks (see minifier::ask).
  close_unknown,
};

inline bool value_like(tk t) {
  switch (t) {
    case tk::name:
    case tk::literal:
    case tk::close_value:
    case tk::close_paren_value:
    case tk::close_bracket:
    case tk::postfix:
      return true;
    default:
      return false;
  }
}

// The first eight bytes of a word as one number, so that a keyword is found by a few integer
// comparisons.
constexpr std::uint64_t pack(std::string_view w) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < w.size() && i < 8; ++i)
    v |= std::uint64_t{static_cast<unsigned char>(w[i])} << (8 * i);
  return v;
}

struct keyword_entry {
  std::string_view word;
  tk kind;
};

inline constexpr keyword_entry KEYWORDS[] = {
    {"return", tk::kw_restricted}, {"break", tk::kw_jump},        {"continue", tk::kw_jump},
    {"throw", tk::kw_restricted},  {"yield", tk::kw_yield},       {"debugger", tk::kw_restricted},
    {"await", tk::kw_await},       {"typeof", tk::kw_expr},       {"instanceof", tk::kw_expr},
    {"in", tk::kw_expr},           {"new", tk::kw_expr},          {"delete", tk::kw_expr},
    {"void", tk::kw_expr},         {"case", tk::kw_expr},         {"extends", tk::kw_expr},
    {"else", tk::kw_stmt},         {"do", tk::kw_stmt},           {"try", tk::kw_stmt},
    {"finally", tk::kw_stmt},      {"var", tk::kw_decl},          {"let", tk::kw_decl},
    {"const", tk::kw_decl},        {"if", tk::kw_control},        {"while", tk::kw_control},
    {"with", tk::kw_control},      {"switch", tk::kw_control},    {"catch", tk::kw_control},
    {"for", tk::kw_for},           {"function", tk::kw_function}, {"class", tk::kw_class},
    {"export", tk::kw_export},     {"import", tk::kw_import},     {"default", tk::kw_default},
};

inline constexpr std::size_t KEYWORD_COUNT = sizeof KEYWORDS / sizeof KEYWORDS[0];

// The keywords bucketed by first letter and length: a word is compared only with those that
// share both (three at the most), and most words with none.
inline constexpr std::size_t KEYWORD_LENGTHS = LONGEST_KEYWORD + 1;

struct keyword_index {
  // The bucket of letter c and length n: [first[b], first[b + 1]) with b = c * KEYWORD_LENGTHS + n.
  std::array<std::uint8_t, 256 * KEYWORD_LENGTHS + 1> first{};
  std::array<std::uint64_t, KEYWORD_COUNT> keys{};
  std::array<std::uint8_t, KEYWORD_COUNT> entry{};
};

constexpr std::size_t keyword_bucket(std::string_view w) {
  return static_cast<unsigned char>(w[0]) * KEYWORD_LENGTHS + w.size();
}

constexpr keyword_index make_keyword_index() {
  keyword_index x{};
  std::array<std::uint8_t, 256 * KEYWORD_LENGTHS + 1> next{};  // counts, then where to put
  for (const keyword_entry& e : KEYWORDS) ++next[keyword_bucket(e.word)];
  std::size_t n = 0;
  for (std::size_t b = 0; b <= 256 * KEYWORD_LENGTHS; ++b) {
    const std::size_t count = next[b];
    x.first[b] = next[b] = static_cast<std::uint8_t>(n);
    n += count;
  }
  for (std::size_t i = 0; i < KEYWORD_COUNT; ++i) {
    const std::size_t k = next[keyword_bucket(KEYWORDS[i].word)]++;
    x.keys[k] = pack(KEYWORDS[i].word);
    x.entry[k] = static_cast<std::uint8_t>(i);
  }
  return x;
}
inline constexpr keyword_index KEYWORD_INDEX = make_keyword_index();

// Keyword lookup on a word of at most LONGEST_KEYWORD bytes. When eight bytes from its start
// may be read (wide), its first eight are taken in one load.
inline tk classify_word(std::string_view w, bool wide) {
  const std::size_t bucket = keyword_bucket(w);
  const std::size_t begin = KEYWORD_INDEX.first[bucket], end = KEYWORD_INDEX.first[bucket + 1];
  if (begin == end) return tk::name;
  std::uint64_t key;
  if (wide) {
    static_assert(std::endian::native == std::endian::little, "pack() puts byte 0 lowest");
    std::memcpy(&key, w.data(), 8);
    if (w.size() < 8) key &= (std::uint64_t{1} << (8 * w.size())) - 1;
  } else {
    key = pack(w);
  }
  for (std::size_t k = begin; k < end; ++k) {
    const keyword_entry& e = KEYWORDS[KEYWORD_INDEX.entry[k]];
    if (KEYWORD_INDEX.keys[k] == key && (w.size() <= 8 || e.word.substr(8) == w.substr(8)))
      return e.kind;
  }
  return tk::name;
}

// What a byte sequence from 0x80 up is: JavaScript's Unicode white space and line terminators
// end tokens; everything else is taken as part of an identifier.
enum class wide { other, blank, line_end };

inline wide classify_wide(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  if (c == 0xC2) return avail >= 2 && p[1] == 0xA0 ? wide::blank : wide::other;  // U+00A0
  if (avail < 3) return wide::other;
  const unsigned char a = p[1], b = p[2];
  switch (c) {
    case 0xE1:
      return a == 0x9A && b == 0x80 ? wide::blank : wide::other;  // U+1680
    case 0xE2:
      if (a == 0x80) {
        if ((b >= 0x80 && b <= 0x8A) || b == 0xAF) return wide::blank;  // U+2000..U+200A, U+202F
        if (b == 0xA8 || b == 0xA9) return wide::line_end;              // U+2028, U+2029
      }
      return a == 0x81 && b == 0x9F ? wide::blank : wide::other;  // U+205F
    case 0xE3:
      return a == 0x80 && b == 0x80 ? wide::blank : wide::other;  // U+3000
    case 0xEF:
      return a == 0xBB && b == 0xBF ? wide::blank : wide::other;  // U+FEFF
    default:
      return wide::other;
  }
}

inline std::size_t wide_length(unsigned char c) { return c == 0xC2 ? 2 : 3; }

}  // namespace pxd::jsmin::detail
