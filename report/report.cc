/*
 * Turns a problem with byte offsets into a text or JSON message. format_problem() picks the form,
 * and both forms ask line_finder for positions; it scans a file for newlines once, keeps their
 * offsets in a map, and answers later questions by binary search. Calls to provide() put bytes
 * from memory into that same map, so they need to come before the first lookup to spare a disk
 * read. JSON strings go through json_string(), which checks UTF-8 sequence by sequence.
 */
#include "report/report.h"

#include <sys/stat.h>

#include <algorithm>

#include "fopenmkdir/fopenmkdir.h"

namespace pxd {

const char* severity_name(severity s) {
  switch (s) {
    case severity::error:
      return "error";
    case severity::warning:
      return "warning";
    case severity::note:
      return "note";
  }
  // Reached for a value outside the enumerators, which is then reported as an error.
  return "error";
}

// ---------------------------------------------------------------------------------------------
// line_finder

namespace {
std::vector<std::uint64_t> newline_offsets(std::string_view bytes) {
  std::vector<std::uint64_t> at;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\n') at.push_back(i);
  return at;
}
}  // namespace

void line_finder::provide(const std::string& file, std::string_view bytes) {
  // Replaces offsets already held for the file, whether provided or read from disk.
  newlines_[file] = newline_offsets(bytes);
}

const std::vector<std::uint64_t>& line_finder::newlines_of(const std::string& file) {
  auto it = newlines_.find(file);
  if (it != newlines_.end()) return it->second;
  std::vector<std::uint64_t> at;
  // Only a regular file: a FIFO or a device must not hang or be drained here.
  const fd_owner fd(open_for_reading(file.c_str(), fifo_open::no_wait));
  struct stat st;
  // The type is checked on the open descriptor, so it describes the very file that is read next.
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    char block[64 * 1024];
    std::uint64_t offset = 0;
    for (ssize_t n; (n = read_retrying(fd.get(), block, sizeof block)) > 0;) {
      for (ssize_t i = 0; i < n; ++i)
        if (block[i] == '\n') at.push_back(offset + static_cast<std::uint64_t>(i));
      // Keeps offsets relative to the file: after a full first block, a newline at index 5 of the
      // next is recorded as 65541. A read error ends the loop with the newlines found so far.
      offset += static_cast<std::uint64_t>(n);
    }
  }
  // Stored even when empty, so a file that could not be read is not tried again. Map nodes do not
  // move, so the returned reference survives later insertions.
  return newlines_.emplace(file, std::move(at)).first->second;
}

line_column line_finder::find(const source_location& at) {
  const auto& nl = newlines_of(at.file);
  // The newlines strictly before the offset: a newline byte itself is the last column of its line.
  const auto before = std::lower_bound(nl.begin(), nl.end(), at.offset);
  const auto count = static_cast<std::uint64_t>(before - nl.begin());
  const std::uint64_t line_start = count == 0 ? 0 : *(before - 1) + 1;
  return {count + 1, at.offset - line_start + 1};
}

// ---------------------------------------------------------------------------------------------
// Forms

namespace {

std::string located(const source_location& at, line_finder& lines) {
  const line_column lc = lines.find(at);
  return at.file + ":" + std::to_string(lc.line) + ":" + std::to_string(lc.column) + ": ";
}

// Length of the UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read, since a sequence may be cut off by the end
  // of s.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string json_string(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t n = c >= 0x80 ? utf8_length(s, i) : 0; n != 0) {
      // The whole sequence is copied at once, so its continuation bytes are not examined on their
      // own.
      out.append(s, i, n);
      i += n;
    } else {
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
      ++i;
    }
  }
  out += '"';
  return out;
}

std::string format_text(const problem& p, line_finder& lines) {
  const std::string here = located(p.where, lines);
  std::string out = here + severity_name(p.level) + ": " + p.text + " [" + p.rule + "]\n";
  for (const std::string& n : p.notes) out += here + "note: " + n + "\n";
  for (const source_location& from : p.included_from)
    out += located(from, lines) + "note: included from here\n";
  return out;
}

std::string format_json(const problem& p, line_finder& lines) {
  // Yields the fields without braces, so they can open the main object and also fill the objects
  // of include_stack.
  const auto place = [&](const source_location& at) {
    const line_column lc = lines.find(at);
    return "\"file\":" + json_string(at.file) + ",\"line\":" + std::to_string(lc.line) +
           ",\"column\":" + std::to_string(lc.column);
  };
  std::string out = "{" + place(p.where) + ",\"severity\":\"" + severity_name(p.level) +
                    "\",\"rule\":" + json_string(p.rule) + ",\"text\":" + json_string(p.text) +
                    ",\"notes\":[";
  for (std::size_t i = 0; i < p.notes.size(); ++i)
    out += (i == 0 ? "" : ",") + json_string(p.notes[i]);
  out += "],\"include_stack\":[";
  for (std::size_t i = 0; i < p.included_from.size(); ++i)
    out += (i == 0 ? "{" : ",{") + place(p.included_from[i]) + "}";
  // This is the one raw newline in the output, as json_string() escapes those inside strings;
  // readers can split on it.
  out += "]}\n";
  return out;
}

std::string format_problem(const problem& p, report_format f, line_finder& lines) {
  return f == report_format::json ? format_json(p, lines) : format_text(p, lines);
}

}  // namespace pxd
