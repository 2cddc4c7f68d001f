// The tokenizing minifier over arbitrary bytes, or over random token sequences (see
// jsmin_input.h). For every input: the run never crashes; minifying in memory and streaming through
// tiny blocks write the same bytes and stop with the same error; and when it succeeds, the output
// reads as the same tokens, and minifying it again changes nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/jsmin_input.h"
#include "jsmin/jsmin.h"
#include "jsmin/trickle_source.h"

namespace {

using namespace pxd::jsmin;

std::vector<std::string> texts(std::string_view code, bool& ok) {
  std::vector<token> tokens;
  ok = tokenize(code, tokens).ok();
  std::vector<std::string> out;
  for (token& t : tokens) out.push_back(std::move(t.text));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string built;
  const std::string_view bytes =
      pxd::fuzz::jsmin_input(std::string_view(reinterpret_cast<const char*>(data), size), built);

  std::string whole;
  const result r = minify(bytes, whole);
  FUZZ_CHECK(r.code == status::ok || r.code == status::syntax_error);

  std::string streamed;
  string_sink to(streamed);
  options small;
  small.block_size = 1 + size % 5;
  trickle in(bytes, small.block_size);
  const result s = minify(in, to, small);
  FUZZ_CHECK(s.code == r.code && s.message == r.message);
  FUZZ_CHECK(s.line == r.line && s.column == r.column && s.offset == r.offset);
  FUZZ_CHECK(streamed == whole);
  if (!r.ok()) return 0;

  bool read_in = false, read_out = false;
  const std::vector<std::string> before = texts(bytes, read_in);
  const std::vector<std::string> after = texts(whole, read_out);
  FUZZ_CHECK(read_in && read_out);
  FUZZ_CHECK(before == after);

  std::string again;
  FUZZ_CHECK(minify(whole, again).ok());
  FUZZ_CHECK(again == whole);
  return 0;
}
