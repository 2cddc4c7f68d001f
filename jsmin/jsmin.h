// The tokenizing JavaScript minifier behind `pxd minify` and `pxd build --minify`.
//
// One streaming pass reads ECMAScript 2024 tokens. Whether a slash starts a regular expression or
// divides is decided by the grammar from the previous significant token, with a small stack of
// open brackets that tells a block from an object literal and a control head from a call. Comments
// go, and so does whitespace that keeps no two tokens apart; a line break stays (as one newline)
// wherever automatic semicolon insertion or a restricted production reads it, and wherever the
// tokens cannot tell. Literals and HTML-like comments are copied byte for byte, and the output
// ends in a line break only where the input does. Memory is a few fixed buffers plus one small
// entry per open bracket: it grows with the nesting depth of the code, never with the size of
// the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pxd::jsmin {

struct options {
  // Keeps `/*! ... */` and every comment holding "@license" or "@preserve". A comment counts as a
  // licence only when its marker lies within its first LICENCE_SCAN_LIMIT bytes.
  bool keep_licences = true;
  // Bytes read from the source at a time. Tests make it tiny so that every token of an input
  // falls across a block edge somewhere.
  std::size_t block_size = 1 << 16;
  // Threads that minify a stream from a source to a sink: 1 runs in one pass on the caller's
  // thread; more cut the input into chunks of chunk_size bytes (at line starts where they can)
  // that are minified on their own threads from a guessed start, each result taken only where
  // the guess proves right, so that the output, errors and places stay those of one pass. 0
  // takes as many as the machine has processors, within what the buffers may take. Inputs of
  // less than three chunks run in one pass.
  unsigned threads = 1;
  std::size_t chunk_size = 1 << 16;
};

// The most threads a minifier runs.
inline constexpr std::size_t MAX_THREADS = 16;

// How far into a comment a licence marker is looked for; bounds the memory a comment can take.
inline constexpr std::size_t LICENCE_SCAN_LIMIT = 1 << 16;
// Brackets, braces, parentheses and template substitutions open at once; deeper input is refused.
inline constexpr std::size_t MAX_NESTING = 1 << 16;

enum class status { ok, syntax_error, read_error, write_error };

struct result {
  status code = status::ok;
  // For a syntax error: "unterminated string literal", "unmatched ')'" and the like.
  std::string message;
  // 1-based place of the construct at fault (a literal's opening quote, a bracket); 0 when the
  // run succeeded or failed on input/output. Lines end at "\n", U+2028 and U+2029; columns
  // count bytes.
  std::int64_t line = 0, column = 0;
  std::int64_t offset = 0;  // bytes before that place, for callers that locate by offset
  int errno_value = 0;      // the reason for a read or write error
  bool ok() const { return code == status::ok; }
};

// Where the bytes come from: read() fills up to n bytes and returns their count, 0 at the end of
// the input, -1 on failure with errno set.
class source {
 public:
  virtual ~source() = default;
  virtual std::ptrdiff_t read(char* buf, std::size_t n) = 0;
};

// Where the bytes go: write() takes all n bytes or returns false with errno set.
class sink {
 public:
  virtual ~sink() = default;
  virtual bool write(const char* data, std::size_t n) = 0;
};

// A borrowed file descriptor; reading retries after a signal.
class fd_source final : public source {
 public:
  explicit fd_source(int fd) : fd_(fd) {}
  std::ptrdiff_t read(char* buf, std::size_t n) override;

 private:
  int fd_;
};

// A borrowed file descriptor; writes go on after short writes and signals.
class fd_sink final : public sink {
 public:
  explicit fd_sink(int fd) : fd_(fd) {}
  bool write(const char* data, std::size_t n) override;

 private:
  int fd_;
};

// Appends to a string the caller owns.
class string_sink final : public sink {
 public:
  explicit string_sink(std::string& out) : out_(out) {}
  bool write(const char* data, std::size_t n) override {
    out_.append(data, n);
    return true;
  }

 private:
  std::string& out_;
};

// Minifies everything in reads until its end into out. On an error the run stops: out has been
// given part of the output, so callers that must leave a file untouched write to a temporary.
[[nodiscard]] result minify(source& in, sink& out, const options& opts = {});

// The same over bytes held in memory (no copy of the input is made).
[[nodiscard]] result minify(std::string_view in, std::string& out, const options& opts = {});

// Tokens as the minifier reads them, for comparison with a reference tokenizer. A template
// literal is split as parsers split it: "`", the text up to "${" or "`" (possibly empty), "${",
// the tokens of the substitution, "}", the next text, and so on to the closing "`".
enum class token_kind : std::uint8_t {
  name,          // identifier or keyword
  private_name,  // #x
  number,
  string,
  template_part,  // "`", "${", the "}" that ends a substitution, or the text between them
  regex,
  punctuator,
};

struct token {
  token_kind kind;
  std::string text;
};

[[nodiscard]] result tokenize(std::string_view in, std::vector<token>& out);

}  // namespace pxd::jsmin
