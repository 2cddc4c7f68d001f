#include "check/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "check/template_scan.h"
#include "fopenmkdir/fopenmkdir.h"
#include "pxd_version.h"
#include "pxdcommands/pxdcommands.h"
#include "pxdvar/pxdvar.h"

namespace pxd::check {

namespace {

// ---------------------------------------------------------------------------------------------
// Texts

// A byte string as a message shows it: printable ASCII as it is, everything else escaped, long
// ones cut in the middle of nothing a reader needs.
std::string shown(std::string_view s, std::size_t most = 60) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The limit counts bytes of s, not of the result: 60 bytes of 0xFF come out as 240 characters
  // before the dots.
  for (std::size_t i = 0; i < s.size() && i < most; ++i) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and both halves index HEX within 0
    // to 15: 0xE9 gives \xE9.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > most) out += "...";
  return out;
}
std::string quoted(std::string_view s) { return "'" + shown(s) + "'"; }

std::string letter_shown(unsigned char letter) {
  return quoted(std::string_view(reinterpret_cast<const char*>(&letter), 1));
}

// What the k-th argument of a command is called.
std::string argument_name(unsigned char letter, std::size_t k) {
  const command_grammar* g = grammar_of(letter);
  return g != nullptr && k < g->argument_count ? g->argument_names[k] : "name";
}

// A '?' followed by what ends a sentence or a value reads as prose, not as a command.
bool reads_as_prose(unsigned char letter) {
  return letter == ' ' || letter == '\t' || letter == '\n' || letter == '\r' || letter == '@' ||
         letter == PXD_END_BYTE;
}

// ---------------------------------------------------------------------------------------------
// The observer

// What the checker knows of one template being composed: its bytes, their shape, and where the
// events of this composition stand in it.
struct frame_info {
  const engine_frame* frame = nullptr;
  std::string path;
  std::string_view bytes;   // the engine's own, read whole: they live as long as the frame
  bool have_bytes = false;  // false for a pipe or a device: events are placed by position alone
  template_shape shape;
  std::vector<bool> matched;  // per command of the shape: an event after its arguments placed it
  // The commands of the shape by where their arguments end, the innermost first among those that
  // end at one place: an event finds its command in one search, however many the frame holds.
  std::vector<std::size_t> by_end;
  std::vector<source_location> included_from;
  std::size_t unclosed_told = 0;
  // The value each nested g wrote, by the offset of its '?', for the substrings that read it.
  std::unordered_map<std::uint64_t, std::string> nested_values;
};

// One path an include tried and what came of it, kept so that a failed include can list its whole
// search.
struct candidate {
  std::string path;
  candidate_outcome outcome;
  int error;
};

class collector final : public engine_observer {
 public:
  collector(const page_options& options, file_memory* told, page_result& result)
      : also_(options.also),
        base_name_(options.base_name),
        told_(told),
        result_(result),
        most_problems_(options.most_problems),
        limits_(options.limits) {
    if (!base_name_.empty() && !base_name_.ends_with('/')) base_name_ += '/';
  }

  void template_opened(const engine_frame& frame, int fd) override {
    auto info = std::make_unique<frame_info>();
    info->frame = &frame;
    info->path = frame.path;
    if (!frames_.empty() && !opened_.empty()) {
      // The candidate that opened, as the working directory reaches it.
      info->path = opened_.starts_with('/') ? opened_ : base_name_ + opened_;
    }
    opened_.clear();
    if (!frames_.empty()) {
      frame_info& parent = *frames_.back();
      info->included_from.push_back({parent.path, include_question(parent)});
      info->included_from.insert(info->included_from.end(), parent.included_from.begin(),
                                 parent.included_from.end());
    }
    info->have_bytes = frame.have_bytes;
    if (info->have_bytes) {
      info->bytes = frame.bytes;
      info->shape = scan_template(info->bytes);
      info->matched.assign(info->shape.commands.size(), false);
      index_by_end(*info);
    }
    frames_.push_back(std::move(info));
    candidates_.clear();
    if (also_ != nullptr) also_->template_opened(frame, fd);
  }

  void template_closed(const engine_frame& frame) override {
    if (also_ != nullptr) also_->template_closed(frame);
    if (frames_.empty()) return;
    frame_info& f = *frames_.back();
    if (const int error = frame.stream->read_error(); error != 0) {
      add(f, frame.position(), severity::error, "read-error",
          std::string("cannot read the template: ") + std::strerror(error) +
              "; the rest of it is not composed");
    }
    if (frame.verbatim) {
      if (frame.have_bytes && (told_ == nullptr || told_->first_time(f.path)))
        check_verbatim(f, frame.bytes);
    } else if (f.have_bytes) {
      check_substrings(f);
      check_run_on(f);
      if (told_ == nullptr || told_->first_time(f.path)) check_bytes(f);
    }
    frames_.pop_back();
  }

  void include_candidate(const engine_frame* at, std::string_view path, candidate_outcome outcome,
                         int error) override {
    if (also_ != nullptr) also_->include_candidate(at, path, outcome, error);
    if (frame_info* f = innermost(at)) {
      // The candidates of one include share one position, so another position means that a new
      // search has begun.
      if (!candidates_.empty() && candidates_position_ != at->position()) candidates_.clear();
      candidates_position_ = at->position();
      candidates_.push_back({std::string(path), outcome, error});
      // Kept for template_opened, which takes it as the path of the template that opens next.
      if (outcome == candidate_outcome::opened || outcome == candidate_outcome::not_regular)
        opened_ = path;
      if (outcome == candidate_outcome::directory) {
        add(*f, include_name(*f), severity::warning, "include-folder",
            quoted(path) + " is a folder: the include passes over it");
      }
    }
  }

  void diagnostic_written(const engine_frame* at, std::string_view line) override {
    if (also_ != nullptr) also_->diagnostic_written(at, line);
  }

  void page_note_written(const engine_frame* at, std::string_view note) override {
    if (also_ != nullptr) also_->page_note_written(at, note);
  }

  void command_refused(const engine_frame* at, const refusal& what) override {
    if (also_ != nullptr) also_->command_refused(at, what);
    frame_info* f = innermost(at);
    if (f == nullptr) return;
    const auto number = [](std::int64_t n) { return std::to_string(n); };
    switch (what.reason) {
      case refusal_reason::include_not_found:
      case refusal_reason::include_path_undefined:
        include_not_found(*f, what);
        break;
      case refusal_reason::include_too_deep:
        include_refused(*f, what, "include-limit",
                        "includes nested deeper than " + number(PXD_MAX_INCLUDE_DEPTH));
        break;
      case refusal_reason::include_budget_spent:
        include_refused(
            *f, what, "include-limit",
            number(PXD_MAX_INCLUDES_PER_PAGE) + " templates already included in this page");
        break;
      case refusal_reason::include_too_large:
        add(*f, include_question(*f), severity::error, "include-limit",
            "include of " + quoted(what.subject) + " stops after " + number(PXD_MAX_INCLUDE_BYTES) +
                " bytes: the file holds more than an include may, and the page fails");
        candidates_.clear();
        break;
      case refusal_reason::include_of_page:
        include_refused(*f, what, "include-of-page", "it is the page being written");
        break;
      case refusal_reason::substring_past_end:
        substring_refused(*f, at->position(),
                          "string length of " + number(what.text_size) +
                              " is less than offset of " + number(what.offset));
        break;
      case refusal_reason::substring_before_start:
        substring_refused(
            *f, at->position(),
            "supplied negative offset after calculation (" + number(what.offset) + ") is negative");
        break;
      case refusal_reason::move_of_unset: {
        const std::uint64_t q = after_arguments(*f, 'm', at->position());
        add(*f, q, severity::error, "move-unset",
            "rename of " + quoted(what.subject) +
                ", which this page has not set: nothing is renamed, and the page gets an error "
                "note");
        break;
      }
      case refusal_reason::command_too_deep:
        add(*f, at->position() - 2, severity::error, "nesting-limit",
            "command " + letter_shown(what.letter) + " nested deeper than " +
                number(PXD_MAX_COMMAND_DEPTH) + " commands is not run");
        break;
      case refusal_reason::value_cut:
        add(*f, past_limit(at->position(), 1), severity::error, "too-long",
            "the value of " + quoted(what.subject) + " is cut to " +
                number(static_cast<std::int64_t>(limits_.value_size - 1)) +
                " bytes, and the page gets an error note for it");
        break;
      case refusal_reason::store_full:
        add(*f, last_set_ != nullptr ? last_set_->question : at->position() - 1, severity::warning,
            "store-full",
            "the variable store is full (" + number(static_cast<std::int64_t>(limits_.pairs)) +
                " variables): " + quoted(what.subject) + " is not set");
        break;
    }
  }

  void variable_set(const engine_frame* at, std::string_view name,
                    std::string_view value) override {
    if (also_ != nullptr) also_->variable_set(at, name, value);
    frame_info* f = innermost(at);
    if (f == nullptr) return;
    last_set_ = match_after(*f, 's', at->position());
    if (name.size() >= PXD_MAX_VARIABLE_SIZE) {
      add(*f, past_limit(at->position(), 0), severity::error, "too-long",
          "the name " + quoted(name) + " is cut to 127 bytes: no later read or set finds it");
    }
  }

  void variable_read(const engine_frame* at, std::string_view name, bool found) override {
    if (also_ != nullptr) also_->variable_read(at, name, found);
    frame_info* f = innermost(at);
    if (f == nullptr) return;
    const scanned_command* c = match_after(*f, 'g', at->position());
    if (c != nullptr && c->depth > 0) {
      const char* value = found ? pxd_var_get(std::string(name).c_str()) : PXD_UNDEFINED;
      f->nested_values.emplace(c->question, value);
    }
    // A name that runs on into the page's text is told as the tag it belongs to.
    if (found || run_on(name) != nullptr) return;
    problem& p = add(
        *f, c != nullptr && !c->arguments.empty() ? c->arguments[0].start : at->position() - 1,
        severity::warning, "unset-variable", quoted(name) + " is read before this page sets it");
    p.notes.push_back(std::string("pagemake writes ") + PXD_UNDEFINED +
                      " here; under sitebatch the page shows whatever an earlier page set");
  }

  void command_started(const engine_frame* at, unsigned char letter) override {
    if (also_ != nullptr) also_->command_started(at, letter);
    frame_info* f = innermost(at);
    if (f == nullptr) return;
    const std::uint64_t pos = at->position();
    const scanned_command* c = f->shape.command_at(pos - 2);
    if (c == nullptr && pos > 0) c = f->shape.command_at(pos - 1);  // the '?' ended the file
    if (c != nullptr ? c->known : is_command_letter(letter)) return;
    const std::uint64_t q = c != nullptr ? c->question : pos - 1;
    if (c != nullptr && c->depth > 0 && reads_as_prose(letter)) {
      problem& p = add(*f, q, severity::error, "question-mark",
                       "this '?' starts a command inside the argument, and " +
                           std::string(letter == PXD_END_BYTE ? "the end" : letter_shown(letter)) +
                           " names none: the argument ends here and the page gets an error note");
      p.notes.push_back("a '?' cannot stand in an argument; in the page's text it can");
      return;
    }
    add(*f, q, severity::error, "unknown-command",
        letter == PXD_END_BYTE && (c == nullptr || c->letter == PXD_END_BYTE) && pos == q + 1
            ? std::string("'?' at the end of the template names no command")
            : "unknown command " + letter_shown(letter) + ": the page gets an error note");
  }

  void tag_ended(const engine_frame* at, bool closed) override {
    if (also_ != nullptr) also_->tag_ended(at, closed);
    frame_info* f = innermost(at);
    if (f == nullptr || closed) return;
    // The last byte read, guarded against position 0; it stays the answer when the shape lists no
    // unclosed tag that is still untold.
    std::uint64_t where = at->position() > 0 ? at->position() - 1 : 0;
    bool by_byte = false;
    std::size_t seen = 0;
    // The event does not say which tag it means, so unclosed tags are given out in file order.
    // With two of them, the first event takes the first; at the second event unclosed_told is 1,
    // which skips that one and takes the next. Closed tags are passed over without being counted.
    for (const scanned_tag& t : f->shape.tags) {
      if (t.end != NO_OFFSET || seen++ < f->unclosed_told) continue;
      where = t.open;
      by_byte = t.cut_by_end_byte;
      break;
    }
    ++f->unclosed_told;
    add(*f, where, severity::error, "unclosed-tag",
        by_byte ? "tag is not closed before a 0xFF byte, which ends it as the end of the file "
                  "would: the page gets a syntax error note"
                : "tag is not closed before the end of the template: the page gets a syntax "
                  "error note");
  }

 private:
  // The frame the engine names, as the checker knows it; null outside any frame.
  frame_info* innermost(const engine_frame* at) {
    // An event is accepted for the template on top of the stack alone; for another frame the
    // result is null and the callers drop the event.
    if (at == nullptr || frames_.empty() || frames_.back()->frame != at) return nullptr;
    return frames_.back().get();
  }

  // Returns the stored problem so that a caller can attach notes. The reference holds until the
  // next add, since the list may move when it grows.
  problem& add(const frame_info& f, std::uint64_t offset, severity level, const char* rule,
               std::string text) {
    if (result_.problems.size() >= most_problems_) {
      // Past the caller's limit: what the caller adds to it goes nowhere.
      result_.cut = true;
      // Reset at each use, so that notes given to dropped problems do not pile up. Dropped
      // problems are not counted either.
      cut_off_ = problem{};
      return cut_off_;
    }
    problem p;
    p.where = {f.path, offset};
    p.level = level;
    p.rule = rule;
    p.text = std::move(text);
    p.included_from = f.included_from;
    // Counted before the move below, which empties p.
    result_.counts.add(p);
    result_.problems.push_back(std::move(p));
    return result_.problems.back();
  }

  static void index_by_end(frame_info& f) {
    const std::vector<scanned_command>& commands = f.shape.commands;
    f.by_end.resize(commands.size());
    std::iota(f.by_end.begin(), f.by_end.end(), std::size_t{0});
    std::stable_sort(f.by_end.begin(), f.by_end.end(), [&](std::size_t a, std::size_t b) {
      return commands[a].end != commands[b].end ? commands[a].end < commands[b].end
                                                : commands[a].depth > commands[b].depth;
    });
  }
  // The indices of the commands whose arguments end at pos, the innermost first.
  static std::span<const std::size_t> ending_at(const frame_info& f, std::uint64_t pos) {
    const auto& commands = f.shape.commands;
    const auto from = std::partition_point(f.by_end.begin(), f.by_end.end(),
                                           [&](std::size_t i) { return commands[i].end < pos; });
    const auto to = std::partition_point(from, f.by_end.end(),
                                         [&](std::size_t i) { return commands[i].end == pos; });
    return {from, to};
  }

  // The command with letter whose arguments end at pos and which no event has placed yet, the
  // innermost first: a nested command ends where the one it ends does, and is heard first.
  const scanned_command* match_after(frame_info& f, unsigned char letter, std::uint64_t pos) {
    for (const std::size_t i : ending_at(f, pos)) {
      if (f.shape.commands[i].letter != letter || f.matched[i]) continue;
      f.matched[i] = true;
      return &f.shape.commands[i];
    }
    return nullptr;
  }
  // The '?' of the command with letter whose arguments end at pos, without placing it.
  std::uint64_t after_arguments(const frame_info& f, unsigned char letter, std::uint64_t pos) {
    for (const std::size_t i : ending_at(f, pos))
      if (f.shape.commands[i].letter == letter) return f.shape.commands[i].question;
    return pos - 1;
  }
  std::uint64_t include_question(const frame_info& f) {
    return after_arguments(f, 'i', f.frame->position());
  }
  // The first byte of the name of the include being searched.
  std::uint64_t include_name(const frame_info& f) {
    const std::uint64_t q = include_question(f);
    const scanned_command* c = f.shape.command_at(q);
    return c != nullptr && !c->arguments.empty() ? c->arguments[0].start : q;
  }

  // Where the k-th argument of the set just heard goes past the store's limit: its byte past
  // the limit when written out, else where the nested command that made it stands.
  std::uint64_t past_limit(std::uint64_t pos, std::size_t k) const {
    const scanned_command* c = last_set_;
    if (c == nullptr || c->arguments.size() <= k) return pos - 1;
    const scanned_argument& a = c->arguments[k];
    // Names keep 127 bytes in every store, values what the store's limits say.
    const std::size_t keep = k == 0 ? PXD_MAX_VARIABLE_SIZE - 1 : limits_.value_size - 1;
    return a.literal.size() > keep ? a.start + keep : a.nested != NO_OFFSET ? a.nested : a.start;
  }

  // A refusal that check_substrings cannot tell from the bytes (its numbers or text come from
  // commands) is told as the engine heard it.
  void substring_refused(frame_info& f, std::uint64_t pos, const std::string& why) {
    const std::uint64_t q = after_arguments(f, 'u', pos);
    if (const scanned_command* c = f.shape.command_at(q); c != nullptr && known_text(f, *c)) return;
    substrings_told_.insert(q);
    add(f, q, severity::warning, "substring-range", "the substring writes nothing: " + why);
  }

  void include_refused(frame_info& f, const refusal& what, const char* rule,
                       const std::string& why) {
    add(f, include_question(f), severity::error, rule,
        "include of " + quoted(what.subject) + " is refused: " + why);
    candidates_.clear();
  }

  void include_not_found(frame_info& f, const refusal& what) {
    problem& p = add(f, include_name(f), severity::error, "include-not-found",
                     "include of " + quoted(what.subject) + " finds no file");
    std::string tried = "tried, in order:";
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      const candidate& c = candidates_[i];
      tried += (i == 0 ? " " : ", ") + quoted(c.path);
      if (c.outcome == candidate_outcome::directory) tried += " (a folder)";
      if (c.outcome == candidate_outcome::too_long) tried += " (too long)";
      if (c.outcome == candidate_outcome::error)
        tried += std::string(" (") + std::strerror(c.error) + ")";
    }
    p.notes.push_back(tried);
    if (what.reason == refusal_reason::include_path_undefined)
      p.notes.push_back("pxd_include_path is not set, so no folder was searched");
    candidates_.clear();
  }

  // The text of a substring whose numbers are written out and whose text the checker can know:
  // written out, or the value of a nested g, or the banner of a nested b. Null for any other.
  static std::optional<std::string> known_text(const frame_info& f, const scanned_command& c) {
    if (c.letter != 'u' || c.arguments.size() != 3) return std::nullopt;
    const scanned_argument &offset_arg = c.arguments[0], &length_arg = c.arguments[1],
                           &text_arg = c.arguments[2];
    if (offset_arg.nested != NO_OFFSET || length_arg.nested != NO_OFFSET) return std::nullopt;
    std::string text = text_arg.literal;
    if (text_arg.nested == NO_OFFSET) return text;
    const scanned_command* n = f.shape.command_at(text_arg.nested);
    if (n == nullptr) return std::nullopt;
    if (n->letter == 'b') return text.append(ENGINE_BANNER);
    if (n->letter != 'g') return std::nullopt;
    const auto value = f.nested_values.find(n->question);
    if (value == f.nested_values.end()) return std::nullopt;
    return text + value->second;
  }

  // The substrings of known_text, told with their numbers.
  void check_substrings(const frame_info& f) {
    for (const scanned_command& c : f.shape.commands) {
      const std::optional<std::string> known = known_text(f, c);
      if (!known) continue;
      const std::string& text = *known;
      const scanned_argument &offset_arg = c.arguments[0], &length_arg = c.arguments[1];
      if (substrings_told_.contains(c.question)) continue;
      const auto size = static_cast<std::int64_t>(text.size());
      const std::int64_t given = pxd_commands_number(offset_arg.literal.c_str());
      const std::int64_t offset = given < 0 ? given + size : given;
      const std::int64_t length = pxd_commands_number(length_arg.literal.c_str());
      if (offset < 0 || offset > size) {
        add(f, offset_arg.start, severity::warning, "substring-range",
            "offset " + std::to_string(given) + " is outside the text (" + std::to_string(size) +
                " bytes): the substring writes nothing but an error note");
      } else if (length < 0 && size + length < offset) {
        // A length past the end is no fault: "at most this many" is what a length says.
        add(f, length_arg.start, severity::warning, "substring-range",
            "length " + std::to_string(length) + " cuts before the offset " +
                std::to_string(offset) + " (the text has " + std::to_string(size) +
                " bytes): the whole rest is written");
      }
    }
  }

  // Names and numbers end at a blank, so one that holds the marks or the line breaks of the
  // page's text belongs to a tag that lost its closing mark: `<h1><@?g title</h1>` reads the name
  // "title</h1>..." and its command swallows the text up to the next blank or '@'.
  void check_run_on(const frame_info& f) {
    for (const scanned_command& c : f.shape.commands) {
      const command_grammar* g = grammar_of(c.letter);
      for (std::size_t k = 0; g != nullptr && k < c.arguments.size(); ++k) {
        if (g->breaks[k] == PXD_CHARS_TO_BREAK_VALUE) continue;
        const std::string& literal = c.arguments[k].literal;
        const char* what = run_on(literal);
        if (what == nullptr) continue;
        // Only the line break before a closing mark: the mark is there, a line too late.
        const bool mark_below = literal.find('\n') == literal.size() - 1 &&
                                literal.find_first_of("<>") == std::string::npos;
        add(f, c.arguments[k].start, severity::error, "run-on-tag",
            "the " + argument_name(c.letter, k) + " " + quoted(literal) + " of '?" +
                std::string(1, static_cast<char>(c.letter)) + "' holds " + what +
                (mark_below ? ": the closing mark stands on the next line, and no page sets or "
                              "finds such a name"
                            : ": this tag lost its closing mark, and its command reads on into "
                              "the text after it"));
      }
    }
  }
  // A file inserted byte for byte that pagemake, which composes every include as a template,
  // would change: told at the first byte where the two differ.
  void check_verbatim(const frame_info& f, std::string_view b) {
    const auto tell = [&](std::uint64_t at, const std::string& what) {
      add(f, at, severity::warning, "verbatim-include",
          "pagemake " + what + "; pxd inserts this file byte for byte");
    };
    for (std::size_t i = 0; i < b.size(); ++i) {
      const auto c = static_cast<unsigned char>(b[i]);
      if (c == '#' && (i == 0 || b[i - 1] == '\n'))
        return tell(i, "drops the line that starts here as a comment line");
      if (c == '@' && i > 0 && b[i - 1] == '<') return tell(i - 1, "runs the tag that opens here");
      if (c == PXD_END_BYTE) return tell(i, "ends the file at this 0xFF byte");
    }
    if (!b.empty() && b.back() != '\n')
      tell(b.size() - 1,
           "drops the last byte " + quoted(b.substr(b.size() - 1)) + " for a newline");
    if (b.empty()) tell(0, "writes a newline for this empty file");
  }

  // What in a name shows that it ran on, or null.
  static const char* run_on(std::string_view name) {
    for (const char c : name) {
      if (c == '\n') return "a line break";
      if (c == '<') return "'<'";
      if (c == '>') return "'>'";
    }
    return nullptr;
  }

  // What the engine drops from this file without a word.
  void check_bytes(const frame_info& f) {
    for (const scanned_command& c : f.shape.commands) {
      for (std::size_t k = 0; k < c.arguments.size(); ++k) {
        // An argument that starts on the '>' of a closing mark was missing from the tag. With '@'
        // at 20 and '>' at 21 the start is 21, and the problem is placed at 20, on the mark.
        const std::uint64_t start = c.arguments[k].start;
        // The separators skipped before an argument include the '@' of a closing mark.
        if (start == 0 || start >= f.bytes.size() || f.bytes[start] != '>' ||
            f.bytes[start - 1] != '@')
          continue;
        add(f, start - 1, severity::warning, "missing-argument",
            "the tag closes before the " + argument_name(c.letter, k) + " of '?" +
                std::string(1, static_cast<char>(c.letter)) +
                "': the engine reads it from the '>' on, into the text after the tag");
        // Later arguments of this command are missing for the same reason, so one report is
        // enough.
        break;
      }
    }
    for (const stray_run& s : f.shape.strays) {
      add(f, s.offset, severity::warning, "text-in-tag",
          quoted(s.bytes) + " inside a tag is dropped: only what commands write reaches the page");
    }
    for (const std::uint64_t at : f.shape.end_bytes) {
      add(f, at, severity::warning, "end-byte",
          "a 0xFF byte reads as the end of the input: what it stands in (the template, a tag or "
          "an argument) ends here");
    }
    if (f.shape.dropped_last != NO_OFFSET) {
      add(f, f.shape.dropped_last, severity::warning, "no-final-newline",
          "the template does not end with a newline: its last byte " +
              quoted(std::string_view(f.bytes).substr(f.shape.dropped_last, 1)) +
              " is dropped for the newline that ends every composition");
    }
  }

  engine_observer* also_;
  std::string base_name_;
  file_memory* told_;
  page_result& result_;
  std::vector<std::unique_ptr<frame_info>> frames_;
  std::size_t most_problems_;
  store_limits limits_;
  problem cut_off_;
  std::vector<candidate> candidates_;
  std::uint64_t candidates_position_ = 0;
  std::string opened_;
  std::unordered_set<std::uint64_t>
      substrings_told_;                        // '?' offsets of the substrings already reported
  const scanned_command* last_set_ = nullptr;  // the s command of the latest variable_set
};

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string include_path_of(const std::vector<std::string>& dirs) {
  // Joins the folders in reverse order, with spaces between them and a slash at the end of each:
  // "a" and "b/" give "b/ a/".
  std::string path;
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) {
    if (!path.empty()) path += ' ';
    path += *d;
    if (path.back() != '/') path += '/';
  }
  return path;
}

std::unique_ptr<engine_observer> page_observer(const page_options& options, file_memory* told,
                                               page_result& result) {
  return std::make_unique<collector>(options, told, result);
}

bool file_memory::first_time(const std::string& path) {
  // Insert and answer are one step under the lock, so of several threads that meet the same file
  // exactly one gets true.
  const std::lock_guard<std::mutex> hold(lock_);
  return told_.insert(path).second;
}

page_result check_page(const std::string& path, const page_options& options, sink& out,
                       file_memory* told) {
  page_result result;
  const auto cannot = [&](int error, const char* what) {
    problem p;
    p.where = {path, 0};
    p.rule = "read-error";
    p.text = std::string(what) + std::strerror(error);
    result.counts.add(p);
    result.problems.push_back(std::move(p));
    return result;
  };
  struct stat st;
  fd_owner fd(open_for_reading(path.c_str(), fifo_open::wait, &st));
  if (fd.get() < 0) return cannot(errno, "cannot open the template: ");
  const struct stat* status = &st;
  if (!S_ISREG(st.st_mode)) {
    // Kept in a file of its own, so that the checker reads it whole while the engine reads it.
    std::string bytes;
    if (read_all(fd.get(), bytes) != 0) return cannot(errno, "cannot read the template: ");
    const file_ptr copy(std::tmpfile());
    if (copy == nullptr || write_all(::fileno(copy.get()), bytes.data(), bytes.size()) != 0 ||
        ::lseek(::fileno(copy.get()), 0, SEEK_SET) != 0)
      return cannot(errno_or_eio(), "cannot keep a copy of the template: ");
    fd = fd_owner(::dup(::fileno(copy.get())));
    if (fd.get() < 0) return cannot(errno, "cannot keep a copy of the template: ");
    status = nullptr;  // the copy's own, stated when it is composed
    result.read_once.emplace_back(path, std::move(bytes));
  }

  engine_state state(options.limits);
  state.base_dir = options.base_dir;
  state.page_destination = options.destination;
  // The checker scans every byte of each template: the engine reads them once for both.
  state.read_whole_files = true;
  state.diagnostics = options.diagnostics;
  // The pxd commands' own language.
  state.verbatim_assets = true;
  state.include_limit = PXD_MAX_INCLUDE_BYTES;
  state.reserved_includes = options.reserved_includes;
  const engine_scope scope(state);
  for (const define& d : options.defines) {
    std::string value = d.value;
    (void)pxd_var_set(d.name.c_str(), value.data());
  }
  if (!options.include_dirs.empty()) {
    std::string value = include_path_of(options.include_dirs);
    (void)pxd_var_set("pxd_include_path", value.data());
  }
  const std::unique_ptr<engine_observer> hears = page_observer(options, told, result);
  state.observer = hears.get();
  (void)pxd_compose_template(fd.get(), path.c_str(), out, status);
  // In the order of the page: by the place in the page's own template, then in what it includes.
  const auto key = [](const problem& p) {
    std::vector<std::uint64_t> k;
    for (auto from = p.included_from.rbegin(); from != p.included_from.rend(); ++from)
      k.push_back(from->offset);
    k.push_back(p.where.offset);
    return k;
  };
  // Each key made once: includes that fan out give thousands of problems, each deep in them.
  std::vector<std::vector<std::uint64_t>> keys;
  keys.reserve(result.problems.size());
  for (const problem& p : result.problems) keys.push_back(key(p));
  // Most problems come in the page's order already: only those told late are out of place.
  if (std::is_sorted(keys.begin(), keys.end())) return result;
  std::vector<std::size_t> order(result.problems.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<problem> sorted;
  sorted.reserve(order.size());
  for (const std::size_t i : order) sorted.push_back(std::move(result.problems[i]));
  result.problems = std::move(sorted);
  return result;
}

const std::vector<rule_info>& rules() {
  static const std::vector<rule_info> ALL = {
      {"unknown-command", severity::error, "a '?' followed by a letter that names no command"},
      {"unclosed-tag", severity::error, "a tag not closed before the end of its template"},
      {"include-not-found", severity::error, "an include that finds no file"},
      {"include-limit", severity::error,
       "an include past the engine's depth, page budget or size limit"},
      {"include-of-page", severity::error, "an include of the page being written"},
      {"verbatim-include", severity::warning,
       "a stylesheet, script or SVG include that pagemake would compose otherwise"},
      {"nesting-limit", severity::error, "a command nested deeper than the engine runs"},
      {"read-error", severity::error, "a template that cannot be opened or read"},
      {"move-unset", severity::error, "an m of a name the page has not set"},
      {"too-long", severity::error, "a value cut at 4,096 bytes or a name at 127"},
      {"question-mark", severity::error, "a '?' in an argument that reads as prose"},
      {"run-on-tag", severity::error,
       "a name holding '<', '>' or a line break: a tag that lost its closing mark"},
      {"front-matter", severity::error,
       "a Markdown page's front matter that is not YAML or gives no page variables"},
      {"layout-not-found", severity::error, "a Markdown page whose layout is not in _layouts/"},
      {"store-full", severity::warning, "a set when the store's 1,024 variables are all set"},
      {"unset-variable", severity::warning, "a g of a name the page has not set"},
      {"include-folder", severity::warning, "an include candidate that is a folder"},
      {"substring-range", severity::warning, "a substring offset or cut outside its text"},
      {"no-final-newline", severity::warning, "a template whose last byte is dropped"},
      {"end-byte", severity::warning, "a 0xFF byte, which ends what it stands in"},
      {"text-in-tag", severity::warning, "bytes inside a tag that no command reads"},
      {"missing-argument", severity::warning, "a tag that closes before a command's argument"},
  };
  return ALL;
}

}  // namespace pxd::check
