// Diagnostic lines for the operator. They go to standard error unless a test redirects them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace pxd {

// Writes a formatted diagnostic line (the caller supplies any newline).
void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// printf into a string, every byte the format produces kept (NULs from %c included).
std::string vformat(const char* fmt, va_list ap);

// Sends later diagnostics to f (stderr when null) and returns the stream used before.
std::FILE* set_diag_stream(std::FILE* f);

// Told each diagnostic line this thread writes while it is set (the engine's observer hears the
// lines through it). Per thread; returns the listener set before.
using diag_listener = void (*)(std::string_view line);
diag_listener set_diag_listener(diag_listener listener);

// Collects the diagnostic lines written while it lives, in memory, and sends later ones back to
// where they went before. For callers that compose into a string and want the lines beside it.
// Throws std::bad_alloc when no memory stream can be made.
class diag_capture {
 public:
  diag_capture();
  ~diag_capture();
  diag_capture(const diag_capture&) = delete;
  diag_capture& operator=(const diag_capture&) = delete;
  // Everything collected so far.
  std::string str();

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* stream_ = nullptr;
  std::FILE* previous_ = nullptr;
};

// Sends the diagnostic lines nowhere while it lives, and later ones back to where they went
// before: for the front-end's commands, which tell the same problems located, in their own form.
class diag_silence {
 public:
  diag_silence();
  ~diag_silence();
  diag_silence(const diag_silence&) = delete;
  diag_silence& operator=(const diag_silence&) = delete;

 private:
  std::FILE* null_;
  std::FILE* previous_ = nullptr;
};

}  // namespace pxd
