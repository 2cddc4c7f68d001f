// The argument reader and the command handlers of the template language.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tape/tape.h"

namespace pxd {

// ---------------------------------------------------------------------------------------------
// The grammar of a command: its letter, the arguments it reads and the bytes that end each. The
// engine, the checker's scanner and the checker all read it from COMMAND_GRAMMAR below, so that a
// command or an argument is added in one place.

// A break set: 8 bytes, members first, the rest NUL, so NUL belongs to every set.
constexpr std::size_t BREAK_SET_SIZE = 8;
// Ends a value: '@' and the end byte (and NUL).
constexpr char PXD_CHARS_TO_BREAK_VALUE[BREAK_SET_SIZE] = {'@', '\xFF', 0, 0, 0, 0, 0, 0};
// Ends a word (a variable name for g, the numbers of u): ',', ';', space, then the value set.
constexpr char PXD_CHARS_TO_BREAK_WORD[BREAK_SET_SIZE] = {',', ';', ' ', '@', '\xFF', 0, 0, 0};
// Ends a name (for s, m and i): space, then the value set; commas and semicolons belong to it.
constexpr char PXD_CHARS_TO_BREAK_NAME[BREAK_SET_SIZE] = {' ', '@', '\xFF', 0, 0, 0, 0, 0};

// What the argument reader skips before an argument: NUL, newline, space, ',', ';', '@' and the
// end byte.
constexpr char PXD_SEPARATOR_CHARS[BREAK_SET_SIZE] = {'\0', '\n', ' ', ',', ';', '@', '\xFF', '\0'};

// Results of pxd_commands_check_for_command.
constexpr int PXD_NESTED_COMMAND_RAN = 1328;
constexpr int PXD_NO_NESTED_COMMAND = 132;

// Includes nested deeper than this are refused with a report; a template that includes itself
// must not exhaust the process's files or stack.
constexpr int PXD_MAX_INCLUDE_DEPTH = 64;
// One page composes at most this many included templates, every level counted; later includes
// are refused with a report. The depth limit alone bounds the stack but not the work: a template
// that includes itself twice would be composed 2^64 times, and ten templates that include each
// other ten at a time give a page of gigabytes long before any depth is reached.
constexpr int PXD_MAX_INCLUDES_PER_PAGE = 10000;

// 1 when c equals one of the set's 8 bytes, else 0.
int char_in_array(unsigned char c, const char* set);

// Reads past separators (NUL, newline, space, ',', ';', '@') and returns the first other byte,
// consumed. Returns PXD_END_BYTE at end of input or at a 0xFF byte.
unsigned char pxd_commands_skip_separator_chars(template_stream& in);

// When current is '?', runs the command that follows with its output appended to arg, sets current
// to '@' and returns PXD_NESTED_COMMAND_RAN; otherwise changes nothing and returns
// PXD_NO_NESTED_COMMAND.
int pxd_commands_check_for_command(unsigned char& current, std::string& arg, template_stream& in);

// Reads one argument: separators skipped, then bytes up to one of break_set (consumed, not kept)
// or up to a nested command, whose output ends the argument. Consumers use it as a C string: a
// NUL from a nested command's output ends it there.
std::string pxd_commands_get_value(template_stream& in, const char* break_set);

// atoi's reading of a number argument (leading white space, a sign, digits), clamped to 32 bits
// where atoi's result would be undefined.
std::int32_t pxd_commands_number(const char* s);

// b: writes the banner. g: writes a variable. s: sets one. m: renames one.
// u: writes a piece of a text. i: composes another template into out.
// Each reads its own arguments from in and returns 0, or -1 when it failed.
int pxd_handle_info(template_stream& in, sink& out);
int pxd_handle_get(template_stream& in, sink& out);
int pxd_handle_set(template_stream& in, sink& out);
int pxd_handle_move(template_stream& in, sink& out);
int pxd_handle_substring(template_stream& in, sink& out);
int pxd_handle_include(template_stream& in, sink& out);

// What <@?i NAME@> does once the name is read: for a front-end that composes a template from
// within a reserved include of its own. Returns 0, or -1 when it failed.
int pxd_include(const std::string& name, sink& out);

// Fails the reserved include of name, which cannot be placed for the reason why (a phrase
// without a final stop), with a page note, a diagnostic line and a list_refused refusal.
// Returns -1.
int pxd_include_refused(sink& out, const std::string& name, const std::string& why);

// ---------------------------------------------------------------------------------------------
// The command table

constexpr std::size_t MAX_ARGUMENTS = 3;

// One command: its letter, its handler, and the arguments it reads in order, each with the break
// set that ends it and the name messages give it.
struct command_grammar {
  unsigned char letter;
  command_handler handler;
  std::size_t argument_count;
  std::array<const char*, MAX_ARGUMENTS> breaks;
  std::array<const char*, MAX_ARGUMENTS> argument_names;
};

// Command letters are single bytes, compared case-sensitively.
inline constexpr command_grammar COMMAND_GRAMMAR[] = {
    {'b', pxd_handle_info, 0, {}, {}},
    {'g', pxd_handle_get, 1, {PXD_CHARS_TO_BREAK_WORD}, {"name"}},
    {'i', pxd_handle_include, 1, {PXD_CHARS_TO_BREAK_NAME}, {"name"}},
    {'m',
     pxd_handle_move,
     2,
     {PXD_CHARS_TO_BREAK_NAME, PXD_CHARS_TO_BREAK_NAME},
     {"old name", "new name"}},
    {'s',
     pxd_handle_set,
     2,
     {PXD_CHARS_TO_BREAK_NAME, PXD_CHARS_TO_BREAK_VALUE},
     {"name", "value"}},
    {'u',
     pxd_handle_substring,
     3,
     {PXD_CHARS_TO_BREAK_WORD, PXD_CHARS_TO_BREAK_WORD, PXD_CHARS_TO_BREAK_VALUE},
     {"offset", "length", "text"}},
};

namespace detail {
constexpr std::array<const command_grammar*, 256> grammar_by_letter() {
  std::array<const command_grammar*, 256> table{};
  for (const command_grammar& g : COMMAND_GRAMMAR) table[g.letter] = &g;
  return table;
}
inline constexpr std::array<const command_grammar*, 256> GRAMMAR_BY_LETTER = grammar_by_letter();
}  // namespace detail

// The grammar of the command letter names, or null for a letter that names none.
constexpr const command_grammar* grammar_of(unsigned char letter) {
  return detail::GRAMMAR_BY_LETTER[letter];
}

// The arguments of one command, as its grammar reads them; those past its count stay empty.
using command_arguments = std::array<std::string, MAX_ARGUMENTS>;

// Reads the arguments of the command letter names with pxd_commands_get_value, in order.
command_arguments pxd_commands_read_arguments(template_stream& in, unsigned char letter);

}  // namespace pxd
