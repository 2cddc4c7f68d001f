// Diagnostic lines for the operator. They go to standard error unless a test redirects them.
#pragma once

#include <cstdio>

namespace pxd {

// Writes a formatted diagnostic line (the caller supplies any newline).
void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sends later diagnostics to f (stderr when null) and returns the stream used before.
std::FILE* set_diag_stream(std::FILE* f);

}  // namespace pxd
