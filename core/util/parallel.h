// parallel_ranges and ordered_parallel: split independent work over the worker pool, with
// results that never depend on how many threads ran it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include "util/worker_pool.h"

namespace nimb {

// Parts to split work of `parts` independent pieces into: one per pool thread, at most one
// per piece.
inline unsigned worker_count(size_t parts) {
  return static_cast<unsigned>(std::min<size_t>(worker_pool_size(), parts));
}

// Calls f(begin, end) over disjoint ranges covering [0, n), in parallel when there are at
// least 2 * grain items; f must only write state owned by its range. If calls throw, the
// exception of the lowest range that threw is rethrown once the running calls have ended.
template <typename F>
void parallel_ranges(size_t n, size_t grain, F f) {
  const unsigned workers = worker_count(grain == 0 ? n : n / std::max<size_t>(grain, 1));
  if (workers <= 1) {
    if (n > 0) f(size_t{0}, n);
    return;
  }
  const size_t step = (n + workers - 1) / workers;
  worker_pool().run(workers, [&](size_t t) {
    const size_t b = std::min(n, t * step), e = std::min(n, b + step);
    if (b < e) f(b, e);
  });
}

// produce(i) -> T runs on the pool; consume(i, T&&) runs on the calling thread in order
// 0..n-1 and returns false to stop early (parts already started finish, the rest are
// skipped). The calling thread produces too while the next result is not ready, and
// producers run at most a few parts per thread ahead of the consumer, so the results
// waiting in memory stay bounded however slow the consumer is. If produce throws, the
// exception of the lowest part that threw is rethrown; one thrown by consume propagates
// once the running parts end.
template <typename T, typename Produce, typename Consume>
bool ordered_parallel(size_t n, Produce produce, Consume consume) {
  const unsigned workers = worker_count(n);
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) {
      if (!consume(i, produce(i))) return false;
    }
    return true;
  }
  std::vector<std::optional<T>> slots(n);
  std::vector<std::atomic<bool>> ready(n);
  auto task = [&](size_t i) {
    slots[i].emplace(produce(i));
    ready[i].store(true, std::memory_order_release);
  };
  const size_t window = 4 * size_t{workers};
  TaskBatch batch(worker_pool(), n, task, window);
  for (size_t i = 0; i < n; ++i) {
    batch.help_until([&] { return ready[i].load(std::memory_order_acquire); });
    // Not ready only when a part up to i threw; the parts before it are delivered first,
    // as on one thread.
    if (!ready[i].load(std::memory_order_acquire)) batch.finish();
    T value = std::move(*slots[i]);
    slots[i].reset();
    batch.raise_limit(i + 1 + window);
    if (!consume(i, std::move(value))) {
      batch.cancel();
      return false;
    }
  }
  return true;
}

}  // namespace nimb
