// The stylesheet minifier behind `pxd minify` on .css files and `pxd build --minify`.
//
// One streaming pass reads CSS tokens as browsers read them, error recovery included: a string
// cut by a line break, a bad url(, an unmatched bracket are copied as read, never repaired.
// Comments go, except `/*! ... */` licence comments; whitespace goes wherever neither a token
// boundary nor the meaning of the rule depends on it, and every token is copied byte for byte:
// nothing is rewritten, merged or reordered. Whitespace stays where it means something: between
// the compound selectors of a descendant combinator, between the values of a declaration
// (`0 auto`), around + and - in calc(), inside custom property values, strings and urls, and
// in at-rule preludes (`screen and (...)`). Memory is two fixed buffers and one byte per open
// bracket up to MAX_NESTING; deeper input is still minified, keeping all its whitespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsmin/jsmin.h"

namespace pxd::cssmin {

// The kit's byte streams (file descriptors, strings), shared with the JavaScript minifier.
using jsmin::fd_sink;
using jsmin::fd_source;
using jsmin::sink;
using jsmin::source;
using jsmin::string_sink;

struct options {
  // Keeps `/*! ... */` comments.
  bool keep_licences = true;
  // Bytes read from the source at a time. Tests make it tiny so that every token of an input
  // falls across a block edge somewhere.
  std::size_t block_size = 1 << 16;
  // Threads that minify a stream from a source to a sink: 1 runs in one pass on the caller's
  // thread; more cut the input into chunks of at most chunk_size bytes, each ending after a "}"
  // where it has one, that are minified on their own threads from the guess that they begin
  // between two rules of the style sheet, each result taken only where the guess proves right,
  // so that the output and a read error's place stay those of one pass. 0 takes as many as the
  // machine has processors, within what the buffers may take.
  unsigned threads = 1;
  std::size_t chunk_size = 1 << 16;
};

// Brackets whose kind is tracked; past this depth the rest of the input keeps its whitespace.
inline constexpr std::size_t MAX_NESTING = 1 << 12;

// Every input is a stylesheet (CSS has no syntax errors, only recovery): a run fails only when
// reading or writing does.
enum class status { ok, read_error, write_error };

struct result {
  status code = status::ok;
  // For a read error: the 1-based place just past the last byte read (lines counted by "\n",
  // columns in bytes).
  std::int64_t line = 0, column = 0;
  int errno_value = 0;  // the reason for a read or write error
  bool ok() const { return code == status::ok; }
};

// Minifies everything in reads until its end into out. On an error out has been given part of
// the output, so callers that must leave a file untouched write to a temporary.
[[nodiscard]] result minify(source& in, sink& out, const options& opts = {});

// The same over bytes held in memory.
[[nodiscard]] result minify(std::string_view in, std::string& out, const options& opts = {});

// The tokens as the minifier reads them, for comparison with a reference tokenizer; comments
// are tokens here, whitespace runs too.
enum class token_kind : std::uint8_t {
  ident,
  function,
  at_keyword,
  hash,
  string,
  bad_string,
  url,
  bad_url,
  delim,
  number,
  percentage,
  dimension,
  whitespace,
  cdo,
  cdc,
  colon,
  semicolon,
  comma,
  open_square,
  close_square,
  open_paren,
  close_paren,
  open_curly,
  close_curly,
  comment,
};

// The name the reference tokenizer gives a kind ("ident-token", "comment"...).
std::string_view kind_name(token_kind kind);

struct token {
  token_kind kind;
  std::string text;
};

[[nodiscard]] std::vector<token> tokenize(std::string_view in);

}  // namespace pxd::cssmin

namespace pxd::cssmin {

// Inlining the local stylesheets that @import rules name, for a bundle or a minified copy.
//
// An @import at the top of a stylesheet (before any rule but @charset, @layer statements and other
// imports, where browsers read it) whose url is relative (no scheme, host, query, fragment,
// leading '/' or escape) and which names no media query, layer or supports() condition is
// replaced by the stylesheet it names, itself inlined in turn. Each stylesheet is inlined once
// per output: a second import of it, or one that would close a cycle, goes. When any import at
// the top of a stylesheet cannot be inlined, none of its imports is: the inlined rules would come
// before it, where browsers ignore an @import.
struct import_reader {
  virtual ~import_reader() = default;
  // The bytes of the stylesheet at path (relative to the site, '/'-separated, normalised);
  // false when it cannot be read.
  virtual bool read(const std::string& path, std::string& bytes) = 0;
};

struct import_outcome {
  std::vector<std::string> inlined;  // the stylesheets inlined, in order
  // Imports cut because they would close a cycle: the importing stylesheet, then the one named.
  std::vector<std::pair<std::string, std::string>> cycles;
  std::vector<std::string> unreadable;  // imports kept as written: their file could not be read
};

// css, the stylesheet at path, with its local imports inlined. seen holds the stylesheets
// already in the output, path among them (callers bundling several add each part).
std::string inline_imports(std::string_view css, const std::string& path, import_reader& reader,
                           std::vector<std::string>& seen, import_outcome& outcome);

}  // namespace pxd::cssmin
