// Diagnostic lines for the operator. They go to standard error unless a test redirects them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace pxd {

// Writes a formatted diagnostic line (the caller supplies any newline).
void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sends later diagnostics to f (stderr when null) and returns the stream used before.
std::FILE* set_diag_stream(std::FILE* f);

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

}  // namespace pxd
