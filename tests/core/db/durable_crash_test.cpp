// Crash safety of the durable collection: a forked child writes through DurableCollection
// in each durability mode and dies by SIGKILL at random moments or at named crash points;
// every write it acknowledged must be in the directory, with at most one more.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "crash_harness.h"
#include "db/durable_collection.h"
#include "test_util.h"

namespace nimb {
namespace {

using testing::TempDir;

// The child: opens the collection and inserts one document per write until killed (by its
// crash point, by the parent after a while, or by SIGPIPE when the parent is gone).
void run_durable_writer(const std::string& dir, int report_fd, uint64_t next_n,
                        const DurableOptions& options) {
  auto c = DurableCollection::create_and_open(dir, testing::crash_schema(), options);
  if (!c.ok()) ::_exit(3);
  for (uint64_t op = 1;; ++op, ++next_n) {
    if (!c->insert({testing::crash_doc(next_n)}).ok()) ::_exit(4);
    testing::report_ack(report_fd, next_n);
  }
}

TEST(DurableCrashSafety, AcknowledgedWritesSurviveSigkill) {
  uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  TempDir dir;
  // Created without a handle, so the parent holds no lock that a forked child would inherit.
  ASSERT_TRUE(init_storage(Collection(testing::crash_schema()), dir.path()).ok());

  const char* modes[] = {"always", "interval", "manual"};
  std::vector<testing::CrashRound> rounds = testing::crash_rounds(rng, 12);
  std::set<uint64_t> acknowledged;
  uint64_t next_n = 0;
  for (size_t round = 0; round < rounds.size(); ++round) {
    const testing::CrashRound& r = rounds[round];
    DurableOptions options;
    options.durability_mode = modes[round % 3];
    options.checkpoint_interval = 5;
    options.max_wal_ops = 7;  // the manual mode's only checkpoints
    options.segment_num =
        (round % 2 == 1) || testing::kills_at(r, "checkpoint_after_segment") ? 3 : 0;
    SCOPED_TRACE("round " + std::to_string(round) + " mode " + options.durability_mode +
                 " point " + (r.kill_point ? r.kill_point : "random"));
    ASSERT_NO_FATAL_FAILURE(testing::run_crash_round(
        r, rng, [&](int fd) { run_durable_writer(dir.path(), fd, next_n, options); },
        &acknowledged));
    ASSERT_NO_FATAL_FAILURE(testing::check_after_crash(dir.path(), &acknowledged, &next_n));
  }
}

}  // namespace
}  // namespace nimb
