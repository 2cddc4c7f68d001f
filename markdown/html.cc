// The HTML writer: md4c's parser calls back per block, span and run of text, and the writer
// appends CommonMark's HTML to one string. A heading's id needs the heading's text, which comes
// after its opening tag: the writer keeps where the tag's name ended and inserts the id there when
// the heading closes, moving only the heading's own bytes.
#include <md4c.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <unordered_map>

#include "htmlref/htmlref.h"
#include "markdown/markdown.h"

namespace pxd::markdown {

namespace {

using byte_set = std::array<bool, 256>;

constexpr byte_set make_set(std::string_view members, bool alphanumerics = false) {
  byte_set set{};
  for (char c : members) set[static_cast<unsigned char>(c)] = true;
  if (alphanumerics) {
    for (int c = 'a'; c <= 'z'; ++c) set[static_cast<unsigned char>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) set[static_cast<unsigned char>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) set[static_cast<unsigned char>(c)] = true;
  }
  return set;
}

// The bytes text and attributes cannot carry as they are.
constexpr byte_set HTML_SPECIAL = make_set("&<>\"");
// The bytes a URL keeps; every other one is written %XX, '&' as "&amp;". '%' is kept so that an
// author's own escapes are not escaped twice.
constexpr byte_set URL_KEPT = make_set("~-_.+!*(),%#@?=;:/,+$", true);

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

void append_utf8(std::string& out, char32_t c) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    out += REPLACEMENT_CHARACTER;
  } else {
    htmlref::append_utf8(out, c);
  }
}

// What an entity the parser found stands for ("&amp;", "&#35;", "&#x22;"); an unknown name
// stays as written, its '&' then escaped by the caller like any other.
std::string decode_entity(std::string_view entity) {
  std::string out;
  if (entity.size() >= 3 && entity[1] == '#') {
    char32_t c = 0;
    const bool hex = entity[2] == 'x' || entity[2] == 'X';
    // The parser passes at most 7 decimal or 6 hexadecimal digits: no overflow.
    for (std::size_t i = hex ? 3 : 2; i + 1 < entity.size(); ++i) {
      const char d = entity[i];
      const char32_t v =
          d <= '9' ? static_cast<char32_t>(d - '0') : static_cast<char32_t>((d | 0x20) - 'a' + 10);
      c = c * (hex ? 16 : 10) + v;
    }
    append_utf8(out, c);
    return out;
  }
  if (const htmlref::named_reference* r = htmlref::find_named_reference(entity.substr(1))) {
    return std::string(r->value);
  }
  return std::string(entity);
}

// --- Heading ids ---------------------------------------------------------------------------

// Punctuation and symbols outside ASCII, which a slug leaves out like ASCII's: Latin-1's, the
// general punctuation block (dashes, curly quotes, the ellipsis), currency, arrows, mathematical
// and technical signs, boxes, shapes, dingbats, CJK and full-width punctuation, emoji.
bool is_symbol(char32_t c) {
  if (c >= 0x80 && c <= 0xBF)
    return c != 0xAA && c != 0xB2 && c != 0xB3 && c != 0xB5 && c != 0xB9 && c != 0xBA &&
           !(c >= 0xBC && c <= 0xBE);
  return c == 0xD7 || c == 0xF7 || (c >= 0x2000 && c <= 0x206F) || (c >= 0x20A0 && c <= 0x20CF) ||
         (c >= 0x2190 && c <= 0x23FF) || (c >= 0x2500 && c <= 0x27BF) ||
         (c >= 0x2E00 && c <= 0x2E7F) || (c >= 0x3000 && c <= 0x303F) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFF01 && c <= 0xFF0F) ||
         (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
         (c >= 0xFF5B && c <= 0xFF65) || (c >= 0x1F000 && c <= 0x1FAFF);
}

// Lower case for the scripts whose capitals are one fixed step from their small letters:
// Latin-1, Latin Extended-A, Greek, Cyrillic. Other letters stay as written.
char32_t to_lower(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ||
      (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
    return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c == 0x178) return 0xFF;
  const bool even_pairs = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
  const bool odd_pairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
  if ((even_pairs && c % 2 == 0) || (odd_pairs && c % 2 == 1)) return c + 1;
  return c;
}

// Reads one UTF-8 sequence at text[at], moving at past it; a byte that starts no valid sequence
// is read alone, as the value 0x110000 that no character has.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  const int length = lead < 0x80           ? 1
                     : (lead >> 5) == 0x6  ? 2
                     : (lead >> 4) == 0xE  ? 3
                     : (lead >> 3) == 0x1E ? 4
                                           : 0;
  if (length == 0 || at + static_cast<std::size_t>(length) > text.size()) {
    ++at;
    return 0x110000;
  }
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    if ((byte(at + static_cast<std::size_t>(i)) & 0xC0) != 0x80) {
      ++at;
      return 0x110000;
    }
    c = (c << 6) | (byte(at + static_cast<std::size_t>(i)) & 0x3F);
  }
  at += static_cast<std::size_t>(length);
  return c;
}

// The slug of a heading's text: "Hello, World!" gives "hello-world", "C++ & you" gives "c--you".
std::string slug_of(std::string_view text) {
  std::string slug;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = next_code_point(text, at);
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
        slug += static_cast<char>(c);
      else if (c >= 'A' && c <= 'Z')
        slug += static_cast<char>(c + 0x20);
      else if (c == ' ')
        slug += '-';
    } else if (c == 0x110000) {
      slug += text.substr(start, at - start);
    } else if (!is_symbol(c)) {
      append_utf8(slug, to_lower(c));
    }
  }
  return slug;
}

// --- The writer ----------------------------------------------------------------------------

class writer {
 public:
  writer(std::string& out, const render_options& options) : out_(out), options_(options) {}

  int enter_block(MD_BLOCKTYPE type, void* detail);
  int leave_block(MD_BLOCKTYPE type, void* detail);
  int enter_span(MD_SPANTYPE type, void* detail);
  int leave_span(MD_SPANTYPE type, void* detail);
  int text(MD_TEXTTYPE type, std::string_view text);
  // The bytes being parsed, which every run of text should lie in.
  void set_input(std::string_view input) { input_ = input; }

 private:
  enum class escape { html, url };

  void verbatim(std::string_view s) { out_ += s; }
  void escaped(std::string_view s, escape how);
  void attribute(const MD_ATTRIBUTE& a, escape how);
  void open_cell(const char* name, const MD_BLOCK_TD_DETAIL& d);
  void open_heading(unsigned level);
  void close_heading(unsigned level);
  std::string unique_id(std::string slug);

  std::string& out_;
  const render_options& options_;
  std::string_view input_;
  // Images being written: their text goes into the alt attribute, where no tag may stand.
  int image_depth_ = 0;
  // Within a heading, where its id goes and its text so far.
  bool in_heading_ = false;
  std::size_t id_at_ = 0;
  std::string heading_text_;
  // Every id given, to the last number tried after it.
  std::unordered_map<std::string, unsigned> ids_;
};

void writer::escaped(std::string_view s, escape how) {
  const byte_set& plain = how == escape::html ? HTML_SPECIAL : URL_KEPT;
  const bool member_is_plain = how == escape::url;
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (plain[c] == member_is_plain) continue;
    out_.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '&':
        out_ += "&amp;";
        break;
      case '<':
        out_ += "&lt;";
        break;
      case '>':
        out_ += "&gt;";
        break;
      case '"':
        out_ += how == escape::html ? "&quot;" : "%22";
        break;
      default:
        out_ += '%';
        out_ += HEX_DIGITS[c >> 4];
        out_ += HEX_DIGITS[c & 0xF];
    }
  }
  out_.append(s, run, s.size() - run);
}

void writer::attribute(const MD_ATTRIBUTE& a, escape how) {
  for (unsigned i = 0; a.substr_offsets[i] < a.size; ++i) {
    const MD_OFFSET begin = a.substr_offsets[i];
    const std::string_view part(a.text + begin, a.substr_offsets[i + 1] - begin);
    switch (a.substr_types[i]) {
      case MD_TEXT_ENTITY:
        escaped(decode_entity(part), how);
        break;
      case MD_TEXT_NULLCHAR:
        escaped(REPLACEMENT_CHARACTER, how);
        break;
      default:
        escaped(part, how);
    }
  }
}

void writer::open_cell(const char* name, const MD_BLOCK_TD_DETAIL& d) {
  out_ += '<';
  out_ += name;
  switch (d.align) {
    case MD_ALIGN_LEFT:
      out_ += " align=\"left\">";
      break;
    case MD_ALIGN_CENTER:
      out_ += " align=\"center\">";
      break;
    case MD_ALIGN_RIGHT:
      out_ += " align=\"right\">";
      break;
    default:
      out_ += '>';
  }
}

void writer::open_heading(unsigned level) {
  out_ += "<h";
  out_ += static_cast<char>('0' + level);
  if (options_.heading_ids) {
    in_heading_ = true;
    id_at_ = out_.size();
    heading_text_.clear();
  }
  out_ += '>';
}

std::string writer::unique_id(std::string slug) {
  // A heading of punctuation alone still gets an id that links can name.
  if (slug.empty()) slug = "section";
  auto [it, fresh] = ids_.try_emplace(slug, 0);
  if (fresh) return slug;
  for (;;) {
    std::string numbered = slug + '-' + std::to_string(++it->second);
    if (ids_.try_emplace(numbered, 0).second) return numbered;
  }
}

void writer::close_heading(unsigned level) {
  if (in_heading_) {
    in_heading_ = false;
    const std::string id = " id=\"" + unique_id(slug_of(heading_text_)) + '"';
    out_.insert(id_at_, id);
  }
  out_ += "</h";
  out_ += static_cast<char>('0' + level);
  out_ += ">\n";
}

// The opening and closing tags of a kind of block or span.
struct tags {
  std::string_view open, close;
};
// The tags of each kind of block, by MD_BLOCKTYPE; an empty opening tag is written by
// enter_block from the block's detail (or not at all: the document, raw HTML).
constexpr tags BLOCK_TAGS[] = {
    {"", ""},                               // MD_BLOCK_DOC
    {"<blockquote>\n", "</blockquote>\n"},  // MD_BLOCK_QUOTE
    {"<ul>\n", "</ul>\n"},                  // MD_BLOCK_UL
    {"", "</ol>\n"},                        // MD_BLOCK_OL: its start
    {"", "</li>\n"},                        // MD_BLOCK_LI: a task's box
    {"<hr>\n", ""},                         // MD_BLOCK_HR
    {"", ""},                               // MD_BLOCK_H: open_heading, close_heading
    {"", "</code></pre>\n"},                // MD_BLOCK_CODE: its language
    {"", ""},                               // MD_BLOCK_HTML
    {"<p>", "</p>\n"},                      // MD_BLOCK_P
    {"<table>\n", "</table>\n"},            // MD_BLOCK_TABLE
    {"<thead>\n", "</thead>\n"},            // MD_BLOCK_THEAD
    {"<tbody>\n", "</tbody>\n"},            // MD_BLOCK_TBODY
    {"<tr>\n", "</tr>\n"},                  // MD_BLOCK_TR
    {"", "</th>\n"},                        // MD_BLOCK_TH: its alignment
    {"", "</td>\n"},                        // MD_BLOCK_TD: its alignment
};
static_assert(std::size(BLOCK_TAGS) == MD_BLOCK_TD + 1);

int writer::enter_block(MD_BLOCKTYPE type, void* detail) {
  switch (type) {
    case MD_BLOCK_OL: {
      const auto* d = static_cast<const MD_BLOCK_OL_DETAIL*>(detail);
      if (d->start == 1) {
        verbatim("<ol>\n");
      } else {
        verbatim("<ol start=\"");
        out_ += std::to_string(d->start);
        verbatim("\">\n");
      }
      break;
    }
    case MD_BLOCK_LI: {
      const auto* d = static_cast<const MD_BLOCK_LI_DETAIL*>(detail);
      if (d->is_task) {
        verbatim(
            "<li class=\"task-list-item\"><input type=\"checkbox\" "
            "class=\"task-list-item-checkbox\" disabled");
        if (d->task_mark == 'x' || d->task_mark == 'X') verbatim(" checked");
        verbatim(">");
      } else {
        verbatim("<li>");
      }
      break;
    }
    case MD_BLOCK_H:
      open_heading(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level);
      break;
    case MD_BLOCK_CODE: {
      const auto* d = static_cast<const MD_BLOCK_CODE_DETAIL*>(detail);
      verbatim("<pre><code");
      if (d->lang.text != nullptr) {
        verbatim(" class=\"language-");
        attribute(d->lang, escape::html);
        verbatim("\"");
      }
      verbatim(">");
      break;
    }
    case MD_BLOCK_TH:
    case MD_BLOCK_TD:
      open_cell(type == MD_BLOCK_TH ? "th" : "td", *static_cast<const MD_BLOCK_TD_DETAIL*>(detail));
      break;
    default:
      verbatim(BLOCK_TAGS[type].open);
  }
  return 0;
}

int writer::leave_block(MD_BLOCKTYPE type, void* detail) {
  if (type == MD_BLOCK_H)
    close_heading(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level);
  else
    verbatim(BLOCK_TAGS[type].close);
  return 0;
}

// The tags of each kind of span, by MD_SPANTYPE; links and images are written from their detail.
// The extensions left off (LaTeX, wiki links) have none: their text is written as text.
constexpr tags SPAN_TAGS[] = {
    {"<em>", "</em>"},          // MD_SPAN_EM
    {"<strong>", "</strong>"},  // MD_SPAN_STRONG
    {"", "</a>"},               // MD_SPAN_A
    {"", ""},                   // MD_SPAN_IMG
    {"<code>", "</code>"},      // MD_SPAN_CODE
    {"<del>", "</del>"},        // MD_SPAN_DEL
    {"", ""},                   // MD_SPAN_LATEXMATH
    {"", ""},                   // MD_SPAN_LATEXMATH_DISPLAY
    {"", ""},                   // MD_SPAN_WIKILINK
    {"<u>", "</u>"},            // MD_SPAN_U
};
static_assert(std::size(SPAN_TAGS) == MD_SPAN_U + 1);

int writer::enter_span(MD_SPANTYPE type, void* detail) {
  if (image_depth_ > 0) {
    // Within an image's text only the text itself is written, into alt.
    if (type == MD_SPAN_IMG) ++image_depth_;
    return 0;
  }
  if (type == MD_SPAN_A) {
    const auto* d = static_cast<const MD_SPAN_A_DETAIL*>(detail);
    verbatim("<a href=\"");
    attribute(d->href, escape::url);
    if (d->title.text != nullptr) {
      verbatim("\" title=\"");
      attribute(d->title, escape::html);
    }
    verbatim("\">");
  } else if (type == MD_SPAN_IMG) {
    verbatim("<img src=\"");
    attribute(static_cast<const MD_SPAN_IMG_DETAIL*>(detail)->src, escape::url);
    verbatim("\" alt=\"");
    ++image_depth_;
  } else {
    verbatim(SPAN_TAGS[type].open);
  }
  return 0;
}

int writer::leave_span(MD_SPANTYPE type, void* detail) {
  if (type == MD_SPAN_IMG && image_depth_ == 1) {
    image_depth_ = 0;
    const auto* d = static_cast<const MD_SPAN_IMG_DETAIL*>(detail);
    if (d->title.text != nullptr) {
      verbatim("\" title=\"");
      attribute(d->title, escape::html);
    }
    verbatim("\">");
  } else if (image_depth_ > 0) {
    if (type == MD_SPAN_IMG) --image_depth_;
  } else {
    verbatim(SPAN_TAGS[type].close);
  }
  return 0;
}

int writer::text(MD_TEXTTYPE type, std::string_view s) {
  // md4c reads past the end of its input (see render_padded) and may hand over a run that starts
  // in the input, or in the padding after it, and ends past the input. Such a run is cut at the
  // input's end. Runs wholly outside the buffer are md4c's own constants (the space of a line
  // break in a code span).
  const char* end = input_.data() + input_.size();
  if (s.data() >= input_.data() && s.data() < end + RENDER_PADDING && s.data() + s.size() > end)
    s = s.data() < end ? s.substr(0, static_cast<std::size_t>(end - s.data())) : s.substr(0, 0);
  const bool in_text = in_heading_ && image_depth_ == 0;
  switch (type) {
    case MD_TEXT_NULLCHAR:
      verbatim(REPLACEMENT_CHARACTER);
      if (in_text) heading_text_ += REPLACEMENT_CHARACTER;
      break;
    case MD_TEXT_BR:
      verbatim(image_depth_ == 0 ? "<br>\n" : " ");
      if (in_text) heading_text_ += ' ';
      break;
    case MD_TEXT_SOFTBR:
      verbatim(image_depth_ == 0 ? "\n" : " ");
      if (in_text) heading_text_ += ' ';
      break;
    case MD_TEXT_ENTITY: {
      const std::string decoded = decode_entity(s);
      escaped(decoded, escape::html);
      if (in_text) heading_text_ += decoded;
      break;
    }
    case MD_TEXT_HTML:
      verbatim(s);
      break;
    default:  // normal text, code, and LaTeX (left off)
      escaped(s, escape::html);
      if (in_text) heading_text_ += s;
      break;
  }
  return 0;
}

// md4c 0.4.8 reads a byte past the end of its input where the input ends inside a link's
// destination that holds an unfinished UTF-8 sequence; what it finds there can make it hand over
// text from beyond the input, which would put bytes of the process's memory into the page. It is
// only ever given input followed by RENDER_PADDING zero bytes.
bool render_padded(std::string_view input, const render_options& options, std::string& out) {
  const std::size_t before = out.size();
  // The HTML of prose is a quarter to a third longer than its Markdown: one reservation, not a
  // regrowth that copies everything written so far.
  out.reserve(before + input.size() + input.size() / 2 + 64);
  writer w(out, options);
  MD_PARSER parser{};
  parser.flags = options.github_extensions ? MD_DIALECT_GITHUB : MD_DIALECT_COMMONMARK;
  parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) {
    return static_cast<writer*>(u)->enter_block(t, d);
  };
  parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) {
    return static_cast<writer*>(u)->leave_block(t, d);
  };
  parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) {
    return static_cast<writer*>(u)->enter_span(t, d);
  };
  parser.leave_span = [](MD_SPANTYPE t, void* d, void* u) {
    return static_cast<writer*>(u)->leave_span(t, d);
  };
  parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    return static_cast<writer*>(u)->text(t, std::string_view(s, n));
  };
  w.set_input(input);
  if (md_parse(input.data(), static_cast<MD_SIZE>(input.size()), &parser, &w) != 0) {
    out.resize(before);
    return false;
  }
  return true;
}

}  // namespace

bool render_html(std::string_view body, const render_options& options, std::string& out) {
  if (body.size() > MAX_BODY_SIZE) return false;
  // A copy followed by the zero bytes. Pages are small, so one buffer per thread serves them
  // all without an allocation; a large body gets a buffer of its own that does not stay behind.
  constexpr std::size_t KEPT_BUFFER = std::size_t{1} << 20;
  thread_local std::string kept;
  std::string own;
  std::string& padded = body.size() <= KEPT_BUFFER ? kept : own;
  padded.assign(body);
  padded.append(RENDER_PADDING, '\0');
  return render_padded(std::string_view(padded.data(), body.size()), options, out);
}

bool render_html_of(std::string& text, std::size_t from, const render_options& options,
                    std::string& out) {
  from = std::min(from, text.size());
  if (text.size() - from > MAX_BODY_SIZE) return false;
  const std::size_t size = text.size();
  text.append(RENDER_PADDING, '\0');
  const bool rendered =
      render_padded(std::string_view(text).substr(from, size - from), options, out);
  text.resize(size);
  return rendered;
}

}  // namespace pxd::markdown
