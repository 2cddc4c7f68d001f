#include "fopenmkdir/diag.h"

#include <cstdarg>
#include <cstdlib>
#include <new>

namespace pxd {
namespace {
std::FILE* diag_stream = nullptr;
}

void diag(const char* fmt, ...) {
  std::FILE* out = diag_stream != nullptr ? diag_stream : stderr;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out, fmt, ap);
  va_end(ap);
}

std::FILE* set_diag_stream(std::FILE* f) {
  std::FILE* old = diag_stream != nullptr ? diag_stream : stderr;
  diag_stream = f;
  return old;
}

diag_capture::diag_capture() {
  stream_ = ::open_memstream(&buf_, &len_);
  if (stream_ == nullptr) throw std::bad_alloc();
  previous_ = set_diag_stream(stream_);
}

diag_capture::~diag_capture() {
  set_diag_stream(previous_);
  std::fclose(stream_);
  std::free(buf_);
}

std::string diag_capture::str() {
  std::fflush(stream_);
  return std::string(buf_, len_);
}

}  // namespace pxd
