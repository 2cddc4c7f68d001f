// The bounded string functions, the break-set membership test and the bundler's name matching
// against models written from their rules. The destination buffers are allocated at exactly
// their size, so that AddressSanitizer sees any byte written past them.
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

// strlcpy: at most size - 1 bytes and a NUL when size > 0; nothing when size is 0.
void check_strlcpy(const std::string& src, std::size_t size) {
  const std::unique_ptr<char[]> dst(new char[size + 1]);
  std::memset(dst.get(), '#', size + 1);
  const std::size_t got = pxd::strlcpy(dst.get(), src.c_str(), size);
  FUZZ_CHECK(got == std::strlen(src.c_str()));
  std::string want(size + 1, '#');
  if (size > 0) {
    const std::size_t n = std::min(got, size - 1);
    want.replace(0, n, src.c_str(), n);
    want[n] = '\0';
  }
  FUZZ_CHECK(std::string_view(dst.get(), size + 1) == want);
}

// strlcat: with n the destination's length within size bytes, appends what fits in size - n - 1
// and a NUL; writes nothing when no NUL lies within size bytes.
void check_strlcat(std::string_view dst_bytes, const std::string& src, std::size_t size) {
  const std::unique_ptr<char[]> dst(new char[size]);
  std::memset(dst.get(), 'x', size);
  std::copy_n(dst_bytes.begin(), std::min(size, dst_bytes.size()), dst.get());
  const std::string before(dst.get(), size);
  const std::size_t src_len = std::strlen(src.c_str());
  const std::size_t got = pxd::strlcat(dst.get(), src.c_str(), size);
  const std::size_t n = before.find('\0');
  std::string want = before;
  if (n == std::string::npos) {
    FUZZ_CHECK(got == size + src_len);
  } else {
    FUZZ_CHECK(got == n + src_len);
    const std::size_t copy = std::min(src_len, size - n - 1);
    want.replace(n, copy, src.c_str(), copy);
    want[n + copy] = '\0';
  }
  FUZZ_CHECK(std::string_view(dst.get(), size) == want);
}

void check_char_in_array(std::string_view set_bytes) {
  char set[pxd::BREAK_SET_SIZE] = {};
  std::copy_n(set_bytes.begin(), std::min(set_bytes.size(), sizeof set), set);
  for (int c = 0; c < 256; ++c) {
    const bool member = std::memchr(set, static_cast<char>(c), sizeof set) != nullptr;
    FUZZ_CHECK(pxd::char_in_array(static_cast<unsigned char>(c), set) == (member ? 1 : 0));
  }
}

void check_matches_extension(std::string_view name, std::string_view extension) {
  bool want = false;
  if (name != "." && name != "..") {
    const std::size_t dot = name.rfind('.');
    want = dot != std::string_view::npos && name.substr(dot) == extension;
  }
  FUZZ_CHECK(pxd::matches_extension(name, extension) == want);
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
  return 0;
}
