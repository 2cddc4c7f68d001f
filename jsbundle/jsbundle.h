// The bundler: concatenates the files of one directory whose names end in a given extension into
// one bundle file, in ascending byte order of the names, each after a comment that names its path.
#pragma once

#include <string>
#include <string_view>

namespace pxd {

// True when the tail of name from its last '.' equals extension, byte for byte. "." and ".."
// never match, nor does a name without '.': "app.min.js" matches ".js" but not ".min.js", and
// ".js" matches ".js" (the whole name is its tail).
bool matches_extension(std::string_view name, std::string_view extension);

// The comment that precedes an entry's bytes in a bundle: a newline, "/* ", the path, " */" and
// a newline. A "*/" in the path would end the comment early and run the rest as code, so it is
// written "*\/"; every other path stands as it is.
std::string separator_comment(std::string_view path);

// Writes to bundle_path (its parent directories created on demand), for each entry of source_dir
// that matches extension, in ascending byte order of the names: the entry's separator comment,
// then its bytes unchanged. source_dir is a plain prefix of each path, so it ends in '/'. Every
// bundled entry and every failure gets a "[jsbundle]" line on standard error.
// All or nothing: the new bundle replaces the old one only when every matching entry was copied
// whole; otherwise the run still reports every entry and the previous bundle stays as it was.
// The bundle itself (an earlier bundle of the folder, or a link to it) is skipped; a bundle path
// that names a matching source file, not a bundle of this folder, is refused before anything is
// written. An entry that is a FIFO, socket or device fails (a FIFO would block the run).
// Returns 0 when the bundle was written, 1 after any failure: the directory cannot be scanned,
// the bundle would replace a source, cannot be opened or written, an entry cannot be copied.
[[nodiscard]] int bundle_js(const char* bundle_path, const char* source_dir, const char* extension);

}  // namespace pxd
