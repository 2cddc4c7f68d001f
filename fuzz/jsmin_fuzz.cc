// The tokenizing minifier over arbitrary bytes, or over random token sequences (see
// jsmin_input.h). For every input: the run never crashes; minifying in memory, streaming through
// tiny blocks, and minifying in parallel chunks (of a size and on threads the input picks) write
// the same bytes and stop with the same error at the same place; and when it succeeds, the output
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

  // The chunk size comes from the input's hash, from a byte to a third of the input (larger
  // chunks leave too few for a parallel run), so that every size meets every kind of input.
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  std::string parallel;
  string_sink to_parallel(parallel);
  options chunked;
  chunked.threads = 2 + h % 3;
  chunked.chunk_size = 1 + (h >> 8) % (1 + bytes.size() / 3);
  trickle from(bytes, 1 + (h >> 20) % 64);
  const result p = minify(from, to_parallel, chunked);
  FUZZ_CHECK(p.code == r.code && p.message == r.message);
  FUZZ_CHECK(p.line == r.line && p.column == r.column && p.offset == r.offset);
  FUZZ_CHECK(parallel == whole);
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
