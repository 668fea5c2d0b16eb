// WorkerPool and TaskBatch, and the process-wide pool with its fork handling: a child keeps
// none of the parent's worker threads, so it must never wait on the parent's pool.
#include "util/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <system_error>

namespace nimb {

namespace {

thread_local WorkerPool* t_pool = nullptr;

// The process-wide pool is never destroyed: worker threads may still be inside it while
// static objects are torn down at exit, and a forked child abandons the parent's one.
std::mutex g_mu;  // guards creation and g_fixed
std::atomic<WorkerPool*> g_pool{nullptr};
std::atomic<unsigned> g_requested{0};
bool g_fixed = false;

unsigned default_size() {
  const unsigned requested = g_requested.load(std::memory_order_relaxed);
  if (requested != 0) return requested;
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkerThreads);
}

// fork() copies only the calling thread. Holding g_mu across fork keeps the child from
// inheriting it locked; the child then forgets the parent's pool (whose workers do not exist
// there and whose lock another thread may have held) and starts its own on first use.
void before_fork() { g_mu.lock(); }
void parent_after_fork() { g_mu.unlock(); }
void child_after_fork() {
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_mu.unlock();
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads) {
  threads = std::max(threads, 1u);
  unsigned started = 0;
  std::condition_variable started_cv;
  threads_.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    try {
      threads_.emplace_back([this, &started, &started_cv] {
        t_pool = this;
        {
          // Notified under the lock: the constructor, and with it started_cv, cannot end
          // before this thread lets go of it.
          std::lock_guard<std::mutex> lock(mu_);
          ++started;
          started_cv.notify_all();
        }
        work();
      });
    } catch (const std::system_error&) {
      break;  // fewer workers still finish every batch: owners run their own tasks
    }
  }
  std::unique_lock<std::mutex> lock(mu_);
  started_cv.wait(lock, [&] { return started == threads_.size(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

TaskBatch* WorkerPool::claimable_locked() const {
  for (TaskBatch* b : batches_) {
    if (b->claimable_locked()) return b;
  }
  return nullptr;
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    TaskBatch* batch = nullptr;
    work_cv_.wait(lock, [&] { return stop_ || (batch = claimable_locked()) != nullptr; });
    if (stop_) return;
    batch->run_one(lock);
  }
}

void TaskBatch::register_self() {
  {
    std::lock_guard<std::mutex> lock(pool_.mu_);
    pool_.batches_.push_back(this);
  }
  pool_.work_cv_.notify_all();
}

TaskBatch::~TaskBatch() {
  std::unique_lock<std::mutex> lock(pool_.mu_);
  stopped_ = true;
  pool_.done_cv_.wait(lock, [&] { return in_flight_ == 0; });
  std::erase(pool_.batches_, this);
}

void TaskBatch::raise_limit(size_t limit) {
  {
    std::lock_guard<std::mutex> lock(pool_.mu_);
    if (limit <= limit_) return;
    limit_ = limit;
  }
  pool_.work_cv_.notify_all();
}

void TaskBatch::cancel() {
  std::lock_guard<std::mutex> lock(pool_.mu_);
  stopped_ = true;
}

void TaskBatch::run_one(std::unique_lock<std::mutex>& lock) {
  const size_t i = next_++;
  ++in_flight_;
  lock.unlock();
  std::exception_ptr error;
  try {
    call_(ctx_, i);
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  --in_flight_;
  if (error) {
    // Every lower index was claimed before this one, so the lowest failure is among the
    // tasks already started: skipping the rest cannot change which error is reported.
    stopped_ = true;
    if (i < error_index_) {
      error_index_ = i;
      error_ = std::move(error);
    }
  }
  pool_.done_cv_.notify_all();
}

void TaskBatch::help_until_impl(const void* ready, bool (*call)(const void*)) {
  std::unique_lock<std::mutex> lock(pool_.mu_);
  for (;;) {
    if (done_locked() || call(ready)) return;
    if (claimable_locked()) {
      run_one(lock);
    } else {
      pool_.done_cv_.wait(lock);
    }
  }
}

void TaskBatch::finish() {
  help_until([] { return false; });
  // No task runs any more, so error_ is read without the lock.
  if (error_) std::rethrow_exception(error_);
}

bool request_worker_threads(uint64_t n) {
  if (n == 0) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_fixed || g_pool.load(std::memory_order_relaxed) != nullptr) return false;
  g_fixed = true;
  g_requested.store(static_cast<unsigned>(std::min<uint64_t>(n, kMaxWorkerThreads)),
                    std::memory_order_relaxed);
  return true;
}

WorkerPool& worker_pool() {
  if (t_pool != nullptr) return *t_pool;
  if (WorkerPool* p = g_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> lock(g_mu);
  WorkerPool* p = g_pool.load(std::memory_order_relaxed);
  if (p == nullptr) {
    static const bool registered =
        pthread_atfork(before_fork, parent_after_fork, child_after_fork) == 0;
    (void)registered;
    p = new WorkerPool(default_size());
    g_pool.store(p, std::memory_order_release);
  }
  return *p;
}

unsigned worker_pool_size() {
  if (t_pool != nullptr) return t_pool->size();
  if (WorkerPool* p = g_pool.load(std::memory_order_acquire)) return p->size();
  return default_size();
}

UsePool::UsePool(WorkerPool& pool) : saved_(t_pool) { t_pool = &pool; }
UsePool::~UsePool() { t_pool = saved_; }

}  // namespace nimb
