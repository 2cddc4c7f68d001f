// Located problems and the two forms the front-end prints them in: the compilers' text form
// ("FILE:LINE:COL: error: TEXT [RULE]", then its notes) that editors and CI annotators jump to,
// and JSON lines for editor plugins.
//
// A problem holds a byte offset, not a line and column: those are found only when a message is
// printed, by counting the newlines of the file up to the offset, so that a clean run reads no
// template twice.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pxd {

enum class severity { error, warning, note };

// "error", "warning" or "note": the word both forms print.
const char* severity_name(severity s);

// A byte in a template: the path as the user gave it or as an include opened it, and the count
// of bytes before it.
struct source_location {
  std::string file;
  std::uint64_t offset = 0;
  bool operator==(const source_location&) const = default;
};

struct problem {
  source_location where;
  severity level = severity::error;
  std::string rule;  // short kebab-case name, printed in brackets and accepted by --werror
  std::string text;
  // More about the problem, each printed as a note at the same place (the candidates an include
  // tried, the value a read would show).
  std::vector<std::string> notes;
  // The include tags that brought where.file into the page, innermost first.
  std::vector<source_location> included_from;
};

struct line_column {
  std::uint64_t line = 1;    // 1-based
  std::uint64_t column = 1;  // 1-based, in bytes (as compilers count by default)
  bool operator==(const line_column&) const = default;
};

// Turns offsets into lines and columns. Each file is read once, the first time a message in it is
// printed; a file that cannot be read counts as empty (its offsets land on line 1).
class line_finder {
 public:
  line_column find(const source_location& at);
  // Gives the bytes of a file that is not on disk, or not any more as it was composed.
  void provide(const std::string& file, std::string_view bytes);

 private:
  const std::vector<std::uint64_t>& newlines_of(const std::string& file);
  std::map<std::string, std::vector<std::uint64_t>> newlines_;
};

enum class report_format { text, json };

// The text form, every line ending in a newline:
//   FILE:LINE:COL: SEVERITY: TEXT [RULE]
//   FILE:LINE:COL: note: NOTE                       (for each note)
//   FILE:LINE:COL: note: included from here          (for each include on the stack)
std::string format_text(const problem& p, line_finder& lines);

// One JSON object on one line, ending in a newline: file, line, column, severity, rule, text,
// notes (strings), include_stack (objects with file, line, column; innermost first).
std::string format_json(const problem& p, line_finder& lines);

std::string format_problem(const problem& p, report_format f, line_finder& lines);

// s as a JSON string literal, quotes included. Valid UTF-8 passes through; control bytes and
// bytes that are not UTF-8 are written as \u00XX escapes of the byte's value.
std::string json_string(std::string_view s);

// Problems counted by severity, for summaries and exit statuses.
struct problem_counts {
  int errors = 0;
  int warnings = 0;
  void add(const problem& p) {
    if (p.level == severity::error) ++errors;
    if (p.level == severity::warning) ++warnings;
  }
};

}  // namespace pxd
