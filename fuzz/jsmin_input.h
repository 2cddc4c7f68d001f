// What the minifier's fuzz target reads from a fuzz input, shared with the tool that replays the
// corpus against a reference tokenizer. An input whose first byte is 0xFF is a sequence of
// tokens: each following byte picks a token and the blank or line break after it, so that the
// fuzzer explores orders of tokens more than soups of bytes. Any other input is code as it is
// (the seeds are real code, which the fuzzer mutates).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace pxd::fuzz {

inline constexpr std::array<std::string_view, 64> JSMIN_VOCABULARY = {
    "a",        "b",       "x1",      "$",      "_",      "\\u0061", "caf\xC3\xA9", "if",
    "else",     "for",     "while",   "do",     "return", "yield",   "await",       "async",
    "function", "class",   "extends", "new",    "typeof", "in",      "of",          "let",
    "case",     "default", "export",  "import", "this",   "1",       "1.5",         ".5",
    "0x1Fn",    "1_0",     "'s'",     "\"d\"",  "`t`",    "`a${",    "}b`",         "/r/g",
    "/",        "/=",      "(",       ")",      "{",      "}",       "[",           "]",
    ";",        ",",       ":",       "?",      "?.",     "?\?=",    "=>",          "=",
    "+",        "++",      "-",       "--",     "<",      "!",       ".",           "#p",
};
inline constexpr std::array<std::string_view, 4> JSMIN_GAPS = {"", " ", "\n", "/*\n*/"};

// The code an input stands for: input itself, or the token sequence built into storage.
inline std::string_view jsmin_input(std::string_view input, std::string& storage) {
  if (input.empty() || static_cast<unsigned char>(input[0]) != 0xFF) return input;
  storage.clear();
  for (char c : input.substr(1)) {
    const auto b = static_cast<unsigned char>(c);
    storage += JSMIN_VOCABULARY[b % JSMIN_VOCABULARY.size()];
    storage += JSMIN_GAPS[b / JSMIN_VOCABULARY.size()];
  }
  return storage;
}

}  // namespace pxd::fuzz
