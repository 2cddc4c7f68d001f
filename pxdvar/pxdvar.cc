#include "pxdvar/pxdvar.h"

#include <cstring>

#include "fopenmkdir/diag.h"
#include "fopenmkdir/fopenmkdir.h"

namespace pxd {

char pxd_variables[2 * PXD_INITIAL_VARIABLES_COUNT][PXD_MAX_VARIABLE_SIZE];
int pxd_pxdvar_first_time_set = 1;

namespace {

char* name_slot(std::size_t k) { return pxd_variables[2 * k]; }
char* value_slot(std::size_t k) { return pxd_variables[2 * k + 1]; }

// The first pair named name, or PXD_INITIAL_VARIABLES_COUNT.
std::size_t find(const char* name) {
  std::size_t k = 0;
  while (k < PXD_INITIAL_VARIABLES_COUNT && std::strcmp(name_slot(k), name) != 0) ++k;
  return k;
}

}  // namespace

const char* pxd_var_get(const char* name) {
  const std::size_t k = find(name);
  return k < PXD_INITIAL_VARIABLES_COUNT ? value_slot(k) : PXD_UNDEFINED;
}

int pxd_var_set(const char* name, char* value) {
  if (pxd_pxdvar_first_time_set == 1) {
    for (std::size_t k = 0; k < PXD_INITIAL_VARIABLES_COUNT; ++k)
      strlcpy(name_slot(k), PXD_UNDEFINED, PXD_MAX_VARIABLE_SIZE);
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
    strlcpy(name_slot(k), name, PXD_MAX_VARIABLE_SIZE);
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
  strlcpy(name_slot(k), new_name, PXD_MAX_VARIABLE_SIZE);
  return 0;
}

void pxd_var_reset() {
  std::memset(pxd_variables, 0, sizeof pxd_variables);
  pxd_pxdvar_first_time_set = 1;
}

}  // namespace pxd
