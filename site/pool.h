// Work spread over threads: every index of a range handed out once, to whichever thread is free.
#pragma once

#include <cstddef>
#include <functional>

namespace pxd::site {

// The number of online processors, at least 1.
unsigned online_processors();

// Calls work(i, worker) once for every i in [0, n), on at most jobs threads, the calling thread
// among them (worker 0); worker tells the threads apart, from 0 to jobs - 1, so each can use
// resources of its own. Returns when every call has returned. With jobs <= 1 everything runs on
// the calling thread, in order. work must not throw. Indices are handed out grain at a time:
// for cheap calls (a stat each), so the threads do not queue on the counter that hands them out.
void parallel_for(std::size_t n, unsigned jobs,
                  const std::function<void(std::size_t i, unsigned worker)>& work,
                  std::size_t grain = 1);

}  // namespace pxd::site
