// The bounded string functions, the break-set membership test and the bundler's name matching,
// checked against what their results must satisfy rather than against a second implementation.
// The destination buffers are allocated at exactly their size, so that AddressSanitizer sees any
// byte written past them; bytes the functions must not write are filled with a marker and
// checked afterwards.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fopenmkdir/fopenmkdir.h"
#include "fuzz/fuzz_support.h"
#include "jsbundle/jsbundle.h"
#include "pxdcommands/pxdcommands.h"

namespace {

// The input split into pieces at 0x00 0x01 pairs, which short inputs rarely hold by chance.
class pieces {
 public:
  explicit pieces(std::string_view bytes) : rest_(bytes) {}
  std::string_view next() {
    const std::size_t cut = rest_.find(std::string_view("\0\1", 2));
    const std::string_view piece = rest_.substr(0, cut);
    rest_ = cut == std::string_view::npos ? std::string_view() : rest_.substr(cut + 2);
    return piece;
  }

 private:
  std::string_view rest_;
};

// Every byte of buf[from, to) still holds the marker.
bool untouched(const char* buf, std::size_t from, std::size_t to, char marker) {
  return std::all_of(buf + from, buf + to, [&](char c) { return c == marker; });
}

// strlcpy: the result is the source's length; with room, the destination is the longest prefix
// of the source that leaves a byte for the NUL, and nothing after that NUL is written; with size
// 0 nothing at all is.
void check_strlcpy(const std::string& src, std::size_t size) {
  const std::unique_ptr<char[]> dst(new char[size + 1]);
  std::memset(dst.get(), '#', size + 1);
  const std::size_t src_len = std::strlen(src.c_str());
  const std::size_t got = pxd::strlcpy(dst.get(), src.c_str(), size);
  FUZZ_CHECK(got == src_len);
  if (size == 0) {
    FUZZ_CHECK(untouched(dst.get(), 0, 1, '#'));
    return;
  }
  const char* nul = static_cast<const char*>(std::memchr(dst.get(), '\0', size));
  FUZZ_CHECK(nul != nullptr);
  const std::size_t copied = static_cast<std::size_t>(nul - dst.get());
  FUZZ_CHECK(copied <= src_len && copied < size);
  // Cut short exactly when the result says so, and then by no more than it must be.
  FUZZ_CHECK((copied < src_len) == (got >= size));
  if (copied < src_len) FUZZ_CHECK(copied == size - 1);
  FUZZ_CHECK(std::memcmp(dst.get(), src.data(), copied) == 0);
  FUZZ_CHECK(untouched(dst.get(), copied + 1, size + 1, '#'));
}

// strlcat: a destination without a NUL in its size bytes is left alone and the result is size
// plus the source's length. Otherwise the string keeps its first n bytes, gains the longest
// prefix of the source that still fits with its NUL, nothing after that NUL is written, and the
// result is n plus the source's length. Appended to an empty string, it is strlcpy.
void check_strlcat(std::string_view dst_bytes, const std::string& src, std::size_t size) {
  const std::unique_ptr<char[]> dst(new char[size]);
  std::memset(dst.get(), 'x', size);
  std::copy_n(dst_bytes.begin(), std::min(size, dst_bytes.size()), dst.get());
  const std::string before(dst.get(), size);
  const std::size_t src_len = std::strlen(src.c_str());
  const std::size_t got = pxd::strlcat(dst.get(), src.c_str(), size);
  const std::size_t n = before.find('\0');
  if (n == std::string::npos) {
    FUZZ_CHECK(got == size + src_len);
    FUZZ_CHECK(std::string_view(dst.get(), size) == before);
    return;
  }
  FUZZ_CHECK(got == n + src_len);
  FUZZ_CHECK(std::string_view(dst.get(), n) == std::string_view(before).substr(0, n));
  const char* nul = static_cast<const char*>(std::memchr(dst.get() + n, '\0', size - n));
  FUZZ_CHECK(nul != nullptr);
  const std::size_t appended = static_cast<std::size_t>(nul - dst.get()) - n;
  FUZZ_CHECK(appended <= src_len);
  FUZZ_CHECK((appended < src_len) == (got >= size));
  if (appended < src_len) FUZZ_CHECK(n + appended == size - 1);
  FUZZ_CHECK(std::memcmp(dst.get() + n, src.data(), appended) == 0);
  const std::size_t end = n + appended + 1;
  FUZZ_CHECK(std::string_view(dst.get() + end, size - end) == std::string_view(before).substr(end));
  if (n == 0) {
    const std::unique_ptr<char[]> copy(new char[size]);
    std::memset(copy.get(), 'x', size);
    copy[0] = '\0';
    FUZZ_CHECK(pxd::strlcpy(copy.get(), src.c_str(), size) == got);
    FUZZ_CHECK(std::strcmp(copy.get(), dst.get()) == 0);
  }
}

// char_in_array: a byte is a member exactly when it is one of the set's eight bytes (NUL too,
// where it pads a short set).
void check_char_in_array(std::string_view set_bytes) {
  char set[pxd::BREAK_SET_SIZE] = {};
  std::copy_n(set_bytes.begin(), std::min(set_bytes.size(), sizeof set), set);
  bool seen[256] = {};
  for (const char c : set) seen[static_cast<unsigned char>(c)] = true;
  for (int c = 0; c < 256; ++c) {
    const int got = pxd::char_in_array(static_cast<unsigned char>(c), set);
    FUZZ_CHECK(got == 0 || got == 1);
    FUZZ_CHECK((got == 1) == seen[c]);
  }
}

// matches_extension: a name matches exactly when the extension is a '.' and bytes without one,
// and the name ends with it, with no other '.' after it; "." and ".." never match. Stated by
// counting and comparing ends, not by splitting the name at its last '.'.
void check_matches_extension(std::string_view name, std::string_view extension) {
  const bool one_dot_first = !extension.empty() && extension.front() == '.' &&
                             std::count(extension.begin(), extension.end(), '.') == 1;
  const bool want = one_dot_first && name.ends_with(extension) && name != "." && name != "..";
  FUZZ_CHECK(pxd::matches_extension(name, extension) == want);
  // Whatever the name, a matching one keeps matching with more bytes before it.
  if (want) FUZZ_CHECK(pxd::matches_extension(std::string("a").append(name), extension));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  // Sizes up to 255 and past the 128 and 69 bytes of the engine's own buffers.
  const std::size_t cpy_size = data[0], cat_size = 1 + data[1];
  pieces in(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  const std::string_view a = in.next(), b = in.next(), c = in.next();
  const std::string a_str(a), b_str(b);
  check_strlcpy(a_str, cpy_size);
  check_strlcat(a, b_str, cat_size);
  check_char_in_array(c);
  check_matches_extension(a, b);
  // Names made to match, so that the matching side is reached as often as the other.
  check_matches_extension(std::string(a).append(b), b);
  return 0;
}
