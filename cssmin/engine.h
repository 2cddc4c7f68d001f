// The minifier's engine, shared by the one-pass run and the parallel runner: a streaming tokenizer
// with the whitespace rules, whose state between two tokens can be saved, compared and restored.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cssmin/cssmin.h"

namespace pxd::cssmin::detail {

// Bytes a token start may look at: "<!--" needs four, an escape after "--" three.
constexpr std::size_t LOOKAHEAD = 8;
constexpr std::size_t OUT_BUFFER = 1 << 16;
// Longest at-rule or function name compared with the names this file knows.
constexpr std::size_t NAME_LIMIT = 24;

// What the whitespace of a container means, so what of it can go.
enum class mode : std::uint8_t {
  rules,      // a style sheet or an at-rule block of rules: statements are rules
  decls,      // a rule's block: declarations, or nested rules
  raw,        // custom property values and blocks inside values: whitespace stays
  selector,   // inside a selector's brackets (":not(...)")
  attribute,  // an attribute selector's [...]
  value,      // a declaration's brackets
  math,       // calc() and its kin: * and / are free of whitespace, + and - are not
  query,      // an at-rule prelude's brackets: "(min-width: 1px)"
};

// Where a statement of a rules or declarations block has got to.
enum class stmt : std::uint8_t {
  start,
  selector,
  maybe_decl,  // a declaration block's statement that began with an ident
  decl,        // after the colon of a declaration
  custom,      // after the colon of a custom property
  atrule,      // an at-rule's prelude
};

struct frame {
  mode m;
  char closer;  // '}', ')' or ']'
};

// The facts about a token that the whitespace after it depends on.
struct token_info {
  token_kind kind = token_kind::whitespace;  // whitespace: none yet
  char delim = 0;
  char before = 0;             // the output byte just before the token
  bool ends_name = false;      // ident, at-keyword, hash or dimension: a name character joins it
  bool dashdash = false;       // the ident "--", which ">" turns into "-->"
  bool exponent_e = false;     // a dimension "1e" that "+1" would turn into a number
  bool open_hex = false;       // ends in a hex escape whose terminating space is still to come
  bool needs_newline = false;  // a bad string or a lone backslash: a line break must follow
  bool structural = false;     // "{", "}" or ";" of a block of rules or declarations
  bool opened = false;         // opened a bracket whose inside loses its edge whitespace
  bool decl_colon = false;     // the colon of a declaration
  bool top_cdo = false;        // "<!--" or "-->" between the rules of the style sheet
};

// Everything the rest of a run depends on, between two tokens: brackets, statement, the token
// before. Two runs in equal states give the same output for the same bytes.
struct state {
  std::vector<frame> stack;
  stmt st = stmt::start;
  bool custom = false;
  bool at_rules = false;
  bool safe = false;
  token_info prev;
  char out_last = 0;
};

class engine;

// Called between two tokens once a run reaches or passes the offset set by engine::stop_at().
struct stop_hook {
  virtual ~stop_hook() = default;
  // false ends the run there.
  virtual bool at_stop(engine& e) = 0;
};

class engine {
 public:
  engine(source* in, std::string_view memory, sink* out, const options& opts,
         std::vector<token>* tokens)
      : in_(in), out_(out), tokens_(tokens), keep_licences_(opts.keep_licences) {
    if (in_) {
      block_ = std::max<std::size_t>(opts.block_size, 1);
      owned_.reset(new char[block_ + LOOKAHEAD]);
      p_ = end_ = buf_base_ = owned_.get();
    } else {
      p_ = buf_base_ = memory.data();
      end_ = p_ + memory.size();
      eof_ = true;
    }
    if (out_) out_buf_.reset(new char[OUT_BUFFER]);
    stack_.reserve(64);
  }

  // Minifies to the end of the input, or until the stop hook ends the run. from_start: the
  // input begins here, so a byte order mark is looked for.
  result run(bool from_start = true);
  void run_tokens();

  // ---- resuming -------------------------------------------------------------------------------
  // hook->at_stop() is called between two tokens once the run is at or past offset (bytes from
  // the start of this engine's input, counting those it was told to jump over).
  void stop_at(std::int64_t offset, stop_hook* hook) {
    stop_offset_ = offset;
    hook_ = hook;
    aim_stop();
  }
  std::int64_t stop_offset() const { return stop_offset_; }
  // Where the run is: the offset of the next byte to read.
  std::int64_t offset() const { return buf_at_ + (p_ - buf_base_); }
  // Between two tokens: copies out the bytes of the run so far.
  void settle() { end_copy(); }
  // Whether the run is in state s over the first base brackets of its own; load() keeps those.
  bool in_state(const state& s, std::size_t base = 0) const;
  void save(state& s) const;
  void load(const state& s, std::size_t base = 0);
  std::size_t depth() const { return stack_.size(); }
  bool top_is_rules_block() const {
    return !stack_.empty() && stack_.back().m == mode::rules && stack_.back().closer == '}';
  }
  // A guarded run reads its tokens as they would read over any number of blocks of rules
  // (@media) open before it: it ends, guarded() then true, before a token that would read
  // otherwise there, a "}" with none of the run's own brackets open or a "<!--" or "-->"
  // between rules. max_depth() is the deepest its own brackets went, for the limit on nesting.
  void guard_base() { guard_base_ = true; }
  bool guarded() const { return guarded_; }
  // The offset of the token before which the guard stopped the run, and whether it is a "}".
  std::int64_t guarded_at() const { return guarded_at_; }
  bool guarded_brace() const { return guarded_brace_; }
  std::size_t max_depth() const { return max_depth_; }

  // Writes bytes minified elsewhere, which the run continues after.
  void put_minified(std::string_view s) { put(s); }
  // Forgets the bytes read ahead: the input, which the caller moved, goes on at offset.
  void jump(std::int64_t offset) {
    p_ = end_ = buf_base_;
    buf_at_ = offset;
    eof_ = false;
    aim_stop();
  }
  bool failed() const { return read_failed_ || write_failed_; }

 private:
  // ---- input ----------------------------------------------------------------------------------
  // Makes n bytes from p_ on readable, short only at the end of the input.
  bool more(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) >= n) return true;
    if (!eof_) refill(n);
    return static_cast<std::size_t>(end_ - p_) >= n;
  }
  int at(std::size_t i) const {
    return static_cast<std::size_t>(end_ - p_) > i ? static_cast<unsigned char>(p_[i]) : -1;
  }
  void refill(std::size_t n);
  // Points stop_ at the stop offset within the buffer, or past what was read when it lies ahead.
  void aim_stop() {
    const std::int64_t d = stop_offset_ - buf_at_;
    if (d < 0)
      stop_ = buf_base_;
    else if (d <= end_ - buf_base_)
      stop_ = buf_base_ + d;
    else
      stop_ = nullptr;
  }

  // ---- output ---------------------------------------------------------------------------------
  void put(const char* data, std::size_t n);
  void put(std::string_view s) { put(s.data(), s.size()); }
  // The line break a bad string or a lone backslash needs after it. After a CR (a string's
  // escaped one) a LF would join it into one CRLF, which the escape would take: a CR then.
  void put_newline() { put(out_last_ == '\r' ? "\r" : "\n"); }
  void flush_out();
  // The bytes of the token being read are copied from copy_from_ up to p_, in pieces when the
  // input buffer moves under them.
  void start_copy() { copy_from_ = p_; }
  void end_copy() {
    if (copy_from_) put(copy_from_, static_cast<std::size_t>(p_ - copy_from_));
    copy_from_ = nullptr;
  }

  // ---- tokens ---------------------------------------------------------------------------------
  token_kind classify() const;
  void read_token(token_kind kind, token_info& t);
  void read_name(bool keep_name);
  void read_escape();
  void read_string(token_info& t);
  void read_url(token_info& t);
  void read_bad_url_rest();
  void read_number(token_info& t);
  void skip_digits();
  void read_comment();
  // What lay between the token before and the next: white space, comments that go, licence
  // comments kept.
  struct gap {
    bool space = false, comment = false, kept = false;
  };
  // Passes over white space and comments (writing licence comments), noting them in g.
  void skip_gap(gap& g);
  // Writes what must stand between the token before and the next, of kind, after gap g.
  void put_separator(token_kind kind, const gap& g);
  result outcome() const;
  bool skip_space();  // true when it skipped any

  // ---- whitespace -----------------------------------------------------------------------------
  mode context() const;
  bool at_statement_level() const {
    return !safe_ && (stack_.empty() || stack_.back().closer == '}') &&
           (stack_.empty() || stack_.back().m == mode::rules || stack_.back().m == mode::decls);
  }
  mode block_mode() const { return stack_.empty() ? mode::rules : stack_.back().m; }
  bool joins(const token_info& a, token_kind b) const;
  bool whitespace_matters(const token_info& a, token_kind b, char b_delim, bool b_structural,
                          bool b_closes) const;
  void apply(token_kind kind, token_info& t);
  void push(mode m, char closer) {
    max_depth_ = std::max(max_depth_, stack_.size() + 1);
    if (stack_.size() >= MAX_NESTING) {
      safe_ = true;  // from here on every whitespace run stays, as one space
      return;
    }
    stack_.push_back({m, closer});
  }
  mode inner_mode(token_kind opener) const;

  source* in_;
  sink* out_;
  std::vector<token>* tokens_;
  bool keep_licences_;

  std::unique_ptr<char[]> owned_;
  std::size_t block_ = 0;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  const char* buf_base_ = nullptr;  // the buffer's first byte, whose input offset is buf_at_
  std::int64_t buf_at_ = 0;
  std::int64_t stop_offset_ = std::numeric_limits<std::int64_t>::max();
  const char* stop_ = nullptr;  // where stop_offset_ lies in the buffer, if it does
  stop_hook* hook_ = nullptr;
  token_info prev_;
  bool eof_ = false;
  const char* copy_from_ = nullptr;
  std::string* capture_ = nullptr;  // tokenizing: where the copied bytes go

  std::int64_t read_line_ = 1, read_column_ = 1;
  bool read_failed_ = false, write_failed_ = false;
  int errno_ = 0;

  std::unique_ptr<char[]> out_buf_;
  std::size_t out_len_ = 0;
  char out_last_ = 0;

  // The name of the ident-like token just read, cut at NAME_LIMIT bytes (escapes decoded when
  // they stand for ASCII; other escaped characters read as 0x80).
  char name_[NAME_LIMIT];
  std::size_t name_len_ = 0;
  bool name_cut_ = false;
  // A name read in one run without escapes stays where it was read, unless the buffer moves.
  const char* name_at_ = name_;
  std::string_view name() const { return {name_at_, name_len_}; }
  void own_name() {
    if (name_at_ != name_) std::memmove(name_, name_at_, name_len_);
    name_at_ = name_;
  }
  bool last_hex_open_ = false;  // the token just read ended in a hex escape with no space after

  std::vector<frame> stack_;
  stmt st_ = stmt::start;
  bool custom_ = false;    // the maybe_decl statement began with "--"
  bool at_rules_ = false;  // the at-rule of the statement holds rules
  bool safe_ = false;
  bool guard_base_ = false, guarded_ = false, guarded_brace_ = false;
  std::int64_t guarded_at_ = 0;
  std::size_t max_depth_ = 0;
};

}  // namespace pxd::cssmin::detail
