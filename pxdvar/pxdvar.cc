/*
 * Keeps name/value pairs in a fixed table and picks the table that the calling thread works on.
 * The pxd_var_ functions go through current_variable_store(), which follows a thread-local pointer
 * that variable_store_scope swaps and restores. Reads, writes and renames share find(), which
 * filters pairs by hash tag before comparing bytes, and names are written through set_name() so
 * that tag and slot agree. The first write turns the zeroed names into free markers.
 */
#include "pxdvar/pxdvar.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fopenmkdir/diag.h"
#include "fopenmkdir/fopenmkdir.h"

namespace pxd {

// Constant initialisation makes the store usable from other static initialisers, whatever their
// order.
constinit variable_store pxd_variables;
const int& pxd_pxdvar_first_time_set = pxd_variables.first_time_set();

namespace {
// Null while the thread uses the process's store.
thread_local variable_store* installed_store = nullptr;
}  // namespace

variable_store& current_variable_store() {
  return installed_store != nullptr ? *installed_store : pxd_variables;
}

// The old pointer is saved before it is replaced, so nested scopes unwind to the outer store when
// destroyed in reverse order.
variable_store_scope::variable_store_scope(variable_store& store) : previous_(installed_store) {
  installed_store = &store;
}
variable_store_scope::~variable_store_scope() { installed_store = previous_; }

void variable_store::set_name(std::size_t k, const char* name) {
  strlcpy(slots_[2 * k], name, PXD_MAX_VARIABLE_SIZE);
  // Hashed from the stored copy, not from name: strlcpy may have cut it, and a tag of the uncut
  // text would not describe the slot.
  tags_[k] = detail::name_tag(slots_[2 * k]);
}

// The first pair named name, or PXD_INITIAL_VARIABLES_COUNT.
std::size_t variable_store::find(const char* name) const {
  const std::uint8_t tag = detail::name_tag(name);
  constexpr std::size_t GROUP = 16;
  for (std::size_t base = 0; base < PXD_INITIAL_VARIABLES_COUNT; base += GROUP) {
    unsigned mask = 0;
#if defined(__SSE2__)
    // The aligned load relies on alignas(16) of tags_ and on base moving in steps of 16.
    const __m128i tags = _mm_load_si128(reinterpret_cast<const __m128i*>(tags_ + base));
    mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(tags, _mm_set1_epi8(static_cast<char>(tag)))));
#else
    for (std::size_t i = 0; i < GROUP; ++i) mask |= unsigned{tags_[base + i] == tag} << i;
#endif
    // Candidates in ascending order, so the first pair that matches wins.
    for (; mask != 0; mask &= mask - 1) {
      // With base 16 and bits 3 and 9 set, this tries pair 19 and then pair 25. Different names
      // can share a tag, so strcmp decides.
      const std::size_t k = base + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::strcmp(slots_[2 * k], name) == 0) return k;
    }
  }
  return PXD_INITIAL_VARIABLES_COUNT;
}

const char* variable_store::lookup(const char* name) const {
  const std::size_t k = find(name);
  return k < PXD_INITIAL_VARIABLES_COUNT ? slots_[2 * k + 1] : nullptr;
}

const char* variable_store::get(const char* name) const {
  const char* value = lookup(name);
  return value != nullptr ? value : PXD_UNDEFINED;
}

set_outcome variable_store::set(const char* name, char* value) {
  if (first_time_set_ == 1) {
    // Overwrites names given by earlier renames too; the value slots keep their bytes.
    for (std::size_t k = 0; k < PXD_INITIAL_VARIABLES_COUNT; ++k) set_name(k, PXD_UNDEFINED);
    first_time_set_ = 0;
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
    // A free pair is one named PXD_UNDEFINED, so the same search yields the lowest free one.
    k = find(PXD_UNDEFINED);
    if (k == PXD_INITIAL_VARIABLES_COUNT) {
      // No line end: the command processor's report continues this line.
      diag(
          "[pxdvar] pxd_set: no more space on the variable stack for %s. Increase "
          "PXD_INITIAL_VARIABLES_COUNT (%d).",
          name, static_cast<int>(PXD_INITIAL_VARIABLES_COUNT));
      return cut ? set_outcome::cut_and_full : set_outcome::full;
    }
    set_name(k, name);
  }
  strlcpy(slots_[2 * k + 1], value, PXD_MAX_VARIABLE_SIZE);
  return cut ? set_outcome::cut : set_outcome::stored;
}

int variable_store::mv(const char* old_name, const char* new_name) {
  const std::size_t k = find(old_name);
  if (k == PXD_INITIAL_VARIABLES_COUNT) {
    diag("[pxdvar] pxd_mv: variable %s not found!", old_name);
    return -1;
  }
  // The value stays in place; renaming to PXD_UNDEFINED therefore frees the pair without erasing
  // it.
  set_name(k, new_name);
  return 0;
}

void variable_store::reset() {
  std::memset(slots_, 0, sizeof slots_);
  first_time_set_ = 1;
  // The names are empty again, so the tags must go back to the empty name's tag or find("") would
  // miss pair 0.
  clear_index();
}

const char* pxd_var_get(const char* name) { return current_variable_store().get(name); }

int pxd_var_set(const char* name, char* value) {
  return current_variable_store().set(name, value) == set_outcome::stored ? 0 : -1;
}

int pxd_var_mv(const char* old_name, const char* new_name) {
  return current_variable_store().mv(old_name, new_name);
}

void pxd_var_reset() { current_variable_store().reset(); }

}  // namespace pxd
