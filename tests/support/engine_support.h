// Composing templates held in memory, for the engine's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "pxd_version.h"

namespace pxd::testing {

constexpr std::string_view BANNER = ENGINE_BANNER;

struct composed {
  std::string page;  // what the stream composer wrote
  std::string diag;  // the diagnostic lines written meanwhile
};

// Runs the stream composer over the bytes into a memory sink, on a fresh variable store.
composed compose(std::string_view template_bytes);

// The note the engine writes into the page for a tag whose command letter is c.
inline std::string unknown_note(char c) {
  return std::string("\nPlexidon unknown command ") + c + "\n";
}

// A template and the page it must compose to.
struct page_case {
  const char* name;
  std::string input, want;
};

template <std::size_t N>
void check_pages(const page_case (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compose(c.input).page, c.want);
  }
}

}  // namespace pxd::testing
