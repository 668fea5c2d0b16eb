// QueryTelemetry: query counters and short windows of recent candidate counts, shared by
// every reader of one engine collection (atomics and per-window mutexes, no other locking).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

namespace nimb {

inline constexpr size_t kRecentWindowCapacity = 128;

struct RecentWindow {
  mutable std::mutex mu;
  std::deque<uint64_t> values;
};

struct WindowStats {
  uint64_t count = 0;
  uint64_t average = 0;  // rounded down
  uint64_t maximum = 0;
};

// Appends value and drops the oldest values beyond capacity.
void push_recent(RecentWindow& window, uint64_t value, size_t capacity = kRecentWindowCapacity);
WindowStats window_stats(const RecentWindow& window);

struct QueryTelemetry {
  std::atomic<uint64_t> query_count{0};
  std::atomic<uint64_t> fts_query_count{0};
  std::atomic<uint64_t> ann_hnsw_query_count{0};
  std::atomic<uint64_t> ann_ivf_query_count{0};
  std::atomic<uint64_t> ann_linear_query_count{0};
  std::atomic<uint64_t> ann_queries_with_filter_count{0};
  std::atomic<uint64_t> ann_queries_with_radius_count{0};
  std::atomic<uint64_t> ann_queries_with_refiner_count{0};
  std::atomic<uint64_t> ann_prefetch_query_count{0};
  std::atomic<uint64_t> ann_candidates_scanned_total{0};
  std::atomic<uint64_t> ann_candidates_scanned_max{0};
  std::atomic<uint64_t> ann_diskann_query_count{0};

  RecentWindow recent_all;
  RecentWindow recent_hnsw;
  RecentWindow recent_ivf;
  RecentWindow recent_linear;
  RecentWindow recent_diskann;

  // Raises ann_candidates_scanned_max to value if it is larger.
  void raise_candidates_max(uint64_t value);
};

}  // namespace nimb
