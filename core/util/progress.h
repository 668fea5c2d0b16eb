// Progress of long operations (index builds, optimize, opening a large collection, slow
// checkpoints, column changes) as log lines for whoever listens: one line when an operation
// starts (what, how big), one when it ends (how long), and debug lines every few seconds
// with the fraction done. Without a sink nothing is formatted. The sink may be called from
// any thread, so it must not call into a language runtime directly (the Python binding
// queues the lines and writes them from a thread that holds its interpreter lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace nimb {

enum class LogLevel { kDebug = 10, kInfo = 20 };

using LogSink = std::function<void(LogLevel level, std::string message)>;

// Installs the process-wide sink (an empty function removes it).
void set_log_sink(LogSink sink);
// Whether a sink is installed.
bool logging_enabled();
// Sends one line to the sink, if any.
void log_line(LogLevel level, std::string message);

class Progress {
 public:
  // what: "building the HNSW index of column 'v'"; size: "100,000 vectors of 128 dimensions"
  // (may be empty); total: units of work for the fraction done (0: none reported).
  // quiet_below: the operation logs only if it runs at least this long (its start line is
  // then written when that becomes known, with its start time).
  Progress(std::string what, std::string size, uint64_t total = 0,
           std::chrono::milliseconds quiet_below = std::chrono::milliseconds(0));
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // count more units done; thread-safe.
  void advance(uint64_t count = 1);
  // The units of work, when the builder learns them after the start.
  void set_total(uint64_t total) { total_.store(total, std::memory_order_relaxed); }
  // The operation failed: the end line says so.
  void failed() { failed_ = true; }

  // Debug lines come at most this often.
  static constexpr std::chrono::seconds kDebugEvery{3};

 private:
  void tick();
  void start_line();
  double seconds() const;

  bool enabled_;
  std::string what_;
  std::string size_;
  std::atomic<uint64_t> total_;
  std::chrono::milliseconds quiet_below_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<uint64_t> done_{0};
  std::atomic<int64_t> next_tick_ns_{0};
  std::mutex mu_;
  bool started_logged_ = false;
  bool failed_ = false;
  Progress* outer_;  // the calling thread's progress before this one
};

// The innermost Progress alive on the calling thread (nullptr: none): builders report to the
// operation that runs them through it, and hand it to their worker threads.
Progress* current_progress();

// 1234567 -> "1,234,567".
std::string with_commas(uint64_t n);

}  // namespace nimb
