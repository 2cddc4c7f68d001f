// HTML's named character references ("&amp;", "&auml;", and the old forms such as "&copy" that
// browsers take without their ';'), in one table that every reader of HTML in the kit shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pxd::htmlref {

struct named_reference {
  std::string_view name;   // as written after the '&': "amp;", or "amp" for an old form
  std::string_view value;  // the characters it stands for, in UTF-8
};

// The longest name of the table, its ';' included.
constexpr std::size_t NAME_MAX = 32;

// The reference written exactly so after an '&' ("auml;" or "auml"), or null when HTML has none.
const named_reference* find_named_reference(std::string_view name);

// Appends the UTF-8 bytes of the code point c (at most 0x10FFFF); the caller decides what stands
// for a surrogate or a NUL.
void append_utf8(std::string& out, char32_t c);

}  // namespace pxd::htmlref
