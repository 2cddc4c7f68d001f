/*
 * Every thread, the caller included, runs the same loop, taking the next run of indices from one
 * shared counter until that counter passes n.
 */
#include "site/pool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace pxd::site {

unsigned online_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

void parallel_for(std::size_t n, unsigned jobs,
                  const std::function<void(std::size_t i, unsigned worker)>& work,
                  std::size_t grain) {
  grain = std::max<std::size_t>(grain, 1);
  // One thread per run of indices at most: n 10 with grain 4 makes (10 + 3) / 4 = 3 runs.
  const auto threads =
      static_cast<unsigned>(std::min<std::size_t>(jobs == 0 ? 1 : jobs, (n + grain - 1) / grain));
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) work(i, 0);
    return;
  }
  // Pages differ in cost: they go one at a time (grain 1), and the counter is cheap next to one.
  std::atomic<std::size_t> next{0};
  auto drain = [&](unsigned worker) {
    for (std::size_t from; (from = next.fetch_add(grain, std::memory_order_relaxed)) < n;)
      for (std::size_t i = from, end = std::min(n, from + grain); i < end; ++i) work(i, worker);
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(drain, t);
  // The helpers are joined when the vector is destroyed on return; next and drain, declared before
  // it, outlive them.
  drain(0);
}

}  // namespace pxd::site
