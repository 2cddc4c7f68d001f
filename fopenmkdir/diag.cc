/*
 * Writes formatted diagnostics to a stream chosen per thread and also hands them to that thread's
 * listener, if one is set. The thread's own target comes first, then the process-wide stream, then
 * stderr. Capture and silence objects swap the target and restore it on destruction, so they must
 * end on the thread that made them, in reverse order.
 */
#include "fopenmkdir/diag.h"

#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <new>

namespace pxd {
namespace {
// Threads whose targets name one stream share it. stdio locks each call, but a memory stream
// grows its buffer with no lock a race detector can see, so the lines are written under this.
std::mutex diag_lock;
std::FILE* process_stream = nullptr;
thread_local diag_target thread_target;
thread_local diag_listener listening = nullptr;

void write_line(std::FILE* f, const char* fmt, va_list ap) {
  const std::lock_guard<std::mutex> hold(diag_lock);
  std::vfprintf(f, fmt, ap);
}
void write_line(std::FILE* f, const std::string& line) {
  const std::lock_guard<std::mutex> hold(diag_lock);
  std::fwrite(line.data(), 1, line.size(), f);
}

}  // namespace

void diag(const char* fmt, ...) {
  const diag_target& t = thread_target;
  std::FILE* f = t.kind_ == diag_target::kind::nowhere  ? nullptr
                 : t.kind_ == diag_target::kind::stream ? t.stream_
                 : process_stream != nullptr            ? process_stream
                                                        : stderr;
  va_list ap;
  va_start(ap, fmt);
  if (listening == nullptr) {
    if (f != nullptr) write_line(f, fmt, ap);
  } else {
    // Formatted once into memory, so that the stream and the listener get the same bytes.
    const std::string line = vformat(fmt, ap);
    if (f != nullptr) write_line(f, line);
    // Runs with diag_lock released, so a listener may take that lock itself.
    listening(line);
  }
  va_end(ap);
}

std::string vformat(const char* fmt, va_list ap) {
  // The sizing pass uses up ap, so the second pass needs a copy.
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string text;
  if (n > 0) {
    // Leaves room for the terminator: "abc" gives n = 3 and 4 bytes, and pop_back drops the last.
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
  std::FILE* old = process_stream != nullptr ? process_stream : stderr;
  process_stream = f;
  return old;
}

diag_target thread_diag_target() { return thread_target; }

diag_target set_thread_diag_target(diag_target target) {
  const diag_target old = thread_target;
  thread_target = target;
  return old;
}

diag_capture::diag_capture() {
  stream_ = ::open_memstream(&buf_, &len_);
  if (stream_ == nullptr) throw std::bad_alloc();
  previous_ = set_thread_diag_target(diag_target::to(stream_));
}

diag_capture::~diag_capture() {
  (void)set_thread_diag_target(previous_);
  // Closing may still update the buffer, so it is freed only afterwards.
  std::fclose(stream_);
  std::free(buf_);
}

std::string diag_capture::str() {
  const std::lock_guard<std::mutex> hold(diag_lock);
  // A memory stream brings buf_ and len_ up to date on a flush; the lock keeps other threads from
  // growing the buffer during the copy.
  std::fflush(stream_);
  return std::string(buf_, len_);
}

diag_silence::diag_silence() : previous_(set_thread_diag_target(diag_target::nowhere())) {}

diag_silence::~diag_silence() { (void)set_thread_diag_target(previous_); }

}  // namespace pxd
