// The parallel runner: minifies a stream on options::threads threads (see options).
#pragma once

#include "jsmin/jsmin.h"

namespace pxd::jsmin::detail {

// Minifies as minify() does, on as many threads as opts asks and the buffers allow; on one
// thread, or for an input of less than three chunks, in one pass.
[[nodiscard]] result minify_parallel(source& in, sink& out, const options& opts);

}  // namespace pxd::jsmin::detail
