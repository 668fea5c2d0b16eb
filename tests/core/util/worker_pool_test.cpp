// Tests of the worker pool and the parallel helpers on it: nesting without deadlock, errors,
// ordered delivery with bounded lookahead, concurrent owners, and a pool in a forked child.
#include "util/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/parallel.h"

namespace nimb {
namespace {

constexpr unsigned kPoolSizes[] = {1, 3};

TEST(WorkerPool, NestedBatchesRunEveryTaskOnce) {
  for (unsigned size : kPoolSizes) {
    SCOPED_TRACE("pool of " + std::to_string(size));
    WorkerPool pool(size);
    UsePool use(pool);
    // Three levels of batches, each more tasks than the pool has threads, so owners must
    // run queued tasks themselves while every worker waits on a batch of its own.
    constexpr size_t kA = 4, kB = 5, kC = 3;
    std::vector<std::atomic<int>> runs(kA * kB * kC);
    pool.run(kA, [&](size_t a) {
      worker_pool().run(kB, [&](size_t b) {
        parallel_ranges(kC, 1, [&](size_t begin, size_t end) {
          for (size_t c = begin; c < end; ++c) runs[(a * kB + b) * kC + c]++;
        });
      });
    });
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
  }
}

TEST(WorkerPool, LowestFailingTaskIsRethrownAndThePoolStaysUsable) {
  for (unsigned size : kPoolSizes) {
    SCOPED_TRACE("pool of " + std::to_string(size));
    WorkerPool pool(size);
    UsePool use(pool);
    auto fail_at = [](size_t i) {
      if (i == 5 || i == 9) throw std::runtime_error("task " + std::to_string(i));
    };
    try {
      pool.run(16, fail_at);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task 5");
    }
    // Through the helpers: a failing range, and a failing part of an ordered run.
    EXPECT_THROW(parallel_ranges(10, 1,
                                 [](size_t, size_t e) {
                                   if (e > 5) throw std::out_of_range("range");
                                 }),
                 std::out_of_range);
    std::vector<size_t> consumed;
    EXPECT_THROW((ordered_parallel<int>(
                     40,
                     [](size_t i) {
                       if (i == 7) throw std::logic_error("produce");
                       return static_cast<int>(i);
                     },
                     [&](size_t i, int&&) {
                       consumed.push_back(i);
                       return true;
                     })),
                 std::logic_error);
    EXPECT_EQ(consumed.size(), 7u);  // parts before the failing one are still delivered
    std::atomic<size_t> ran{0};
    pool.run(8, [&](size_t) { ran++; });
    EXPECT_EQ(ran.load(), 8u);
  }
}

TEST(OrderedParallel, DeliversInOrderAndStopsEarly) {
  for (unsigned size : {1u, 2u, 4u}) {
    SCOPED_TRACE("pool of " + std::to_string(size));
    WorkerPool pool(size);
    UsePool use(pool);
    for (size_t stop_at : {size_t{1000}, size_t{50}}) {
      SCOPED_TRACE("stop at " + std::to_string(stop_at));
      constexpr size_t kN = 300;
      std::atomic<size_t> produced{0};
      std::vector<size_t> order;
      const bool ok = ordered_parallel<std::string>(
          kN,
          [&](size_t i) {
            produced++;
            return std::string(i % 17, 'x') + std::to_string(i);
          },
          [&](size_t i, std::string&& s) {
            EXPECT_EQ(s, std::string(i % 17, 'x') + std::to_string(i));
            order.push_back(i);
            return i != stop_at;
          });
      const size_t delivered = std::min(kN, stop_at + 1);
      EXPECT_EQ(ok, stop_at >= kN);
      ASSERT_EQ(order.size(), delivered);
      for (size_t i = 0; i < delivered; ++i) EXPECT_EQ(order[i], i);
      // Producers never run more than the window (four parts per thread) ahead.
      EXPECT_LE(produced.load(), delivered + 4 * size);
    }
  }
}

TEST(WorkerPool, OwnersOnSeveralThreadsShareOnePool) {
  WorkerPool pool(2);
  std::atomic<size_t> total{0};
  std::vector<std::thread> owners;
  for (int t = 0; t < 4; ++t) {
    owners.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        pool.run(3, [&](size_t) { total++; });
      }
    });
  }
  for (std::thread& t : owners) t.join();
  EXPECT_EQ(total.load(), 4u * 200 * 3);
}

TEST(WorkerPool, ForkedChildGetsAFreshProcessWidePool) {
  // Start the process-wide pool and keep it busy from another thread while forking, so its
  // lock may well be held by a thread the child will not have.
  WorkerPool* parent_pool = &worker_pool();
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) parent_pool->run(4, [](size_t) {});
  });
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);  // a deadlock ends the child with SIGALRM instead of hanging the test
    bool ok = &worker_pool() != parent_pool;
    // Two tasks that can only finish together: the child's pool needs a live worker thread
    // beside the calling one.
    std::latch both(2);
    worker_pool().run(2, [&](size_t) { both.arrive_and_wait(); });
    std::atomic<size_t> sum{0};
    parallel_ranges(1000, 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) sum += i;
    });
    ok = ok && sum.load() == 999 * 1000 / 2;
    _exit(ok ? 0 : 1);
  }
  stop.store(true);
  busy.join();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nimb
