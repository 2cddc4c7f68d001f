// The argument reader and the command handlers of the template language.
#pragma once

#include <cstddef>
#include <string>

#include "tape/tape.h"

namespace pxd {

// A break set: 8 bytes, members first, the rest NUL, so NUL belongs to every set.
constexpr std::size_t BREAK_SET_SIZE = 8;
// Ends a value: '@' and the end byte (and NUL).
constexpr char PXD_CHARS_TO_BREAK_VALUE[BREAK_SET_SIZE] = {'@', '\xFF', 0, 0, 0, 0, 0, 0};
// Ends a word (a variable name for g, the numbers of u): ',', ';', space, then the value set.
constexpr char PXD_CHARS_TO_BREAK_WORD[BREAK_SET_SIZE] = {',', ';', ' ', '@', '\xFF', 0, 0, 0};
// Ends a name (for s, m and i): space, then the value set; commas and semicolons belong to it.
constexpr char PXD_CHARS_TO_BREAK_NAME[BREAK_SET_SIZE] = {' ', '@', '\xFF', 0, 0, 0, 0, 0};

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

// b: writes the banner. g: writes a variable. s: sets one. m: renames one.
// u: writes a piece of a text. i: composes another template into out.
// Each reads its own arguments from in and returns 0, or -1 when it failed.
int pxd_handle_info(template_stream& in, sink& out);
int pxd_handle_get(template_stream& in, sink& out);
int pxd_handle_set(template_stream& in, sink& out);
int pxd_handle_move(template_stream& in, sink& out);
int pxd_handle_substring(template_stream& in, sink& out);
int pxd_handle_include(template_stream& in, sink& out);

}  // namespace pxd
