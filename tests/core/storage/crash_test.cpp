// Crash safety with real processes: a forked writer appends and applies inserts with unique
// ids, reporting each acknowledged write, and dies by SIGKILL at random moments or at named
// crash points. Every reload must hold every acknowledged write and at most one more.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "crash_harness.h"
#include "storage/persistence.h"
#include "storage/wal.h"
#include "test_util.h"

namespace nimb {
namespace {

using testing::TempDir;

// The child: opens the collection and writes until killed, checkpointing every 5 writes.
void run_writer(const std::string& dir, int report_fd, uint64_t next_n, uint32_t segment_num) {
  auto loaded = load_from_path(dir);
  if (!loaded.ok()) ::_exit(3);
  Collection c = std::move(loaded).value();
  c.segment_num = segment_num;
  for (uint64_t op = 1;; ++op, ++next_n) {
    WalRecord r{WalOp::kInsert, {testing::crash_doc(next_n)}, {}};
    if (!append_wal_record(dir, r, false).ok()) ::_exit(4);
    c.apply_wal_record(std::move(r));
    testing::report_ack(report_fd, next_n);
    if (op % 5 == 0 && !checkpoint(c, dir).ok()) ::_exit(6);
  }
}

TEST(CrashSafety, AcknowledgedWritesSurviveSigkill) {
  uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  TempDir dir;
  ASSERT_TRUE(init_storage(Collection(testing::crash_schema()), dir.path()).ok());

  std::vector<testing::CrashRound> rounds = testing::crash_rounds(rng, 12);
  std::set<uint64_t> acknowledged;
  uint64_t next_n = 0;
  for (size_t round = 0; round < rounds.size(); ++round) {
    const testing::CrashRound& r = rounds[round];
    SCOPED_TRACE("round " + std::to_string(round) + " point " +
                 (r.kill_point ? r.kill_point : "random"));
    // Alternate snapshot layouts, so that checkpoints also switch between them.
    bool segmented = (round % 3 == 2) || testing::kills_at(r, "checkpoint_after_segment");
    uint32_t segment_num = segmented ? 3 : 0;
    ASSERT_NO_FATAL_FAILURE(testing::run_crash_round(
        r, rng, [&](int fd) { run_writer(dir.path(), fd, next_n, segment_num); },
        &acknowledged));
    ASSERT_NO_FATAL_FAILURE(testing::check_after_crash(dir.path(), &acknowledged, &next_n));
  }
}

}  // namespace
}  // namespace nimb
