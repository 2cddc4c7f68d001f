// The parallel runner: minifies a stream on options::threads threads (see options).
#pragma once

#include <cstddef>

#include "cssmin/cssmin.h"

namespace pxd::cssmin::detail {

// The threads a run of opts takes at most: opts.threads, or for 0 the machine's processors,
// within the kit's limit.
std::size_t threads_for(const options& opts);

// Minifies as minify() does, on as many threads as opts asks and the buffers allow; on one
// thread in one pass.
[[nodiscard]] result minify_parallel(source& in, sink& out, const options& opts);

}  // namespace pxd::cssmin::detail
