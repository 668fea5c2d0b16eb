// The collection directory: checkpoints, segmented snapshots, manifest, log append, replay
// with torn tails, pruning and the failure messages of each step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "storage/layout.h"
#include "storage/manifest.h"
#include "storage/persistence.h"
#include "storage/wal.h"
#include "test_util.h"
#include "util/fs.h"

namespace nimb {
namespace {

using testing::make_doc;
using testing::small_schema;
using testing::TempDir;

std::string read(const std::string& path) { return *fs::read_file(path); }
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

Collection load_ok(const std::string& dir) {
  auto c = load_from_path(dir);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().display());
  return c.ok() ? std::move(c).value() : Collection(CollectionSchema{});
}

std::vector<std::string> ids_of(const Collection& c) {
  std::vector<std::string> ids;
  for (const Doc& d : c.docs()) ids.push_back(d.id);
  return ids;
}

TEST(Storage, CreateWriteReopen) {
  TempDir dir;
  Collection c(small_schema());
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  EXPECT_TRUE(holds_collection(dir.path()));
  EXPECT_EQ(*load_or_init_manifest(dir.path()), (Manifest{1, 0, 0, 0}));

  WalRecord r1{WalOp::kInsert, {make_doc("a", 1, {1, 2}), make_doc("b", 2, {3, 4})}, {}};
  WalRecord r2{WalOp::kDelete, {}, {"a"}};
  for (const WalRecord& r : {r1, r2}) {
    auto n = append_wal_record(dir.path(), r, true);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, wal_record_to_json(r).size() + 1);
    c.apply_wal_record(r);
  }
  Collection loaded = load_ok(dir.path());
  EXPECT_EQ(loaded.docs(), c.docs());

  ASSERT_TRUE(checkpoint(c, dir.path()).ok());
  EXPECT_EQ(*load_or_init_manifest(dir.path()), (Manifest{2, 1, 0, 0}));
  EXPECT_FALSE(fs::exists(dir.file("wal-1.jsonl")));
  EXPECT_EQ(load_ok(dir.path()).docs(), c.docs());
  EXPECT_EQ(read(dir.file("schema.json")), collection_schema_to_json(c.schema, true));
}

TEST(Storage, SegmentedSnapshotsAndLayoutChanges) {
  TempDir dir;
  Collection c(small_schema());
  c.insert({make_doc("a", 1), make_doc("b", 2), make_doc("c", 3)});
  c.segment_num = 4;
  ASSERT_TRUE(checkpoint(c, dir.path()).ok());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(dir.file(layout::docs_segment_file(i))));
  EXPECT_FALSE(fs::exists(dir.file("docs.json")));
  Collection loaded = load_ok(dir.path());
  EXPECT_EQ(loaded.docs().size(), 3u);
  for (const Doc& d : loaded.docs()) EXPECT_EQ(*loaded.get(d.id), *c.get(d.id));

  // Fewer segments, then a single file: the loader must see exactly the last snapshot.
  c.delete_ids({"b"});
  c.segment_num = 2;
  ASSERT_TRUE(checkpoint(c, dir.path()).ok());
  EXPECT_FALSE(fs::exists(dir.file(layout::docs_segment_file(2))));
  EXPECT_EQ(load_ok(dir.path()).docs().size(), 2u);
  c.delete_ids({"c"});
  c.segment_num = 1;
  ASSERT_TRUE(checkpoint(c, dir.path()).ok());
  EXPECT_FALSE(fs::exists(dir.file(layout::docs_segment_file(0))));
  EXPECT_EQ(ids_of(load_ok(dir.path())), (std::vector<std::string>{"a"}));
}

TEST(Storage, ManifestRules) {
  TempDir dir;
  Collection c(small_schema());
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  // Missing manifest: a zero manifest is written and nothing is replayed.
  ASSERT_TRUE(fs::remove_file(dir.file("manifest.json"), false).ok());
  write(dir.file("wal-1.jsonl"), wal_record_to_json({WalOp::kInsert, {make_doc("a")}, {}}) + "\n");
  EXPECT_TRUE(load_ok(dir.path()).docs().empty());
  EXPECT_EQ(*load_or_init_manifest(dir.path()), Manifest{});
  // Appends with active segment 0 move to segment 1 first, so the next load replays them.
  ASSERT_TRUE(fs::remove_file(dir.file("wal-1.jsonl"), false).ok());
  ASSERT_TRUE(append_wal_record(dir.path(), {WalOp::kInsert, {make_doc("z")}, {}}, false).ok());
  EXPECT_EQ(load_or_init_manifest(dir.path())->wal_active_seq, 1u);
  EXPECT_EQ(ids_of(load_ok(dir.path())), (std::vector<std::string>{"z"}));

  ASSERT_TRUE(save_manifest(dir.path(), {5, 4, 0, 0}, true).ok());
  write(dir.file("wal-5.jsonl"), "");
  write(dir.file("wal-4.jsonl"), "");
  ASSERT_TRUE(checkpoint(c, dir.path()).ok());
  EXPECT_EQ(*load_or_init_manifest(dir.path()), (Manifest{6, 5, 0, 0}));
  EXPECT_FALSE(fs::exists(dir.file("wal-5.jsonl")));
  EXPECT_FALSE(fs::exists(dir.file("wal-4.jsonl")));
  EXPECT_EQ(read(dir.file("manifest.json")),
            "{\n  \"wal_active_seq\": 6,\n  \"wal_checkpoint_seq\": 5,\n"
            "  \"wal_ops_since_checkpoint\": 0,\n  \"wal_bytes_since_checkpoint\": 0\n}");
}

std::string insert_line(const std::string& id) {
  return wal_record_to_json({WalOp::kInsert, {make_doc(id, 1)}, {}});
}

TEST(Replay, TornTailOnlyInTheActiveSegment) {
  TempDir dir;
  ASSERT_TRUE(init_storage(Collection(small_schema()), dir.path()).ok());
  ASSERT_TRUE(save_manifest(dir.path(), {7, 5, 0, 0}, true).ok());
  std::string torn = insert_line("c").substr(0, 30);
  ASSERT_EQ(torn.front(), '{');
  // Blank lines and surrounding spaces are ignored; segment 6 is missing and skipped.
  write(dir.file("wal-7.jsonl"), insert_line("a") + "  \n\n \t" + insert_line("b") + "\n" + torn);
  EXPECT_EQ(ids_of(load_ok(dir.path())), (std::vector<std::string>{"a", "b"}));

  // The next append completes the segment so that later loads still succeed.
  ASSERT_TRUE(append_wal_record(dir.path(), {WalOp::kInsert, {make_doc("d")}, {}}, false).ok());
  EXPECT_EQ(ids_of(load_ok(dir.path())), (std::vector<std::string>{"a", "b", "d"}));

  // The same cut-off line is an error when another line follows or in an older segment.
  write(dir.file("wal-7.jsonl"), insert_line("a") + "\n" + torn + "\n" + insert_line("b") + "\n");
  auto followed = load_from_path(dir.path());
  ASSERT_FALSE(followed.ok());
  EXPECT_EQ(followed.error().kind, ErrorKind::kInternal);
  EXPECT_TRUE(followed.error().message.starts_with("parse wal record failed: "));
  write(dir.file("wal-6.jsonl"), torn);
  write(dir.file("wal-7.jsonl"), "");
  EXPECT_FALSE(load_from_path(dir.path()).ok());
}

TEST(Replay, CompleteRecordWithoutLineFeedIsKept) {
  TempDir dir;
  ASSERT_TRUE(init_storage(Collection(small_schema()), dir.path()).ok());
  write(dir.file("wal-1.jsonl"), insert_line("a"));  // whole record, line feed missing
  EXPECT_EQ(ids_of(load_ok(dir.path())), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(append_wal_record(dir.path(), {WalOp::kInsert, {make_doc("b")}, {}}, true).ok());
  EXPECT_EQ(ids_of(load_ok(dir.path())), (std::vector<std::string>{"a", "b"}));
}

TEST(Wal, RecordJsonAndParsing) {
  WalRecord del{WalOp::kDelete, {}, {"a", "b"}};
  EXPECT_EQ(wal_record_to_json(del), R"({"op":"delete","ids":["a","b"]})");
  auto moved_op = parse_wal_record(R"({"ids":["x"],"extra":1,"op":"delete"})");
  ASSERT_TRUE(moved_op.ok());
  EXPECT_EQ(moved_op->ids, (std::vector<std::string>{"x"}));
  for (const char* bad : {R"({"op":"Insert","docs":[]})", R"({"op":"insert"})",
                          R"({"op":"delete","docs":[]})", R"({"docs":[]})"}) {
    EXPECT_FALSE(parse_wal_record(bad).ok()) << bad;
  }
}

TEST(Wal, AppendSizesAndPruning) {
  TempDir dir;
  WalRecord r{WalOp::kUpsert, {make_doc("a", 1, {0.5f, 1.0f})}, {}};
  ASSERT_TRUE(save_manifest(dir.path(), {3, 2, 0, 0}, true).ok());
  uint64_t n1 = *append_wal_record(dir.path(), r, false);
  uint64_t n2 = *append_wal_record(dir.path(), r, true);
  EXPECT_EQ(n1, n2);
  EXPECT_EQ(read(dir.file("wal-3.jsonl")).size(), 2 * n1);

  for (const char* name : {"wal-3.jsonl", "wal-5.jsonl", "wal-6.jsonl", "wal-x.jsonl",
                           "wal-.jsonl", "notes.txt", "wal-+4.jsonl"}) {
    write(dir.file(name), "");
  }
  ASSERT_TRUE(prune_wal_segments(dir.path(), {6, 5, 0, 0}).ok());
  for (const char* gone : {"wal-3.jsonl", "wal-5.jsonl", "wal-+4.jsonl"}) {
    EXPECT_FALSE(fs::exists(dir.file(gone))) << gone;
  }
  for (const char* kept : {"wal-6.jsonl", "wal-x.jsonl", "wal-.jsonl", "notes.txt"}) {
    EXPECT_TRUE(fs::exists(dir.file(kept))) << kept;
  }
}

TEST(StorageFailures, MessagesNameTheStep) {
  TempDir dir;
  auto missing = load_from_path(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_TRUE(missing.error().message.starts_with("read schema.json failed: "));

  ASSERT_TRUE(init_storage(Collection(small_schema()), dir.path()).ok());
  write(dir.file("docs.json"), "[{\"id\":1}]");
  auto bad_docs = load_from_path(dir.path());
  ASSERT_FALSE(bad_docs.ok());
  EXPECT_TRUE(bad_docs.error().message.starts_with("parse docs.json failed: "));
  write(dir.file("schema.json"), "{");
  EXPECT_TRUE(load_from_path(dir.path()).error().message.starts_with("parse schema.json failed: "));

  // A temporary file that cannot be created leaves the old file intact.
  write(dir.file("keep.json"), "old");
  ASSERT_EQ(::mkdir(dir.file("keep.tmp").c_str(), 0755), 0);
  Status s = atomic_write(dir.file("keep.json"), "new", true);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message.starts_with("create temp file failed: ")) << s.error().message;
  EXPECT_EQ(read(dir.file("keep.json")), "old");
}

TEST(StorageFailures, CorruptIndexFilesAreIgnored) {
  TempDir dir;
  Collection c(small_schema());
  c.insert({make_doc("a", 1)});
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  write(dir.file("fts_indexes.json"), "{not json");
  write(dir.file("inverted_indexes.json"), "[1,2");
  EXPECT_EQ(load_ok(dir.path()).docs().size(), 1u);
}

TEST(InvertedIndexStorage, MaintainedByWritesAndReloaded) {
  TempDir dir;
  CollectionSchema s = small_schema();
  Json::Object param;
  param["type"] = 10;
  param["built"] = true;
  s.fields[0].index_param = Json(param);
  Collection c(s);
  c.insert({make_doc("a", 1), make_doc("b", 1)});
  c.build_inverted_index("x", false);
  c.update({make_doc("a", 2)});
  const InvertedIndex& idx = c.inverted_indexes.at("x");
  EXPECT_EQ(idx.lookup_eq(Json(1)).to_vector(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(idx.lookup_eq(Json(2)).to_vector(), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  WalRecord del{WalOp::kDelete, {}, {"b"}};
  ASSERT_TRUE(append_wal_record(dir.path(), del, false).ok());

  Collection loaded = load_ok(dir.path());  // index file loaded, then the log replayed
  EXPECT_TRUE(loaded.inverted_indexes.at("x").lookup_eq(Json(1)).empty());
  ASSERT_TRUE(fs::remove_file(dir.file("inverted_indexes.json"), false).ok());
  Collection rebuilt = load_ok(dir.path());  // no file: rebuilt from the schema
  EXPECT_EQ(rebuilt.inverted_indexes.at("x").lookup_eq(Json(2)).to_vector(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace nimb

namespace nimb {
namespace {

// The text a full write of the collection's documents gives.
std::string full_snapshot_text(const Collection& c) {
  std::string out;
  write_records_in_parts(
      c.size(), [&](JsonWriter& w, size_t i) { c.store().write_json(w, i); }, true,
      [&](std::string&& piece) {
        out += piece;
        return true;
      });
  return out;
}

// A checkpoint copies the text of unchanged leading parts from the previous snapshot; every
// snapshot must still be exactly what a full write gives, whatever changed in between.
TEST(Storage, ReusedSnapshotTextEqualsFullWrite) {
  TempDir dir;
  Collection c(small_schema());
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  const std::string docs_path = fs::join(dir.path(), "docs.json");
  int next = 0;
  auto id_of = [](int i) {
    std::string id = "d";
    id += std::to_string(i);
    return id;
  };
  auto batch = [&](int n) {
    std::vector<Doc> docs;
    for (int i = 0; i < n; ++i, ++next) docs.push_back(make_doc(id_of(next), next, {1.0f * next, 2}));
    return docs;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"appends", [&] { c.insert(batch(700)); }},
      {"more appends", [&] { c.insert(batch(300)); }},
      {"nothing", [] {}},
      {"upsert in the third part", [&] { c.upsert({make_doc("d600", -1, {9, 9})}); }},
      {"update in the first part", [&] {
         Doc p;
         p.id = "d3";
         p.fields["x"] = Json("patched");
         c.update({p});
       }},
      {"delete in the second part", [&] { c.delete_ids({"d300"}); }},
      {"appends after a delete", [&] { c.insert(batch(520)); }},
      {"delete of the last document", [&] { c.delete_ids({id_of(next - 1)}); }},
      {"quantize", [&] { c.quantize_field_fp16("v"); }},
      {"sort", [&] { c.sort_docs_by_id(); }},
      {"file replaced behind the collection's back", [&] {
         std::string text = read(docs_path);
         text[text.find("\"d")] = ' ';  // same length, another inode after the rename below
         write(docs_path + ".other", text);
         ASSERT_EQ(::rename((docs_path + ".other").c_str(), docs_path.c_str()), 0);
         c.insert(batch(1));
       }},
  };
  for (const Step& step : steps) {
    step.change();
    ASSERT_TRUE(checkpoint(c, dir.path()).ok()) << step.what;
    ASSERT_EQ(read(docs_path), full_snapshot_text(c)) << step.what;
    ASSERT_EQ(load_ok(dir.path()).docs(), c.docs()) << step.what;
  }
  // With no document changed the snapshot in place is kept, not copied.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(docs_path.c_str(), &before), 0);
  ASSERT_TRUE(checkpoint(c, dir.path()).ok());
  ASSERT_EQ(::stat(docs_path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(load_ok(dir.path()).docs(), c.docs());
}

}  // namespace
}  // namespace nimb
