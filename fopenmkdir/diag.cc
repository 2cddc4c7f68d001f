#include "fopenmkdir/diag.h"

#include <cstdarg>
#include <cstdlib>
#include <new>

namespace pxd {
namespace {
std::FILE* diag_stream = nullptr;
thread_local diag_listener listening = nullptr;

}  // namespace

void diag(const char* fmt, ...) {
  std::FILE* out = diag_stream != nullptr ? diag_stream : stderr;
  va_list ap;
  va_start(ap, fmt);
  if (listening == nullptr) {
    std::vfprintf(out, fmt, ap);
  } else {
    // Formatted once into memory, so that the stream and the listener get the same bytes.
    const std::string line = vformat(fmt, ap);
    std::fwrite(line.data(), 1, line.size(), out);
    listening(line);
  }
  va_end(ap);
}

std::string vformat(const char* fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, again);
    text.pop_back();
  }
  va_end(again);
  return text;
}

diag_listener set_diag_listener(diag_listener listener) {
  const diag_listener old = listening;
  listening = listener;
  return old;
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
