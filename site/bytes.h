// The bytes of the files a build keeps beside OUT (the record, the index's cache): numbers of
// fixed width, strings after their length, read back with every read checked.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "site/record.h"

namespace pxd::site::bytes {

// Numbers are written little-endian, whatever the machine, so a record moved to another one is
// read as what it is.
class writer {
 public:
  explicit writer(std::string& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) { fixed(v); }
  void u64(std::uint64_t v) { fixed(v); }
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void stamp(const file_stamp& s) {
    u64(s.dev);
    u64(s.ino);
    u64(s.size);
    u64(static_cast<std::uint64_t>(s.mtime_ns));
  }
  void raw(std::string_view s) { out_.append(s); }

 private:
  template <class T>
  void fixed(T v) {
    char bytes[sizeof(T)];
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(bytes, &v, sizeof(T));
    } else {
      for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>(v >> (8 * i));
    }
    out_.append(bytes, sizeof(T));
  }
  std::string& out_;
};

// Every read checks the bytes left; once one fails, all later ones fail too.
class reader {
 public:
  explicit reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool at_end() const { return in_.empty(); }
  bool raw(std::string_view want) {
    if (!ok_ || in_.substr(0, want.size()) != want) {
      ok_ = false;
      return false;
    }
    in_.remove_prefix(want.size());
    return true;
  }
  std::uint8_t u8() { return fixed<std::uint8_t>(); }
  std::uint32_t u32() { return fixed<std::uint32_t>(); }
  std::uint64_t u64() { return fixed<std::uint64_t>(); }
  std::string_view view(std::size_t n) {
    if (!ok_ || in_.size() < n) {
      ok_ = false;
      return {};
    }
    const std::string_view s = in_.substr(0, n);
    in_.remove_prefix(n);
    return s;
  }
  std::string_view str() { return view(u32()); }
  file_stamp stamp() {
    file_stamp s;
    s.dev = u64();
    s.ino = u64();
    s.size = u64();
    s.mtime_ns = static_cast<std::int64_t>(u64());
    return s;
  }
  // A count of items of at least min_size bytes each: more than the bytes left is a lie.
  std::uint32_t count(std::size_t min_size) {
    const std::uint32_t n = u32();
    if (ok_ && n > in_.size() / min_size) ok_ = false;
    return ok_ ? n : 0;
  }

 private:
  template <class T>
  T fixed() {
    if (!ok_ || in_.size() < sizeof(T)) {
      ok_ = false;
      return 0;
    }
    T v = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, in_.data(), sizeof(T));
    } else {
      for (std::size_t i = 0; i < sizeof(T); ++i)
        v = static_cast<T>(
            v | static_cast<T>(static_cast<T>(static_cast<unsigned char>(in_[i])) << (8 * i)));
    }
    in_.remove_prefix(sizeof(T));
    return v;
  }

  std::string_view in_;
  bool ok_ = true;

 public:
  std::size_t left() const { return in_.size(); }
  std::string_view rest() const { return in_; }
};

}  // namespace pxd::site::bytes
