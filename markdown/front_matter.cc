// The front matter: the "---" lines that fence it, and its YAML read through libfyaml's event
// parser, which gives every key its place in the file and a syntax error its line and column
// without building a document first.
#include <libfyaml.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "markdown/markdown.h"

namespace pxd::markdown {

namespace {

constexpr std::array<bool, 256> make_name_bytes() {
  std::array<bool, 256> set{};
  for (int c = 'a'; c <= 'z'; ++c) set[static_cast<unsigned char>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) set[static_cast<unsigned char>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) set[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("_-.")) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr std::array<bool, 256> NAME_BYTES = make_name_bytes();
// The longest name a slot of the variable store holds, its NUL aside.
constexpr std::size_t MAX_NAME_SIZE = 127;

constexpr std::string_view FENCE = "---";

// The end of the line that starts at `at`: the offset of its '\n', or the size of text.
std::size_t line_end(std::string_view text, std::size_t at) {
  const std::size_t nl = text.find('\n', at);
  return nl == std::string_view::npos ? text.size() : nl;
}

// A fence line is "---" alone; trailing blanks and the '\r' of a CRLF file are allowed, as
// editors leave them.
bool is_fence(std::string_view line) {
  if (line.substr(0, FENCE.size()) != FENCE) return false;
  for (char c : line.substr(FENCE.size()))
    if (c != ' ' && c != '\t' && c != '\r') return false;
  return true;
}

// The byte offset in text of a 1-based line and column, the column counted in characters as the
// YAML library counts them; the end of text when the line lies beyond it.
std::size_t offset_of(std::string_view text, int line, int column) {
  std::size_t at = 0;
  for (int l = 1; l < line; ++l) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return text.size();
    at = nl + 1;
  }
  const std::size_t end = line_end(text, at);
  for (int c = 1; c < column && at < end; ++c) {
    ++at;  // past the lead byte, then past the continuation bytes of a UTF-8 sequence
    while (at < end && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

// The first byte of text that YAML cannot hold: a byte that starts no UTF-8 sequence or a
// character outside YAML's printable set (tab, line breaks and the printable characters). The
// YAML library is not given such text: on a directive line with a byte that is not UTF-8 it loops
// for ever. npos when all is well.
std::size_t first_unprintable(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
      if (lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r') return at;
      if (lead == 0x7F) return at;
      ++at;
      continue;
    }
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || at + length > text.size()) return at;
    char32_t c = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
      if ((byte(at + i) & 0xC0) != 0x80) return at;
      c = (c << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates, and C1 controls other than NEL are not text YAML reads.
    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ||
        (c >= 0x80 && c < 0xA0 && c != 0x85) || c == 0xFFFE || c == 0xFFFF)
      return at;
    at += length;
  }
  return std::string_view::npos;
}

struct parser_deleter {
  void operator()(fy_parser* p) const noexcept { fy_parser_destroy(p); }
};

// libfyaml 0.7.12 frees a saved key twice when it tears down a parser that stopped at the
// error below (a tab after the ':' of a complex key: "? a:<TAB>?"), and crashes. Such a parser
// is never torn down: it is kept here, reachable, some 3 KB each, until the process ends. Every
// crash that the fuzzer and a search of short inputs found stopped at this error, and every
// other parser is destroyed as usual: kept for all errors, they would add up in a long
// `pxd serve` and in the fuzzer.
constexpr std::string_view TEARDOWN_CRASHES_AFTER = "cannot use tab for indentation of block entry";

bool stopped_where_teardown_crashes(fy_diag* diag) {
  void* iter = nullptr;
  while (fy_diag_error* d = fy_diag_errors_iterate(diag, &iter))
    if (d->msg != nullptr &&
        std::string_view(d->msg).find(TEARDOWN_CRASHES_AFTER) != std::string_view::npos)
      return true;
  return false;
}

void keep_failed_parser(fy_parser* p) {
  static std::mutex guard;
  static auto* kept = new std::vector<fy_parser*>;  // never freed: it holds them to the end
  const std::lock_guard lock(guard);
  kept->push_back(p);
}
struct diag_deleter {
  void operator()(fy_diag* d) const noexcept { fy_diag_destroy(d); }
};

// An event of the parser, given back to it when done with.
class event {
 public:
  event(fy_parser* parser, fy_event* e) : parser_(parser), e_(e) {}
  ~event() {
    if (e_ != nullptr) fy_parser_event_free(parser_, e_);
  }
  event(const event&) = delete;
  event& operator=(const event&) = delete;
  fy_event* operator->() const { return e_; }
  explicit operator bool() const { return e_ != nullptr; }

 private:
  fy_parser* parser_;
  fy_event* e_;
};

std::string_view text_of(fy_token* token) {
  std::size_t size = 0;
  const char* text = fy_token_get_text(token, &size);
  return text == nullptr ? std::string_view() : std::string_view(text, size);
}

// A plain ~, null or nothing: YAML's null, which a page shows as nothing.
std::string_view scalar_value(fy_token* token) {
  const std::string_view text = text_of(token);
  if (fy_token_scalar_style(token) == FYSS_PLAIN &&
      (text == "~" || text == "null" || text == "Null" || text == "NULL"))
    return {};
  return text;
}

// Walks the events of one block. The block's offsets are turned into the file's by adding
// block_offset. A block of settings (subject names it) keeps lists and mappings item by item and
// takes a mapping of scalars as a value; front matter (no subject) joins a list and takes no
// mapping, which no page variable could hold.
class block_reader {
 public:
  block_reader(std::string_view block, std::uint64_t block_offset, front_matter& out,
               std::string_view subject = {})
      : block_(block), block_offset_(block_offset), out_(out), subject_(subject) {}

  void read();

 private:
  // What the next scalar or collection of the top mapping is.
  enum class expecting { top, key, value };

  void error(std::uint64_t block_at, std::string text) {
    out_.errors.push_back({block_offset_ + block_at, std::move(text)});
  }
  std::uint64_t at(fy_event* e) const {
    const fy_mark* m = fy_event_start_mark(e);
    return m == nullptr ? 0 : m->input_pos;
  }
  void on_scalar(fy_event* e);
  void on_collection_start(fy_event* e, bool is_sequence);
  void on_collection_end();
  void syntax_error(fy_diag* diag);
  std::string subject() const {
    return subject_.empty() ? "the front matter" : std::string(subject_);
  }
  void on_entry_scalar(fy_event* e);

  std::string_view block_;
  std::uint64_t block_offset_;
  front_matter& out_;
  expecting next_ = expecting::top;
  bool in_top_mapping_ = false;
  bool in_list_ = false;
  bool list_has_items_ = false;
  // Inside a mapping that is a value of settings, and whether its next scalar is a key.
  bool in_mapping_ = false;
  bool entry_key_next_ = false;
  std::unordered_set<std::string> entry_keys_;
  std::string_view subject_;
  // Collections inside a value that was already reported: their events are passed over.
  int skipping_ = 0;
  variable current_;
  std::unordered_set<std::string> seen_;
};

void block_reader::read() {
  if (const std::size_t bad = first_unprintable(block_); bad != std::string_view::npos) {
    error(bad, subject() + " holds a byte that is not UTF-8 text or a control character");
    return;
  }
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;  // nothing printed: the errors are collected and reported as ours
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
  std::unique_ptr<fy_diag, diag_deleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) {
    error(0, "out of memory reading " + subject());
    return;
  }
  fy_diag_set_collect_errors(diag.get(), true);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, parser_deleter> parser(fy_parser_create(&cfg));
  if (!parser || fy_parser_set_string(parser.get(), block_.data(), block_.size()) != 0) {
    error(0, "out of memory reading " + subject());
    return;
  }
  for (;;) {
    event e(parser.get(), fy_parser_parse(parser.get()));
    if (!e) break;
    switch (e->type) {
      case FYET_SCALAR:
        on_scalar(e.operator->());
        break;
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START:
        on_collection_start(e.operator->(), e->type == FYET_SEQUENCE_START);
        break;
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        on_collection_end();
        break;
      case FYET_ALIAS:
        if (skipping_ == 0) {
          error(at(e.operator->()), "an alias ('*name') cannot stand for a page variable's value");
          if (in_mapping_) {
            current_.name.clear();  // the mapping is not kept in part
            if (entry_key_next_) current_.items.push_back({});
            entry_key_next_ = !entry_key_next_;
          } else if (next_ == expecting::value && !in_list_) {
            next_ = expecting::key;
          }
        }
        break;
      default:  // stream and document marks
        break;
    }
  }
  if (fy_parser_get_stream_error(parser.get())) {
    syntax_error(diag.get());
    if (stopped_where_teardown_crashes(diag.get())) keep_failed_parser(parser.release());
  }
}

void block_reader::syntax_error(fy_diag* diag) {
  void* iter = nullptr;
  if (fy_diag_error* d = fy_diag_errors_iterate(diag, &iter)) {
    error(offset_of(block_, d->line, d->column), d->msg != nullptr ? d->msg : "invalid YAML");
    return;
  }
  error(0, "invalid YAML");
}

void block_reader::on_scalar(fy_event* e) {
  if (skipping_ > 0) return;
  fy_token* token = e->scalar.value;
  switch (next_) {
    case expecting::top:
      // A block of nothing but a null is an empty front matter; any other lone scalar is text
      // that was meant as "name: value".
      if (!scalar_value(token).empty())
        error(at(e), subject_.empty()
                         ? "front matter must be a mapping of names to values ('title: My page')"
                         : subject() + " must be a mapping of names to values");
      return;
    case expecting::key: {
      const std::string_view name = text_of(token);
      current_.shape = variable::form::scalar;
      current_.items.clear();
      if (!is_variable_name(name)) {
        error(at(e), "'" + std::string(name) +
                         "' cannot be a variable name: use 1 to 127 letters, digits, '_', '-' "
                         "or '.'");
        current_.name.clear();
      } else if (!seen_.insert(std::string(name)).second) {
        error(at(e), "'" + std::string(name) + "' is given twice");
        current_.name.clear();
      } else {
        current_.name = name;
      }
      current_.offset = block_offset_ + at(e);
      current_.value.clear();
      next_ = expecting::value;
      return;
    }
    case expecting::value:
      if (in_mapping_) {
        on_entry_scalar(e);
        return;
      }
      if (in_list_) {
        if (!subject_.empty()) {
          current_.items.push_back({"", std::string(scalar_value(token)), block_offset_ + at(e)});
          return;
        }
        if (list_has_items_) current_.value += ", ";
        current_.value += scalar_value(token);
        list_has_items_ = true;
        return;
      }
      current_.value = scalar_value(token);
      if (!current_.name.empty()) out_.variables.push_back(current_);
      next_ = expecting::key;
      return;
  }
}

void block_reader::on_entry_scalar(fy_event* e) {
  fy_token* token = e->scalar.value;
  if (entry_key_next_) {
    const std::string key(text_of(token));
    if (!entry_keys_.insert(key).second) {
      error(at(e), "'" + key + "' is given twice in '" + current_.name + "'");
      current_.name.clear();
    }
    current_.items.push_back({key, "", block_offset_ + at(e)});
  } else {
    current_.items.back().value = scalar_value(token);
  }
  entry_key_next_ = !entry_key_next_;
}

void block_reader::on_collection_start(fy_event* e, bool is_sequence) {
  if (skipping_ > 0) {
    ++skipping_;
    return;
  }
  switch (next_) {
    case expecting::top:
      if (is_sequence) {
        error(at(e), subject_.empty()
                         ? "front matter must be a mapping of names to values, not a list"
                         : subject() + " must be a mapping of names to values, not a list");
        skipping_ = 1;
        return;
      }
      in_top_mapping_ = true;
      next_ = expecting::key;
      return;
    case expecting::key:
      error(at(e), "a key must be a name, not a list or a mapping");
      skipping_ = 1;
      current_.name.clear();
      next_ = expecting::value;  // its value follows the skipped key
      return;
    case expecting::value:
      if (in_mapping_) {
        error(at(e), "an entry of '" + current_.name + "' must hold a single value");
        current_.name.clear();
        skipping_ = 1;
        if (entry_key_next_) current_.items.push_back({});  // its value follows the skipped key
        entry_key_next_ = !entry_key_next_;
        return;
      }
      if (in_list_) {
        error(at(e), "a list item of '" + current_.name + "' must be a single value");
        current_.name.clear();  // the list is not kept in part
        skipping_ = 1;
        return;
      }
      if (!is_sequence && !subject_.empty()) {
        in_mapping_ = true;
        entry_key_next_ = true;
        entry_keys_.clear();
        current_.shape = variable::form::mapping;
        current_.items.clear();
        return;
      }
      if (!is_sequence) {
        if (!current_.name.empty())
          error(current_.offset - block_offset_,
                "'" + current_.name +
                    "' holds a mapping: a page variable holds a value or a list of values");
        skipping_ = 1;
        next_ = expecting::key;
        return;
      }
      in_list_ = true;
      list_has_items_ = false;
      current_.items.clear();
      if (!subject_.empty()) current_.shape = variable::form::list;
      return;
  }
}

void block_reader::on_collection_end() {
  if (skipping_ > 0) {
    --skipping_;
    return;
  }
  if (in_list_ || in_mapping_) {
    in_list_ = in_mapping_ = false;
    if (!current_.name.empty()) out_.variables.push_back(current_);
    next_ = expecting::key;
    return;
  }
  if (in_top_mapping_) {
    in_top_mapping_ = false;
    next_ = expecting::top;
  }
}

}  // namespace

bool is_variable_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_NAME_SIZE) return false;
  for (char c : name)
    if (!NAME_BYTES[static_cast<unsigned char>(c)]) return false;
  return true;
}

front_matter read_front_matter(std::string_view file) {
  front_matter out;
  const std::size_t first_end = line_end(file, 0);
  if (file.substr(0, FENCE.size()) != FENCE || !is_fence(file.substr(0, first_end))) return out;
  const std::size_t block_start = first_end == file.size() ? file.size() : first_end + 1;
  std::size_t at = block_start;
  while (at < file.size()) {
    const std::size_t end = line_end(file, at);
    if (is_fence(file.substr(at, end - at))) {
      out.body_offset = end == file.size() ? end : end + 1;
      block_reader(file.substr(block_start, at - block_start), block_start, out).read();
      return out;
    }
    at = end + 1;
  }
  out.errors.push_back({0, "the front matter opened here is not closed by a line '---'"});
  out.body_offset = file.size();
  return out;
}

front_matter read_yaml_mapping(std::string_view text, std::string_view subject) {
  front_matter out;
  block_reader(text, 0, out, subject.empty() ? "the settings" : subject).read();
  return out;
}

}  // namespace pxd::markdown
