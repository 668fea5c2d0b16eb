// Recent-window operations of the query telemetry.
#include "engine/telemetry.h"

#include <algorithm>

namespace nimb {

void push_recent(RecentWindow& window, uint64_t value, size_t capacity) {
  std::lock_guard<std::mutex> lock(window.mu);
  window.values.push_back(value);
  while (window.values.size() > capacity) window.values.pop_front();
}

WindowStats window_stats(const RecentWindow& window) {
  std::lock_guard<std::mutex> lock(window.mu);
  WindowStats s;
  if (window.values.empty()) return s;
  uint64_t sum = 0;
  for (uint64_t v : window.values) {
    sum += v;
    s.maximum = std::max(s.maximum, v);
  }
  s.count = window.values.size();
  // count is nonzero here because of the empty check above, and the division rounds down: values 3
  // and 4 give 3.
  s.average = sum / s.count;
  return s;
}

void QueryTelemetry::raise_candidates_max(uint64_t value) {
  uint64_t current = ann_candidates_scanned_max.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads current. The loop stops once value is no longer
  // larger or the store succeeds, and spurious failures simply retry.
  while (value > current &&
         !ann_candidates_scanned_max.compare_exchange_weak(current, value,
                                                           std::memory_order_relaxed)) {
  }
}

}  // namespace nimb
