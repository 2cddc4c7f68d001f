// The tags of an HTML document and their attributes, read as a browser's tokenizer reads them:
// comments, doctypes and bogus comments skipped, the text of script, style and the other raw
// text elements passed over up to their own end tag, attribute names lower-cased, the first of
// two attributes of the same name kept, character references in attribute values decoded, and a
// tag that the end of the input cuts off dropped. No tree is built: what a link checker needs is
// which attributes the page has and where they stand.
//
// Not followed: the switch of tree construction into foreign content (in <svg>, a <style>
// holds markup, not raw text), and <noscript> is read as a browser without scripting reads it,
// its links included.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pxd::links {

struct html_attribute {
  std::string_view name;   // lower case
  std::string_view value;  // character references decoded
  std::size_t offset = 0;  // of the name's first byte in the document
};

struct html_tag {
  std::string_view name;  // lower case
  bool end = false;       // </name>
  bool self_closing = false;
  std::size_t offset = 0;                      // of the '<'
  std::span<const html_attribute> attributes;  // none on end tags
};

// Hears the tags of a document in order. The views are valid during the call only.
class html_listener {
 public:
  virtual ~html_listener() = default;
  virtual void tag(const html_tag& t) = 0;
};

// Reads html whole and tells the listener of every start and end tag.
void tokenize_html(std::string_view html, html_listener& listener);

// Appends to out the value of the character reference at text[at] (text[at] is the '&') as an
// attribute value holds it, and returns the count of bytes it took; 0 when the '&' begins no
// reference and stands for itself.
std::size_t attribute_reference(std::string_view text, std::size_t at, std::string& out);

}  // namespace pxd::links
