// The stylesheet minifier over arbitrary bytes. For every input: the run never fails (a
// stylesheet has no syntax errors); minifying in memory and streaming through tiny blocks write
// the same bytes; the output reads as the same tokens, whitespace and comments aside; and
// minifying it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cssmin/cssmin.h"
#include "fuzz/fuzz_support.h"
#include "jsmin/trickle_source.h"

namespace {

using namespace pxd::cssmin;

std::vector<std::string> solid(std::string_view css) {
  std::vector<std::string> out;
  for (token& t : tokenize(css))
    if (t.kind != token_kind::whitespace && t.kind != token_kind::comment)
      out.push_back(std::string(kind_name(t.kind)) + " " + t.text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  options opts;
  opts.keep_licences = size % 2 == 0;

  std::string whole;
  FUZZ_CHECK(pxd::cssmin::minify(bytes, whole, opts).ok());

  std::string streamed;
  string_sink to(streamed);
  options small = opts;
  small.block_size = 1 + size % 5;
  pxd::jsmin::trickle in(bytes, small.block_size);
  FUZZ_CHECK(pxd::cssmin::minify(in, to, small).ok());
  FUZZ_CHECK(streamed == whole);

  FUZZ_CHECK(solid(bytes) == solid(whole));

  std::string again;
  FUZZ_CHECK(pxd::cssmin::minify(whole, again, opts).ok());
  FUZZ_CHECK(again == whole);
  return 0;
}
