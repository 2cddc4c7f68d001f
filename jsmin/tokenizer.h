// The minifier's one pass: a tokenizer that writes the tokens it reads with only the separators
// they need, and keeps what a speculative run over a chunk of the input must report (see
// parallel.cc) for the reader to take its output. The token readers are defined in the class so
// that they inline into its one token loop.
#pragma once

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "jsmin/jsmin.h"
#include "jsmin/tables.h"

namespace pxd::jsmin::detail {

// An open bracket and what it belongs to.
enum class lv : std::uint8_t {
  top,
  block,
  object,
  class_decl,
  class_expr,
  fn_expr_body,
  arrow_body,  // also the braces of an import or export clause
  paren,
  paren_control,
  paren_for,
  paren_fn_expr,
  bracket,
  template_subst,
};

// Where a construct starts, for its error message.
struct place {
  std::int64_t line = 1, column = 1, offset = 0;
};

// What `yield` and `await` are inside a level, as bits: operators in a generator's body (GEN), in
// an async body (ASYNC, also kept on a level once an async arrow's "=>" was read in it, as its
// body may be an expression), names elsewhere. At the top they are as in a module once one is
// seen (TOP). INHERIT: as in the level below.
enum context : std::uint8_t { GEN = 1, ASYNC = 2, INHERIT = 4, TOP = 8 };

struct level {
  lv kind;
  std::uint8_t pending_class = 0;  // 1: a class declaration's body is next, 2: an expression's
  std::uint32_t ternaries = 0;     // '?' still waiting for their ':'
  place at;                        // the opening bracket, or the template's opening quote
  bool decl = false;               // a var, let or const list of names goes on here
  std::uint8_t ctx = INHERIT;
  // For parentheses: GEN and ASYNC of the function they begin, and FUNCTION when they are the
  // parameters of a `function`.
  std::uint8_t header = 0;
};

enum class fn_pending : std::uint8_t { none, decl, expr };

// Where the copied bytes of the current token go.
enum class copy_to : std::uint8_t { nothing, output, comment };

// Reads from in into buf[have, cap) until need bytes are there or the input ends (eof set; on a
// failure err gets errno too); returns the new count.
inline std::size_t read_some(source& in, unsigned char* buf, std::size_t have, std::size_t need,
                             std::size_t cap, bool& eof, int& err) {
  while (have < need && !eof) {
    const std::ptrdiff_t r = in.read(reinterpret_cast<char*>(buf + have), cap - have);
    if (r < 0) {
      err = errno;
      eof = true;
    } else if (r == 0) {
      eof = true;
    } else {
      have += static_cast<std::size_t>(r);
    }
  }
  return have;
}

// What the previous token and the gap after it leave for the tokens that follow, with the last
// byte written. Two runs at the same place of the input with equal states (and equal stacks)
// go on alike: a speculative run's result is taken when its state at the place it started from
// equals the true one.
struct token_state {
  tk prev_ = tk::start;
  unsigned char last_token_byte_ = 0;
  // The row of MERGES for the previous token: all that decides what may touch it.
  std::uint8_t merge_row_ = 0;
  // What the token being finished is, for its row: a punctuator (and its byte before the last),
  // an identifier or private name (and whether it holds a backslash).
  bool punct_now_ = false;
  unsigned char second_last_now_ = 0;
  bool word_now_ = false, escaped_now_ = false;
  bool nl_ = false;                 // a line terminator in the gap
  bool wrote_since_token_ = false;  // a kept comment (or the hashbang) stands in the gap
  bool broke_since_token_ = false;  // ... and a newline was written with it
  bool comment_tail_ = false;       // the last thing written is a kept comment
  bool nl_after_comment_ = false;   // ... and a line terminator followed it in the input
  bool prev_async_ = false;
  bool prev_from_ = false;  // the previous token is the word "from"
  bool star_ = false;
  fn_pending fn_ = fn_pending::none;
  std::uint8_t header_ = 0;  // GEN and ASYNC of a function whose head is being read
  unsigned char last_out_ = 0;
  bool wrote_ = false;
  bool operator==(const token_state&) const = default;
};

// State read only right after the token that sets it (an `async`, an `await`, a `)`), so that
// a state compared just after a ";" need not agree on it.
struct passing_state {
  bool async_at_decl_ = false;
  bool for_await_ = false;
  lv last_paren_ = lv::paren;
  // The header of the parentheses last closed; HEADER_UNSEEN when a speculative run did not see
  // them open.
  std::uint8_t last_header_ = 0;
  bool arrow_async_ = false;  // the "=>" just read begins an async arrow function
};

inline constexpr std::uint8_t HEADER_UNSEEN = 4;
inline constexpr std::uint8_t FUNCTION = 8;

// Questions a token reader asks of the innermost open level, as bits.
enum question : std::uint8_t {
  read_template = 1,  // is it a template substitution? (at "}")
  read_brace = 2,     // what does "}" close?
  read_paren = 4,     // what does ")" close?
  read_bracket = 8,   // does "]" close it?
  read_colon = 16,    // does ":" end a label or case there?
  read_of = 32,       // is it a for head? (at "of")
  read_closes = 64,   // may "}" close it, and go on as after a block, value or arrow body?
  read_class = 128,   // is it a class body? (at a line break after a value)
};
inline constexpr std::size_t QUESTIONS = 8;
constexpr std::size_t index_of(std::uint8_t question) {
  return static_cast<std::size_t>(__builtin_ctz(question));
}

// The answer a level of kind k gives to question q; equal answers mean equal runs.
inline int answer(std::uint8_t q, lv k) {
  switch (q) {
    case read_template:
      return k == lv::template_subst;
    case read_brace:
      switch (k) {
        case lv::block:
        case lv::class_decl:
          return 1;
        case lv::object:
        case lv::class_expr:
        case lv::fn_expr_body:
          return 2;
        case lv::arrow_body:
          return 3;
        case lv::template_subst:
          return 4;
        default:
          return 0;
      }
    case read_paren:
      switch (k) {
        case lv::paren:
          return 1;
        case lv::paren_fn_expr:
          return 2;
        case lv::paren_control:
        case lv::paren_for:
          return 3;
        default:
          return 0;
      }
    case read_bracket:
      return k == lv::bracket;
    case read_colon:
      return k == lv::top || k == lv::block || k == lv::fn_expr_body || k == lv::arrow_body;
    case read_of:
      return k == lv::paren_for;
    case read_closes:
      return answer(read_brace, k) >= 1 && answer(read_brace, k) <= 3;
    case read_class:
      return k == lv::class_decl || k == lv::class_expr;
    default:
      return -1;
  }
}

// What a speculative run assumed about one level it did not see open: the kind guessed and the
// questions put to it, and whether it took the level's ternary count, pending class or list of
// declared names for 0 before writing them, the context bits it took for unset, and (for
// parentheses) whether it took their header for none.
struct base_note {
  bool guessed = false;
  bool contradicted = false;
  bool comma = false;  // a "," was read in it
  std::array<std::int8_t, QUESTIONS> answers = {-1, -1, -1, -1, -1, -1, -1, -1};
  bool ternaries_known = false, ternaries_zero = false;
  bool pending_known = false, pending_zero = false;
  bool decl_known = false, decl_zero = false;
  std::uint8_t ctx_unset = 0;
  bool header_zero = false;
};

// What a speculative run over one chunk of the input leaves: where its state became known (just
// after its first ";" or statement keyword: its sync point), the state there, and everything
// needed to go on from its end as if the minifier had run there itself, provided the true state
// at the sync point agrees.
struct chunk_result {
  bool usable = false;
  std::int64_t sync = 0;  // offset just after the sync point
  token_state at_sync;
  std::int64_t sync_line = 0;  // the run's own line count there
  std::int64_t end = 0;        // where it stopped: a token's start, or the end of the input
  token_state state;           // ... and its state there
  passing_state passing;
  std::int64_t line = 0, line_start = 0;
  std::vector<base_note> bases;  // per level it did not see open, innermost first; the last is open
  level live_base{lv::top, 0, 0, place{}};  // what it wrote into the last one
  std::vector<level> pushed;                // levels it opened and left open
  std::int64_t deepest = 0;  // the most levels it held above its base, minus those it closed
  bool module = false;       // it read an import or export
  std::string out;           // its output after the sync point
};

class chunk_source;

class minifier : token_state, passing_state {
 public:
  minifier(const options& opts, sink* out, std::vector<token>* tokens,
           std::size_t out_buffer = OUT_BUFFER)
      : opts_(opts), sink_(out), tokens_(tokens), out_cap_(out == nullptr ? 0 : out_buffer) {
    stack_.push_back(level{lv::top, 0, 0, place{}, false, TOP});
    if (sink_ != nullptr) out_.resize(out_cap_);
  }

  result run_memory(std::string_view in) {
    buf_ = reinterpret_cast<const unsigned char*>(in.data());
    end_ = in.size();
    in_limit_ = buf_ + end_;
    eof_ = true;
    return run();
  }

  // The minifier that reads the whole input from a chunk_source, taking the results of the
  // speculative runs it offers where they fit.
  result run_parallel(chunk_source& in);

  // A speculative run over a chunk and the bytes after it (size in all) that stops at the first
  // token starting at or after chunk_end (both offsets into data, which starts at offset base of
  // the input).
  void speculate(const unsigned char* data, std::size_t size, std::int64_t base,
                 std::size_t chunk_end, bool final, chunk_result& r);

  result run_source(source& in) {
    src_ = &in;
    const std::size_t block = opts_.block_size == 0 ? 1 : opts_.block_size;
    storage_.resize(block + LOOKAHEAD);
    buf_ = storage_.data();
    in_limit_ = buf_ + storage_.size();
    return run();
  }

 private:
  // ---- input --------------------------------------------------------------------------------

  std::size_t avail() const { return end_ - pos_; }

  // Makes n bytes available from pos_ unless the input ends first; says whether they are there.
  bool want(std::size_t n) { return avail() >= n || fill(n); }

  [[gnu::noinline]] bool fill(std::size_t n) {
    if (eof_) {
      // A speculative run that needs bytes past those it was given knows nothing there.
      if (!true_eof_ && avail() < n) starved_ = true;
      return avail() >= n;
    }
    flush_copy();
    if (pos_ > 0) byte_before_ = buf_[pos_ - 1];
    const std::size_t keep = avail();
    std::memmove(storage_.data(), storage_.data() + pos_, keep);
    base_ += static_cast<std::int64_t>(pos_);
    pos_ = 0;
    end_ = keep;
    mark_ = 0;
    end_ = read_some(*src_, storage_.data(), end_, n, storage_.size(), eof_, read_errno_);
    return avail() >= n;
  }

  bool at_end() { return pos_ == end_ && !fill(1); }

  std::int64_t offset() const { return base_ + static_cast<std::int64_t>(pos_); }
  std::int64_t column() const { return offset() - line_start_ + 1; }
  void newline_at(std::size_t i) {
    ++line_;
    line_start_ = base_ + static_cast<std::int64_t>(i) + 1;
  }
  unsigned char byte_before() const { return pos_ > 0 ? buf_[pos_ - 1] : byte_before_; }

  // Advances to the next byte of the stop set, across refills; false at the end of the input.
  template <const stop_set& S>
  bool scan_to() {
    return advance<find_in<S, true>>();
  }

  // Advances over identifier characters, across refills; false at the end of the input.
  bool run_over_ident() { return advance<skip_ident>(); }

  // Advances over blanks, across refills; false at the end of the input.
  bool run_over_blanks() { return advance<find_in<BLANKS, false>>(); }

  // Moves pos_ to where Find stops in the buffer, refilling it while Find runs to its end.
  template <const unsigned char* (*Find)(const unsigned char*, const unsigned char*)>
  [[gnu::always_inline]] bool advance() {
    for (;;) {
      const unsigned char* p = Find(buf_ + pos_, buf_ + end_);
      pos_ = static_cast<std::size_t>(p - buf_);
      if (pos_ < end_) return true;
      if (!fill(1)) return false;
    }
  }

  // Advances over bytes of the table, across refills; false at the end of the input.
  bool run_over(const byte_table& t) {
    for (;;) {
      const unsigned char* p = buf_ + pos_;
      const unsigned char* e = buf_ + end_;
      while (p < e && t[*p]) ++p;
      pos_ = static_cast<std::size_t>(p - buf_);
      if (p < e) return true;
      if (!fill(1)) return false;
    }
  }

  // ---- copying and output -------------------------------------------------------------------

  void begin_copy(copy_to where) {
    copy_ = where;
    mark_ = pos_;
  }

  [[gnu::always_inline]] void flush_copy() {
    if (pos_ > mark_) {
      const char* from = reinterpret_cast<const char*>(buf_ + mark_);
      const std::size_t n = pos_ - mark_;
      if (copy_ == copy_to::output) {
        emit_input(buf_ + mark_, n);
      } else if (copy_ == copy_to::comment) {
        hold_comment(from, n);
      }
    }
    mark_ = pos_;
  }

  [[gnu::noinline]] void hold_comment(const char* from, std::size_t n) {
    comment_.append(from, n);
    watch_comment();
  }

  [[gnu::always_inline]] void end_copy() {
    flush_copy();
    copy_ = copy_to::nothing;
  }

  void emit(const char* p, std::size_t n) {
    if (sink_ == nullptr || n == 0) return;
    wrote_ = true;
    last_out_ = static_cast<unsigned char>(p[n - 1]);
    if (n > out_cap_ - out_len_) {
      flush_out();
      if (n >= out_cap_) {
        if (!write_failed() && !sink_->write(p, n)) write_errno_ = errno ? errno : EIO;
        return;
      }
    }
    char* to = out_.data() + out_len_;
    out_len_ += n;
    if (n > 16) {
      std::memcpy(to, p, n);
    } else {
      while (n-- > 0) *to++ = *p++;
    }
  }

  // Bytes of the input buffer: a short run is copied as one block of sixteen, which the buffer
  // behind it and the slack of the output buffer can both take.
  [[gnu::always_inline]] void emit_input(const unsigned char* p, std::size_t n) {
    // n is never 0; with no sink out_cap_ is 0 and nothing fits.
    if (n <= 16 && in_limit_ - p >= 16 && out_len_ + 16 <= out_cap_) {
      std::memcpy(out_.data() + out_len_, p, 16);
      out_len_ += n;
      wrote_ = true;
      last_out_ = p[n - 1];
      return;
    }
    emit(reinterpret_cast<const char*>(p), n);
  }

  void emit(char c) {
    if (sink_ == nullptr) return;
    if (out_len_ == out_cap_) flush_out();
    out_[out_len_++] = c;
    wrote_ = true;
    last_out_ = static_cast<unsigned char>(c);
  }

  void flush_out() {
    if (out_len_ > 0 && !write_failed() && !sink_->write(out_.data(), out_len_))
      write_errno_ = errno ? errno : EIO;
    out_len_ = 0;
  }

  bool write_failed() const { return write_errno_ != 0; }
  bool wrote_any() const { return wrote_; }

  void note(token_kind k, std::int64_t from, std::int64_t to) {
    if (tokens_ != nullptr) record(k, from, to);
  }

  // Tokenizing works on input held in memory, where offsets index buf_ directly.
  [[gnu::noinline]] void record(token_kind k, std::int64_t from, std::int64_t to) {
    tokens_->push_back(token{k, std::string(reinterpret_cast<const char*>(buf_) + from,
                                            static_cast<std::size_t>(to - from))});
  }

  // ---- errors -------------------------------------------------------------------------------

  [[gnu::noinline]] bool fail(const char* message, const place& at) {
    if (error_.empty()) {
      error_ = message;
      error_at_ = at;
    }
    return false;
  }

  bool fail_here(const char* message) { return fail(message, tok_); }

  place here() const { return place{line_, column(), offset()}; }

  // ---- separators ---------------------------------------------------------------------------

  // Whether the grammar ends a statement at a line break between the previous token and the
  // next, which starts with first: then the break must stay. In a class body a field may end
  // at a value where an expression would go on ("a" before "[b]" or "*m() {}"): the break
  // stays there too.
  bool line_break_matters(unsigned char first, bool continuation, bool ends_list) {
    if (ask([&](tk p) { return break_matters_after(p, first, continuation, ends_list); }))
      return true;
    return continuation && !ends_list && ask([](tk p) { return value_like(p); }) &&
           answer(read_class, top_kind(read_class)) == 1;
  }

  static bool break_matters_after(tk prev, unsigned char first, bool continuation, bool ends_list) {
    // "a++" takes no call, index, template or member after it: a statement ends there.
    if (prev == tk::postfix && (first == '(' || first == '[' || first == '`' || first == '.'))
      return true;
    if (value_like(prev)) return !continuation;
    switch (prev) {
      case tk::kw_restricted:
      case tk::kw_jump:
      case tk::kw_yield:
      case tk::kw_await:
        return true;
      case tk::binding:
      case tk::stmt_end:
      case tk::close_arrow:
        return !ends_list;
      default:
        return false;
    }
  }

  // Whether the next token, starting with first, would run into the previous one.
  bool would_merge(unsigned char first) const { return MERGES[merge_row_][first] != 0; }

  // The row of MERGES for the token being finished, which ends in last. Numbers and regular
  // expressions set theirs apart (number(), regex()).
  std::uint8_t merge_row(unsigned char last) const {
    if (escaped_now_) return MERGE_ALWAYS;
    if (punct_now_) return PUNCT_ROW[second_last_now_ & 0x7F][last & 0x7F];
    return static_cast<std::uint8_t>((ident_part_byte(last) || word_now_) | (last == '/') << 2);
  }

  // Writes what must stand between the previous token and the next one. Most gaps hold blanks
  // at the most: that case stays inline in every token reader.
  [[gnu::always_inline]] void separate(unsigned char first, bool continuation,
                                       bool ends_list = false) {
    if (!nl_ && !wrote_since_token_ && !comment_tail_) {  // nothing in the gap but blanks
      if (would_merge(first)) emit(' ');                  // nothing merges with the start (row 0)
      return;
    }
    separate_gap(first, continuation, ends_list);
  }

  // The same when the gap holds a line terminator or a kept comment.
  [[gnu::noinline]] void separate_gap(unsigned char first, bool continuation, bool ends_list) {
    const bool keep_break = (nl_ && line_break_matters(first, continuation, ends_list)) ||
                            (comment_tail_ && nl_after_comment_);
    if (keep_break) {
      if (!broke_since_token_) emit('\n');
    } else if (!wrote_since_token_ && would_merge(first)) {
      emit(nl_ ? '\n' : ' ');
    }
    wrote_since_token_ = broke_since_token_ = comment_tail_ = nl_after_comment_ = false;
  }

  // The previous token becomes t; the gap before the next one starts empty.
  [[gnu::always_inline]] void set_prev(tk t) {
    prev_ = t;
    nl_ = false;
    last_token_byte_ = byte_before();
    merge_row_ = merge_row(last_token_byte_);
    word_now_ = escaped_now_ = false;
    punct_now_ = false;
    second_last_now_ = 0;
    prev_async_ = prev_from_ = false;
    if (t != tk::kw_function && t != tk::name && !(t == tk::op && star_)) fn_ = fn_pending::none;
  }

  // A statement may begin at the next token.
  bool statement_start() {
    return ask([&](tk p) { return statement_start_after(p); });
  }

  bool statement_start_after(tk prev) const {
    switch (prev) {
      case tk::start:
      case tk::semicolon:
      case tk::stmt_colon:
      case tk::open_block:
      case tk::close_block:
      case tk::close_paren_control:
      case tk::kw_stmt:
        return true;
      case tk::close_arrow:
      case tk::kw_restricted:
      case tk::kw_jump:
      case tk::kw_yield:
      case tk::binding:
      case tk::stmt_end:
        return nl_;
      default:
        return nl_ && value_like(prev);
    }
  }

  // A function or class keyword here starts a declaration.
  bool declaration_position() {
    return statement_start() || prev_ == tk::kw_export || prev_ == tk::kw_default;
  }

  // No declaration keyword takes a regular expression after it ("let / 2" divides a name), and
  // `yield` and `await` do only where they are operators.
  bool regex_allowed() {
    return ask([&](tk p) {
      switch (p) {
        case tk::kw_decl:
          return false;
        case tk::kw_yield:
          return in_context(GEN);
        case tk::kw_await:
          return in_context(ASYNC);
        default:
          return !value_like(p);
      }
    });
  }

  // What f says of the previous token. After a "}" of unknown kind (close_unknown), f is asked
  // of the three it may be; when they disagree, the kind is guessed from the token that follows
  // and noted as a question put to the level closed.
  template <class F>
  bool ask(F f) {
    if (prev_ != tk::close_unknown) return f(prev_);
    const bool b = f(tk::close_block);
    if (f(tk::close_value) == b && f(tk::close_arrow) == b) return b;
    settle_close();
    return f(prev_);
  }

  [[gnu::noinline]] void settle_close() {
    // A call, a member, an index or a tagged template follows a function expression's body;
    // anything else more likely a block's.
    const bool value = follower_ == '(' || follower_ == '.' || follower_ == '[' || follower_ == '`';
    prev_ = value ? tk::close_value : tk::close_block;
    // The level closed is the one below the base now open.
    note_answer(bases_[bases_.size() - 2], read_brace, value ? lv::fn_expr_body : lv::block);
  }

  level& top() { return stack_.back(); }

  // In a speculative run, stack_[0] stands for the innermost level open where the run's state
  // became known, or one below it once that was closed: a level the run did not see open.
  bool on_base() const { return spec_ && stack_.size() == 1; }

  // The kind of the innermost open level. On a base level the kind is guessed at the first
  // question, and each kind of question asked is noted, to be put to the real level later.
  [[gnu::always_inline]] lv top_kind(std::uint8_t question) {
    if (!on_base()) return top().kind;
    base_note& b = bases_.back();
    if (!b.guessed) {
      b.guessed = true;
      lv guess = lv::block;
      if (question == read_paren) {
        // A statement's ";" sits straight inside parentheses only in a for head.
        guess = bases_.size() == 1 && !comma_sync_ ? lv::paren_for : lv::paren;
      } else if (question == read_bracket) {
        guess = lv::bracket;
      } else if (question == read_colon && b.comma) {
        guess = lv::object;  // "a: 1, b: 2": keys after commas
      }
      stack_[0].kind = guess;
    }
    note_answer(b, question, stack_[0].kind);
    return stack_[0].kind;
  }

  static void note_answer(base_note& b, std::uint8_t question, lv kind) {
    std::int8_t& a = b.answers[index_of(question)];
    const auto given = static_cast<std::int8_t>(answer(question, kind));
    if (a < 0) {
      a = given;
    } else if (a != given) {
      b.contradicted = true;  // a later guess changed an answer given before
    }
  }

  void set_ternaries(std::uint32_t n) {
    top().ternaries = n;
    if (on_base()) bases_.back().ternaries_known = true;
  }

  void set_pending_class(std::uint8_t p) {
    top().pending_class = p;
    if (on_base()) bases_.back().pending_known = true;
  }

  void pop() {
    if (!on_base()) {
      stack_.pop_back();
      return;
    }
    // The base level closes: the next one down becomes the base, nothing known about it.
    bases_.emplace_back();
    stack_[0] = level{lv::top, 0, 0, place{}};  // its context too: INHERIT
  }

  // Whether one more level would go past MAX_NESTING. A speculative run cannot tell, as it does
  // not know how deep its base lies: it notes the deepest it went relative to the base.
  bool too_deep() {
    if (spec_) {
      const std::int64_t rel =
          static_cast<std::int64_t>(stack_.size()) - static_cast<std::int64_t>(bases_.size());
      if (rel > deepest_) deepest_ = rel;
    }
    return stack_.size() > MAX_NESTING;
  }

  bool push(lv kind) {
    if (too_deep()) return fail_here("nesting too deep");
    stack_.push_back(level{kind, 0, 0, tok_, false, top().ctx});
    return true;
  }

  // Whether `yield` (GEN) or `await` (ASYNC) is an operator here. On a speculative run's base
  // the bit is taken for unset, and noted; the true level must agree.
  bool in_context(std::uint8_t bit) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const std::uint8_t c = stack_[i].ctx;
      if ((c & bit) != 0) return true;
      if ((c & TOP) != 0) return bit == ASYNC && module_;
      if ((c & INHERIT) == 0) return false;
    }
    base_note& b = bases_.back();
    // An import or export read before it tells a module, but not whether the base is the top.
    if (bit == ASYNC && module_) b.contradicted = true;
    b.ctx_unset |= bit;
    return false;
  }

  // The header of the parentheses just closed, for the body or arrow that follows them.
  std::uint8_t closed_header() {
    if (last_header_ != HEADER_UNSEEN) return last_header_;
    // They closed a base level, the one below the base now open.
    bases_[bases_.size() - 2].header_zero = true;
    return 0;
  }

  void set_decl(bool d) {
    top().decl = d;
    if (on_base()) bases_.back().decl_known = true;
  }

  // Whether the names of a var, let or const list go on in the innermost level.
  bool declaring() {
    if (on_base() && !bases_.back().decl_known) {
      bases_.back().decl_zero = true;
      return false;
    }
    return top().decl;
  }

  // A name read here is bound by a declaration ("var a", "let a, b").
  bool binding_position() { return prev_ == tk::kw_decl || (after_comma() && declaring()); }

  // `let` begins a declaration here; elsewhere it is a name.
  bool let_declares() {
    return declaration_position() || (prev_ == tk::op && last_token_byte_ == '(');
  }

  // ---- the gap between tokens ---------------------------------------------------------------

  void line_terminator_seen() {
    nl_ = true;
    if (comment_tail_) nl_after_comment_ = true;
  }

  // Skips white space and comments. False on an unterminated comment.
  [[gnu::always_inline]] bool skip_gap() {
    if (pos_ < end_ && !GAP_START[buf_[pos_]]) return true;  // tokens often touch
    if (end_ - pos_ >= 2 && buf_[pos_] == ' ' && !GAP_START[buf_[pos_ + 1]]) {  // or one space
      ++pos_;
      return true;
    }
    for (;;) {
      if (!run_over_blanks()) return true;
      const unsigned char c = buf_[pos_];
      if (c == '\n') {
        newline_at(pos_);
        ++pos_;
        line_terminator_seen();
      } else if (c == '\r') {
        ++pos_;
        line_terminator_seen();
      } else if (c == '/') {
        want(2);
        if (avail() < 2) return true;
        const unsigned char n = buf_[pos_ + 1];
        if (n == '/') {
          line_comment();
        } else if (n == '*') {
          if (!block_comment()) return false;
        } else {
          return true;
        }
      } else if (c >= 0x80) {
        want(3);
        const wide w = classify_wide(buf_ + pos_, avail());
        if (w == wide::other) return true;
        if (w == wide::line_end) {
          newline_at(pos_ + 2);
          line_terminator_seen();
        }
        pos_ += wide_length(c);
      } else {
        return true;
      }
    }
  }

  // A kept comment is about to be written: keep it off the previous token.
  void open_kept_comment() {
    if (wrote_any() && last_out_ != '\n') {
      if (nl_) {
        emit('\n');
        broke_since_token_ = true;
      } else if (last_out_ == '/') {
        emit(' ');
      }
    }
  }

  void close_kept_comment(bool had_line_break) {
    wrote_since_token_ = true;
    if (had_line_break) broke_since_token_ = true;
    comment_tail_ = true;
    nl_after_comment_ = false;
  }

  static bool has_licence_marker(std::string_view s) {
    s = s.substr(0, LICENCE_SCAN_LIMIT);
    return s.find("@license") != std::string_view::npos ||
           s.find("@preserve") != std::string_view::npos;
  }

  // Called as comment bytes are held back: once a marker shows, the comment is written out and
  // the rest of it streams through; once the limit passes without one, it is dropped.
  void watch_comment() {
    if (has_licence_marker(comment_)) {
      open_kept_comment();
      emit(comment_.data(), comment_.size());
      comment_.clear();
      copy_ = copy_to::output;
      comment_kept_ = true;
    } else if (comment_.size() > LICENCE_SCAN_LIMIT) {
      comment_.clear();
      copy_ = copy_to::nothing;
    }
  }

  void start_comment(bool bang) {
    comment_kept_ = false;
    if (!opts_.keep_licences || sink_ == nullptr) {
      begin_copy(copy_to::nothing);
    } else if (bang) {
      open_kept_comment();
      comment_kept_ = true;
      begin_copy(copy_to::output);
    } else {
      comment_.clear();
      begin_copy(copy_to::comment);
    }
  }

  // At "//": the comment runs to the line terminator, which stays in the input.
  void line_comment() {
    start_comment(false);
    pos_ += 2;
    run_until_line_end();
    end_copy();
    if (comment_kept_) {
      emit('\n');
      close_kept_comment(true);
    }
  }

  // At "/*". False when the input ends inside the comment.
  bool block_comment() {
    const place start = here();
    want(3);
    start_comment(avail() >= 3 && buf_[pos_ + 2] == '!');
    pos_ += 2;
    bool had_break = false;
    for (;;) {
      if (!scan_to<BLOCK_COMMENT_STOP>()) {
        end_copy();
        return fail("unterminated comment", start);
      }
      const unsigned char c = buf_[pos_];
      if (c == '*') {
        if (!want(2)) {
          ++pos_;
          continue;
        }
        if (buf_[pos_ + 1] == '/') {
          pos_ += 2;
          break;
        }
        ++pos_;
      } else if (c == '\n') {
        newline_at(pos_);
        ++pos_;
        had_break = true;
      } else if (c == '\r') {
        ++pos_;
        had_break = true;
      } else {
        want(3);
        if (classify_wide(buf_ + pos_, avail()) == wide::line_end) {
          newline_at(pos_ + 2);
          had_break = true;
        }
        ++pos_;
      }
    }
    if (copy_ == copy_to::comment) {
      flush_copy();
      if (!comment_kept_) {
        copy_ = copy_to::nothing;
        comment_.clear();
      }
    }
    end_copy();
    if (had_break) line_terminator_seen();
    if (comment_kept_) close_kept_comment(had_break);
    return true;
  }

  // "#!" at the very start: the line stays as it is.
  void hashbang() {
    begin_copy(copy_to::output);
    run_until_line_end();
    end_copy();
    emit('\n');
    wrote_since_token_ = broke_since_token_ = true;
  }

  // Advances to the next line terminator, or to the end of the input.
  void run_until_line_end() {
    while (scan_to<LINE_COMMENT_STOP>() && buf_[pos_] == 0xE2) {
      want(3);
      if (classify_wide(buf_ + pos_, avail()) == wide::line_end) return;
      ++pos_;
    }
  }

  // ---- tokens -------------------------------------------------------------------------------

  // Advances over identifier characters, escapes and non-ASCII letters; says whether an escape
  // was among them, and sets cut when one was not whole.
  [[gnu::always_inline]] bool identifier_rest(bool& cut) {
    bool escaped = false;
    while (run_over_ident()) {
      const unsigned char c = buf_[pos_];
      if (c == '\\') {
        escaped = true;
        if (!unicode_escape()) cut = true;
      } else if (c >= 0x80) {
        want(3);
        if (classify_wide(buf_ + pos_, avail()) != wide::other) break;
        ++pos_;
      } else {
        break;
      }
    }
    return escaped;
  }

  // An identifier or keyword, starting at pos_ (LOOKAHEAD bytes were asked for).
  [[gnu::always_inline]] bool word() {
    const std::int64_t from = offset();
    const std::size_t start = pos_;
    separate(buf_[pos_], false);
    begin_copy(copy_to::output);
    bool cut = false;
    const bool escaped = identifier_rest(cut);
    const std::int64_t to = offset();
    end_copy();
    note(token_kind::name, from, to);
    word_now_ = true;
    escaped_now_ = cut;

    // Keywords are short, and the LOOKAHEAD bytes asked for at the start hold them whole.
    tk kind = tk::name;
    bool from_word = false;
    const std::size_t len = static_cast<std::size_t>(to - from);
    if (!escaped && len <= LONGEST_KEYWORD && prev_ != tk::dot) {
      const std::string_view w(reinterpret_cast<const char*>(buf_) + start, len);
      kind = classify_word(w, in_limit_ - (buf_ + start) >= 8);
      if (w == "of" && top_kind(read_of) == lv::paren_for &&
          ask([](tk p) { return value_like(p) || p == tk::close_block || p == tk::binding; }))
        kind = tk::kw_expr;
      if (kind == tk::name) {
        if (w == "async" && !binding_position()) return async_word();
        from_word = w == "from";
        // Import attributes in their older spelling: their braces are a clause.
        if (prev_ == tk::stmt_end && w == "assert") kind = tk::kw_import;
      } else if (kind == tk::kw_decl && w == "let" && !let_declares()) {
        kind = tk::name;
      }
    }
    const bool ok = keyword(kind);
    prev_from_ = from_word;
    return ok;
  }

  bool async_word() {
    const bool at_decl = declaration_position();
    set_prev(tk::name);
    prev_async_ = true;
    async_at_decl_ = at_decl;
    return true;
  }

  bool keyword(tk kind) {
    // A function's head: set by `function` and `async`, kept over names (and by punctuators but
    // "(", which takes it, "=>", ";" and "*", which adds to it); other keywords end it.
    if (kind == tk::kw_function) {
      header_ = prev_async_ && !nl_ ? ASYNC : 0;
    } else if (kind != tk::name) {
      header_ = 0;
    } else if (prev_async_ && !nl_) {
      header_ |= ASYNC;  // "async m(", "async x =>"
    }
    switch (kind) {
      case tk::name:
        if (binding_position()) {
          kind = tk::binding;
        } else if (prev_ == tk::kw_jump && !nl_) {
          kind = tk::stmt_end;  // a label
        }
        break;
      case tk::kw_decl:
        set_decl(true);
        break;
      case tk::kw_control:
        if (prev_ == tk::stmt_end) kind = tk::kw_import;  // "with" of import attributes
        break;
      case tk::kw_export:
        module_ = true;
        break;
      case tk::kw_import:
        if (declaration_position()) module_ = true;
        break;
      case tk::kw_function: {
        const bool decl = declaration_position() || (prev_async_ && async_at_decl_ && !nl_);
        set_prev(kind);
        fn_ = decl ? fn_pending::decl : fn_pending::expr;
        return true;
      }
      case tk::kw_class:
        set_pending_class(declaration_position() ? 1 : 2);
        break;
      case tk::kw_await:
        for_await_ = prev_ == tk::kw_for;
        break;
      default:
        break;
    }
    set_prev(kind);
    return true;
  }

  // At a backslash inside or at the start of an identifier: "\uXXXX" or "\u{X...}". Anything
  // else is copied as it stands (a parser would refuse it). Says whether the escape is whole:
  // one cut short may take in whatever follows it.
  [[gnu::noinline]] bool unicode_escape() {
    ++pos_;
    if (!want(1) || buf_[pos_] != 'u') return false;
    ++pos_;
    if (!want(1)) return false;
    if (buf_[pos_] != '{') {
      // The four digits are left to be read as identifier characters.
      if (!want(4)) return false;
      for (std::size_t i = 0; i < 4; ++i)
        if (HEX[buf_[pos_ + i]] == 0) return false;
      return true;
    }
    ++pos_;
    bool whole = true, any = false;
    while (want(1) && IDENT_PART[buf_[pos_]]) {
      whole = whole && HEX[buf_[pos_]] != 0;
      any = true;
      ++pos_;
    }
    if (!want(1) || buf_[pos_] != '}') return false;
    ++pos_;
    return whole && any;
  }

  bool number() {
    const std::int64_t from = offset();
    // After a punctuator ".5" keeps apart like a digit does: "a ? .5" may touch ("?.5" is no
    // optional chain), and "x. .5" may not. After a word it may touch ("return.5"), after an
    // integer not ("1 .5").
    const unsigned char first = buf_[pos_];
    separate(first != '.' ? first : merge_row_ < MERGE_ALWAYS ? '.' : '0', false);
    begin_copy(copy_to::output);
    bool plain = true;
    const unsigned char c = buf_[pos_];
    const unsigned char n = avail() >= 2 ? buf_[pos_ + 1] : 0;
    if (c == '0' && (n == 'x' || n == 'X' || n == 'o' || n == 'O' || n == 'b' || n == 'B')) {
      pos_ += 2;
      plain = false;
      run_over(IDENT_PART);  // digits of the base and a BigInt's n
    } else {
      if (c != '.') run_over(DIGIT_OR_SEP);
      if (want(1) && buf_[pos_] == '.') {
        plain = false;
        ++pos_;
        run_over(DIGIT_OR_SEP);
      }
      if (want(1) && (buf_[pos_] == 'e' || buf_[pos_] == 'E')) {
        want(3);
        const std::size_t sign = avail() >= 2 && (buf_[pos_ + 1] == '+' || buf_[pos_ + 1] == '-');
        if (avail() > 1 + sign && DIGIT[buf_[pos_ + 1 + sign]]) {
          plain = false;
          pos_ += 1 + sign;
          run_over(DIGIT_OR_SEP);
        }
      }
      if (want(1) && buf_[pos_] == 'n') {
        plain = false;
        ++pos_;
      }
    }
    const std::int64_t to = offset();
    end_copy();
    note(token_kind::number, from, to);
    set_prev(tk::literal);
    // It merges like a word, and a plain integer with a dot too.
    merge_row_ = static_cast<std::uint8_t>(1 | plain << 1);
    return true;
  }

  [[gnu::always_inline]] bool string_literal() {
    const std::int64_t from = offset();
    const unsigned char quote = buf_[pos_];
    separate(quote, false);
    begin_copy(copy_to::output);
    ++pos_;
    for (;;) {
      if (!scan_to<STRING_STOP>()) break;
      const unsigned char c = buf_[pos_];
      if (c == quote) {
        ++pos_;
        const std::int64_t to = offset();
        end_copy();
        note(token_kind::string, from, to);
        // The module name of an import or export ends its statement.
        set_prev(prev_from_ || prev_ == tk::kw_import ? tk::stmt_end : tk::literal);
        return true;
      }
      if (c == '\n' || c == '\r') break;
      if (c == 0xE2) count_separator();
      ++pos_;
      if (c != '\\') continue;  // the other quote or a multi-byte character
      if (!want(1)) break;
      const unsigned char escaped = buf_[pos_];
      if (escaped == '\n') newline_at(pos_);
      if (escaped == 0xE2) count_separator();
      ++pos_;
      if (escaped == '\r' && want(1) && buf_[pos_] == '\n') {
        newline_at(pos_);
        ++pos_;
      }
    }
    end_copy();
    return fail_here("unterminated string literal");
  }

  // At 0xE2 inside a literal: a line or paragraph separator there counts as a line end.
  [[gnu::noinline]] void count_separator() {
    want(3);
    if (classify_wide(buf_ + pos_, avail()) == wide::line_end) newline_at(pos_ + 2);
  }

  // Template text from pos_ (just after "`" or the "}" of a substitution) through "${" or the
  // closing "`". start locates the template's opening quote.
  bool template_text(const place& start) {
    const std::int64_t text_from = offset();
    for (;;) {
      if (!scan_to<TEMPLATE_STOP>()) break;
      const unsigned char c = buf_[pos_];
      if (c == '`') {
        note(token_kind::template_part, text_from, offset());
        ++pos_;
        note(token_kind::template_part, offset() - 1, offset());
        end_copy();
        set_prev(tk::literal);
        return true;
      }
      if (c == '$') {
        if (!want(2)) {
          ++pos_;
          continue;
        }
        if (buf_[pos_ + 1] != '{') {
          ++pos_;
          continue;
        }
        note(token_kind::template_part, text_from, offset());
        pos_ += 2;
        note(token_kind::template_part, offset() - 2, offset());
        end_copy();
        if (too_deep()) return fail("nesting too deep", start);
        stack_.push_back(level{lv::template_subst, 0, 0, start, false, top().ctx});
        set_prev(tk::op);
        return true;
      }
      if (c == '\n') newline_at(pos_);
      if (c == 0xE2) count_separator();
      ++pos_;
      if (c != '\\') continue;
      if (!want(1)) break;
      if (buf_[pos_] == '\n') newline_at(pos_);
      if (buf_[pos_] == 0xE2) count_separator();
      ++pos_;
    }
    end_copy();
    return fail("unterminated template literal", start);
  }

  bool template_start() {
    separate('`', true);
    begin_copy(copy_to::output);
    note(token_kind::template_part, offset(), offset() + 1);
    ++pos_;
    return template_text(tok_);
  }

  // The "}" that ends a substitution.
  bool template_resume() {
    const level subst = top();
    stack_.pop_back();
    separate('}', true, true);
    begin_copy(copy_to::output);
    note(token_kind::template_part, offset(), offset() + 1);
    ++pos_;
    return template_text(subst.at);
  }

  bool regex() {
    const std::int64_t from = offset();
    separate('/', false);
    begin_copy(copy_to::output);
    ++pos_;
    bool in_class = false;
    for (;;) {
      if (!scan_to<REGEX_STOP>()) break;
      const unsigned char c = buf_[pos_];
      if (c == '\n' || c == '\r') break;
      if (c == 0xE2) {
        want(3);
        if (classify_wide(buf_ + pos_, avail()) == wide::line_end) break;
        ++pos_;
        continue;
      }
      ++pos_;
      if (c == '/') {
        if (in_class) continue;
        run_over(IDENT_PART);  // flags
        const std::int64_t to = offset();
        end_copy();
        note(token_kind::regex, from, to);
        set_prev(tk::literal);
        // It merges like a word, and one that ends in "/" (no flags) with a comment's opening.
        merge_row_ = static_cast<std::uint8_t>(1 | (last_token_byte_ == '/') << 2);
        return true;
      }
      if (c == '[') {
        in_class = true;
      } else if (c == ']') {
        in_class = false;
      } else {  // backslash: the next character is taken as it is, unless it ends the line
        if (!want(1)) break;
        const unsigned char n = buf_[pos_];
        if (n == '\n' || n == '\r') break;
        if (n == 0xE2) {
          want(3);
          if (classify_wide(buf_ + pos_, avail()) == wide::line_end) break;
        }
        ++pos_;
      }
    }
    end_copy();
    return fail_here("unterminated regular expression literal");
  }

  bool private_name() {
    const std::int64_t from = offset();
    separate('#', false);
    begin_copy(copy_to::output);
    ++pos_;
    bool cut = false;
    identifier_rest(cut);
    escaped_now_ = cut;
    const std::int64_t to = offset();
    end_copy();
    note(token_kind::private_name, from, to);
    word_now_ = true;
    set_prev(tk::literal);
    return true;
  }

  // Whether an HTML-like comment starts at pos_ (LOOKAHEAD bytes were asked for): "<!--", or
  // "-->" at the start of a line or of the input, as scripts read them in browsers.
  bool html_comment_here(unsigned char c) const {
    const unsigned char* p = buf_ + pos_;
    if (c == '<') return avail() >= 4 && p[1] == '!' && p[2] == '-' && p[3] == '-';
    return (nl_ || prev_ == tk::start) && avail() >= 3 && p[1] == '-' && p[2] == '>';
  }

  // Such a comment runs to the end of its line, and stays as it is: a module reads the same
  // bytes as operators, which keep their meaning when copied whole. What follows reads on as
  // after a line comment.
  bool html_comment() {
    open_kept_comment();
    if (last_out_ == '<' && wrote_any()) emit(' ');  // "<" then "<!--" would read "<<"
    begin_copy(copy_to::output);
    run_until_line_end();
    end_copy();
    emit('\n');
    close_kept_comment(true);
    return true;
  }

  // Length of the punctuator at pos_ (LOOKAHEAD bytes were asked for).
  std::size_t punctuator_length() const {
    const unsigned char* p = buf_ + pos_;
    if (EXTENDS[p[0]] == 0) return 1;
    const std::size_t a = avail();
    auto at = [&](std::size_t i) -> unsigned char { return i < a ? p[i] : 0; };
    const unsigned char c = p[0], n = at(1), m = at(2);
    switch (c) {
      case '?':
        if (n == '.' && !DIGIT[m]) return 2;
        if (n == '?') return m == '=' ? 3 : 2;
        return 1;
      case '.':
        return n == '.' && m == '.' ? 3 : 1;
      case '<':
        if (n == '<') return m == '=' ? 3 : 2;
        return n == '=' ? 2 : 1;
      case '>':
        if (n == '>') {
          if (m == '>') return at(3) == '=' ? 4 : 3;
          return m == '=' ? 3 : 2;
        }
        return n == '=' ? 2 : 1;
      case '=':
        if (n == '=') return m == '=' ? 3 : 2;
        return n == '>' ? 2 : 1;
      case '!':
        if (n == '=') return m == '=' ? 3 : 2;
        return 1;
      case '+':
      case '-':
        return n == c || n == '=' ? 2 : 1;
      case '*':
        if (n == '*') return m == '=' ? 3 : 2;
        return n == '=' ? 2 : 1;
      case '&':
      case '|':
        if (n == c) return m == '=' ? 3 : 2;
        return n == '=' ? 2 : 1;
      case '/':
      case '%':
      case '^':
        return n == '=' ? 2 : 1;
      default:
        return 1;
    }
  }

  // Tokens after which a line break ends nothing: a parser reads on past them. By the first
  // byte, but for "++", "--" and "...".
  static bool continues(unsigned char c, std::size_t len, unsigned char n) {
    return CONTINUES[c] != 0 && !(len > 1 && n == c && REPEAT_ENDS[c] != 0);
  }

  bool punctuator() {
    const std::int64_t from = offset();
    const unsigned char c = buf_[pos_];
    const std::size_t len = punctuator_length();
    const unsigned char n = len > 1 ? buf_[pos_ + 1] : 0;
    const bool ends_list = ENDS_LIST[c] != 0;
    // A function expression's body goes on from its parameters over a line break.
    separate(c,
             c == '{' ? prev_ == tk::close_paren_value && last_paren_ == lv::paren_fn_expr
                      : continues(c, len, n),
             ends_list);
    emit_input(buf_ + pos_, len);
    pos_ += len;
    note(token_kind::punctuator, from, from + static_cast<std::int64_t>(len));
    star_ = false;
    punct_now_ = true;
    second_last_now_ = len >= 2 ? buf_[pos_ - 2] : 0;
    switch (c) {
      case '{':
        return open_brace();
      case '}':
        return close_brace();
      case '(':
        return open_paren();
      case ')':
        return close_paren();
      case '[':
        if (!push(lv::bracket)) return false;
        set_prev(tk::op);
        return true;
      case ']':
        if (top_kind(read_bracket) != lv::bracket) return fail_here("unmatched ']'");
        pop();
        set_prev(tk::close_bracket);
        return true;
      case ';':
        set_ternaries(0);
        set_pending_class(0);
        set_decl(false);
        header_ = 0;
        set_prev(tk::semicolon);
        return true;
      case ',':
        set_pending_class(0);
        if (on_base()) bases_.back().comma = true;
        set_prev(tk::op);
        return true;
      case ':':
        return colon();
      case '?':
        if (len == 1) ++top().ternaries;
        set_prev(len == 2 && n == '.' ? tk::dot : tk::op);
        return true;
      case '.':
        set_prev(len == 1 ? tk::dot : tk::op);
        return true;
      case '=':
        if (len == 2 && n == '>') return arrow();
        break;
      case '+':
      case '-':
        if (len == 2 && n == c) {
          set_prev(ask([](tk p) { return value_like(p); }) && !nl_ ? tk::postfix : tk::op);
          return true;
        }
        break;
      case '*':
        star_ = len == 1;
        // A generator's star: after `function`, `async` or where no operand ends ("*m() {}").
        if (star_ &&
            (prev_ == tk::kw_function || prev_async_ || !ask([](tk p) { return value_like(p); })))
          header_ |= GEN | (prev_async_ ? ASYNC : 0);
        break;
      default:
        break;
    }
    set_prev(tk::op);
    return true;
  }

  bool arrow() {
    arrow_async_ = (prev_ == tk::close_paren_value && (closed_header() & ASYNC) != 0) ||
                   (prev_ == tk::name && (header_ & ASYNC) != 0);
    header_ = 0;
    // An expression body ends where no token tells: the rest of the level is taken for async.
    if (arrow_async_) top().ctx |= ASYNC;
    set_prev(tk::arrow);
    return true;
  }

  bool colon() {
    level& l = top();
    if (l.ternaries > 0) {
      --l.ternaries;
      set_prev(tk::op);
      return true;
    }
    if (on_base() && !bases_.back().ternaries_known) bases_.back().ternaries_zero = true;
    set_pending_class(0);
    switch (top_kind(read_colon)) {
      case lv::top:
      case lv::block:
      case lv::fn_expr_body:
      case lv::arrow_body:
        set_prev(tk::stmt_colon);
        break;
      default:
        set_prev(tk::op);
        break;
    }
    return true;
  }

  // What the brace just read opens, from what came before it.
  lv brace_kind() {
    if (prev_ == tk::close_unknown) settle_close();
    level& l = top();
    if (l.pending_class == 0 && on_base() && !bases_.back().pending_known)
      bases_.back().pending_zero = true;
    if (l.pending_class != 0 && (prev_ == tk::kw_class || value_like(prev_))) {
      const lv k = l.pending_class == 1 ? lv::class_decl : lv::class_expr;
      set_pending_class(0);
      return k;
    }
    // A function expression's parameters are followed by its body, on whatever line.
    if (prev_ == tk::close_paren_value && last_paren_ == lv::paren_fn_expr) return lv::fn_expr_body;
    if (statement_start()) return lv::block;
    switch (prev_) {
      case tk::close_paren_value:
        return lv::block;
      case tk::kw_control:  // "catch {" with no binding
        return lv::block;
      case tk::arrow:
      case tk::kw_export:
      case tk::kw_import:
        return lv::arrow_body;
      case tk::name:
      case tk::literal:
      case tk::close_value:
      case tk::close_bracket:
      case tk::postfix:
      case tk::close_arrow:
        return lv::block;  // `static {`, or the code is not valid anyway
      default:
        return lv::object;
    }
  }

  bool open_brace() {
    const lv kind = brace_kind();
    // The body of a `function` has the context its head gives it (and a module's, at the top);
    // any other body adds what its head says to the context it stands in: an arrow function or
    // a method inside a generator is taken for one too, and `yield` stays an operator there.
    std::uint8_t adds = 0;
    bool own = false;
    if (prev_ == tk::close_paren_value) {
      const std::uint8_t header = closed_header();
      adds = header & (GEN | ASYNC);
      own = (header & FUNCTION) != 0;
    } else if (prev_ == tk::arrow && arrow_async_) {
      adds = ASYNC;
    }
    if (!push(kind)) return false;
    level& body = top();
    if (own) body.ctx &= TOP | INHERIT;
    body.ctx |= adds;
    set_prev(kind == lv::object ? tk::op : tk::open_block);
    return true;
  }

  [[gnu::always_inline]] bool close_brace() {
    if (on_base()) {
      // What it closes is left open until a token that follows asks (see ask), or until the
      // run's result is taken, when the true level tells.
      base_note& b = bases_.back();
      note_answer(b, read_closes, stack_[0].kind);
      if (b.answers[index_of(read_closes)] == 1) {
        pop();
        set_prev(tk::close_unknown);
        return true;
      }
    }
    switch (top_kind(read_brace)) {
      case lv::block:
      case lv::class_decl:
        pop();
        set_prev(tk::close_block);
        return true;
      case lv::object:
      case lv::class_expr:
      case lv::fn_expr_body:
        pop();
        set_prev(tk::close_value);
        return true;
      case lv::arrow_body:
        pop();
        set_prev(tk::close_arrow);
        return true;
      default:
        return fail_here("unmatched '}'");
    }
  }

  bool open_paren() {
    lv kind = lv::paren;
    if (prev_ == tk::kw_control) {
      kind = lv::paren_control;
    } else if (prev_ == tk::kw_for || (prev_ == tk::kw_await && for_await_)) {
      kind = lv::paren_for;
    } else if (fn_ == fn_pending::expr) {
      kind = lv::paren_fn_expr;
    }
    const std::uint8_t header = header_ | (prev_async_ && !nl_ ? ASYNC : 0) |  // "async ("
                                (fn_ != fn_pending::none ? FUNCTION : 0);
    header_ = 0;
    if (!push(kind)) return false;
    top().header = header;
    set_prev(tk::op);
    return true;
  }

  bool close_paren() {
    const lv kind = top_kind(read_paren);
    if (kind != lv::paren && kind != lv::paren_control && kind != lv::paren_for &&
        kind != lv::paren_fn_expr)
      return fail_here("unmatched ')'");
    last_header_ = on_base() ? HEADER_UNSEEN : top().header;
    pop();
    last_paren_ = kind;
    const bool control = kind == lv::paren_control || kind == lv::paren_for;
    set_prev(control ? tk::close_paren_control : tk::close_paren_value);
    return true;
  }

  // One token from pos_, after the gap.
  [[gnu::always_inline]] bool next_token() {
    tok_ = here();
    want(LOOKAHEAD);
    const unsigned char c = buf_[pos_];
    follower_ = c;  // read only after a close_unknown
    switch (LEAD[c]) {
      case lead::word:
        return word();
      case lead::digit:
        return number();
      case lead::dot:
        if (avail() >= 2 && DIGIT[buf_[pos_ + 1]]) return number();
        break;
      case lead::quote:
        return string_literal();
      case lead::backtick:
        return template_start();
      case lead::close_brace:
        if (top_kind(read_template) == lv::template_subst) return template_resume();
        break;
      case lead::slash:
        if (regex_allowed()) return regex();
        break;
      case lead::hash:
        if (avail() >= 2) {
          const unsigned char n = buf_[pos_ + 1];
          const bool starts_name = n < 0x80
                                       ? (IDENT_START[n] || n == '\\')
                                       : classify_wide(buf_ + pos_ + 1, avail() - 1) == wide::other;
          if (starts_name) return private_name();
        }
        break;
      case lead::html:
        if (html_comment_here(c)) return html_comment();
        break;
      case lead::punct:
        break;
    }
    return punctuator();
  }

  // Reads tokens to the end of the input, a failed write or (in a speculative run) the first
  // token that starts at or past stop; false on a syntax error. The one loop for every kind of
  // run, so that the token readers are inlined into it.
  bool tokens(std::size_t stop) {
    for (;;) {
      if (!skip_gap()) return false;
      if (pos_ >= stop || at_end()) return true;
      if (!next_token()) return false;
      if (write_failed()) return true;
      if (par_ != nullptr && offset() >= next_sync()) take_chunk();
      if (head_) at_head_token();
    }
  }

  result run() {
    if (want(2) && buf_[0] == '#' && buf_[1] == '!') hashbang();
    bool ok = tokens(std::numeric_limits<std::size_t>::max());
    if (ok && stack_.size() > 1) {
      const level& l = top();
      const char* what = "unmatched '('";
      switch (l.kind) {
        case lv::template_subst:
          what = "unterminated template literal";
          break;
        case lv::bracket:
          what = "unmatched '['";
          break;
        case lv::paren:
        case lv::paren_control:
        case lv::paren_for:
        case lv::paren_fn_expr:
          break;
        default:
          what = "unmatched '{'";
          break;
      }
      ok = fail(what, l.at);
    }
    // The output ends in a line break where the input does, so that minified input stays as it is.
    if (ok && wrote_any() && last_out_ != '\n' && nl_) emit('\n');
    if (sink_ != nullptr) flush_out();

    result r;
    if (read_errno_ != 0) {
      r.code = status::read_error;
      r.errno_value = read_errno_;
    } else if (!error_.empty()) {
      r.code = status::syntax_error;
      r.message = error_;
      r.line = error_at_.line;
      r.column = error_at_.column;
      r.offset = error_at_.offset;
    } else if (write_failed()) {
      r.code = status::write_error;
      r.errno_value = write_errno_;
    }
    return r;
  }

  const options& opts_;
  sink* sink_;
  std::vector<token>* tokens_;

  // Input: buf_[pos_, end_) is unread; base_ is the offset of buf_[0] in the whole input.
  source* src_ = nullptr;
  std::vector<unsigned char> storage_;
  const unsigned char* buf_ = nullptr;
  const unsigned char* in_limit_ = nullptr;  // the end of the memory buf_ points into
  std::size_t pos_ = 0, end_ = 0, mark_ = 0;
  std::int64_t base_ = 0;
  bool eof_ = false;
  unsigned char byte_before_ = 0;
  int read_errno_ = 0;
  copy_to copy_ = copy_to::nothing;

  // Output.
  std::vector<char> out_;
  std::size_t out_len_ = 0;
  std::size_t out_cap_;
  int write_errno_ = 0;

  // Places.
  std::int64_t line_ = 1, line_start_ = 0;
  place tok_;  // where the current token starts
  std::string error_;
  place error_at_;

  std::vector<level> stack_;
  std::string comment_;
  bool comment_kept_ = false;

  // Speculative runs: spec_ while on one (head_ until its sync point), starved_ once it needed
  // bytes beyond those it was given, true_eof_ unless they end before the input does.
  bool spec_ = false, head_ = false, starved_ = false, true_eof_ = true;
  bool comma_sync_ = false;     // the sync point is a ","
  bool module_ = false;         // an import or export was read
  unsigned char follower_ = 0;  // the first byte of the token after a close_unknown
  std::vector<base_note> bases_;
  std::int64_t deepest_ = std::numeric_limits<std::int64_t>::min();
  // The run that takes the speculative results.
  chunk_source* par_ = nullptr;
  chunk_result* result_ = nullptr;  // where a speculative run leaves its result

  std::int64_t next_sync() const;
  void take_chunk();
  bool note_holds(const base_note& b, const level& real) const;
  void jump_to(std::int64_t to);
  void sync_here();
  bool restart_head(std::size_t chunk_end);

  // Tokens after which the state hardly depends on what came before: a ";", or a keyword that
  // begins a statement (code written without semicolons has few of the former).
  bool sync_point() const {
    switch (prev_) {
      case tk::semicolon:
      case tk::kw_decl:
      case tk::kw_control:
      case tk::kw_for:
      case tk::kw_restricted:
      case tk::kw_jump:
      case tk::kw_yield:
        return true;
      default:
        return false;
    }
  }

  bool after_comma() const { return prev_ == tk::op && last_token_byte_ == ','; }

  // A "," is a sync point too, though a weaker one (what encloses it is guessed less well): it
  // is taken only when the chunk holds no other, as in long object and array literals.
  struct comma_mark {
    bool set = false;
    std::size_t pos = 0;
    token_state state;
    passing_state passing;
    std::int64_t line = 0, line_start = 0;
  } comma_;

  void at_head_token() {
    if (sync_point()) {
      sync_here();
    } else if (!comma_.set && after_comma()) {
      comma_ = comma_mark{true, pos_, *this, *this, line_, line_start_};
    }
  }

  void sync_at_comma() {
    pos_ = mark_ = comma_.pos;
    static_cast<token_state&>(*this) = comma_.state;
    static_cast<passing_state&>(*this) = comma_.passing;
    line_ = comma_.line;
    line_start_ = comma_.line_start;
    comma_.set = false;
    error_.clear();
    copy_ = copy_to::nothing;
    comment_.clear();
    sync_here();
  }
};

}  // namespace pxd::jsmin::detail
