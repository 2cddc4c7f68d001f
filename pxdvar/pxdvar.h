// The variable store: one process-wide table of 128 name/value pairs, 127 bytes each at most.
#pragma once

#include <cstddef>

namespace pxd {

constexpr std::size_t PXD_MAX_VARIABLE_SIZE = 128;
constexpr std::size_t PXD_INITIAL_VARIABLES_COUNT = 128;
// Marks a free pair once the store is initialised, and is what reading an unknown name yields.
constexpr const char* PXD_UNDEFINED = "PXD_UNDEFINED";

// Slot 2k holds the name and slot 2k+1 the value of pair k. All zero at process start.
extern char pxd_variables[2 * PXD_INITIAL_VARIABLES_COUNT][PXD_MAX_VARIABLE_SIZE];
// 1 until the first write marks every pair free.
extern int pxd_pxdvar_first_time_set;

// The value of the first pair named name, valid until that pair next changes; PXD_UNDEFINED when
// no pair carries the name.
const char* pxd_var_get(const char* name);

// Sets name to value. A value of 128 bytes or more is cut to 127 in the caller's own text and
// stored cut. 0 when stored whole; -1 when cut or when no pair is free.
int pxd_var_set(const char* name, char* value);

// Renames the first pair named old_name. 0, or -1 when no pair carries old_name.
int pxd_var_mv(const char* old_name, const char* new_name);

// Back to the state of process start. For tests and fuzzers only: no template can reach it.
void pxd_var_reset();

}  // namespace pxd
