#include "pxdvar/pxdvar.h"

#include <algorithm>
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

variable_store::variable_store(store_limits limits) : limits_(limits) {}

void variable_store::make_pairs() {
  if (!names_.empty()) return;
  names_.assign(limits_.pairs, std::string());
  values_.assign(limits_.pairs, std::string());
  tags_.assign(limits_.pairs, detail::name_tag(""));
}

const char* variable_store::operator[](std::size_t k) const {
  if (names_.empty()) return "";
  return (k % 2 == 0 ? names_[k / 2] : values_[k / 2]).c_str();
}

void variable_store::set_name(std::size_t k, const char* name) {
  touched_ = std::max(touched_, k + 1);
  names_[k].assign(name, std::min(std::strlen(name), PXD_MAX_VARIABLE_SIZE - 1));
  tags_[k] = detail::name_tag(names_[k].c_str());
}

// The first pair named name, or limits_.pairs.
std::size_t variable_store::find(const char* name) const {
  // Before the first write every pair is named "".
  if (names_.empty()) return *name == '\0' ? 0 : limits_.pairs;
  const std::uint8_t tag = detail::name_tag(name);
  constexpr std::size_t GROUP = 16;
  for (std::size_t base = 0; base < limits_.pairs; base += GROUP) {
    unsigned mask = 0;
#if defined(__SSE2__)
    const __m128i tags = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tags_.data() + base));
    mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(tags, _mm_set1_epi8(static_cast<char>(tag)))));
#else
    for (std::size_t i = 0; i < GROUP; ++i) mask |= unsigned{tags_[base + i] == tag} << i;
#endif
    // Candidates in ascending order, so the first pair that matches wins.
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t k = base + static_cast<std::size_t>(__builtin_ctz(mask));
      if (names_[k] == name) return k;
    }
  }
  return limits_.pairs;
}

const char* variable_store::lookup(const char* name) const {
  if (reads_ != nullptr) reads_->emplace_back(name);
  const std::size_t k = find(name);
  if (k == limits_.pairs) return nullptr;
  return names_.empty() ? "" : values_[k].c_str();
}

const char* variable_store::get(const char* name) const {
  const char* value = lookup(name);
  return value != nullptr ? value : PXD_UNDEFINED;
}

set_outcome variable_store::set(const char* name, char* value) {
  make_pairs();
  if (first_time_set_ == 1) {
    // Every pair named PXD_UNDEFINED, as set_name would name them one by one: a fresh store per
    // page made that loop a tenth of a site's build.
    static_assert(std::char_traits<char>::length(PXD_UNDEFINED) < PXD_MAX_VARIABLE_SIZE);
    names_.assign(limits_.pairs, std::string(PXD_UNDEFINED));
    tags_.assign(limits_.pairs, detail::name_tag(PXD_UNDEFINED));
    first_time_set_ = 0;
  }
  bool cut = false;
  if (std::strlen(value) >= limits_.value_size) {
    value[limits_.value_size - 1] = '\0';
    diag(
        "[pxdvar] pxd_set: value of variable %s too long, chopped to \"%s\"; increase "
        "PXD_MAX_VARIABLE_SIZE (%d). Returning FAILURE and setting anyways.\n",
        name, value, static_cast<int>(limits_.value_size));
    cut = true;
  }
  std::size_t k = find(name);
  if (k == limits_.pairs) {
    k = find(PXD_UNDEFINED);
    if (k == limits_.pairs) {
      // No line end: the command processor's report continues this line.
      diag(
          "[pxdvar] pxd_set: no more space on the variable stack for %s. Increase "
          "PXD_INITIAL_VARIABLES_COUNT (%d).",
          name, static_cast<int>(limits_.pairs));
      return cut ? set_outcome::cut_and_full : set_outcome::full;
    }
    set_name(k, name);
  }
  values_[k].assign(value);
  // A write to a name already there (PXD_UNDEFINED among them) names no pair anew.
  touched_ = std::max(touched_, k + 1);
  return cut ? set_outcome::cut : set_outcome::stored;
}

int variable_store::mv(const char* old_name, const char* new_name) {
  if (reads_ != nullptr) reads_->emplace_back(old_name);
  const std::size_t k = find(old_name);
  if (k == limits_.pairs) {
    diag("[pxdvar] pxd_mv: variable %s not found!", old_name);
    return -1;
  }
  make_pairs();
  set_name(k, new_name);
  return 0;
}

void variable_store::assign(const variable_store& other) {
  if (this == &other) return;
  // Two stores past their first write differ only in the pairs either touched: a list's item
  // store is made from its page's a thousand times, and a page sets a few dozen of 1,024.
  if (first_time_set_ == 0 && other.first_time_set_ == 0 && names_.size() == other.names_.size()) {
    const std::size_t n = std::max(touched_, other.touched_);
    std::copy_n(other.names_.begin(), n, names_.begin());
    std::copy_n(other.values_.begin(), n, values_.begin());
    std::copy_n(other.tags_.begin(), n, tags_.begin());
  } else {
    names_ = other.names_;
    values_ = other.values_;
    tags_ = other.tags_;
  }
  limits_ = other.limits_;
  first_time_set_ = other.first_time_set_;
  touched_ = other.touched_;
}

void variable_store::reset() {
  names_.clear();
  values_.clear();
  tags_.clear();
  first_time_set_ = 1;
  touched_ = 0;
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
