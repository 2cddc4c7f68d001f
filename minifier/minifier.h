// The JavaScript minifier behind jsshrink: one forward pass over the bytes with one character of
// look-ahead. Comments go, whitespace that keeps no two tokens apart goes, runs of whitespace
// collapse to one character, and string, template and regular-expression literals are copied
// through (control bytes normalised). Memory use is two fixed buffers whatever the input size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pxd {

// Why a pass stopped early. The four input errors end the run; the output keeps what was
// written before them.
enum class minify_error {
  none,
  unterminated_comment,  // end of input inside a block comment
  unterminated_string,   // end of input inside a string or template literal
  unterminated_set,      // inside a regex character class, or "//" or "/*" right after a regex
  unterminated_regex,    // end of input inside a regular-expression literal
  read_failed,           // the source could not be read; see errno_value
  write_failed,          // the output could not be written; see errno_value
};

// "Unterminated comment." and its siblings for the four input errors; "" for the others.
const char* minify_error_message(minify_error e);

struct minify_options {
  // Bytes taken from the source at a time. Tests make it tiny so that every byte of an input
  // falls on a block edge somewhere.
  std::size_t block_size = 1 << 17;
  // Scanning shortcuts (literal bodies, comment bodies, identifier and blank runs). They write
  // exactly the bytes of the character-at-a-time path, which stays available for comparison.
  bool fast_paths = true;
};

struct minify_result {
  std::string out;  // everything written, up to the error when there was one
  minify_error error = minify_error::none;
};

// Minifies bytes held in memory. Never exits and never touches a file: an input error shows in
// the result, with out holding what was written before it.
minify_result minify_bytes(std::string_view source, const minify_options& options = {});

// What minify_js could not do around the pass itself.
enum class file_failure {
  none,
  same_file,     // the output path names the source file; nothing was opened
  open_source,   // the output was not touched
  open_output,   // nothing was read
  read_source,   // the previous output stays as it was (none stays none)
  write_output,  // a write, the flush, the close or the rename failed; as for read_source
};

struct minify_js_result {
  minify_error input = minify_error::none;  // one of the four input errors, or none
  file_failure file = file_failure::none;
  int errno_value = 0;  // the reason for a file failure
  std::string reason;   // its text when errno does not say it (a dangling link), else empty
  bool ok() const { return input == minify_error::none && file == file_failure::none; }
};

// Minifies the file at source_path into output_path, creating the output's missing parent
// directories, all or nothing: the output is written into a temporary file and replaces the old
// one only when the source was read whole and every write succeeded; after an input error it
// holds what was written before the error. The source is opened first, and an output that names
// the source file itself is refused before anything is opened.
[[nodiscard]] minify_js_result minify_js(const char* source_path, const char* output_path);

// The lines jsshrink prints on standard error for a result, each ending in a newline: the
// "JSMIN Error: " line of an input error, then the line of a file failure. "" when ok.
std::string failure_text(const minify_js_result& r, const char* source_path,
                         const char* output_path);

}  // namespace pxd
