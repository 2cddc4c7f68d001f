/*
 * Resets the variable store and starts capturing diagnostics before composing, so that values set
 * by an earlier template cannot reach this page.
 */
#include "tests/support/engine_support.h"

#include "fopenmkdir/diag.h"
#include "pxdvar/pxdvar.h"
#include "tape/tape.h"
#include "tests/support/test_support.h"

namespace pxd::testing {

composed compose(std::string_view template_bytes) {
  pxd_var_reset();
  diag_capture captured;
  template_stream in(template_bytes);
  sink out = sink::to_memory();
  pxd_compose_stream(in, out);
  return {std::string(out.contents()), captured.str()};
}

}  // namespace pxd::testing
