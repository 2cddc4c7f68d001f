/*
 * Joins the public calls to the minifier: a source and sink go to minify_parallel, while bytes in
 * memory go to a detail::minifier set up with either a sink or a token vector.
 */
#include "jsmin/jsmin.h"

#include "fopenmkdir/fopenmkdir.h"
#include "jsmin/parallel.h"
#include "jsmin/tokenizer.h"

namespace pxd::jsmin {

std::ptrdiff_t fd_source::read(char* buf, std::size_t n) { return read_retrying(fd_, buf, n); }

bool fd_sink::write(const char* data, std::size_t n) { return write_all(fd_, data, n) == 0; }

result minify(source& in, sink& out, const options& opts) {
  return detail::minify_parallel(in, out, opts);
}

result minify(std::string_view in, std::string& out, const options& opts) {
  string_sink s(out);
  detail::minifier m(opts, &s, nullptr);
  return m.run_memory(in);
}

result tokenize(std::string_view in, std::vector<token>& out) {
  const options opts;
  // The null sink leaves out as the only destination.
  detail::minifier m(opts, nullptr, &out);
  return m.run_memory(in);
}

}  // namespace pxd::jsmin
