// Composing templates held in memory, for the engine's unit tests.
#pragma once

#include <string>
#include <string_view>

namespace pxd::testing {

constexpr std::string_view BANNER = "\npxd Plexidon ZEPHOL 0.3.0\n";

struct composed {
  std::string page;  // what the stream composer wrote
  std::string diag;  // the diagnostic lines written meanwhile
};

// Runs the stream composer over the bytes into a memory sink, on a fresh variable store.
composed compose(std::string_view template_bytes);

}  // namespace pxd::testing
