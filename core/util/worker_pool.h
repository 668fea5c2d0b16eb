// WorkerPool: fixed worker threads that run batches of indexed tasks, with the thread that
// waits for a batch running its tasks too; and the process-wide pool the engine's parallel work
// uses.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace nimb {

class TaskBatch;

// A set of threads started at construction and joined at destruction. Work arrives as
// TaskBatch objects; workers claim their tasks in index order. The thread that owns a batch
// runs its unclaimed tasks itself while it waits, so a batch finishes even when every worker
// is busy (or blocked waiting on a batch of its own): nested batches and a pool of one thread
// never deadlock. Tasks must not block on anything but batches of their own.
class WorkerPool {
 public:
  // Starts `threads` workers (at least one) and returns once they are running.
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  // Runs task(i) for every i in [0, n) on the workers and the calling thread; returns when
  // all have finished. If tasks throw, tasks not yet started are skipped and the exception of
  // the lowest index that threw is rethrown, so which error surfaces does not depend on timing.
  template <typename F>
  void run(size_t n, F&& task);

 private:
  friend class TaskBatch;

  void work();
  // Under mu_: the first registered batch with a claimable task, or nullptr.
  TaskBatch* claimable_locked() const;

  std::mutex mu_;
  std::condition_variable work_cv_;  // workers: a task became claimable, or stop
  std::condition_variable done_cv_;  // owners: a task finished or became claimable
  std::vector<TaskBatch*> batches_;  // registered, oldest first
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// n indexed tasks registered with a pool from construction to destruction. Tasks below
// `limit` may be claimed (raise_limit moves it), in index order. The owning thread drives the
// batch with help_until / finish; the destructor cancels unstarted tasks and waits for the
// running ones, so a batch never outlives the state its tasks use.
class TaskBatch {
 public:
  template <typename F>
  TaskBatch(WorkerPool& pool, size_t n, F& task, size_t limit = kNoLimit)
      : pool_(pool), n_(n), limit_(limit), ctx_(&task), call_([](void* ctx, size_t i) {
          (*static_cast<F*>(ctx))(i);
        }) {
    register_self();
  }
  ~TaskBatch();
  TaskBatch(const TaskBatch&) = delete;
  TaskBatch& operator=(const TaskBatch&) = delete;

  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

  // Lets tasks below `limit` be claimed.
  void raise_limit(size_t limit);
  // Claims no further task.
  void cancel();
  // Runs this batch's claimable tasks on the calling thread, and otherwise waits, until
  // ready() (called under the pool's lock, after every task that finishes) holds or no task
  // is left to run or running (all done, cancelled, or stopped by a task that threw).
  template <typename P>
  void help_until(P ready) {
    help_until_impl(&ready, [](const void* p) { return (*static_cast<const P*>(p))(); });
  }
  // Runs and waits for every remaining task, then rethrows the error of the lowest index
  // that threw, if any.
  void finish();

 private:
  friend class WorkerPool;

  void register_self();
  void help_until_impl(const void* ready, bool (*call)(const void*));
  // Under the pool's lock.
  bool claimable_locked() const { return !stopped_ && next_ < n_ && next_ < limit_; }
  bool done_locked() const { return in_flight_ == 0 && (stopped_ || next_ >= n_); }
  // Claims the next task under the pool's lock held by `lock`, runs it unlocked, and records
  // its end with the lock held again.
  void run_one(std::unique_lock<std::mutex>& lock);

  WorkerPool& pool_;
  const size_t n_;
  // Guarded by pool_.mu_.
  size_t limit_;
  size_t next_ = 0;
  size_t in_flight_ = 0;
  bool stopped_ = false;  // cancelled, or a task threw
  size_t error_index_ = kNoLimit;
  std::exception_ptr error_;

  void* ctx_;
  void (*call_)(void*, size_t);
};

template <typename F>
void WorkerPool::run(size_t n, F&& task) {
  std::remove_reference_t<F>& f = task;
  TaskBatch batch(*this, n, f);
  batch.finish();
}

// The most threads a request may fix; larger requests are cut to it, so an absurd thread
// count cannot exhaust the process.
inline constexpr unsigned kMaxWorkerThreads = 256;

// Fixes the size of the process-wide pool: only a first request made before the pool exists
// succeeds (returns true); later ones change nothing and return false. n is cut to
// kMaxWorkerThreads. Without a request the pool has one thread per core.
bool request_worker_threads(uint64_t n);

// The pool parallel work on this thread uses: the one a UsePool on this thread names (the
// workers of a pool use their own), else the process-wide pool, started on first use. A child
// process forked after the process-wide pool started gets a fresh one, of the same size, on
// its first use.
WorkerPool& worker_pool();

// The size of worker_pool(), without starting the process-wide pool.
unsigned worker_pool_size();

// Makes worker_pool() return `pool` on this thread while it lives (builds with a given
// number of threads, in tests). Scopes nest.
class UsePool {
 public:
  explicit UsePool(WorkerPool& pool);
  ~UsePool();
  UsePool(const UsePool&) = delete;
  UsePool& operator=(const UsePool&) = delete;

 private:
  WorkerPool* saved_;
};

}  // namespace nimb
