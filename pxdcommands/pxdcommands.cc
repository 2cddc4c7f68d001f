#include "pxdcommands/pxdcommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "fopenmkdir/diag.h"
#include "fopenmkdir/fopenmkdir.h"
#include "pxd_version.h"
#include "pxdvar/pxdvar.h"
#include "tape/engine.h"

namespace pxd {

// ---------------------------------------------------------------------------------------------
// Argument reader

namespace {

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
  while (c != PXD_END_BYTE && char_in_array(c, PXD_SEPARATOR_CHARS)) c = in.get();
  return c;
}

int pxd_commands_check_for_command(unsigned char& current, std::string& arg, template_stream& in) {
  if (current != '?') return PXD_NO_NESTED_COMMAND;
  try {
    // The nested command writes straight onto the argument: no buffer of its own to copy.
    sink nested = sink::appending_to(arg);
    if (pxd_command_processor(in, nested) != 0) {
      diag(
          "[pxdcommands] pxd_commands_check_for_command: command, passed as argument, didn't "
          "return success. Going on.\n");
    }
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

command_arguments pxd_commands_read_arguments(template_stream& in, unsigned char letter) {
  command_arguments args;
  const command_grammar& g = *grammar_of(letter);
  for (std::size_t k = 0; k < g.argument_count; ++k)
    args[k] = pxd_commands_get_value(in, g.breaks[k]);
  return args;
}

// ---------------------------------------------------------------------------------------------
// b g s m

int pxd_handle_info(template_stream&, sink& out) {
  out.write(ENGINE_BANNER);
  return 0;
}

int pxd_handle_get(template_stream& in, sink& out) {
  const std::string name = std::move(pxd_commands_read_arguments(in, 'g')[0]);
  const char* found = current_variable_store().lookup(name.c_str());
  if (const engine_state& e = current_engine(); e.observer != nullptr)
    e.observer->variable_read(e.frame(), name.c_str(), found != nullptr);
  const char* value = found != nullptr ? found : PXD_UNDEFINED;
  out.write(value, std::strlen(value));
  out.flush();
  return 0;
}

int pxd_handle_set(template_stream& in, sink& out) {
  command_arguments args = pxd_commands_read_arguments(in, 's');
  const std::string& name = args[0];
  std::string& value = args[1];
  const set_outcome stored = current_variable_store().set(name.c_str(), value.data());
  if (const engine_state& e = current_engine(); e.observer != nullptr) {
    e.observer->variable_set(e.frame(), name.c_str(), value.c_str());
    if (stored == set_outcome::cut || stored == set_outcome::cut_and_full)
      pxd_refused({refusal_reason::value_cut, 's', name.c_str()});
    if (stored == set_outcome::full || stored == set_outcome::cut_and_full)
      pxd_refused({refusal_reason::store_full, 's', name.c_str()});
  }
  out.flush();
  return stored == set_outcome::stored ? 0 : -1;
}

int pxd_handle_move(template_stream& in, sink& out) {
  const command_arguments args = pxd_commands_read_arguments(in, 'm');
  const std::string &old_name = args[0], &new_name = args[1];
  const int result = pxd_var_mv(old_name.c_str(), new_name.c_str());
  if (result != 0) pxd_refused({refusal_reason::move_of_unset, 'm', old_name.c_str()});
  out.flush();
  return result;
}

// ---------------------------------------------------------------------------------------------
// u

std::int32_t pxd_commands_number(const char* s) {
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

int pxd_handle_substring(template_stream& in, sink& out) {
  const command_arguments args = pxd_commands_read_arguments(in, 'u');
  const std::string &offset_arg = args[0], &length_arg = args[1], &text_arg = args[2];
  const char* text = text_arg.c_str();
  // 64-bit throughout: no offset or length overflows, whatever the text's size.
  const auto text_len = static_cast<std::int64_t>(std::strlen(text));
  std::int64_t offset = pxd_commands_number(offset_arg.c_str());
  if (offset < 0) offset = text_len + offset;  // counted from the end

  int result = 0;
  if (offset >= 0 && text_len < offset) {
    diag(
        "[pxdcommands] pxd_handle_substring: string lenght (%ld) is less than offset (%d). fuck "
        "you.\n",
        static_cast<long>(text_len), static_cast<int>(offset));
    pxd_page_note(out, "\nPlexidon substring: string length of %ld is less than offset of %d.\n",
                  static_cast<long>(text_len), static_cast<int>(offset));
    pxd_refused({refusal_reason::substring_past_end, 'u', {}, offset, text_len});
    result = -1;
  } else if (offset < 0) {
    // offset >= -2^31 here: the magnitude of a 32-bit number minus a non-negative length.
    diag(
        "[pxdcommands] pxd_handle_substring: supplied negative offset after calculation (%d) is "
        "negative. failing...\n",
        static_cast<int>(offset));
    pxd_page_note(out,
                  "\nPlexidon substring: supplied negative offset after calculation (%d) is "
                  "negative.\n",
                  static_cast<int>(offset));
    pxd_refused({refusal_reason::substring_before_start, 'u', {}, offset, text_len});
    result = -1;
  } else {
    const std::int64_t length = pxd_commands_number(length_arg.c_str());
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

// The page note and the diagnostic line of a refused include, which share their text after the
// prefix: "\nPlexidon include error. " and "[pxdcommands] pxd_handle_include: ", then the
// refusal of name for why. Returns -1.
int include_error(sink& out, refusal_reason why, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int include_error(sink& out, refusal_reason why, const char* name, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string what = vformat(fmt, ap);
  va_end(ap);
  pxd_page_note(out, "\nPlexidon include error. %s", what.c_str());
  diag("[pxdcommands] pxd_handle_include: %s", what.c_str());
  pxd_refused({why, 'i', name});
  return -1;
}

// Why an open failed, as the observer hears it.
candidate_outcome outcome_of(int error) {
  switch (error) {
    case 0:
      return candidate_outcome::opened;
    case ENOENT:
    case ENOTDIR:
      return candidate_outcome::absent;
    case ENAMETOOLONG:
      return candidate_outcome::too_long;
    case EISDIR:
      return candidate_outcome::directory;
    default:
      return candidate_outcome::error;
  }
}

// Opens a candidate for reading, against the state's folder when relative. A folder exists but
// is no template, so the search goes on past it: 'nav' finds 'nav.pxd' beside a folder 'nav'.
// The open does not wait for a writer: a FIFO nobody writes reads as empty, while a pipe with a
// writer (/dev/stdin) reads as usual. The file that opens is stated into st.
int open_template(engine_state& e, const char* path, std::string& opened, struct stat& st) {
  const int fd = open_for_reading_at(e.base_dir, path, fifo_open::no_wait, &st);
  if (fd >= 0) opened = path;
  if (e.observer == nullptr) return fd;
  const int error = fd < 0 ? errno : 0;
  candidate_outcome outcome = outcome_of(error);
  if (fd >= 0 && !S_ISREG(st.st_mode)) outcome = candidate_outcome::not_regular;
  e.observer->include_candidate(e.frame(), path, outcome, error);
  return fd;
}

// Opens prefix + name + suffix, built in a buffer of CANDIDATE_BUFFER bytes; a candidate that
// does not fit counts as not found.
int open_candidate(engine_state& e, std::string_view prefix, std::string_view name,
                   std::string_view suffix, std::string& opened, struct stat& st) {
  char candidate[CANDIDATE_BUFFER];
  const std::size_t len = prefix.size() + name.size() + suffix.size();
  if (len >= sizeof candidate) {
    if (e.observer != nullptr) {
      const std::string whole = std::string(prefix).append(name).append(suffix);
      e.observer->include_candidate(e.frame(), whole, candidate_outcome::too_long, ENAMETOOLONG);
    }
    return -1;
  }
  char* end = candidate;
  for (const std::string_view part : {prefix, name, suffix})
    end = std::copy(part.begin(), part.end(), end);
  *end = '\0';
  return open_template(e, candidate, opened, st);
}

// The first candidate that opens, in the order: name, name.pxd, then for each entry of the path
// from the last to the first, entry+name and entry+name.pxd, and sets opened to it. -1 when none
// opens, stated into st.
int find_include(engine_state& e, const char* name, bool& path_undefined, std::string& opened,
                 struct stat& st) {
  const std::string_view bare(name);
  int fd = open_template(e, name, opened, st);
  if (fd >= 0) return fd;
  const char* path = pxd_var_get("pxd_include_path");
  fd = open_candidate(e, {}, bare, TEMPLATE_SUFFIX, opened, st);
  if (fd >= 0) return fd;
  path_undefined = std::strcmp(path, PXD_UNDEFINED) == 0;
  if (path_undefined) return -1;
  // The path's own value stays as it is; entries are cut from a view of it.
  std::string_view rest(path);
  for (;;) {
    const std::size_t space = rest.rfind(' ');
    const std::string_view entry = space == std::string_view::npos ? rest : rest.substr(space + 1);
    fd = open_candidate(e, entry, bare, {}, opened, st);
    if (fd < 0) fd = open_candidate(e, entry, bare, TEMPLATE_SUFFIX, opened, st);
    if (fd >= 0 || space == std::string_view::npos) return fd;
    rest = rest.substr(0, space);
  }
}

// Composes the include open at fd as path into out, one level deeper; a read error fails the
// include and the page.
int compose_include(engine_state& e, int fd, const struct stat& st, const std::string& path,
                    const char* name, sink& out) {
  ++e.includes_in_page;
  const auto level = e.enter_include();
  const bool verbatim = e.verbatim_assets && pxd_is_verbatim_asset(path);
  if ((verbatim ? pxd_insert_file(fd, path.c_str(), out, &st)
                : pxd_compose_template(fd, path.c_str(), out, &st)) == 0)
    return 0;
  if (errno == EFBIG) {
    return include_error(out, refusal_reason::include_too_large, name,
                         "File \"%s\" not included whole: it holds more than %llu bytes.\n", name,
                         static_cast<unsigned long long>(e.include_limit));
  }
  diag("[pxdcommands] pxd_handle_include: cannot read \"%s\": %s\n", name, std::strerror(errno));
  return -1;
}

}  // namespace

int pxd_handle_include(template_stream& in, sink& out) {
  engine_state& e = current_engine();
  const std::string name_arg = std::move(pxd_commands_read_arguments(in, 'i')[0]);
  const char* name = name_arg.c_str();
  if (name_arg.starts_with(RESERVED_INCLUDE_PREFIX)) {
    for (const auto& [reserved, bytes] : e.reserved_includes) {
      if (reserved != name_arg) continue;
      out.write(bytes);
      return 0;
    }
  }
  if (e.include_depth() >= PXD_MAX_INCLUDE_DEPTH) {
    return include_error(out, refusal_reason::include_too_deep, name,
                         "File \"%s\" not included: includes nested deeper than %d.\n", name,
                         PXD_MAX_INCLUDE_DEPTH);
  }
  if (e.includes_in_page >= PXD_MAX_INCLUDES_PER_PAGE) {
    return include_error(out, refusal_reason::include_budget_spent, name,
                         "File \"%s\" not included: %d templates already included in this page.\n",
                         name, PXD_MAX_INCLUDES_PER_PAGE);
  }
  // An include of another page of the run sees what the handlers flushed.
  out.sync();
  bool path_undefined = false;
  std::string path;
  struct stat st;
  const fd_owner file(find_include(e, name, path_undefined, path, st));
  if (file.get() < 0 && path_undefined) {
    return include_error(out, refusal_reason::include_path_undefined, name,
                         "File \"%s\" not found. Path is undefined.\n", name);
  }
  if (file.get() < 0) {
    return include_error(out, refusal_reason::include_not_found, name, "File \"%s\" not found.\n",
                         name);
  }
  if (e.page_destination && file_id_from(st) == *e.page_destination) {
    // It would read on into the copy of itself being written, doubling the page each time.
    e.page_failed = true;
    return include_error(out, refusal_reason::include_of_page, name,
                         "File \"%s\" not included: it is the page being written.\n", name);
  }
  const int result = compose_include(e, file.get(), st, path, name, out);
  out.flush();
  return result;
}

}  // namespace pxd
