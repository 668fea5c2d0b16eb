/*
 * Keeps the process-wide log sink and times Progress operations. The sink sits in a shared_ptr
 * behind a mutex, and an atomic flag lets callers skip both formatting and locking when no sink is
 * installed. Each Progress makes itself its thread's current one, remembers the previous one in
 * outer_, and restores it when destroyed, so nested Progress objects must end in reverse order on
 * the thread that made them. Debug lines are rate-limited by a compare-and-swap on the next due
 * time, so at most one thread reports per interval.
 */
#include "util/progress.h"

#include <cstdio>
#include <memory>

namespace nimb {
namespace {

std::mutex g_sink_mu;
std::shared_ptr<const LogSink> g_sink;
std::atomic<bool> g_enabled{false};
thread_local Progress* t_current = nullptr;

// Returns a copy, so the sink stays alive while log_line calls it outside the lock, even if
// set_log_sink replaces it meanwhile.
std::shared_ptr<const LogSink> current_sink() {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  return g_sink;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string fixed(double v, int digits) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  g_sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  g_enabled.store(g_sink != nullptr);
}

bool logging_enabled() { return g_enabled.load(std::memory_order_relaxed); }

void log_line(LogLevel level, std::string message) {
  if (!logging_enabled()) return;
  if (std::shared_ptr<const LogSink> sink = current_sink()) (*sink)(level, std::move(message));
}

std::string with_commas(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit whose remaining count is a multiple of 3. For "1234567" (7
    // digits) that is before index 1 and before index 4.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

Progress::Progress(std::string what, std::string size, uint64_t total,
                   std::chrono::milliseconds quiet_below)
    : enabled_(logging_enabled()),
      what_(std::move(what)),
      size_(std::move(size)),
      total_(total),
      quiet_below_(quiet_below),
      started_(std::chrono::steady_clock::now()),
      outer_(t_current) {
  // Registered even when logging is off, so nesting stays consistent and the destructor always
  // restores outer_.
  t_current = this;
  if (!enabled_) return;
  next_tick_ns_.store(now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(kDebugEvery).count());
  // With a quiet threshold, the start line waits until a tick or the destructor finds the
  // threshold reached.
  if (quiet_below_.count() == 0) start_line();
}

double Progress::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void Progress::start_line() {
  std::lock_guard<std::mutex> lock(mu_);
  // The mutex and flag keep the start line to at most one, whichever thread gets here first.
  if (started_logged_) return;
  started_logged_ = true;
  std::string line = what_ + (size_.empty() ? "" : " (" + size_ + ")");
  if (quiet_below_.count() > 0) line += ", started " + fixed(seconds(), 1) + " s ago";
  log_line(LogLevel::kInfo, line);
}

void Progress::advance(uint64_t count) {
  if (!enabled_) return;
  done_.fetch_add(count, std::memory_order_relaxed);
  tick();
}

void Progress::tick() {
  const int64_t now = now_ns();
  int64_t due = next_tick_ns_.load(std::memory_order_relaxed);
  if (now < due) return;
  const int64_t next = now + std::chrono::duration_cast<std::chrono::nanoseconds>(kDebugEvery).count();
  // Only the thread whose swap succeeds claims this interval. The others, and a loser that saw a
  // stale due time, return without logging.
  if (!next_tick_ns_.compare_exchange_strong(due, next)) return;  // another thread reports
  // Before quiet_below has passed, the interval is used up but nothing is written.
  if (std::chrono::steady_clock::now() - started_ < quiet_below_) return;
  start_line();
  std::string line = what_ + ": ";
  if (const uint64_t total = total_.load(std::memory_order_relaxed); total > 0) {
    // Clamped so that overcounting shows 100%: done 150 of total 100 prints 100.0%.
    const double f = std::min(1.0, static_cast<double>(done_.load()) / static_cast<double>(total));
    line += fixed(100.0 * f, 1) + "% done, ";
  }
  line += fixed(seconds(), 1) + " s so far";
  log_line(LogLevel::kDebug, std::move(line));
}

Progress* current_progress() { return t_current; }

Progress::~Progress() {
  // Restored before the enabled check, because the constructor registered this object either way.
  t_current = outer_;
  if (!enabled_) return;
  // An operation shorter than quiet_below logs neither a start line nor an end line.
  if (std::chrono::steady_clock::now() - started_ < quiet_below_) return;
  start_line();
  log_line(LogLevel::kInfo, what_ + (failed_ ? " failed after " : " done in ") + fixed(seconds(), 2) + " s");
}

}  // namespace nimb
