// The durable collection: writes reach the directory, checkpoints follow the durability
// policy, read-only and destroyed handles refuse writes, handles of one path share the
// engine, and open/destroy refuse what they must.
#include "db/durable_collection.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "storage/manifest.h"
#include "storage/persistence.h"
#include "test_util.h"
#include "util/fs.h"

namespace nimb {
namespace {

using testing::make_doc;
using testing::small_schema;
using testing::TempDir;

// Every document the tests write carries the same two-float vector {1, 2}; only the id and the
// Json value handed to make_doc vary, so two documents with ids of equal length serialize to
// records of equal size.
Doc doc(const std::string& id, int64_t x = 0) { return make_doc(id, Json(x), {1, 2}); }

// Defaults to "always". Tests that must not checkpoint on their own pass "manual", which the case
// "manual_ignores_the_interval" shows takes no checkpoint even at interval 1.
DurableOptions options(const char* mode = "always") {
  DurableOptions o;
  o.durability_mode = mode;
  return o;
}

// The options are taken by value so a caller can pass a tweaked copy; every collection here uses
// small_schema.
Result<DurableCollection> create(const std::string& dir, DurableOptions o = options()) {
  return DurableCollection::create_and_open(dir, small_schema(), std::move(o));
}

// Reads what the directory itself holds through load_from_path, apart from any open handle's
// engine, so a test sees what reached disk rather than what is in memory. A load failure records a
// non-fatal failure and yields an empty list.
std::vector<std::string> ids_on_disk(const std::string& dir) {
  auto loaded = load_from_path(dir);
  EXPECT_TRUE(loaded.ok()) << loaded.error().display();
  std::vector<std::string> ids;
  if (loaded.ok()) {
    for (const Doc& d : loaded->docs()) ids.push_back(d.id);
  }
  return ids;
}

// Only the log segments, named "wal-<seq>...", are listed. They are sorted because directory
// iteration order is unspecified and the tests compare against fixed vectors.
std::vector<std::string> wal_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("wal-")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Another process's flock on the lock file, stood in for by a descriptor of our own: flock
// conflicts between open file descriptions even inside one process.
class ForeignLock {
 public:
  // mode is LOCK_SH or LOCK_EX. LOCK_NB makes a conflicting lock fail the expectation at once
  // instead of blocking the test. O_CREAT lets the lock be taken even where the lock file does not
  // exist yet.
  ForeignLock(const std::string& dir, int mode) {
    fd_ = ::open(fs::join(dir, "nimb.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, mode | LOCK_NB), 0);
  }
  // Closing the only descriptor of this open file description releases its flock.
  ~ForeignLock() { ::close(fd_); }

 private:
  int fd_;
};

// Only a prefix is compared because the message goes on with the flock error text, which the test
// does not fix.
std::string held_elsewhere_prefix(const std::string& dir) {
  return "Collection at \"" + dir + "\" is already open by another process (flock error: ";
}

// Trace: a=1, b=2, c=3; the upsert makes b 20; the update makes a 10; c is deleted; the filter "x
// = 20" then removes b, so it reports 1 and leaves only "a". The handle's scope closes before the
// directory is read.
TEST(DurableCollection, WritesReachTheDirectory) {
  TempDir dir;
  {
    auto c = create(dir.path());
    ASSERT_TRUE(c.ok()) << c.error().display();
    ASSERT_TRUE(c->insert({doc("a", 1), doc("b", 2), doc("c", 3)}).ok());
    ASSERT_TRUE(c->upsert({doc("b", 20)}).ok());
    ASSERT_TRUE(c->update({make_doc("a", Json(int64_t{10}))}).ok());
    ASSERT_TRUE(c->delete_ids({"c"}).ok());
    auto deleted = c->delete_by_filter("x = 20");
    ASSERT_TRUE(deleted.ok()) << deleted.error().display();
    EXPECT_EQ(*deleted, 1u);
    EXPECT_EQ(c->count(), 1u);
  }
  EXPECT_EQ(ids_on_disk(dir.path()), std::vector<std::string>{"a"});
  DurableOptions o = options();
  o.reload = true;
  auto reopened = DurableCollection::open(dir.path(), o);
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  ASSERT_EQ(reopened->count(), 1u);
  EXPECT_EQ(*reopened->get("a")->field("x"), Json(int64_t{10}));
  // fetch returns one slot per requested id, in request order: "b" was deleted, so slot 0 is empty
  // and slot 1 holds "a".
  std::vector<std::optional<Doc>> fetched = reopened->fetch({"b", "a"}, DocProjection{});
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_FALSE(fetched[0]);
  EXPECT_EQ(fetched[1]->id, "a");
}

// A filter of only blanks succeeds and deletes nothing; a malformed one fails with
// kInvalidArgument and leaves the count at 1.
TEST(DurableCollection, BadFilterAndBlankFilter) {
  TempDir dir;
  auto c = create(dir.path());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->insert({doc("a", 1)}).ok());
  auto blank = c->delete_by_filter("  ");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(*blank, 0u);
  auto bad = c->delete_by_filter("x = = 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::kInvalidArgument);
  EXPECT_EQ(c->count(), 1u);
}

// One record of one document "dNN": every write of the checkpoint cases has this size.
uint64_t record_bytes() {
  // The JSON of an insert of one document, plus one byte for the line that ends each record in the
  // .jsonl log. Ids "d10" to "d99" all give this size, so the checkpoint cases stay below 90
  // writes.
  return wal_record_to_json(WalRecord{WalOp::kInsert, {doc("d10")}, {}}).size() + 1;
}

// One checkpoint scenario: the durability mode, checkpoint_interval, the optional op and byte
// limits, how many single-document inserts to make, and what the manifest and stats must show
// afterwards.
struct CheckpointCase {
  const char* name;
  const char* mode;
  uint64_t interval;
  std::optional<uint64_t> max_ops;
  // max_wal_bytes as {records, extra bytes}: that many records of one document, plus extra.
  std::optional<std::pair<uint64_t, uint64_t>> max_bytes;
  int writes;
  uint64_t checkpoints;  // expected after the writes
  uint64_t ops_after;    // writes logged since the last checkpoint
};

using BytesOfRecords = std::pair<uint64_t, uint64_t>;

class CheckpointPolicy : public ::testing::TestWithParam<CheckpointCase> {};

// Each insert is one logged write. The checkpoint count is read back from the manifest's active
// log sequence, and the remaining writes from both the stats and the log files present.
TEST_P(CheckpointPolicy, CheckpointsAtTheThresholds) {
  const CheckpointCase& k = GetParam();
  TempDir dir;
  DurableOptions o = options(k.mode);
  o.checkpoint_interval = k.interval;
  o.max_wal_ops = k.max_ops;
  // The byte limit is built from record_bytes so that it falls on a whole number of records, or
  // just past one.
  if (k.max_bytes) o.max_wal_bytes = k.max_bytes->first * record_bytes() + k.max_bytes->second;
  auto c = create(dir.path(), o);
  ASSERT_TRUE(c.ok()) << c.error().display();
  for (int i = 0; i < k.writes; ++i) {
    ASSERT_TRUE(c->insert({doc("d" + std::to_string(10 + i))}).ok());
  }
  // init_storage leaves active segment 1; each checkpoint moves to the next one.
  auto m = load_or_init_manifest(dir.path());
  ASSERT_TRUE(m.ok());
  // For "always_every_interval": interval 3 and 7 writes checkpoint after writes 3 and 6, so the
  // active sequence is 1 + 2 = 3 and 1 write remains.
  EXPECT_EQ(m->wal_active_seq, 1 + k.checkpoints);
  std::vector<std::string> expected_wal;
  // When the last write was checkpointed, no log file is expected at all. The new active segment's
  // file appears only once something is written to it.
  if (k.ops_after > 0) expected_wal.push_back(wal_file_name(m->wal_active_seq));
  EXPECT_EQ(wal_files(dir.path()), expected_wal);
  CollectionStats s = c->stats();
  EXPECT_EQ(s.wal_ops_since_checkpoint, k.ops_after);
  EXPECT_EQ(s.wal_bytes_since_checkpoint, k.ops_after * record_bytes());
  EXPECT_EQ(s.wal_active_seq, m->wal_active_seq);
  // Whatever the policy left in the log is on disk too.
  EXPECT_EQ(ids_on_disk(dir.path()).size(), static_cast<size_t>(k.writes));
}

// "manual_at_max_wal_bytes" (limit exactly 3 records) and "max_wal_bytes_crossed" (2 records plus
// 1 byte) both checkpoint after writes 3 and 6. Reaching the limit is enough, and 3 records are
// the first to pass 2 records and a byte. An interval of 0 checkpoints after every write, like 1.
INSTANTIATE_TEST_SUITE_P(
    Modes, CheckpointPolicy,
    ::testing::Values(
        CheckpointCase{"always_every_interval", "always", 3, {}, {}, 7, 2, 1},
        CheckpointCase{"interval_every_interval", "interval", 3, {}, {}, 7, 2, 1},
        CheckpointCase{"interval_zero_counts_as_one", "always", 0, {}, {}, 3, 3, 0},
        CheckpointCase{"manual_ignores_the_interval", "manual", 1, {}, {}, 5, 0, 5},
        CheckpointCase{"manual_at_max_wal_ops", "manual", 1, 2, {}, 5, 2, 1},
        CheckpointCase{"max_wal_ops_before_the_interval", "interval", 100, 2, {}, 5, 2, 1},
        CheckpointCase{"manual_at_max_wal_bytes", "manual", 1, {}, BytesOfRecords{3, 0}, 7, 2, 1},
        CheckpointCase{"max_wal_bytes_crossed", "always", 100, {}, BytesOfRecords{2, 1}, 7, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Both inserts sit in segment 1 until flush. Flush checkpoints, advances the active sequence to 2,
// leaves no log file and resets both counters.
TEST(DurableCollection, ManualFlushCheckpointsAndRestartsTheCounters) {
  TempDir dir;
  auto c = create(dir.path(), options("manual"));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->insert({doc("a")}).ok());
  ASSERT_TRUE(c->insert({doc("b")}).ok());
  EXPECT_EQ(wal_files(dir.path()), std::vector<std::string>{"wal-1.jsonl"});
  ASSERT_TRUE(c->flush().ok());
  EXPECT_EQ(load_or_init_manifest(dir.path())->wal_active_seq, 2u);
  EXPECT_TRUE(wal_files(dir.path()).empty());
  EXPECT_EQ(c->stats().wal_ops_since_checkpoint, 0u);
  EXPECT_EQ(c->stats().wal_bytes_since_checkpoint, 0u);
}

struct WriteCase {
  const char* name;
  std::function<Status(DurableCollection&)> write;
};

// Built once and shared by the read-only and destroyed-handle tests. Each entry reduces a write to
// a Status; delete_by_filter's Result<size_t> keeps only its error. flush counts as a write.
const std::vector<WriteCase>& write_cases() {
  static const std::vector<WriteCase> cases = {
      {"insert", [](DurableCollection& c) { return c.insert({doc("n")}); }},
      {"upsert", [](DurableCollection& c) { return c.upsert({doc("a", 9)}); }},
      {"update", [](DurableCollection& c) { return c.update({doc("a", 9)}); }},
      {"delete", [](DurableCollection& c) { return c.delete_ids({"a"}); }},
      {"delete_by_filter",
       [](DurableCollection& c) {
         Result<size_t> n = c.delete_by_filter("x = 1");
         return n.ok() ? Status::OK() : Status(n.error());
       }},
      {"flush", [](DurableCollection& c) { return c.flush(); }},
  };
  return cases;
}

// The writer's scope ends before the read-only open. The loop checks that every entry, including
// flush, fails with the same error. The log files, the manifest sequence and the stored value of
// "a" must all be unchanged afterwards.
TEST(DurableCollection, ReadOnlyHandleRefusesEveryWrite) {
  TempDir dir;
  {
    auto c = create(dir.path());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->insert({doc("a", 1)}).ok());
  }
  DurableOptions o = options();
  o.read_only = true;
  auto r = DurableCollection::open(dir.path(), o);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const auto before = wal_files(dir.path());
  for (const WriteCase& w : write_cases()) {
    SCOPED_TRACE(w.name);
    Status s = w.write(*r);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), NimbError::invalid_argument("collection is read-only"));
  }
  EXPECT_EQ(wal_files(dir.path()), before);
  EXPECT_EQ(load_or_init_manifest(dir.path())->wal_active_seq, 1u);
  EXPECT_EQ(*r->get("a")->field("x"), Json(int64_t{1}));
}

// After destroy_collection removes the directory, each write through the old handle is refused
// with a failed_precondition naming the path and recreates nothing. Reads still answer from the
// handle's memory.
TEST(DurableCollection, DestroyedHandleRefusesWritesAndKeepsReading) {
  TempDir parent;
  const std::string path = parent.file("coll");
  auto c = create(path);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->insert({doc("a", 1)}).ok());
  ASSERT_TRUE(destroy_collection(path).ok());
  ASSERT_FALSE(fs::exists(path));
  for (const WriteCase& w : write_cases()) {
    SCOPED_TRACE(w.name);
    Status s = w.write(*c);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), NimbError::failed_precondition(
                             "collection at " + path + " was destroyed; open it again to write"));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(c->count(), 1u);
  EXPECT_TRUE(c->get("a").has_value());
}

// The identity of shared_engine() shows that both handles hold one engine: each sees the other's
// insert, yet the stats count per handle, 1 each.
TEST(DurableCollection, HandlesOfOnePathShareTheEngine) {
  TempDir dir;
  auto a = create(dir.path());
  ASSERT_TRUE(a.ok());
  auto b = DurableCollection::open(dir.path(), options("manual"));
  ASSERT_TRUE(b.ok()) << b.error().display();
  EXPECT_EQ(&a->shared_engine(), &b->shared_engine());
  ASSERT_TRUE(a->insert({doc("x")}).ok());
  ASSERT_TRUE(b->insert({doc("y")}).ok());
  EXPECT_TRUE(b->get("x").has_value());
  EXPECT_TRUE(a->get("y").has_value());
  // Each handle counts its own log writes.
  EXPECT_EQ(a->stats().wal_ops_since_checkpoint, 1u);
  EXPECT_EQ(b->stats().wal_ops_since_checkpoint, 1u);

  // A read-only open shares the writer's engine and marks it read-only; the writable
  // handles still write.
  DurableOptions ro = options();
  ro.read_only = true;
  auto r = DurableCollection::open(dir.path(), ro);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(&r->shared_engine(), &a->shared_engine());
  EXPECT_TRUE(a->shared_engine().engine.read_only);
  ASSERT_TRUE(a->insert({doc("z")}).ok());
  EXPECT_TRUE(r->get("z").has_value());
  EXPECT_EQ(ids_on_disk(dir.path()), (std::vector<std::string>{"x", "y", "z"}));
}

// An unknown durability mode is refused by both open and create before anything is made on disk. A
// missing path gives kNotFound. A shared flock held elsewhere blocks a writable open. A read-only
// handle in this process blocks a writable open with its own message.
TEST(DurableCollection, OpenRefusals) {
  TempDir parent;
  const std::string path = parent.file("coll");
  {
    DurableOptions o = options("sometimes");
    for (bool creating : {false, true}) {
      auto c = creating ? create(path, o) : DurableCollection::open(path, o);
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error(), NimbError::invalid_argument(
                               "durability_mode must be one of: always, interval, manual"));
      EXPECT_FALSE(fs::exists(path));
    }
  }
  {
    auto missing = DurableCollection::open(path, options());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  }
  ASSERT_TRUE(create(path).ok());
  {
    ForeignLock other(path, LOCK_SH);
    auto c = DurableCollection::open(path, options());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_TRUE(c.error().message.starts_with(held_elsewhere_prefix(path))) << c.error().message;
  }
  DurableOptions ro = options();
  ro.read_only = true;
  auto r = DurableCollection::open(path, ro);
  ASSERT_TRUE(r.ok());
  auto w = DurableCollection::open(path, options());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), NimbError::invalid_argument(
                           "Collection at \"" + path +
                           "\" is already open as read-only in this process. Close all "
                           "read-only handles before opening for writing."));
}

// What destroy does to each kind of path.
struct DestroyCase {
  // One destroy scenario: how to prepare the path, and whether destroy must remove it or refuse
  // it.
  const char* name;
  // Prepares path; may return a handle or lock that must stay alive during destroy.
  std::function<std::shared_ptr<void>(const std::string& path)> setup;
  bool removed;  // false: refused, nothing removed
};

// The handle is a temporary that dies at the end of the statement, releasing its lock, so nothing
// has to be kept alive and null is returned.
std::shared_ptr<void> stored_collection(const std::string& path) {
  EXPECT_TRUE(create(path).ok());  // the handle goes away; its lock with it
  return nullptr;
}

// A missing path counts as removed. A directory of unrelated files is refused. A collection whose
// lock file was deleted is still removed, as is one whose only writer is open in this process. Any
// flock held by another open file description refuses the destroy.
const DestroyCase kDestroyCases[] = {
    {"missing_path", [](const std::string&) { return std::shared_ptr<void>(); }, true},
    {"unrelated_files",
     [](const std::string& path) {
       std::filesystem::create_directories(path + "/sub");
       std::ofstream(path + "/notes.txt") << "keep me";
       return std::shared_ptr<void>();
     },
     false},
    {"closed_collection", stored_collection, true},
    {"collection_without_lock_file",
     [](const std::string& path) {
       stored_collection(path);
       std::filesystem::remove(path + "/nimb.lock");
       return std::shared_ptr<void>();
     },
     true},
    {"open_writer_of_this_process",
     [](const std::string& path) -> std::shared_ptr<void> {
       auto c = create(path);
       EXPECT_TRUE(c.ok());
       // The handle is moved into the shared_ptr so the collection stays open through
       // destroy_collection.
       return std::make_shared<DurableCollection>(std::move(c).value());
     },
     true},
    {"reader_elsewhere",
     [](const std::string& path) -> std::shared_ptr<void> {
       stored_collection(path);
       return std::make_shared<ForeignLock>(path, LOCK_SH);
     },
     false},
    {"writer_elsewhere",
     [](const std::string& path) -> std::shared_ptr<void> {
       stored_collection(path);
       return std::make_shared<ForeignLock>(path, LOCK_EX);
     },
     false},
};

// The full recursive listing, sorted, or empty when the path is missing. A refused destroy must
// leave it unchanged.
std::vector<std::string> listing(const std::string& path) {
  std::vector<std::string> out;
  if (!fs::exists(path)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// keep holds any handle or foreign lock until the end of the iteration, after destroy has run. On
// refusal, the message depends on whether the path holds a collection: a lock conflict, or "does
// not hold a collection".
TEST(DurableCollection, DestroyRemovesOnlyWhatItMay) {
  for (const DestroyCase& k : kDestroyCases) {
    SCOPED_TRACE(k.name);
    TempDir parent;
    const std::string path = parent.file("coll");
    std::shared_ptr<void> keep = k.setup(path);
    const std::vector<std::string> before = listing(path);
    Status s = destroy_collection(path);
    if (k.removed) {
      EXPECT_TRUE(s.ok()) << s.error().display();
      EXPECT_FALSE(fs::exists(path));
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_EQ(listing(path), before);
    if (holds_collection(path)) {
      EXPECT_TRUE(s.error().message.starts_with(held_elsewhere_prefix(path))) << s.error().message;
    } else {
      EXPECT_EQ(s.error().message, "destroy() argument 'path': \"" + path +
                                       "\" does not hold a collection; nothing was removed");
    }
  }
}

}  // namespace
}  // namespace nimb

namespace nimb {
namespace {

// Document i has vector (i, 1), so the query (7, 1) must rank "d7" first. Before create_index,
// query_diskann succeeds with an empty optional, meaning the route does not apply.
TEST(DurableCollection, DiskAnnRouteAnswersFromCpp) {
  TempDir dir;
  auto db = create(dir.path());
  ASSERT_TRUE(db.ok());
  std::vector<Doc> docs;
  for (int i = 0; i < 40; ++i) {
    docs.push_back(make_doc("d" + std::to_string(i), Json(i), {static_cast<float>(i), 1.0f}));
  }
  ASSERT_TRUE(db->insert(std::move(docs)).ok());
  Query q;
  q.field_name = "v";
  q.vector = std::vector<double>{7.0, 1.0};
  // No DiskANN file yet: the route does not apply.
  auto none = db->query_diskann(q, 3, {});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(db->create_index("v", Json(Json::Object{{"type", Json(5u)}, {"metric_type", Json(1u)},
                                                      {"max_degree", Json(8u)}}),
                               0)
                  .ok());
  auto hits = db->query_diskann(q, 3, {});
  ASSERT_TRUE(hits.ok()) << hits.error().display();
  ASSERT_TRUE(hits->has_value());
  ASSERT_EQ((*hits)->size(), 3u);
  EXPECT_EQ((**hits)[0].id, "d7");
  // A file that no longer opens is reported, once the handle has forgotten the mapped one.
  std::filesystem::resize_file(dir.path() + "/index/v.diskann", 10);
  db->diskann_files().forget_all();
  auto broken = db->query_diskann(q, 3, {});
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message.find("diskann open"), std::string::npos);
}

}  // namespace
}  // namespace nimb

namespace nimb {
namespace {

// A record carrying the token that write_once uses to recognise a retried write.
WalRecord tokened(WalOp op, std::vector<Doc> docs, std::string token) {
  WalRecord r;
  r.op = op;
  r.docs = std::move(docs);
  r.token = std::move(token);
  return r;
}

// A write retried under its token applies once, whether the collection still holds the token
// in memory, replays it from the log, or reads it back from a checkpoint.
TEST(WriteOnce, AppliesOnceAcrossReplayAndCheckpoint) {
  TempDir dir;
  // Every reopen uses manual mode with reload set; no flush happens before the first reopen, so
  // there the token can come only from the log.
  auto reopen = [&] {
    DurableOptions o = options("manual");
    o.reload = true;
    return DurableCollection::open(dir.path(), o);
  };
  {
    auto db = create(dir.path(), options("manual"));
    ASSERT_TRUE(db->write_once(tokened(WalOp::kInsert, {doc("a", 1)}, "t1")).ok());
    // The same token again does not apply the insert a second time; the count stays at 1.
    ASSERT_TRUE(db->write_once(tokened(WalOp::kInsert, {doc("a", 1)}, "t1")).ok());
    EXPECT_EQ(db->count(), 1u);  // a plain insert of "a" again would keep both
    EXPECT_TRUE(db->token_applied("t1"));
    EXPECT_FALSE(db->token_applied("t2"));
    // An empty token is refused.
    EXPECT_FALSE(db->write_once(tokened(WalOp::kInsert, {doc("b")}, "")).ok());
  }
  // The first pass finds t1 by replaying the log, then flushes; its checkpoint writes
  // write_tokens.json, which the second pass reads back.
  for (const char* step : {"replayed from the log", "read from the checkpoint"}) {
    auto db = reopen();
    ASSERT_TRUE(db.ok()) << step;
    EXPECT_TRUE(db->token_applied("t1")) << step;
    ASSERT_TRUE(db->write_once(tokened(WalOp::kInsert, {doc("a", 1)}, "t1")).ok());
    EXPECT_EQ(db->count(), 1u) << step;
    ASSERT_TRUE(db->flush().ok());
    EXPECT_TRUE(std::filesystem::exists(dir.file("write_tokens.json"))) << step;
  }
  // A collection that never saw a token writes no tokens file.
  TempDir plain;
  // Without any write_once, a flush writes no tokens file.
  auto db = create(plain.path(), options("manual"));
  ASSERT_TRUE(db->insert({doc("a")}).ok());
  ASSERT_TRUE(db->flush().ok());
  EXPECT_FALSE(std::filesystem::exists(plain.file("write_tokens.json")));
}

// kMax + 1 adds evict exactly the oldest token, t0. t1 through t<kMax> remain, and in_order holds
// kMax entries.
TEST(WriteOnce, KeepsTheLatestTokens) {
  WriteTokens tokens;
  for (size_t i = 0; i <= WriteTokens::kMax; ++i) tokens.add("t" + std::to_string(i));
  EXPECT_FALSE(tokens.contains("t0"));
  EXPECT_TRUE(tokens.contains("t1"));
  EXPECT_TRUE(tokens.contains("t" + std::to_string(WriteTokens::kMax)));
  EXPECT_EQ(tokens.in_order().size(), WriteTokens::kMax);
}

}  // namespace
}  // namespace nimb
