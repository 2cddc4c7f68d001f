/*
 * Finds HTML named character references by binary search in a table fixed at compile time, and
 * encodes single code points as UTF-8; neither keeps any state between calls.
 */
#include "htmlref/htmlref.h"

#include <algorithm>
#include <iterator>

namespace pxd::htmlref {

namespace {

// Sorted by bytes, for a binary search.
constexpr named_reference REFERENCES[] = {
#include "htmlref/references.inc"
};

constexpr bool longest_name_is(std::size_t n) {
  std::size_t longest = 0;
  for (const named_reference& r : REFERENCES) longest = std::max(longest, r.name.size());
  return longest == n;
}
static_assert(longest_name_is(NAME_MAX), "NAME_MAX must follow the table");

}  // namespace

const named_reference* find_named_reference(std::string_view name) {
  const auto* end = std::end(REFERENCES);
  const auto* at =
      std::lower_bound(std::begin(REFERENCES), end, name,
                       [](const named_reference& r, std::string_view n) { return r.name < n; });
  // A name the table lacks lands on its successor or on end, so end is ruled out before the entry
  // is read and compared.
  return at != end && at->name == name ? at : nullptr;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // The lead byte takes the bits above the low six, the next byte those six: 0xE4 gives 0xC0 | 3
    // = 0xC3, then 0x80 | 0x24 = 0xA4.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace pxd::htmlref
