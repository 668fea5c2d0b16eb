// Crash safety of column changes: a forked child opens a collection with a log tail, makes one
// column change and dies by SIGKILL at each crash point the change passes or at a random moment.
// Every reopen must hold exactly the state before the change or exactly the state after it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db/durable_collection.h"
#include "index/index_builder.h"
#include "storage/layout.h"
#include "storage/persistence.h"
#include "storage/wal.h"
#include "model/json_writer.h"
#include "test_util.h"
#include "util/crash_point.h"
#include "util/fs.h"
#include "util/quoted.h"

namespace nimb {
namespace {

using testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBaseDocs = 20000;
constexpr uint32_t kDim = 16;
constexpr int kRandomKills = 3;

enum class Change { kAddField, kAddVector, kRenameField, kRenameVector, kDropField };

struct Config {
  Change change;
  uint32_t segment_num;
};

const char* change_label(Change change) {
  switch (change) {
    case Change::kAddField: return "AddField";
    case Change::kAddVector: return "AddVector";
    case Change::kRenameField: return "RenameIndexedField";
    case Change::kRenameVector: return "RenameVector";
    case Change::kDropField: return "DropIndexedField";
  }
  return "?";
}

// The change each test makes, planned against the collection as the engine plans it.
Result<SchemaChange> plan_change(Change change, const Collection& c) {
  switch (change) {
    case Change::kAddField:
      return c.add_field_column({"note", DataType::kString, true, std::nullopt},
                                Json("backfilled"));
    case Change::kAddVector:
      return c.add_vector_column({"e", DataType::kVectorFp32, 8, std::nullopt},
                                 StoredVector(DenseVector(8, 0.25f)));
    case Change::kRenameField:
      return c.alter_field_column("tag", std::nullopt, std::nullopt, std::string("label"));
    case Change::kRenameVector:
      return c.alter_vector_column("v", std::nullopt, std::nullopt, std::string("w"));
    case Change::kDropField: return c.drop_column("tag");
  }
  return NimbError::internal("unknown change");
}

// Fields n, tag (inverted index with range lookups) and price; a 16-float vector column v.
CollectionSchema column_schema() {
  CollectionSchema s;
  s.name = "columns";
  Json::Object index{{"type", Json(10)},
                     {"built", Json(true)},
                     {"enable_range_optimization", Json(true)}};
  s.fields.push_back({"n", DataType::kInt64, false, std::nullopt});
  s.fields.push_back({"tag", DataType::kString, true, Json(std::move(index))});
  s.fields.push_back({"price", DataType::kDouble, true, std::nullopt});
  s.vectors.push_back({"v", DataType::kVectorFp32, kDim, std::nullopt});
  return s;
}

// Document i. A few carry schema-less entries under the names the changes add or rename to:
// a backfill must keep them, a rename must replace them.
Doc column_doc(std::mt19937& rng, uint64_t i) {
  std::uniform_real_distribution<float> component(-1, 1);
  Doc d;
  d.id = "doc-" + std::to_string(i);
  d.fields["n"] = Json(i);
  if (i % 13 != 0) d.fields["tag"] = Json("t" + std::to_string(rng() % 40));
  d.fields["price"] = Json(std::uniform_real_distribution<double>(0, 1000)(rng));
  DenseVector v(kDim);
  for (float& x : v) x = component(rng);
  d.vectors["v"] = std::move(v);
  if (i % 97 == 0) d.fields["note"] = Json("own");
  if (i % 89 == 0) d.fields["label"] = Json("own");
  if (i % 101 == 0) d.vectors["e"] = DenseVector(8, static_cast<float>(i));
  return d;
}

std::vector<Doc> docs_at(std::mt19937& rng, uint64_t first, uint64_t count, uint64_t step) {
  std::vector<Doc> docs;
  for (uint64_t k = 0; k < count; ++k) docs.push_back(column_doc(rng, first + k * step));
  return docs;
}

std::vector<std::string> ids_at(uint64_t first, uint64_t count, uint64_t step) {
  std::vector<std::string> ids;
  for (uint64_t k = 0; k < count; ++k) ids.push_back("doc-" + std::to_string(first + k * step));
  return ids;
}

// The writes after the snapshot, appended to the log by the set-up: they move documents
// between indexed values, delete indexed documents and add new ones.
std::vector<WalRecord> tail_records(std::mt19937& rng) {
  std::vector<Doc> patches;
  for (uint64_t k = 0; k < 100; ++k) {
    Doc p;
    p.id = "doc-" + std::to_string(5 + 17 * k);
    p.fields["tag"] = k % 7 == 0 ? Json() : Json("patched-" + std::to_string(k % 5));
    patches.push_back(std::move(p));
  }
  return {{WalOp::kUpsert, docs_at(rng, 0, 300, 7), {}},
          {WalOp::kDelete, {}, ids_at(3, 200, 11)},
          {WalOp::kInsert, docs_at(rng, kBaseDocs, 300, 1), {}},
          {WalOp::kUpdate, std::move(patches), {}}};
}

// The writes the child makes through its handle before the change.
std::vector<WalRecord> child_records(std::mt19937& rng) {
  return {{WalOp::kUpsert, docs_at(rng, 1, 40, 23), {}},
          {WalOp::kInsert, docs_at(rng, kBaseDocs + 300, 20, 1), {}},
          {WalOp::kDelete, {}, ids_at(2, 30, 29)}};
}

Status write_through(DurableCollection& db, const WalRecord& r) {
  switch (r.op) {
    case WalOp::kInsert: return db.insert(r.docs);
    case WalOp::kUpsert: return db.upsert(r.docs);
    case WalOp::kUpdate: return db.update(r.docs);
    case WalOp::kDelete: return db.delete_ids(r.ids);
  }
  return NimbError::internal("unknown op");
}

void apply_as_handle(Collection& c, const WalRecord& r) {
  switch (r.op) {
    case WalOp::kInsert: c.insert(r.docs); break;
    case WalOp::kUpsert: c.upsert(r.docs); break;
    case WalOp::kUpdate: c.update(r.docs); break;
    case WalOp::kDelete: c.delete_ids(r.ids); break;
  }
}

// What a test compares: schema, documents by id, and every inverted index as its lookups
// (equality and range, value key to ids; empty id lists are no entries).
struct State {
  using Lookups = std::map<std::string, std::vector<std::string>>;
  struct Index {
    bool range_enabled = false;
    Lookups eq;
    Lookups range;
    bool operator==(const Index&) const = default;
  };

  CollectionSchema schema;
  std::vector<Doc> docs;
  std::map<std::string, Index> indexes;
};

State state_of(const Collection& c) {
  State s;
  s.schema = c.schema;
  s.docs = c.docs();
  std::sort(s.docs.begin(), s.docs.end(), [](const Doc& a, const Doc& b) { return a.id < b.id; });
  for (const auto& [field, index] : c.inverted_indexes) {
    State::Index& out = s.indexes[field];
    out.range_enabled = index.range_enabled();
    for (const auto& [key, ids] : index.eq_map()) {
      if (!ids.empty()) out.eq[key] = ids.to_vector();
    }
    if (const InvertedIndex::RangeMap* range = index.range_map()) {
      for (const auto& [value, ids] : *range) {
        if (!ids.empty()) out.range[value_key(value.value())] = ids.to_vector();
      }
    }
  }
  return s;
}

std::string doc_text(const Doc& d) {
  std::string out;
  JsonWriter w(&out, false);
  write_doc(w, d);
  return out;
}

// The ids only in a and the ids only in b (both lists sorted), at most a few of each.
std::string ids_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  auto list = [](const std::vector<std::string>& x, const std::vector<std::string>& y) {
    std::vector<std::string> only;
    std::set_difference(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(only));
    std::string out = std::to_string(only.size()) + " [";
    for (size_t i = 0; i < std::min<size_t>(only.size(), 8); ++i) out += " " + only[i];
    return out + " ]";
  };
  return "extra ids " + list(a, b) + ", missing ids " + list(b, a);
}

// The first value key whose ids differ between two lookup maps, or empty.
std::string lookups_difference(const char* kind, const State::Lookups& a,
                               const State::Lookups& b) {
  std::map<std::string, int> keys;
  for (const auto& [key, ids] : a) keys[key];
  for (const auto& [key, ids] : b) keys[key];
  const std::vector<std::string> none;
  for (const auto& [key, unused] : keys) {
    auto in_a = a.find(key);
    auto in_b = b.find(key);
    const auto& ids_a = in_a == a.end() ? none : in_a->second;
    const auto& ids_b = in_b == b.end() ? none : in_b->second;
    if (ids_a != ids_b) {
      return std::string(kind) + " lookup of " + debug_quoted(key) + ": " +
             ids_difference(ids_a, ids_b);
    }
  }
  return "";
}

std::string index_difference(const State::Index& a, const State::Index& b) {
  if (a.range_enabled != b.range_enabled) return "range lookups enabled differ";
  std::string eq = lookups_difference("equality", a.eq, b.eq);
  return eq.empty() ? lookups_difference("range", a.range, b.range) : eq;
}

// How a differs from b, or empty when they are equal.
std::string difference(const State& a, const State& b) {
  if (!(a.schema == b.schema)) {
    return "schema " + collection_schema_to_json(a.schema, false) + " instead of " +
           collection_schema_to_json(b.schema, false);
  }
  for (size_t i = 0; i < std::min(a.docs.size(), b.docs.size()); ++i) {
    if (!(a.docs[i] == b.docs[i])) {
      return "document " + doc_text(a.docs[i]) + " instead of " + doc_text(b.docs[i]);
    }
  }
  if (a.docs.size() != b.docs.size()) {
    return std::to_string(a.docs.size()) + " documents instead of " +
           std::to_string(b.docs.size());
  }
  for (const auto& [field, index] : a.indexes) {
    auto it = b.indexes.find(field);
    if (it == b.indexes.end()) return "an inverted index on " + field + " that should not exist";
    if (!(index == it->second)) {
      return "in the inverted index on " + field + ", " + index_difference(index, it->second);
    }
  }
  for (const auto& [field, index] : b.indexes) {
    if (!a.indexes.count(field)) return "no inverted index on " + field;
  }
  return "";
}

enum class Side { kOld, kNew };

const char* side_name(Side s) { return s == Side::kOld ? "old" : "new"; }

struct Expected {
  State old_state;
  State new_state;
};

// The state a reopened collection holds; fails unless it is exactly the old or the new one
// (exactly `must` when given).
void classify(const Collection& c, const Expected& e, std::optional<Side> must, Side* side) {
  const State s = state_of(c);
  const std::string vs_old = difference(s, e.old_state);
  const std::string vs_new = difference(s, e.new_state);
  ASSERT_TRUE(vs_old.empty() || vs_new.empty())
      << "neither state; against the old one: " << vs_old << "; against the new one: " << vs_new;
  *side = vs_new.empty() ? Side::kNew : Side::kOld;
  if (must) {
    ASSERT_EQ(*side, *must) << "against the " << side_name(*must)
                            << " state: " << (*must == Side::kOld ? vs_old : vs_new);
  }
}

void classify_open(const DurableCollection& db, const Expected& e, std::optional<Side> must,
                   Side* side) {
  auto lock = db.lock_for_reading();
  classify(db.shared_engine().engine, e, must, side);
}

// Reopens dir after the child died: when the change is recorded and reader_first is set,
// read-only first (which must leave the record on disk); then writable (which must finish
// the change); then writable again from the files. All must open and agree; a recorded
// change means the new state. Without a record a read-only open is a plain load, like the
// writable one.
void check_reopen(const std::string& dir, const Expected& e, bool reader_first,
                  std::optional<Side> must) {
  const std::string record = fs::join(dir, layout::kSchemaChangeFile);
  const bool recorded = fs::exists(record);
  if (recorded) must = Side::kNew;
  DurableOptions options;
  options.durability_mode = "manual";
  options.reload = true;
  if (recorded && reader_first) {
    DurableOptions ro = options;
    ro.read_only = true;
    auto db = DurableCollection::open(dir, ro);
    ASSERT_TRUE(db.ok()) << "read-only open: " << db.error().display();
    Side side;
    ASSERT_NO_FATAL_FAILURE(classify_open(*db, e, must, &side));
    must = side;
    EXPECT_EQ(fs::exists(record), recorded) << "a read-only open changed the directory";
  }
  Side side;
  {
    auto db = DurableCollection::open(dir, options);
    ASSERT_TRUE(db.ok()) << "writable open: " << db.error().display();
    ASSERT_NO_FATAL_FAILURE(classify_open(*db, e, must, &side));
    EXPECT_FALSE(fs::exists(record)) << "a writable open left the change unfinished";
  }
  auto again = DurableCollection::open(dir, options);
  ASSERT_TRUE(again.ok()) << "second writable open: " << again.error().display();
  ASSERT_NO_FATAL_FAILURE(classify_open(*again, e, side, &side));
}

// ---------------------------------------------------------------------------------------------
// The child

// How a child is stopped: at the occurrence-th pass of point, or by the parent `delay` after
// "ready" (point null), or not at all when it traces (reports every crash point and exits).
struct Stop {
  const char* point = nullptr;
  int occurrence = 0;
  Clock::duration delay{};
  bool trace = false;
};

namespace child {

int report_fd = -1;
bool tracing = false;
const char* kill_point = nullptr;
int kill_left = 0;

void say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(report_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::_exit(7);
  }
}

void hook(const char* point) {
  if (tracing) {
    say(point);
  } else if (kill_point != nullptr && std::strcmp(point, kill_point) == 0 && --kill_left == 0) {
    ::raise(SIGKILL);
  }
}

// Opens the collection, makes its writes, then the change with the crash hook installed,
// saying "ready" before the change and "done" after it. A tracing child then exits; any
// other waits to be killed.
[[noreturn]] void run(const Config& config, const std::string& dir,
                      const std::vector<WalRecord>& writes, int fd, const Stop& stop) {
  report_fd = fd;
  DurableOptions options;
  options.durability_mode =
      (static_cast<int>(config.change) + config.segment_num) % 2 == 0 ? "manual" : "interval";
  options.checkpoint_interval = 1000;
  options.segment_num = config.segment_num;
  auto db = DurableCollection::create_and_open(dir, column_schema(), options);
  if (!db.ok()) ::_exit(3);
  for (const WalRecord& r : writes) {
    if (!write_through(*db, r).ok()) ::_exit(4);
  }
  tracing = stop.trace;
  kill_point = stop.point;
  kill_left = stop.occurrence;
  g_crash_hook = hook;
  say("ready");
  if (!db->change_schema([&](const Collection& c) { return plan_change(config.change, c); })
           .ok()) {
    ::_exit(5);
  }
  g_crash_hook = nullptr;
  say("done");
  if (tracing) ::_exit(0);
  while (true) ::pause();
}

}  // namespace child

// What the parent saw of one child.
struct ChildRun {
  std::vector<std::string> points;  // reported by a tracing child, in order
  bool done = false;                // the change returned
  Clock::duration change_time{};    // from "ready" to "done"
  int status = 0;
};

void run_child(const Config& config, const std::string& dir,
               const std::vector<WalRecord>& writes, const Stop& stop, ChildRun* run) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    child::run(config, dir, writes, fds[1], stop);
  }
  ::close(fds[1]);
  // A child that hangs is killed after this long, and the test fails.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(120);
  std::optional<Clock::time_point> kill_at;
  Clock::time_point ready_at;
  bool killed = false;
  bool hung = false;
  std::string pending;
  while (true) {
    if (!killed && (Clock::now() >= give_up || (kill_at && Clock::now() >= *kill_at))) {
      hung = Clock::now() >= give_up;
      ::kill(pid, SIGKILL);
      killed = true;
    }
    int wait_ms = -1;  // once killed, read until the pipe closes
    if (!killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min(give_up, kill_at.value_or(give_up)) - Clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;  // the child is gone
    pending.append(buf, static_cast<size_t>(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      if (line == "ready") {
        ready_at = Clock::now();
        if (stop.point == nullptr && !stop.trace) kill_at = ready_at + stop.delay;
      } else if (line == "done") {
        run->done = true;
        run->change_time = Clock::now() - ready_at;
        if (!stop.trace && !killed) {
          ::kill(pid, SIGKILL);
          killed = true;
        }
      } else {
        run->points.push_back(line);
      }
    }
  }
  ::close(fds[0]);
  ASSERT_EQ(::waitpid(pid, &run->status, 0), pid);
  ASSERT_FALSE(hung) << "the child hung";
  if (stop.trace) {
    ASSERT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0)
        << "the tracing child failed, status " << run->status;
  } else {
    ASSERT_TRUE(WIFSIGNALED(run->status) && WTERMSIG(run->status) == SIGKILL)
        << "the child was not killed: status " << run->status;
  }
}

// ---------------------------------------------------------------------------------------------
// The test

class ColumnChangeCrash : public ::testing::TestWithParam<Config> {
 protected:
  // The base directory (snapshot of kBaseDocs documents plus a log tail) and the states
  // before and after the change, computed in memory from the same writes.
  void SetUp() override {
    const Config& config = GetParam();
    seed_ = 7919 * (static_cast<uint32_t>(config.change) + 1) + config.segment_num;
    std::mt19937 rng(seed_);
    Collection c(column_schema());
    std::vector<Doc> docs = docs_at(rng, 0, kBaseDocs, 1);
    c.insert(std::move(docs));
    c.build_inverted_index("tag", true);
    // A built graph: the change's record leaves it out, and every side must still hold it.
    const Json graph_settings(Json::Object{{"type", Json(1u)}, {"m", Json(4u)}, {"built", Json(true)}});
    IndexMetadata graph;
    ASSERT_TRUE(populate_ann_metadata(c, "v", graph_settings, &graph).ok());
    ASSERT_NE(graph.graph, nullptr);
    c.schema.vectors[0].set_index(graph_settings, std::move(graph));
    c.segment_num = config.segment_num;
    ASSERT_TRUE(init_storage(c, base_.path()).ok());
    for (WalRecord& r : tail_records(rng)) {
      ASSERT_TRUE(append_wal_record(base_.path(), r, false).ok());
      c.apply_wal_record(std::move(r));
    }
    writes_ = child_records(rng);
    for (const WalRecord& r : writes_) apply_as_handle(c, r);
    expected_.old_state = state_of(c);
    auto change = plan_change(config.change, c);
    ASSERT_TRUE(change.ok()) << change.error().display();
    c.apply_schema_change(*change);
    expected_.new_state = state_of(c);
    ASSERT_FALSE(difference(expected_.new_state, expected_.old_state).empty());
  }

  // A fresh copy of the base directory.
  void copy_base(const std::string& to) {
    std::filesystem::copy(base_.path(), to, std::filesystem::copy_options::recursive);
  }

  // One child on a fresh copy, stopped as told, then the reopen checks.
  void round(const Stop& stop, bool reader_first, std::optional<Side> must, ChildRun* run) {
    TempDir dir;
    copy_base(dir.path());
    ASSERT_NO_FATAL_FAILURE(run_child(GetParam(), dir.path(), writes_, stop, run));
    if (stop.point != nullptr) {
      ASSERT_FALSE(run->done) << "the child never reached the crash point";
    }
    ASSERT_NO_FATAL_FAILURE(check_reopen(dir.path(), expected_, reader_first, must));
    // Drops this process's engine of the path with the directory.
    ASSERT_TRUE(destroy_collection(dir.path()).ok());
  }

  uint32_t seed_ = 0;
  TempDir base_;
  std::vector<WalRecord> writes_;
  Expected expected_;
};

TEST_P(ColumnChangeCrash, SigkillLeavesOldOrNewState) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  std::mt19937 rng(seed_);

  // A child that is not killed lists the crash points the change passes; its collection
  // must hold the new state.
  ChildRun trace;
  {
    SCOPED_TRACE("uninterrupted change");
    ASSERT_NO_FATAL_FAILURE(round({.trace = true}, false, Side::kNew, &trace));
  }
  ASSERT_TRUE(trace.done);
  const std::vector<std::string>& points = trace.points;
  // The change counts as made once its record, written first, is renamed into place.
  ASSERT_GE(points.size(), 2u);
  ASSERT_EQ(points[0], "atomic_write_before_rename");
  ASSERT_EQ(points[1], "atomic_write_after_rename");
  const size_t record_renamed = 1;
  ASSERT_EQ(points.back(), "schema_change_before_clear");

  // Every pass of every point is killed once. The checkpoint after the record runs over a
  // log of writes made with the old columns, so these rounds also hold the replay of such
  // writes over either side's files, and the indexes after it, to the new state.
  std::map<std::string, int> passes;
  for (size_t i = 0; i < points.size(); ++i) {
    const int occurrence = ++passes[points[i]];
    SCOPED_TRACE("killed at " + points[i] + " pass " + std::to_string(occurrence) + " (point " +
                 std::to_string(i) + " of " + std::to_string(points.size()) + ")");
    ChildRun run;
    ASSERT_NO_FATAL_FAILURE(round({.point = points[i].c_str(), .occurrence = occurrence},
                                  i % 2 == 1, i < record_renamed ? Side::kOld : Side::kNew, &run));
  }

  std::uniform_int_distribution<int64_t> delay_us(
      0, std::chrono::duration_cast<std::chrono::microseconds>(trace.change_time).count());
  for (int k = 0; k < kRandomKills; ++k) {
    const std::chrono::microseconds delay(delay_us(rng));
    SCOPED_TRACE("killed " + std::to_string(delay.count()) + " us into the change");
    ChildRun run;
    ASSERT_NO_FATAL_FAILURE(round({.delay = delay}, k % 2 == 0, std::nullopt, &run));
  }
}

std::vector<Config> all_configs() {
  std::vector<Config> configs;
  for (Change change : {Change::kAddField, Change::kAddVector, Change::kRenameField,
                        Change::kRenameVector, Change::kDropField}) {
    for (uint32_t segment_num : {1u, 4u}) configs.push_back({change, segment_num});
  }
  return configs;
}

INSTANTIATE_TEST_SUITE_P(Changes, ColumnChangeCrash, ::testing::ValuesIn(all_configs()),
                         [](const ::testing::TestParamInfo<Config>& info) {
                           return std::string(change_label(info.param.change)) + "_Segments" +
                                  std::to_string(info.param.segment_num);
                         });

}  // namespace
}  // namespace nimb
