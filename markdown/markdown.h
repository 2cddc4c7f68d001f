// Markdown pages: the front matter that gives a page its variables, and the HTML of the body.
//
// A page is one file: an optional front-matter block at the very top, between a line "---" and
// the next line "---", written in YAML; then the body, in Markdown. The front matter is read with
// libfyaml and the body rendered with md4c, through an HTML writer of our own that gives every
// heading an id while it writes (the renderer that comes with md4c has no hook for that).
//
// Offsets are byte offsets in the whole file, so that problems print at the file's line and
// column through the report module's line finder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pxd::markdown {

// One top-level key of the front matter and its value: a scalar as written (quotes and escapes
// resolved: '2024-03-05', 'true', '1.50' stay as text), a list of scalars joined with ", ", a
// null or an empty value as the empty text.
// An item of a list, or an entry of a mapping, that a value holds (kept by read_yaml_mapping).
struct item {
  std::string key;  // a mapping's key; empty in a list
  std::string value;
  std::uint64_t offset = 0;  // where the item stands (an entry: its key)
};

struct variable {
  std::string name;
  std::string value;
  std::uint64_t offset = 0;  // where the key stands
  // Only from read_yaml_mapping: what the value is, and a list's items or a mapping's entries.
  enum class form : std::uint8_t { scalar, list, mapping };
  form shape = form::scalar;
  std::vector<item> items;
};

struct front_matter_error {
  std::uint64_t offset = 0;
  std::string text;
};

struct front_matter {
  std::vector<variable> variables;  // in the order written
  std::uint64_t body_offset = 0;    // the first byte of the body: 0 without front matter
  // Every problem found; none when the block read well. A YAML syntax error ends the reading, so
  // it is the last one.
  std::vector<front_matter_error> errors;
};

// Whether name can be a variable of a page: the bytes that the get and set commands read back as
// one name (letters, digits, '_', '-', '.'), 1 to 127 of them.
bool is_variable_name(std::string_view name);

// Reads the front matter at the top of file, if any. A block that is opened and never closed, a
// YAML error, a top level that is not a mapping, a key that cannot be a variable name, a key given
// twice, and a value that is a mapping, a list holding anything but scalars, or an alias, are
// errors; the variables read before them are kept.
front_matter read_front_matter(std::string_view file);

// A YAML file of settings, read as the front matter is, but whole (no "---" lines around it), and
// with each list and mapping kept item by item: a value may also be a mapping of keys to scalars
// ("feeds: {blog: 10}"). subject names the file in messages ("the site file").
front_matter read_yaml_mapping(std::string_view text, std::string_view subject);

struct render_options {
  // Tables, strikethrough, autolinks of bare URLs, www. and e-mail addresses, task lists. Off:
  // CommonMark alone.
  bool github_extensions = true;
  bool heading_ids = true;
};

// Largest body md4c takes: its sizes are 32-bit.
constexpr std::uint64_t MAX_BODY_SIZE = 0xFFFFFFFFu;

// Appends the HTML of the Markdown in body to out: CommonMark's HTML, raw HTML passed through,
// code blocks with class="language-X" from their info string, and with heading_ids every heading
// given id="slug": its text lower-cased, punctuation left out, spaces turned into '-', made unique
// within the body by "-1", "-2", ... as GitHub does. False (out unchanged) for a body over
// MAX_BODY_SIZE or when md4c gives up (it does only when out of memory).
[[nodiscard]] bool render_html(std::string_view body, const render_options& options,
                               std::string& out);

// Zero bytes that md4c is given after the body it parses, more than it has been seen to read past
// the end of its input.
constexpr std::size_t RENDER_PADDING = 16;

// As render_html, for the body that is text from offset from to its end, without copying it:
// RENDER_PADDING zero bytes are appended to text while it is parsed and taken off after. A caller
// that keeps views of text reserves room for them first.
[[nodiscard]] bool render_html_of(std::string& text, std::size_t from,
                                  const render_options& options, std::string& out);

}  // namespace pxd::markdown
