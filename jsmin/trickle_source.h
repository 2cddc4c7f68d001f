// Sources and sinks for the minifiers' tests and fuzz targets: one that hands out at most `step`
// bytes per read, so that every token of the input is cut somewhere between two reads, and a
// source and a sink that fail part of the way.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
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

// Hands out bytes, then fails with EIO.
struct failing_source final : source {
  std::string bytes;
  std::size_t at = 0;
  std::ptrdiff_t read(char* buf, std::size_t n) override {
    if (at == bytes.size()) {
      errno = EIO;
      return -1;
    }
    n = std::min(n, bytes.size() - at);
    std::memcpy(buf, bytes.data() + at, n);
    at += n;
    return static_cast<std::ptrdiff_t>(n);
  }
};

// Takes `left` bytes of output, then fails with ENOSPC.
struct failing_sink final : sink {
  std::size_t left = 1000;
  bool write(const char*, std::size_t n) override {
    if (n <= left) {
      left -= n;
      return true;
    }
    errno = ENOSPC;
    return false;
  }
};

}  // namespace pxd::jsmin
