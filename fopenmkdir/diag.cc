#include "fopenmkdir/diag.h"

#include <cstdarg>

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

}  // namespace pxd
