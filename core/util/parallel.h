// ordered_parallel: produce n results on worker threads, consume them in index order on the
// calling thread as each becomes ready. Used to spread JSON serialisation of large document
// sets over the cores while the calling thread writes the finished parts.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace nimb {

// A process-wide cap on worker threads (0: one per core). Results never depend on it: work is
// only spread where the parts are independent.
inline std::atomic<unsigned>& worker_limit() {
  static std::atomic<unsigned> limit{0};
  return limit;
}

// The most worker threads a request may fix; larger requests are cut to it, so an absurd
// thread count cannot exhaust the process.
inline constexpr unsigned kMaxWorkerThreads = 256;

// Fixes the worker-thread cap for the rest of the process: only the first request succeeds
// (it returns true); later ones change nothing and return false. n is cut to
// kMaxWorkerThreads. Work started before any request uses one thread per core.
inline bool request_worker_threads(uint64_t n) {
  static std::atomic<bool> fixed{false};
  if (n == 0 || fixed.exchange(true)) return false;
  worker_limit().store(static_cast<unsigned>(std::min<uint64_t>(n, kMaxWorkerThreads)));
  return true;
}

// Worker threads to use for n independent parts: at most one per core (or the cap) and one
// per part.
inline unsigned worker_count(size_t parts) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned cap = worker_limit().load(std::memory_order_relaxed);
  if (cap != 0) cores = std::min(cores, cap);
  return static_cast<unsigned>(std::min<size_t>(cores, parts));
}

// Calls f(begin, end) over disjoint ranges covering [0, n), in parallel when there are at
// least 2 * grain items; f must not throw and must only write state owned by its range.
template <typename F>
void parallel_ranges(size_t n, size_t grain, F f) {
  const unsigned workers = worker_count(grain == 0 ? n : n / std::max<size_t>(grain, 1));
  if (workers <= 1) {
    if (n > 0) f(size_t{0}, n);
    return;
  }
  const size_t step = (n + workers - 1) / workers;
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (unsigned t = 1; t < workers; ++t) {
    const size_t b = std::min(n, t * step), e = std::min(n, b + step);
    if (b < e) threads.emplace_back([&f, b, e] { f(b, e); });
  }
  f(size_t{0}, std::min(n, step));
  for (std::thread& t : threads) t.join();
}

// produce(i) -> T must not throw; consume(i, T&&) runs on the calling thread in order
// 0..n-1 and returns false to stop early (the workers then finish their current part and
// quit). With one worker everything runs on the calling thread.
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
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable ready;
  std::condition_variable consumed;
  size_t taken = 0;  // results the calling thread has taken
  // Workers run at most this far ahead of the consumer, so the results waiting in memory
  // stay bounded however slow the consumer is.
  const size_t window = 4 * size_t{workers};
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= n || stop.load()) return;
      {
        std::unique_lock<std::mutex> lock(mu);
        consumed.wait(lock, [&] { return i < taken + window || stop.load(); });
        if (stop.load()) return;
      }
      T value = produce(i);
      {
        std::lock_guard<std::mutex> lock(mu);
        slots[i].emplace(std::move(value));
      }
      ready.notify_all();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned t = 0; t < workers; ++t) threads.emplace_back(work);
  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i) {
    T value;
    {
      std::unique_lock<std::mutex> lock(mu);
      ready.wait(lock, [&] { return slots[i].has_value(); });
      value = std::move(*slots[i]);
      slots[i].reset();
      taken = i + 1;
    }
    consumed.notify_all();
    ok = consume(i, std::move(value));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stop.store(true);
  }
  consumed.notify_all();
  for (std::thread& t : threads) t.join();
  return ok;
}

}  // namespace nimb
