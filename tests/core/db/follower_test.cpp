// Followers: after each kind of write a catch-up gives what a fresh load of a copy of the
// directory gives; unfinished log lines wait; the follower never writes into the directory
// and keeps reading the files it pinned while a checkpoint replaces them.
#include "db/follower.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/durable_collection.h"
#include "model/json_writer.h"
#include "storage/layout.h"
#include "storage/persistence.h"
#include "storage/wal.h"
#include "test_util.h"
#include "util/crash_point.h"
#include "util/fs.h"

namespace nimb {
namespace {

using testing::make_doc;
using testing::TempDir;

Doc doc(const std::string& id, int64_t x) {
  return make_doc(id, Json(x), {static_cast<float>(x), 1.0f});
}

// Schema with an inverted index on x, so index files are part of every checkpoint.
CollectionSchema schema() {
  CollectionSchema s = testing::small_schema();
  s.fields[0].index_param = Json(Json::Object{{"type", Json(10)}, {"built", Json(true)}});
  return s;
}

// The documents, schema and secondary indexes a fresh load of a copy of dir holds.
void expect_same_as_copy(const DurableCollection& follower, const std::string& dir,
                         const std::string& label) {
  TempDir copy;
  std::filesystem::copy(dir, copy.path(), std::filesystem::copy_options::recursive |
                                              std::filesystem::copy_options::overwrite_existing);
  auto expected = load_from_path(copy.path());
  ASSERT_TRUE(expected.ok()) << label << ": " << expected.error().display();
  auto lock = follower.lock_for_reading();
  const Collection& got = follower.shared_engine().engine;
  EXPECT_EQ(got.schema, expected->schema) << label;
  EXPECT_EQ(got.docs(), expected->docs()) << label;
  EXPECT_EQ(got.inverted_indexes.size(), expected->inverted_indexes.size()) << label;
  for (const auto& [name, index] : expected->inverted_indexes) {
    auto it = got.inverted_indexes.find(name);
    ASSERT_NE(it, got.inverted_indexes.end()) << label << ": " << name;
    for (int64_t x = 0; x < 40; ++x) {
      EXPECT_EQ(it->second.lookup_eq(Json(x)), index.lookup_eq(Json(x))) << label << ": x = " << x;
    }
  }
}

struct Step {
  const char* label;
  std::function<Status(DurableCollection&)> run;
};

std::vector<Step> writer_steps() {
  auto batch = [](int from, int to, int x) {
    std::vector<Doc> docs;
    for (int i = from; i < to; ++i) docs.push_back(doc("d" + std::to_string(i), x + i % 7));
    return docs;
  };
  return {
      {"insert", [=](DurableCollection& w) { return w.insert(batch(0, 30, 0)); }},
      {"checkpoint after inserts", [](DurableCollection& w) { return w.flush(); }},
      {"insert after an appended checkpoint", [=](DurableCollection& w) { return w.insert(batch(30, 40, 0)); }},
      {"upsert new and old", [=](DurableCollection& w) { return w.upsert(batch(35, 45, 20)); }},
      {"update", [](DurableCollection& w) {
         Doc patch;
         patch.id = "d3";
         patch.fields["x"] = Json(33);
         return w.update({patch});
       }},
      {"delete", [](DurableCollection& w) { return w.delete_ids({"d1", "d2", "d44"}); }},
      {"checkpoint after deletes", [](DurableCollection& w) { return w.flush(); }},
      {"add a column", [](DurableCollection& w) {
         return w.change_schema([](const Collection& c) {
           return c.add_field_column({"note", DataType::kString, true, std::nullopt}, Json("n"));
         });
       }},
      {"write after the column change", [=](DurableCollection& w) { return w.insert(batch(45, 50, 3)); }},
      {"build an index", [](DurableCollection& w) {
         return w.create_index("v", Json(Json::Object{{"type", Json(1u)}, {"m", Json(8u)}}), 1);
       }},
      {"write after the index", [=](DurableCollection& w) { return w.upsert(batch(0, 5, 9)); }},
      {"drop the index", [](DurableCollection& w) { return w.drop_index("v"); }},
  };
}

class Followers : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Followers, CatchUpEqualsAFreshLoadAfterEveryKindOfWrite) {
  TempDir dir;
  DurableOptions o;
  o.durability_mode = "manual";
  o.segment_num = GetParam();
  auto writer = DurableCollection::create_and_open(dir.path(), schema(), o);
  ASSERT_TRUE(writer.ok()) << writer.error().display();
  auto follower = DurableCollection::open_follower(dir.path(), std::nullopt, {});
  ASSERT_TRUE(follower.ok()) << follower.error().display();
  EXPECT_TRUE(follower->read_only());
  expect_same_as_copy(*follower, dir.path(), "empty");
  for (const Step& step : writer_steps()) {
    ASSERT_TRUE(step.run(*writer).ok()) << step.label;
    auto applied = follower->catch_up();
    ASSERT_TRUE(applied.ok()) << step.label << ": " << applied.error().display();
    expect_same_as_copy(*follower, dir.path(), step.label);
    // Nothing new: nothing applied.
    EXPECT_EQ(*follower->catch_up(), 0u) << step.label;
  }
  // Writes through the follower are refused like those of a read-only handle.
  EXPECT_EQ(follower->insert({doc("x", 1)}).error().message, "collection is read-only");
  EXPECT_EQ(follower->flush().error().message, "collection is read-only");
}

INSTANTIATE_TEST_SUITE_P(Layouts, Followers, ::testing::Values(0u, 3u),
                         [](const auto& info) { return info.param ? "Segments" : "OneFile"; });

// Appends text to the active log segment as a writer's append would.
void append_to_log(const std::string& dir, const std::string& text) {
  auto m = read_manifest(files_in(dir));
  ASSERT_TRUE(m.ok());
  const int fd = ::open(fs::join(dir, wal_file_name(m->wal_active_seq)).c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(fs::write_all(fd, text).ok());
  ::close(fd);
}

TEST(Follower, AnUnfinishedRecordWaitsForItsLineFeed) {
  TempDir dir;
  DurableOptions o;
  o.durability_mode = "manual";
  auto writer = DurableCollection::create_and_open(dir.path(), schema(), o);
  ASSERT_TRUE(writer->insert({doc("a", 1)}).ok());
  auto follower = DurableCollection::open_follower(dir.path(), std::nullopt, {});
  ASSERT_TRUE(follower.ok());
  WalRecord r;
  r.op = WalOp::kInsert;
  r.docs = {doc("b", 2), doc("c", 3)};
  const std::string json = wal_record_to_json(r);
  // Torn inside the record, then whole but without its line feed: neither is applied.
  for (size_t cut : {json.size() / 2, json.size()}) {
    TempDir copy;
    std::filesystem::copy(dir.path(), copy.path(), std::filesystem::copy_options::recursive |
                                                       std::filesystem::copy_options::overwrite_existing);
    append_to_log(copy.path(), json.substr(0, cut));
    auto f = DurableCollection::open_follower(copy.path(), std::nullopt, {});
    ASSERT_TRUE(f.ok()) << f.error().display();
    EXPECT_EQ(f->count(), 1u) << cut;
    EXPECT_EQ(*f->catch_up(), 0u) << cut;
    append_to_log(copy.path(), json.substr(cut) + "\n");
    EXPECT_EQ(*f->catch_up(), 1u) << cut;
    EXPECT_EQ(f->count(), 3u) << cut;
  }
  // A bad complete line is an error, and the position stays before it.
  append_to_log(dir.path(), "{\"op\":\"nonsense\"}\n");
  EXPECT_FALSE(follower->catch_up().ok());
  EXPECT_EQ(follower->count(), 1u);
}

// Every entry of dir with its stamp, the log segments included.
std::vector<std::pair<std::string, uint64_t>> listing(const std::string& dir) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.emplace_back(e.path().string(), e.is_regular_file() ? e.file_size() : 0);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Follower, NeverWritesAndReadsPinnedFilesAcrossACheckpoint) {
  TempDir dir;
  DurableOptions o;
  o.durability_mode = "manual";
  auto writer = DurableCollection::create_and_open(dir.path(), schema(), o);
  ASSERT_TRUE(writer->insert({doc("a", 1), doc("b", 2)}).ok());
  const auto before = listing(dir.path());
  const auto mtime = std::filesystem::last_write_time(dir.path());
  auto follower = DurableCollection::open_follower(dir.path(), std::nullopt, {});
  ASSERT_TRUE(follower.ok());
  EXPECT_EQ(follower->stats().wal_active_seq, 1u);
  EXPECT_EQ(*follower->catch_up(), 0u);
  EXPECT_EQ(listing(dir.path()), before);
  EXPECT_EQ(std::filesystem::last_write_time(dir.path()), mtime);
  // A checkpoint replaces every snapshot file and removes the segment the follower read;
  // the next catch-up loads the new snapshot.
  ASSERT_TRUE(writer->delete_ids({"a"}).ok());
  ASSERT_TRUE(writer->flush().ok());
  ASSERT_TRUE(writer->insert({doc("c", 3)}).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("wal-1.jsonl")));
  auto applied = follower->catch_up();
  ASSERT_TRUE(applied.ok()) << applied.error().display();
  EXPECT_EQ(*applied, 1u);  // the insert after the checkpoint
  EXPECT_FALSE(follower->get("a").has_value());
  EXPECT_TRUE(follower->get("c").has_value());
  EXPECT_EQ(follower->follower()->loads(), 2u);
}

// Runs f at every crash point while in scope.
class AtEveryPoint {
 public:
  explicit AtEveryPoint(std::function<void(const char*)> f) {
    current() = std::move(f);
    g_crash_hook = [](const char* point) { current()(point); };
  }
  ~AtEveryPoint() {
    g_crash_hook = nullptr;
    current() = nullptr;
  }

 private:
  static std::function<void(const char*)>& current() {
    static std::function<void(const char*)> f;
    return f;
  }
};

// The handle's documents by id (a segmented snapshot loads them in another order than the
// writer holds them), each as "id x", so that a difference prints readably.
std::vector<std::string> docs_by_id(const DurableCollection& h) {
  std::vector<std::string> out;
  auto lock = h.lock_for_reading();
  for (const Doc& d : h.shared_engine().engine.docs()) {
    auto x = d.fields.find("x");
    out.push_back(d.id + " " + (x == d.fields.end() ? "-" : json_to_string(x->second)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A follower opened at any step of a checkpoint (files half replaced, a documents file half
// extended in place, the manifest not yet moved, the log not yet pruned) holds what the
// writer held.
TEST_P(Followers, OpenedInTheMiddleOfACheckpointSeesTheWritersDocuments) {
  TempDir dir;
  DurableOptions o;
  o.durability_mode = "manual";
  o.segment_num = GetParam();
  auto writer = DurableCollection::create_and_open(dir.path(), schema(), o);
  std::vector<Doc> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(doc("d" + std::to_string(i), i));
  ASSERT_TRUE(writer->insert(batch).ok());
  ASSERT_TRUE(writer->flush().ok());
  // Appends only (extended in place), then a delete (files rewritten).
  for (auto change : std::vector<std::function<Status()>>{
           [&] { return writer->insert({doc("n1", 1), doc("n2", 2)}); },
           [&] { return writer->delete_ids({"d3", "n1"}); }}) {
    ASSERT_TRUE(change().ok());
    std::vector<std::pair<std::string, Result<std::vector<std::string>>>> seen;
    {
      AtEveryPoint hook([&](const char* point) {
        if (std::string_view(point).starts_with("follower")) return;
        auto f = DurableCollection::open_follower(dir.path(), std::nullopt, {});
        using Seen = Result<std::vector<std::string>>;
        seen.emplace_back(point, f.ok() ? Seen(docs_by_id(*f)) : Seen(f.error()));
      });
      ASSERT_TRUE(writer->flush().ok());
    }
    ASSERT_GE(seen.size(), 3u);
    const std::vector<std::string> want = docs_by_id(*writer);
    for (const auto& [point, docs] : seen) {
      ASSERT_TRUE(docs.ok()) << point << ": " << docs.error().display();
      EXPECT_EQ(*docs, want) << point;
    }
  }
}

// A checkpoint between the opening of the files and the stamp that confirms them sends the
// load back to the start, which then reads the new snapshot.
TEST(Follower, ALoadThatMeetsACheckpointStartsAgain) {
  TempDir dir;
  DurableOptions o;
  o.durability_mode = "manual";
  auto writer = DurableCollection::create_and_open(dir.path(), schema(), o);
  ASSERT_TRUE(writer->insert({doc("a", 1)}).ok());
  int opened = 0;
  std::optional<Result<DurableCollection>> follower;
  {
    AtEveryPoint hook([&](const char* point) {
      if (std::string_view(point) != "follower_files_opened" || ++opened > 1) return;
      ASSERT_TRUE(writer->insert({doc("b", 2)}).ok());
      ASSERT_TRUE(writer->flush().ok());
      ASSERT_TRUE(writer->insert({doc("c", 3)}).ok());
    });
    follower.emplace(DurableCollection::open_follower(dir.path(), std::nullopt, {}));
  }
  ASSERT_TRUE(follower->ok()) << follower->error().display();
  EXPECT_EQ(opened, 2);
  EXPECT_EQ((*follower)->count(), 3u);
}

TEST(Follower, RefusesADirectoryWithoutACollection) {
  TempDir dir;
  auto missing = DurableCollection::open_follower(dir.file("none"), std::nullopt, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  auto empty = DurableCollection::open_follower(dir.path(), std::nullopt, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, ErrorKind::kNotFound);
  EXPECT_FALSE(DurableCollection::open_follower(dir.path(), 0.0, {}).ok());
}

TEST(Follower, RefreshesInTheBackground) {
  TempDir dir;
  DurableOptions o;
  o.durability_mode = "manual";
  auto writer = DurableCollection::create_and_open(dir.path(), schema(), o);
  auto follower = DurableCollection::open_follower(dir.path(), 0.01, {});
  ASSERT_TRUE(follower.ok());
  ASSERT_TRUE(writer->insert({doc("a", 1)}).ok());
  ASSERT_TRUE(writer->flush().ok());
  ASSERT_TRUE(writer->insert({doc("b", 2)}).ok());
  // Bounded by the test's timeout on a slow machine, not by a deadline of its own.
  while (follower->count() != 2) ::usleep(1000);
  EXPECT_FALSE(follower->follower()->last_refresh_error().has_value());
}

}  // namespace
}  // namespace nimb
