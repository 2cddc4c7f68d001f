#include "pxdcommands/pxdcommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "fopenmkdir/diag.h"
#include "fopenmkdir/fopenmkdir.h"
#include "pxd_version.h"
#include "pxdvar/pxdvar.h"

namespace pxd {

// ---------------------------------------------------------------------------------------------
// Argument reader

namespace {

constexpr char SEPARATORS[BREAK_SET_SIZE] = {'\0', '\n', ' ', ',', ';', '@', '\xFF', '\0'};

// The word set (',', ';', space) and the name set (space) end in the value set's bytes, built
// afresh by each call as the handlers always have.
struct break_set {
  char bytes[BREAK_SET_BUFFER] = {};
  explicit break_set(const char* prefix) {
    strlcpy(bytes, prefix, sizeof bytes);
    strlcat(bytes, PXD_CHARS_TO_BREAK_VALUE, sizeof bytes);
  }
};
break_set word_break_set() { return break_set(",; "); }
break_set name_break_set() { return break_set(" "); }

[[noreturn]] void out_of_memory(const char* line) {
  diag("%s", line);
  std::exit(EXIT_FAILURE);
}

}  // namespace

int char_in_array(unsigned char c, const char* set) {
  for (std::size_t i = 0; i < BREAK_SET_SIZE; ++i)
    if (static_cast<unsigned char>(set[i]) == c) return 1;
  return 0;
}

unsigned char pxd_commands_skip_separator_chars(template_stream& in) {
  unsigned char c = in.get();
  while (c != PXD_END_BYTE && char_in_array(c, SEPARATORS)) c = in.get();
  return c;
}

int pxd_commands_check_for_command(unsigned char& current, std::string& arg, template_stream& in) {
  if (current != '?') return PXD_NO_NESTED_COMMAND;
  try {
    sink nested = sink::to_memory();
    if (pxd_command_processor(in, nested) != 0) {
      diag(
          "[pxdcommands] pxd_commands_check_for_command: command, passed as argument, didn't "
          "return success. Going on.\n");
    }
    arg.append(nested.contents());
  } catch (const std::bad_alloc&) {
    out_of_memory("[pxdcommands] pxd_commands_check_for_command: CRITICAL OUT-OF-MEMORY.\n");
  }
  current = '@';
  return PXD_NESTED_COMMAND_RAN;
}

std::string pxd_commands_get_value(template_stream& in, const char* break_set) {
  try {
    std::string arg;  // grows geometrically; most names fit its inline room and allocate nothing
    unsigned char c = pxd_commands_skip_separator_chars(in);
    for (;;) {
      if (char_in_array(c, break_set)) return arg;
      if (c == '?' && pxd_commands_check_for_command(c, arg, in) == PXD_NESTED_COMMAND_RAN)
        continue;
      arg.push_back(static_cast<char>(c));
      c = in.get();
    }
  } catch (const std::bad_alloc&) {
    out_of_memory("[pxdcommands] pxd_commands_get_value: CRITICAL OUT-OF-MEMORY, FUCK!\n");
  }
}

// ---------------------------------------------------------------------------------------------
// b g s m

int pxd_handle_info(template_stream&, sink& out) {
  out.write(ENGINE_BANNER);
  return 0;
}

int pxd_handle_get(template_stream& in, sink& out) {
  const break_set words = word_break_set();
  const std::string name = pxd_commands_get_value(in, words.bytes);
  const char* value = pxd_var_get(name.c_str());
  out.write(value, std::strlen(value));
  out.flush();
  return 0;
}

int pxd_handle_set(template_stream& in, sink& out) {
  const break_set names = name_break_set();
  const std::string name = pxd_commands_get_value(in, names.bytes);
  std::string value = pxd_commands_get_value(in, PXD_CHARS_TO_BREAK_VALUE);
  const int result = pxd_var_set(name.c_str(), value.data());
  out.flush();
  return result;
}

int pxd_handle_move(template_stream& in, sink& out) {
  const break_set names = name_break_set();
  const std::string old_name = pxd_commands_get_value(in, names.bytes);
  const std::string new_name = pxd_commands_get_value(in, names.bytes);
  const int result = pxd_var_mv(old_name.c_str(), new_name.c_str());
  out.flush();
  return result;
}

// ---------------------------------------------------------------------------------------------
// u

namespace {

// atoi's reading (leading white space, a sign, digits), clamped to 32 bits instead of undefined.
std::int32_t to_int32(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  const bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  std::int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    if (v > static_cast<std::int64_t>(INT32_MAX) + 1) v = static_cast<std::int64_t>(INT32_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  return static_cast<std::int32_t>(v);
}

}  // namespace

int pxd_handle_substring(template_stream& in, sink& out) {
  const break_set words = word_break_set();
  const std::string offset_arg = pxd_commands_get_value(in, words.bytes);
  const std::string length_arg = pxd_commands_get_value(in, words.bytes);
  const std::string text_arg = pxd_commands_get_value(in, PXD_CHARS_TO_BREAK_VALUE);
  const char* text = text_arg.c_str();
  // 64-bit throughout: no offset or length overflows, whatever the text's size.
  const auto text_len = static_cast<std::int64_t>(std::strlen(text));
  std::int64_t offset = to_int32(offset_arg.c_str());
  if (offset < 0) offset = text_len + offset;  // counted from the end

  int result = 0;
  if (offset >= 0 && text_len < offset) {
    diag(
        "[pxdcommands] pxd_handle_substring: string lenght (%ld) is less than offset (%d). fuck "
        "you.\n",
        static_cast<long>(text_len), static_cast<int>(offset));
    out.printf("\nPlexidon substring: string length of %ld is less than offset of %d.\n",
               static_cast<long>(text_len), static_cast<int>(offset));
    result = -1;
  } else if (offset < 0) {
    // offset >= -2^31 here: the magnitude of a 32-bit number minus a non-negative length.
    diag(
        "[pxdcommands] pxd_handle_substring: supplied negative offset after calculation (%d) is "
        "negative. failing...\n",
        static_cast<int>(offset));
    out.printf(
        "\nPlexidon substring: supplied negative offset after calculation (%d) is "
        "negative.\n",
        static_cast<int>(offset));
    result = -1;
  } else {
    const std::int64_t length = to_int32(length_arg.c_str());
    std::int64_t end = text_len;
    if (length >= 0) {
      if (length < text_len - offset) end = offset + length;
    } else if (const std::int64_t cut = text_len + length; cut >= offset) {
      end = cut;  // a cut point before the offset does not limit the piece
    }
    out.write(text + offset, static_cast<std::size_t>(end - offset));
  }
  out.flush();
  return result;
}

// ---------------------------------------------------------------------------------------------
// i

namespace {

constexpr std::size_t CANDIDATE_BUFFER = PATH_LIMIT;
constexpr std::string_view TEMPLATE_SUFFIX = ".pxd";
int include_depth = 0;
int includes_in_tree = 0;  // templates composed since the include at depth 0 began

// Opens a candidate for reading. A folder exists but is no template, so the search goes on past
// it: 'nav' finds 'nav.pxd' beside a folder 'nav'.
int open_template(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens prefix + name + suffix, built in a buffer of CANDIDATE_BUFFER bytes; a candidate that
// does not fit counts as not found.
int open_candidate(std::string_view prefix, std::string_view name, std::string_view suffix) {
  char candidate[CANDIDATE_BUFFER];
  const std::size_t len = prefix.size() + name.size() + suffix.size();
  if (len >= sizeof candidate) return -1;
  char* end = candidate;
  for (const std::string_view part : {prefix, name, suffix})
    end = std::copy(part.begin(), part.end(), end);
  *end = '\0';
  return open_template(candidate);
}

// The first candidate that opens, in the order: name, name.pxd, then for each entry of the path
// from the last to the first, entry+name and entry+name.pxd. -1 when none opens.
int find_include(const char* name, bool& path_undefined) {
  const std::string_view bare(name);
  int fd = open_template(name);
  if (fd >= 0) return fd;
  const char* path = pxd_var_get("pxd_include_path");
  fd = open_candidate({}, bare, TEMPLATE_SUFFIX);
  if (fd >= 0) return fd;
  path_undefined = std::strcmp(path, PXD_UNDEFINED) == 0;
  if (path_undefined) return -1;
  // The path's own value stays as it is; entries are cut from a view of it.
  std::string_view rest(path);
  for (;;) {
    const std::size_t space = rest.rfind(' ');
    const std::string_view entry = space == std::string_view::npos ? rest : rest.substr(space + 1);
    fd = open_candidate(entry, bare, {});
    if (fd < 0) fd = open_candidate(entry, bare, TEMPLATE_SUFFIX);
    if (fd >= 0 || space == std::string_view::npos) return fd;
    rest = rest.substr(0, space);
  }
}

}  // namespace

int pxd_handle_include(template_stream& in, sink& out) {
  const break_set names = name_break_set();
  const std::string name_arg = pxd_commands_get_value(in, names.bytes);
  const char* name = name_arg.c_str();
  if (include_depth >= PXD_MAX_INCLUDE_DEPTH) {
    out.printf(
        "\nPlexidon include error. File \"%s\" not included: includes nested deeper than "
        "%d.\n",
        name, PXD_MAX_INCLUDE_DEPTH);
    diag(
        "[pxdcommands] pxd_handle_include: File \"%s\" not included: includes nested deeper "
        "than %d.\n",
        name, PXD_MAX_INCLUDE_DEPTH);
    return -1;
  }
  if (include_depth == 0) includes_in_tree = 0;
  if (includes_in_tree >= PXD_MAX_INCLUDES_PER_TREE) {
    out.printf(
        "\nPlexidon include error. File \"%s\" not included: %d templates already included "
        "under one include.\n",
        name, PXD_MAX_INCLUDES_PER_TREE);
    diag(
        "[pxdcommands] pxd_handle_include: File \"%s\" not included: %d templates already "
        "included under one include.\n",
        name, PXD_MAX_INCLUDES_PER_TREE);
    return -1;
  }
  // An include of another page of the run sees what the handlers flushed.
  out.sync();
  bool path_undefined = false;
  const int fd = find_include(name, path_undefined);
  if (fd < 0) {
    if (path_undefined) {
      out.printf("\nPlexidon include error. File \"%s\" not found. Path is undefined.\n", name);
      diag("[pxdcommands] pxd_handle_include: File \"%s\" not found. Path is undefined.\n", name);
    } else {
      out.printf("\nPlexidon include error. File \"%s\" not found.\n", name);
      diag("[pxdcommands] pxd_handle_include: File \"%s\" not found.\n", name);
    }
    return -1;
  }
  const fd_owner file(fd);
  if (pxd_is_page_being_written(file.get())) {
    out.printf(
        "\nPlexidon include error. File \"%s\" not included: it is the page being written.\n",
        name);
    diag(
        "[pxdcommands] pxd_handle_include: File \"%s\" not included: it is the page being "
        "written.\n",
        name);
    return -1;
  }
  ++includes_in_tree;
  template_stream included(file.get());
  ++include_depth;
  int result = pxd_compose_stream(included, out);
  --include_depth;
  if (included.read_error() != 0) {
    diag("[pxdcommands] pxd_handle_include: cannot read \"%s\": %s\n", name,
         std::strerror(included.read_error()));
    result = -1;
  }
  out.flush();
  return result;
}

}  // namespace pxd
