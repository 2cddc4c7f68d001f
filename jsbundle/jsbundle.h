// The bundler: concatenates the files of one directory whose names end in a given extension into
// one bundle file, in ascending byte order of the names, each after a comment that names its path.
#pragma once

#include <string_view>

namespace pxd {

// True when the tail of name from its last '.' equals extension, byte for byte. "." and ".."
// never match, nor does a name without '.': "app.min.js" matches ".js" but not ".min.js", and
// ".js" matches ".js" (the whole name is its tail).
bool matches_extension(std::string_view name, std::string_view extension);

// Writes to bundle_path (its parent directories created on demand), for each entry of source_dir
// that matches extension, whatever its kind, in ascending byte order of the names: the line
// "/* " source_dir name " */" after a newline, then the entry's bytes unchanged. source_dir is a
// plain prefix of each path, so it ends in '/'. The bundle itself is never copied into itself.
// Every bundled entry and every failure gets a "[jsbundle]" line on standard error.
// Returns 0 when every matching entry was copied whole, 1 after any failure: the bundle cannot be
// opened or written, the directory cannot be scanned, an entry cannot be opened or read.
[[nodiscard]] int bundle_js(const char* bundle_path, const char* source_dir, const char* extension);

}  // namespace pxd
