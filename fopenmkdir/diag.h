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

// Sends later diagnostics to f (stderr when null) and returns the stream used before: the
// process's stream, for the threads whose target names no other. Set it before threads start.
std::FILE* set_diag_stream(std::FILE* f);

// Where one thread's diagnostic lines go: the process's stream, a stream of the caller's, or
// nowhere (a listener still hears them). Every thread has its own, so that one thread silencing
// or capturing its lines cannot send another's elsewhere; an engine state carries one too, which
// its thread takes while the state is installed.
class diag_target {
 public:
  // The process's stream: every thread's target until it is given another.
  constexpr diag_target() = default;
  static constexpr diag_target to(std::FILE* f) { return diag_target(kind::stream, f); }
  static constexpr diag_target nowhere() { return diag_target(kind::nowhere, nullptr); }

 private:
  friend void diag(const char* fmt, ...);
  enum class kind { process, stream, nowhere };
  constexpr diag_target(kind k, std::FILE* f) : kind_(k), stream_(f) {}
  kind kind_ = kind::process;
  std::FILE* stream_ = nullptr;
};

// This thread's target.
diag_target thread_diag_target();
// Sets this thread's target and returns the one before, for the caller to put back (in the
// reverse order of setting, as the scopes below do).
diag_target set_thread_diag_target(diag_target target);

// Told each diagnostic line this thread writes while it is set (the engine's observer hears the
// lines through it). Per thread; returns the listener set before.
using diag_listener = void (*)(std::string_view line);
diag_listener set_diag_listener(diag_listener listener);

// Collects the diagnostic lines this thread writes while it lives, in memory, and sends later
// ones back to where they went before. For callers that compose into a string and want the lines
// beside it. Throws std::bad_alloc when no memory stream can be made.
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
  diag_target previous_;
};

// Sends this thread's diagnostic lines nowhere while it lives, and later ones back to where they
// went before: for the front-end's commands, which tell the same problems located, in their own
// form.
class diag_silence {
 public:
  diag_silence();
  ~diag_silence();
  diag_silence(const diag_silence&) = delete;
  diag_silence& operator=(const diag_silence&) = delete;

 private:
  diag_target previous_;
};

}  // namespace pxd
