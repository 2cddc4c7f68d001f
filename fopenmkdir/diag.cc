#include "fopenmkdir/diag.h"

#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <new>

namespace pxd {
namespace {
// Threads that compose at once share the stream. stdio locks each call, but a memory stream
// grows its buffer with no lock a race detector can see, so the lines are written under this.
std::mutex diag_lock;
std::FILE* diag_stream = nullptr;
thread_local diag_listener listening = nullptr;

}  // namespace

void diag(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (listening == nullptr) {
    const std::lock_guard<std::mutex> hold(diag_lock);
    std::vfprintf(diag_stream != nullptr ? diag_stream : stderr, fmt, ap);
  } else {
    // Formatted once into memory, so that the stream and the listener get the same bytes.
    const std::string line = vformat(fmt, ap);
    {
      const std::lock_guard<std::mutex> hold(diag_lock);
      std::fwrite(line.data(), 1, line.size(), diag_stream != nullptr ? diag_stream : stderr);
    }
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
  const std::lock_guard<std::mutex> hold(diag_lock);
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
  const std::lock_guard<std::mutex> hold(diag_lock);
  std::fflush(stream_);
  return std::string(buf_, len_);
}

diag_silence::diag_silence() : null_(std::fopen("/dev/null", "w")) {
  if (null_ != nullptr) previous_ = set_diag_stream(null_);
}

diag_silence::~diag_silence() {
  if (null_ == nullptr) return;
  set_diag_stream(previous_);
  std::fclose(null_);
}

}  // namespace pxd
