// Crash safety with real processes: a forked writer appends and applies inserts with unique
// ids, reporting each acknowledged write, and dies by SIGKILL at random moments or at named
// crash points. Every reload must hold every acknowledged write and at most one more.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <chrono>

#include "engine/persistence.h"
#include "engine/wal.h"
#include "test_util.h"
#include "util/crash_point.h"

namespace nimb {
namespace {

using testing::TempDir;

const char* g_kill_point = nullptr;  // child only
int g_kill_countdown = 0;

void kill_at_point(const char* point) {
  if (g_kill_point && std::strcmp(point, g_kill_point) == 0 && --g_kill_countdown == 0) {
    ::raise(SIGKILL);
  }
}

CollectionSchema crash_schema() {
  CollectionSchema s;
  s.name = "crash";
  s.vectors.push_back({"v", DataType::kVectorFp32, 4, std::nullopt});
  return s;
}

// The child: opens (or creates) the collection and writes until killed.
[[noreturn]] void run_writer(const std::string& dir, int report_fd, uint64_t next_id,
                             uint32_t segment_num) {
  auto loaded = load_from_path(dir);
  if (!loaded.ok()) ::_exit(3);
  Collection c = std::move(loaded).value();
  c.segment_num = segment_num;
  for (int op = 1; op < 3000; ++op, ++next_id) {
    Doc d;
    d.id = "d" + std::to_string(next_id);
    d.vectors["v"] = DenseVector{float(next_id), 1, 2, 3};
    d.fields["n"] = Json(next_id);
    WalRecord r{WalOp::kInsert, {d}, {}};
    if (!append_wal_record(dir, r, false).ok()) ::_exit(4);
    c.apply_wal_record(std::move(r));
    if (::write(report_fd, &next_id, sizeof next_id) != sizeof next_id) ::_exit(5);
    if (op % 5 == 0 && !checkpoint(c, dir).ok()) ::_exit(6);
  }
  ::_exit(0);
}

// Reads the ids the writer reports until it dies; kills it once delay_ms have passed.
void collect_reports(int fd, pid_t pid, int delay_ms, std::set<uint64_t>* acknowledged) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  bool killed = false;
  uint64_t id;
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
    ssize_t n = ::read(fd, &id, sizeof id);
    if (n == sizeof id) {
      acknowledged->insert(id);
    } else if (n == 0) {
      return;  // writer gone
    }
  }
}

struct Round {
  const char* kill_point;  // nullptr: killed by the parent after a random delay
  int countdown;
};

TEST(CrashSafety, AcknowledgedWritesSurviveSigkill) {
  uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  TempDir dir;
  ASSERT_TRUE(init_storage(Collection(crash_schema()), dir.path()).ok());

  std::vector<Round> rounds;
  for (const char* p : {"atomic_write_before_rename", "atomic_write_after_rename",
                        "checkpoint_after_docs", "checkpoint_after_segment",
                        "checkpoint_before_manifest", "checkpoint_before_prune",
                        "wal_after_write"}) {
    rounds.push_back({p, 1});
    rounds.push_back({p, 3});
  }
  for (int i = 0; i < 12; ++i) rounds.push_back({nullptr, 0});
  std::shuffle(rounds.begin(), rounds.end(), rng);

  std::set<uint64_t> acknowledged;
  uint64_t next_id = 0;
  for (size_t round = 0; round < rounds.size(); ++round) {
    const Round& r = rounds[round];
    SCOPED_TRACE("round " + std::to_string(round) + " point " +
                 (r.kill_point ? r.kill_point : "random"));
    // Alternate snapshot layouts, so that checkpoints also switch between them.
    bool segmented = (round % 3 == 2) ||
                     (r.kill_point && std::strcmp(r.kill_point, "checkpoint_after_segment") == 0);
    uint32_t segment_num = segmented ? 3 : 0;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      g_kill_point = r.kill_point;
      g_kill_countdown = r.countdown;
      g_crash_hook = kill_at_point;
      run_writer(dir.path(), fds[1], next_id, segment_num);
    }
    ::close(fds[1]);
    // A writer that never reaches its crash point is killed after a while all the same.
    int delay_ms = r.kill_point ? 3000 : std::uniform_int_distribution<>(1, 40)(rng);
    collect_reports(fds[0], pid, delay_ms, &acknowledged);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);

    auto loaded = load_from_path(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    std::set<std::string> present;
    for (const Doc& d : loaded->docs()) {
      ASSERT_TRUE(present.insert(d.id).second) << "duplicate " << d.id;
      ASSERT_EQ((*d.dense_vec("v"))[0], float(d.field("n")->as_unsigned()));
    }
    for (uint64_t a : acknowledged) ASSERT_TRUE(present.count("d" + std::to_string(a))) << a;
    ASSERT_LE(present.size(), acknowledged.size() + 1);
    // The in-flight write, if it landed, counts as written from now on.
    next_id = (acknowledged.empty() ? 0 : *acknowledged.rbegin() + 1);
    if (present.size() > acknowledged.size()) acknowledged.insert(next_id++);
  }
}

}  // namespace
}  // namespace nimb
