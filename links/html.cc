#include "links/html.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "htmlref/htmlref.h"

namespace pxd::links {

namespace {

constexpr std::array<bool, 256> byte_set(std::string_view chars) {
  std::array<bool, 256> set{};
  for (const char c : chars) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// HTML's white space; a carriage return counts too, since the input stream turns it into a
// line feed before the tokenizer sees it.
constexpr auto SPACE = byte_set(" \t\n\f\r");
constexpr auto ALPHA = byte_set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
constexpr auto ALNUM = byte_set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
// What ends a tag name or an attribute name.
constexpr auto NAME_END = byte_set(" \t\n\f\r/>");
constexpr auto ATTRIBUTE_NAME_END = byte_set(" \t\n\f\r/>=");

bool in(const std::array<bool, 256>& set, char c) { return set[static_cast<unsigned char>(c)]; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void append_lower(std::string& out, std::string_view s) {
  for (const char c : s) out += lower(c);
}

// What a numeric reference to a C1 control stands for: the character windows-1252 has there,
// as pages written for it meant (&#150; is an en dash). 0: the control itself.
constexpr char32_t WINDOWS_1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::size_t numeric_reference(std::string_view text, std::size_t at, std::string& out) {
  std::size_t j = at + 2;  // past "&#"
  const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
  if (hex) ++j;
  const std::size_t first = j;
  std::uint32_t value = 0;
  for (; j < text.size(); ++j) {
    const char c = text[j];
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (hex && lower(c) >= 'a' && lower(c) <= 'f') {
      d = static_cast<std::uint32_t>(lower(c) - 'a' + 10);
    } else {
      break;
    }
    // Past the last code point the value only needs to stay too large.
    value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + d, 0x110000);
  }
  if (j == first) return 0;  // "&#" or "&#x" with no digit: left as written
  if (j < text.size() && text[j] == ';') ++j;
  char32_t cp = value;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
  } else if (cp >= 0x80 && cp <= 0x9F && WINDOWS_1252[cp - 0x80] != 0) {
    cp = WINDOWS_1252[cp - 0x80];
  }
  htmlref::append_utf8(out, cp);
  return j - at;
}

// Reads html's tags; one per document.
class tokenizer {
 public:
  tokenizer(std::string_view s, html_listener& l) : s_(s), listener_(l) {}

  void run() {
    const std::size_t n = s_.size();
    std::size_t i = 0;
    while (i < n) {
      const void* lt = std::memchr(s_.data() + i, '<', n - i);
      if (lt == nullptr) return;
      i = static_cast<std::size_t>(static_cast<const char*>(lt) - s_.data());
      if (i + 1 >= n) return;
      const char c = s_[i + 1];
      if (in(ALPHA, c)) {
        i = tag(i, i + 1, false);
      } else if (c == '/') {
        if (i + 2 >= n) return;
        if (in(ALPHA, s_[i + 2])) {
          i = tag(i, i + 2, true);
        } else if (s_[i + 2] == '>') {
          i += 3;  // "</>" stands for nothing
        } else {
          i = past('>', i + 2);  // a bogus comment
        }
      } else if (c == '!') {
        i = s_.compare(i, 4, "<!--") == 0 ? comment(i + 4) : past('>', i + 2);
      } else if (c == '?') {
        i = past('>', i + 2);
      } else {
        ++i;  // a '<' that begins no tag is text
      }
    }
  }

 private:
  // Just past the first c at or after i, or the end.
  std::size_t past(char c, std::size_t i) const {
    const std::size_t at = s_.find(c, i);
    return at == std::string_view::npos ? s_.size() : at + 1;
  }

  std::size_t skip_space(std::size_t i) const {
    while (i < s_.size() && in(SPACE, s_[i])) ++i;
    return i;
  }

  // A comment whose "<!--" ends at i: it ends at "-->" or "--!>", and "<!-->" and "<!--->" are
  // whole comments.
  std::size_t comment(std::size_t i) const {
    if (s_.compare(i, 1, ">") == 0) return i + 1;
    if (s_.compare(i, 2, "->") == 0) return i + 2;
    for (std::size_t at = i; (at = s_.find("--", at)) != std::string_view::npos; ++at) {
      if (s_.compare(at + 2, 1, ">") == 0) return at + 3;
      if (s_.compare(at + 2, 2, "!>") == 0) return at + 4;
    }
    return s_.size();
  }

  // Whether s_[i...] is "</" name (any case) followed by what ends a tag name: the end tag
  // that closes a raw text element.
  bool end_tag_at(std::size_t i, std::string_view name) const {
    if (s_.compare(i, 2, "</") != 0 || i + 2 + name.size() >= s_.size()) return false;
    for (std::size_t k = 0; k < name.size(); ++k)
      if (lower(s_[i + 2 + k]) != name[k]) return false;
    return in(NAME_END, s_[i + 2 + name.size()]);
  }

  // The '<' of the end tag that closes raw text from i on, or the end.
  std::size_t raw_text_end(std::size_t i, std::string_view name) const {
    for (; (i = s_.find("</", i)) != std::string_view::npos; ++i)
      if (end_tag_at(i, name)) return i;
    return s_.size();
  }

  // The same for a script, whose "<!--" can hide a "<script>...</script>" inside it.
  std::size_t script_end(std::size_t i) const {
    const std::size_t n = s_.size();
    enum class state { data, escaped, double_escaped } st = state::data;
    while (i < n) {
      const char c = s_[i];
      if (st == state::data) {
        const std::size_t lt = s_.find('<', i);
        if (lt == std::string_view::npos) return n;
        i = lt;
        if (end_tag_at(i, "script")) return i;
        if (s_.compare(i, 4, "<!--") == 0) {
          i += 4;
          while (i < n && s_[i] == '-') ++i;
          if (i < n && s_[i] == '>') {
            ++i;
          } else {
            st = state::escaped;
          }
        } else {
          ++i;
        }
      } else if (c == '-' && s_.compare(i, 3, "-->") == 0) {
        st = state::data;
        i += 3;
      } else if (c == '<' && end_tag_at(i, "script")) {
        if (st == state::escaped) return i;
        st = state::escaped;
        i += 8;
      } else if (c == '<' && st == state::escaped && i + 7 < n &&
                 s_.compare(i + 1, 6, "script") == 0 && in(NAME_END, s_[i + 7])) {
        st = state::double_escaped;
        i += 7;
      } else {
        ++i;
      }
    }
    return n;
  }

  // The value of an attribute, from i to the first byte that ends (a quote, or for an
  // unquoted value, white space or '>'), decoded into store_. Returns where it stopped.
  std::size_t value(std::size_t i, const std::array<bool, 256>& ends) {
    const std::size_t n = s_.size();
    while (i < n && !in(ends, s_[i])) {
      if (s_[i] == '&') {
        const std::size_t used = attribute_reference(s_, i, store_);
        if (used != 0) {
          i += used;
          continue;
        }
      }
      store_ += s_[i++];
    }
    return i;
  }

  // A tag whose '<' is at lt and whose name starts at i. Tells the listener of it and returns
  // where the text after it starts; a tag cut off by the end of the input is dropped.
  std::size_t tag(std::size_t lt, std::size_t i, bool end) {
    static constexpr auto DOUBLE_QUOTE = byte_set("\"");
    static constexpr auto SINGLE_QUOTE = byte_set("'");
    static constexpr auto UNQUOTED_END = byte_set(" \t\n\f\r>");
    const std::size_t n = s_.size();
    store_.clear();
    spans_.clear();
    const std::size_t name_start = i;
    while (i < n && !in(NAME_END, s_[i])) ++i;
    if (i >= n) return n;
    append_lower(store_, s_.substr(name_start, i - name_start));
    const std::size_t name_size = store_.size();
    bool self_closing = false;
    while (true) {
      i = skip_space(i);
      if (i >= n) return n;
      if (s_[i] == '>') break;
      if (s_[i] == '/') {
        ++i;
        if (i < n && s_[i] == '>') {
          self_closing = true;
          break;
        }
        continue;
      }
      // An attribute; a leading '=' belongs to its name.
      attribute_span a{i, store_.size(), 0, 0, 0};
      ++i;
      while (i < n && !in(ATTRIBUTE_NAME_END, s_[i])) ++i;
      append_lower(store_, s_.substr(a.offset, i - a.offset));
      a.name_size = store_.size() - a.name_at;
      a.value_at = store_.size();
      i = skip_space(i);
      if (i < n && s_[i] == '=') {
        i = skip_space(i + 1);
        if (i >= n) return n;
        if (s_[i] == '"' || s_[i] == '\'') {
          i = value(i + 1, s_[i] == '"' ? DOUBLE_QUOTE : SINGLE_QUOTE);
          if (i >= n) return n;
          ++i;
        } else if (s_[i] != '>') {
          i = value(i, UNQUOTED_END);
          if (i >= n) return n;
        }
      }
      a.value_size = store_.size() - a.value_at;
      spans_.push_back(a);
    }
    ++i;  // past '>'

    attributes_.clear();
    const std::string_view name = std::string_view(store_).substr(0, name_size);
    if (!end) {
      // The first of two attributes of the same name stands; the other is dropped. A tag of
      // many attributes looks names up in a set, so that a hostile one costs no square time.
      const bool many = spans_.size() > MANY_ATTRIBUTES;
      names_.clear();
      for (const attribute_span& a : spans_) {
        const std::string_view an = std::string_view(store_).substr(a.name_at, a.name_size);
        const bool seen = many ? !names_.insert(an).second
                               : std::any_of(attributes_.begin(), attributes_.end(),
                                             [&](const html_attribute& b) { return b.name == an; });
        if (seen) continue;
        attributes_.push_back(
            {an, std::string_view(store_).substr(a.value_at, a.value_size), a.offset});
      }
    }
    listener_.tag({name, end, self_closing, lt, attributes_});
    if (end) return i;
    if (name == "script") return script_end(i);
    if (name == "style" || name == "xmp" || name == "iframe" || name == "noembed" ||
        name == "noframes" || name == "textarea" || name == "title")
      return raw_text_end(i, name);
    if (name == "plaintext") return n;
    return i;
  }

  struct attribute_span {
    std::size_t offset;   // in the document
    std::size_t name_at;  // in store_
    std::size_t name_size;
    std::size_t value_at;
    std::size_t value_size;
  };

  std::string_view s_;
  html_listener& listener_;
  // The tag's lower-cased name, then each attribute's name and decoded value, end to end: the
  // views handed on point into it once the tag is whole.
  std::string store_;
  std::vector<attribute_span> spans_;
  std::vector<html_attribute> attributes_;
  std::unordered_set<std::string_view> names_;
  static constexpr std::size_t MANY_ATTRIBUTES = 16;
};

}  // namespace

std::size_t attribute_reference(std::string_view text, std::size_t at, std::string& out) {
  const std::size_t i = at + 1;
  if (i >= text.size()) return 0;
  if (text[i] == '#') return numeric_reference(text, at, out);
  if (!in(ALNUM, text[i])) return 0;
  std::size_t j = i;
  while (j < text.size() && j - i < htmlref::NAME_MAX && in(ALNUM, text[j])) ++j;
  // The longest name of the table that the text starts with: with its ';' when the letters run
  // up to one, else one of the old names that stand without it.
  if (j < text.size() && text[j] == ';') {
    if (const htmlref::named_reference* e =
            htmlref::find_named_reference(text.substr(i, j + 1 - i))) {
      out += e->value;
      return j + 1 - at;
    }
  }
  for (std::size_t len = j - i; len > 0; --len) {
    const htmlref::named_reference* e = htmlref::find_named_reference(text.substr(i, len));
    if (e == nullptr) continue;
    // In an attribute, "&copy=1" or "&notit" is left as written: old query strings hold them.
    const std::size_t next = i + len;
    if (next < text.size() && (text[next] == '=' || in(ALNUM, text[next]))) return 0;
    out += e->value;
    return 1 + len;
  }
  return 0;
}

void tokenize_html(std::string_view html, html_listener& listener) {
  tokenizer(html, listener).run();
}

}  // namespace pxd::links
