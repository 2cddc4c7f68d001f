// The named character references of HTML (2,125 of them, "&auml;" among them), which Markdown text
// may hold and which the HTML writer turns into the characters they stand for.
#pragma once

#include <string_view>

namespace pxd::markdown {

struct named_reference {
  const char* name;         // without '&' and ';'
  char32_t code_points[2];  // the second is 0 for the references of one character
};

// The reference of that name ("auml"), or null when HTML has none.
const named_reference* find_named_reference(std::string_view name);

}  // namespace pxd::markdown
