// The minifier over arbitrary bytes, in memory, where its input errors come back as a result
// instead of ending the process. Each input is minified three times: with the scanning
// shortcuts in large blocks, one character at a time in large blocks, and with the shortcuts in
// blocks of a few bytes. The three must write the same bytes and stop with the same error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "minifier/minifier.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const pxd::minify_result fast = pxd::minify_bytes(source);
  FUZZ_CHECK(fast.error != pxd::minify_error::read_failed &&
             fast.error != pxd::minify_error::write_failed);

  pxd::minify_options plain;
  plain.fast_paths = false;
  const pxd::minify_result slow = pxd::minify_bytes(source, plain);
  FUZZ_CHECK(slow.error == fast.error);
  FUZZ_CHECK(slow.out == fast.out);

  pxd::minify_options small;
  small.block_size = 1 + size % 7;
  const pxd::minify_result edges = pxd::minify_bytes(source, small);
  FUZZ_CHECK(edges.error == fast.error);
  FUZZ_CHECK(edges.out == fast.out);
  return 0;
}
