// Crash rounds with real processes: a forked writer reports each acknowledged write through a
// pipe and dies by SIGKILL, at a named crash point or after a random delay.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/persistence.h"
#include "util/crash_point.h"

namespace nimb::testing {

struct CrashRound {
  const char* kill_point;  // nullptr: killed by the parent after a random delay
  int countdown;           // the pass of kill_point that dies
};

// Every named crash point of the durable paths at its first and third pass, and random_kills
// rounds killed after a random delay, shuffled.
inline std::vector<CrashRound> crash_rounds(std::mt19937& rng, int random_kills) {
  std::vector<CrashRound> rounds;
  for (const char* p : {"atomic_write_before_rename", "atomic_write_after_rename",
                        "checkpoint_after_docs", "checkpoint_after_segment",
                        "checkpoint_before_manifest", "checkpoint_before_prune",
                        "append_piece_written", "checkpoint_after_append",
                        "wal_after_write"}) {
    rounds.push_back({p, 1});
    rounds.push_back({p, 3});
  }
  for (int i = 0; i < random_kills; ++i) rounds.push_back({nullptr, 0});
  std::shuffle(rounds.begin(), rounds.end(), rng);
  return rounds;
}

inline bool kills_at(const CrashRound& r, const char* point) {
  return r.kill_point != nullptr && std::strcmp(r.kill_point, point) == 0;
}

inline CollectionSchema crash_schema() {
  CollectionSchema s;
  s.name = "crash";
  s.vectors.push_back({"v", DataType::kVectorFp32, 4, std::nullopt});
  return s;
}

// "d<n>", built by appending (GCC 12 misreads the operator+ form as an overlapping copy).
inline std::string crash_id(uint64_t n) {
  std::string id = "d";
  id += std::to_string(n);
  return id;
}

// The document with number n: id "d<n>", its number in field "n" and in the vector.
inline Doc crash_doc(uint64_t n) {
  Doc d;
  d.id = crash_id(n);
  d.vectors["v"] = DenseVector{float(n), 1, 2, 3};
  d.fields["n"] = Json(n);
  return d;
}

// Reports one acknowledged write to the parent; a child that cannot report exits with 5.
inline void report_ack(int report_fd, uint64_t n) {
  if (::write(report_fd, &n, sizeof n) != sizeof n) ::_exit(5);
}

namespace crash_detail {

inline const char* g_kill_point = nullptr;  // child only
inline int g_kill_countdown = 0;

inline void kill_at_point(const char* point) {
  if (g_kill_point && std::strcmp(point, g_kill_point) == 0 && --g_kill_countdown == 0) {
    ::raise(SIGKILL);
  }
}

// Reads the numbers the writer reports until it dies; kills it once delay_ms have passed.
inline void collect_reports(int fd, pid_t pid, int delay_ms, std::set<uint64_t>* acknowledged) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  bool killed = false;
  uint64_t n;
  while (true) {
    int wait_ms = -1;
    if (!killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) == 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    ssize_t got = ::read(fd, &n, sizeof n);
    if (got == sizeof n) {
      acknowledged->insert(n);
    } else if (got == 0) {
      return;  // writer gone
    }
  }
}

}  // namespace crash_detail

// Forks a child that installs the round's crash hook and runs write(report_fd), which writes
// until it is killed (it must not return). Collects the child's acknowledgements and
// expects it to die by a signal.
inline void run_crash_round(const CrashRound& r, std::mt19937& rng,
                            const std::function<void(int report_fd)>& write,
                            std::set<uint64_t>* acknowledged) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    crash_detail::g_kill_point = r.kill_point;
    crash_detail::g_kill_countdown = r.countdown;
    g_crash_hook = crash_detail::kill_at_point;
    write(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  // A writer that never reaches its crash point is killed after a while all the same.
  int delay_ms = r.kill_point ? 3000 : std::uniform_int_distribution<>(1, 40)(rng);
  crash_detail::collect_reports(fds[0], pid, delay_ms, acknowledged);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
}

// Loads dir and checks it against the acknowledgements: every acknowledged document once
// and intact, and at most one more (the write in flight). That one, if it landed, counts as
// acknowledged from now on. *next_n is the number the next writer starts from.
inline void check_after_crash(const std::string& dir, std::set<uint64_t>* acknowledged,
                              uint64_t* next_n) {
  auto loaded = load_from_path(dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  std::set<std::string> present;
  for (const Doc& d : loaded->docs()) {
    ASSERT_TRUE(present.insert(d.id).second) << "duplicate " << d.id;
    ASSERT_EQ((*d.dense_vec("v"))[0], float(d.field("n")->as_unsigned()));
  }
  for (uint64_t a : *acknowledged) ASSERT_TRUE(present.count(crash_id(a))) << a;
  ASSERT_LE(present.size(), acknowledged->size() + 1);
  *next_n = acknowledged->empty() ? 0 : *acknowledged->rbegin() + 1;
  if (present.size() > acknowledged->size()) acknowledged->insert((*next_n)++);
}

}  // namespace nimb::testing
