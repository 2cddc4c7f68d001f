// The argument reader and each command handler on arbitrary argument bytes. The first byte picks
// what runs: the reader with one of the three break sets, or one of the handlers b g s m u i,
// right after its letter as the command processor calls it; its top bit preloads a few
// variables. The rest of the input is the template stream.
//
// Where the argument bytes hold no '?', so that no nested command can run, the reader and the
// substring command are checked against plain models written from their rules: the argument
// read, the bytes consumed, and the piece written. Inputs holding a '/' are skipped, as in the
// composer's target, so that no include leaves the scratch folder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pxd_version.h"
#include "pxdcommands/pxdcommands.h"
#include "pxdvar/pxdvar.h"
#include "tape/tape.h"

namespace {

using pxd::PXD_END_BYTE;

constexpr char WORD_SET[pxd::BREAK_SET_SIZE] = {',', ';', ' ', '@', '\xFF', 0, 0, 0};
constexpr char NAME_SET[pxd::BREAK_SET_SIZE] = {' ', '@', '\xFF', 0, 0, 0, 0, 0};
const char* const SETS[] = {WORD_SET, NAME_SET, pxd::PXD_CHARS_TO_BREAK_VALUE};

// The reader's rules over bytes without '?': separators (NUL, newline, space, ',', ';', '@') are
// skipped, then bytes are collected up to a byte of the set, which is consumed. A 0xFF byte, in
// the template or as the end of input, is a separator that ends the skip with an empty argument:
// that choice is the engine's, and the model follows it. Returns the argument and advances at
// past every byte consumed.
std::string model_value(std::string_view in, std::size_t& at, std::string_view set) {
  const auto is_separator = [](unsigned char c) {
    return c == 0 || c == '\n' || c == ' ' || c == ',' || c == ';' || c == '@';
  };
  while (at < in.size() && is_separator(static_cast<unsigned char>(in[at]))) ++at;
  if (at == in.size()) return "";
  if (static_cast<unsigned char>(in[at]) == PXD_END_BYTE) {
    ++at;
    return "";
  }
  // The first byte is never a break byte: every break byte is a separator.
  const std::size_t start = at++;
  while (at < in.size() && in[at] != '\0' && set.find(in[at]) == std::string_view::npos) ++at;
  const std::string arg(in.substr(start, at - start));
  if (at < in.size()) ++at;  // the break byte
  return arg;
}

// atoi's reading, or nothing when the number does not fit 32 bits (the engine's choice there
// is its own).
std::optional<std::int64_t> model_atoi(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  std::int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > INT32_MAX) return std::nullopt;
  }
  return negative ? -v : v;
}

void check_reader(std::string_view rest, int which) {
  const char* set = SETS[which];
  pxd::template_stream in(rest);
  const std::string got = pxd::pxd_commands_get_value(in, set);
  if (rest.find('?') != std::string_view::npos) return;
  std::size_t at = 0;
  const std::string want = model_value(rest, at, std::string_view(set, std::strlen(set)));
  FUZZ_CHECK(got == want);
  FUZZ_CHECK(in.position() == at);
}

void check_substring(std::string_view rest, const std::string& page, int result) {
  if (rest.find('?') != std::string_view::npos) return;
  std::size_t at = 0;
  const std::string offset_arg = model_value(rest, at, ",; @\xFF");
  const std::string length_arg = model_value(rest, at, ",; @\xFF");
  const std::string text = model_value(rest, at, "@\xFF");
  const auto offset32 = model_atoi(offset_arg), length32 = model_atoi(length_arg);
  if (!offset32 || !length32) return;
  const auto len = static_cast<std::int64_t>(text.size());
  std::int64_t offset = *offset32 < 0 ? len + *offset32 : *offset32;
  if (offset > len || offset < 0) {
    FUZZ_CHECK(result == -1);
    FUZZ_CHECK(page.starts_with("\nPlexidon substring: "));
    return;
  }
  std::int64_t end = len;
  if (*length32 >= 0) {
    end = offset + *length32 < len ? offset + *length32 : len;
  } else if (len + *length32 >= offset) {
    end = len + *length32;
  }
  FUZZ_CHECK(result == 0);
  FUZZ_CHECK(page ==
             text.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(end - offset)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pxd::fuzz::enter_scratch_dir("pxd-commands-fuzz");
  pxd::fuzz::put_file("a", "bare a\n");
  pxd::fuzz::put_file("b.pxd", "<@?s v from-b@>b<@?g v@>\n");
  pxd::fuzz::put_file("incs.pxd", "#comment\nx<@?i incs@>\n");
  pxd::fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (rest.find('/') != std::string_view::npos) return -1;
  pxd::pxd_var_reset();
  if ((data[0] & 0x80) != 0) {
    char v1[] = "x y", v2[] = "inc ", v3[] = "a";
    pxd::pxd_var_set("a", v1);
    pxd::pxd_var_set("pxd_include_path", v2);
    pxd::pxd_var_set("p", v3);
  }
  const int which = (data[0] & 0x7F) % 9;
  if (which < 3) {
    check_reader(rest, which);
    return 0;
  }
  const pxd::command_handler handlers[] = {pxd::pxd_handle_info,      pxd::pxd_handle_get,
                                           pxd::pxd_handle_set,       pxd::pxd_handle_move,
                                           pxd::pxd_handle_substring, pxd::pxd_handle_include};
  pxd::template_stream in(rest);
  pxd::sink out = pxd::sink::to_memory();
  const int result = handlers[which - 3](in, out);
  FUZZ_CHECK(result == 0 || result == -1);
  FUZZ_CHECK(in.position() <= rest.size());
  const std::string page(out.contents());
  switch (which) {
    case 3:  // b reads nothing
      FUZZ_CHECK(in.position() == 0 && result == 0 && page == pxd::ENGINE_BANNER);
      break;
    case 4:  // g never fails
      FUZZ_CHECK(result == 0);
      break;
    case 7:
      check_substring(rest, page, result);
      break;
    default:
      break;
  }
  return 0;
}
