// A source for the minifier's tests and fuzz targets that hands out at most `step` bytes per
// read, so that every token of the input is cut somewhere between two reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "jsmin/jsmin.h"

namespace pxd::jsmin {

class trickle final : public source {
 public:
  trickle(std::string_view bytes, std::size_t step) : rest_(bytes), step_(step) {}
  std::ptrdiff_t read(char* buf, std::size_t n) override {
    n = std::min({n, step_, rest_.size()});
    std::memcpy(buf, rest_.data(), n);
    rest_.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::string_view rest_;
  std::size_t step_;
};

}  // namespace pxd::jsmin
