// The variable store: tables of name/value pairs, 128 of 127 bytes each at most for pagemake and
// sitebatch, more for the pxd commands (see store_limits). The process has one
// (pxd_variables); an engine state of a thread may bring its own, and the three operations below
// work on the store installed on the calling thread, the process's one when none is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pxd {

constexpr std::size_t PXD_MAX_VARIABLE_SIZE = 128;
constexpr std::size_t PXD_INITIAL_VARIABLES_COUNT = 128;
// Marks a free pair once the store is initialised, and is what reading an unknown name yields.
constexpr const char* PXD_UNDEFINED = "PXD_UNDEFINED";

namespace detail {
// An 8-bit hash of a name, for the store's index.
constexpr std::uint8_t name_tag(const char* s) {
  std::uint32_t h = 2166136261u;
  for (; *s != '\0'; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
  return static_cast<std::uint8_t>(h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24));
}
}  // namespace detail

// What a write did, for callers that must tell a cut value from a full store.
enum class set_outcome { stored, cut, full, cut_and_full };

// How much a store holds: pairs, and the bytes of a value with its terminating NUL (a value of
// value_size bytes or more is cut to value_size - 1). Names keep PXD_MAX_VARIABLE_SIZE - 1
// bytes in every store. pairs is a multiple of 16.
struct store_limits {
  std::size_t pairs;
  std::size_t value_size;
};
// The store of pagemake and sitebatch: 128 variables of 127 bytes.
constexpr store_limits PAGEMAKE_STORE_LIMITS{PXD_INITIAL_VARIABLES_COUNT, PXD_MAX_VARIABLE_SIZE};
// The store of the pxd commands: front matter and long descriptions fit in it.
constexpr store_limits PXD_STORE_LIMITS{1024, 4096 + 1};

// One table of pairs: pair k has a name and a value, all empty when made. Only its own functions
// write the table, so the hash index beside it stays right; everyone else reads slots through
// operator[]. Nothing is allocated until the table is first written.
class variable_store {
 public:
  static constexpr std::size_t SLOTS = 2 * PXD_INITIAL_VARIABLES_COUNT;

  // A store of pagemake's limits.
  constexpr variable_store() = default;
  explicit variable_store(store_limits limits);
  variable_store(const variable_store&) = delete;
  variable_store& operator=(const variable_store&) = delete;

  const store_limits& limits() const { return limits_; }
  // Slot k as a C string: slot 2k holds the name and slot 2k+1 the value of pair k.
  const char* operator[](std::size_t k) const;
  // 1 until the first write marks every pair free.
  constexpr const int& first_time_set() const { return first_time_set_; }

  // The three operations with the results and messages of pxd_var_get, pxd_var_set, pxd_var_mv.
  const char* get(const char* name) const;
  // The value of the first pair named name, or null when no pair carries it.
  const char* lookup(const char* name) const;
  set_outcome set(const char* name, char* value);
  int mv(const char* old_name, const char* new_name);
  // Back to the state it was made in.
  void reset();
  // Now holds what other holds, pair for pair, its limits among them: the copy a composition
  // may change while other stays as it is. Reuses this store's memory.
  void assign(const variable_store& other);
  // Every name that get, lookup or mv is asked for from now on is added to names (while it
  // lives), so that a caller can tell which variables a composition showed; null stops it.
  void note_reads(std::vector<std::string>* names) { reads_ = names; }

 private:
  // Makes the pairs, every name and value empty, before the first write of any kind.
  void make_pairs();
  std::size_t find(const char* name) const;
  void set_name(std::size_t k, const char* name);

  store_limits limits_ = PAGEMAKE_STORE_LIMITS;
  std::vector<std::string> names_, values_;
  // An 8-bit hash of each name, compared 16 at a time before any bytes, so that a scan of the
  // pairs costs a few nanoseconds.
  std::vector<std::uint8_t> tags_;
  int first_time_set_ = 1;
  std::vector<std::string>* reads_ = nullptr;
  // Pairs from this one on are as the first write left them (named PXD_UNDEFINED, or "" before
  // it, and empty): a copy need not look at them.
  std::size_t touched_ = 0;
};

// The process's store: the one the operations see on a thread that installed no other.
extern variable_store pxd_variables;
// Its first-use flag.
extern const int& pxd_pxdvar_first_time_set;

// The store the operations below use on this thread.
variable_store& current_variable_store();

// Installs a store on this thread while it lives, and puts the previous one back after.
class variable_store_scope {
 public:
  explicit variable_store_scope(variable_store& store);
  ~variable_store_scope();
  variable_store_scope(const variable_store_scope&) = delete;
  variable_store_scope& operator=(const variable_store_scope&) = delete;

 private:
  variable_store* previous_;
};

// The value of the first pair named name, valid until that pair next changes; PXD_UNDEFINED when
// no pair carries the name.
const char* pxd_var_get(const char* name);

// Sets name to value. A value too long for the store (128 bytes or more in pagemake's) is cut
// in the caller's own text and stored cut. 0 when stored whole; -1 when cut or when no pair is
// free.
int pxd_var_set(const char* name, char* value);

// Renames the first pair named old_name. 0, or -1 when no pair carries old_name.
int pxd_var_mv(const char* old_name, const char* new_name);

// Back to the state of process start, for the current store. For tests and fuzzers only: no
// template can reach it.
void pxd_var_reset();

}  // namespace pxd
