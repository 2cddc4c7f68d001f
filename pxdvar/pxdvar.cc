#include "pxdvar/pxdvar.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fopenmkdir/diag.h"
#include "fopenmkdir/fopenmkdir.h"

namespace pxd {

char pxd_variables[2 * PXD_INITIAL_VARIABLES_COUNT][PXD_MAX_VARIABLE_SIZE];
int pxd_pxdvar_first_time_set = 1;

namespace {

constexpr std::uint8_t tag_of(const char* s) {
  std::uint32_t h = 2166136261u;
  for (; *s != '\0'; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
  return static_cast<std::uint8_t>(h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24));
}

// An 8-bit hash of each name slot, compared 16 at a time before any bytes, so that a scan of
// the 128 pairs costs a few nanoseconds. Every write to a name slot goes through set_name to
// keep it right.
struct tag_table {
  alignas(16) std::uint8_t tags[PXD_INITIAL_VARIABLES_COUNT];
};
// Every name is empty at process start and after a reset.
constexpr tag_table empty_names() {
  tag_table t{};
  for (auto& tag : t.tags) tag = tag_of("");
  return t;
}
tag_table names = empty_names();

char* name_slot(std::size_t k) { return pxd_variables[2 * k]; }
char* value_slot(std::size_t k) { return pxd_variables[2 * k + 1]; }

void set_name(std::size_t k, const char* name) {
  strlcpy(name_slot(k), name, PXD_MAX_VARIABLE_SIZE);
  names.tags[k] = tag_of(name_slot(k));
}

// The first pair named name, or PXD_INITIAL_VARIABLES_COUNT.
std::size_t find(const char* name) {
  const std::uint8_t tag = tag_of(name);
  constexpr std::size_t GROUP = 16;
  for (std::size_t base = 0; base < PXD_INITIAL_VARIABLES_COUNT; base += GROUP) {
    unsigned mask = 0;
#if defined(__SSE2__)
    const __m128i tags = _mm_load_si128(reinterpret_cast<const __m128i*>(names.tags + base));
    mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(tags, _mm_set1_epi8(static_cast<char>(tag)))));
#else
    for (std::size_t i = 0; i < GROUP; ++i) mask |= unsigned{names.tags[base + i] == tag} << i;
#endif
    // Candidates in ascending order, so the first pair that matches wins.
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t k = base + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::strcmp(name_slot(k), name) == 0) return k;
    }
  }
  return PXD_INITIAL_VARIABLES_COUNT;
}

}  // namespace

const char* pxd_var_get(const char* name) {
  const std::size_t k = find(name);
  return k < PXD_INITIAL_VARIABLES_COUNT ? value_slot(k) : PXD_UNDEFINED;
}

int pxd_var_set(const char* name, char* value) {
  if (pxd_pxdvar_first_time_set == 1) {
    for (std::size_t k = 0; k < PXD_INITIAL_VARIABLES_COUNT; ++k) set_name(k, PXD_UNDEFINED);
    pxd_pxdvar_first_time_set = 0;
  }
  bool cut = false;
  if (std::strlen(value) >= PXD_MAX_VARIABLE_SIZE) {
    value[PXD_MAX_VARIABLE_SIZE - 1] = '\0';
    diag(
        "[pxdvar] pxd_set: value of variable %s too long, chopped to \"%s\"; increase "
        "PXD_MAX_VARIABLE_SIZE (%d). Returning FAILURE and setting anyways.\n",
        name, value, static_cast<int>(PXD_MAX_VARIABLE_SIZE));
    cut = true;
  }
  std::size_t k = find(name);
  if (k == PXD_INITIAL_VARIABLES_COUNT) {
    k = find(PXD_UNDEFINED);
    if (k == PXD_INITIAL_VARIABLES_COUNT) {
      // No line end: the command processor's report continues this line.
      diag(
          "[pxdvar] pxd_set: no more space on the variable stack for %s. Increase "
          "PXD_INITIAL_VARIABLES_COUNT (%d).",
          name, static_cast<int>(PXD_INITIAL_VARIABLES_COUNT));
      return -1;
    }
    set_name(k, name);
  }
  strlcpy(value_slot(k), value, PXD_MAX_VARIABLE_SIZE);
  return cut ? -1 : 0;
}

int pxd_var_mv(const char* old_name, const char* new_name) {
  const std::size_t k = find(old_name);
  if (k == PXD_INITIAL_VARIABLES_COUNT) {
    diag("[pxdvar] pxd_mv: variable %s not found!", old_name);
    return -1;
  }
  set_name(k, new_name);
  return 0;
}

void pxd_var_reset() {
  std::memset(pxd_variables, 0, sizeof pxd_variables);
  pxd_pxdvar_first_time_set = 1;
  names = empty_names();
}

}  // namespace pxd
