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

// Dereferences the result of fs::read_file directly, so it is only called on files the test has
// just written or expects to exist.
std::string read(const std::string& path) { return *fs::read_file(path); }
// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before any later read; an existing file is truncated.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A failed load records a non-fatal failure with the error's display text and returns an empty
// collection with a default schema, so the test continues and fails on its later comparisons
// instead.
Collection load_ok(const std::string& dir) {
  auto c = load_from_path(dir);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().display());
  return c.ok() ? std::move(c).value() : Collection(CollectionSchema{});
}

// Keeps the order docs() returns, so comparing against a list checks the replay order as well as
// which documents exist.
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
  // The manifest fields are, in order, active log segment, checkpointed segment, operations and
  // bytes since the checkpoint: a fresh directory logs into segment 1 with nothing checkpointed.
  EXPECT_EQ(*load_or_init_manifest(dir.path()), (Manifest{1, 0, 0, 0}));

  WalRecord r1{WalOp::kInsert, {make_doc("a", 1, {1, 2}), make_doc("b", 2, {3, 4})}, {}};
  WalRecord r2{WalOp::kDelete, {}, {"a"}};
  for (const WalRecord& r : {r1, r2}) {
    // Each record goes to the active segment, wal-1.jsonl here; the third argument is true for
    // both records.
    auto n = append_wal_record(dir.path(), r, true);
    ASSERT_TRUE(n.ok());
    // The reported size counts the record's JSON plus the one line feed that ends it.
    EXPECT_EQ(*n, wal_record_to_json(r).size() + 1);
    // The in-memory collection applies the same records, so it is what a replay of the log must
    // rebuild.
    c.apply_wal_record(r);
  }
  // No checkpoint has run yet: this load can only get the insert and the delete by replaying
  // wal-1.jsonl over the initial snapshot.
  Collection loaded = load_ok(dir.path());
  EXPECT_EQ(loaded.docs(), c.docs());

  ASSERT_TRUE(checkpoint(c, dir.path()).ok());
  // The checkpoint covers segment 1 and moves logging to segment 2, with both counters reset to
  // zero.
  EXPECT_EQ(*load_or_init_manifest(dir.path()), (Manifest{2, 1, 0, 0}));
  // Segment 1 is removed because its records are now part of the snapshot.
  EXPECT_FALSE(fs::exists(dir.file("wal-1.jsonl")));
  EXPECT_EQ(load_ok(dir.path()).docs(), c.docs());
  // The schema file holds exactly the serializer's text for the collection schema.
  EXPECT_EQ(read(dir.file("schema.json")), collection_schema_to_json(c.schema, true));
}

TEST(Storage, SegmentedSnapshotsAndLayoutChanges) {
  TempDir dir;
  Collection c(small_schema());
  c.insert({make_doc("a", 1), make_doc("b", 2), make_doc("c", 3)});
  c.segment_num = 4;
  ASSERT_TRUE(checkpoint(c, dir.path()).ok());
  // All four segment files exist even though there are only three documents, so at least one of
  // them holds an empty snapshot.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(dir.file(layout::docs_segment_file(i))));
  EXPECT_FALSE(fs::exists(dir.file("docs.json")));
  Collection loaded = load_ok(dir.path());
  EXPECT_EQ(loaded.docs().size(), 3u);
  // Each document is compared by id, because the segmented load need not return them in insertion
  // order.
  for (const Doc& d : loaded.docs()) EXPECT_EQ(*loaded.get(d.id), *c.get(d.id));

  // Fewer segments, then a single file: the loader must see exactly the last snapshot.
  c.delete_ids({"b"});
  c.segment_num = 2;
  ASSERT_TRUE(checkpoint(c, dir.path()).ok());
  // Dropping from four segments to two leaves no stale segment 2 (or 3) whose documents the loader
  // could pick up.
  EXPECT_FALSE(fs::exists(dir.file(layout::docs_segment_file(2))));
  EXPECT_EQ(load_ok(dir.path()).docs().size(), 2u);
  c.delete_ids({"c"});
  c.segment_num = 1;
  ASSERT_TRUE(checkpoint(c, dir.path()).ok());
  // With one segment the snapshot is docs.json, and every segment file, down to segment 0, is
  // gone.
  EXPECT_FALSE(fs::exists(dir.file(layout::docs_segment_file(0))));
  // Only "a" remains after "b" and "c" were deleted in the two previous steps.
  EXPECT_EQ(ids_of(load_ok(dir.path())), (std::vector<std::string>{"a"}));
}

TEST(Storage, ManifestRules) {
  TempDir dir;
  Collection c(small_schema());
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  // Missing manifest: a zero manifest is written and nothing is replayed.
  ASSERT_TRUE(fs::remove_file(dir.file("manifest.json"), false).ok());
  // A complete insert record in segment 1, written while the manifest is missing.
  write(dir.file("wal-1.jsonl"), wal_record_to_json({WalOp::kInsert, {make_doc("a")}, {}}) + "\n");
  EXPECT_TRUE(load_ok(dir.path()).docs().empty());
  // The manifest the load wrote back is the default one, with active segment 0.
  EXPECT_EQ(*load_or_init_manifest(dir.path()), Manifest{});
  // Appends with active segment 0 move to segment 1 first, so the next load replays them.
  ASSERT_TRUE(fs::remove_file(dir.file("wal-1.jsonl"), false).ok());
  ASSERT_TRUE(append_wal_record(dir.path(), {WalOp::kInsert, {make_doc("z")}, {}}, false).ok());
  EXPECT_EQ(load_or_init_manifest(dir.path())->wal_active_seq, 1u);
  // Only "z" is replayed, from segment 1, since the earlier record's file was removed.
  EXPECT_EQ(ids_of(load_ok(dir.path())), (std::vector<std::string>{"z"}));

  // Active segment 5 with segment 4 checkpointed; the empty files stand for those two segments.
  ASSERT_TRUE(save_manifest(dir.path(), {5, 4, 0, 0}, true).ok());
  write(dir.file("wal-5.jsonl"), "");
  write(dir.file("wal-4.jsonl"), "");
  ASSERT_TRUE(checkpoint(c, dir.path()).ok());
  // The checkpoint covers the active segment 5 and moves logging to 6.
  EXPECT_EQ(*load_or_init_manifest(dir.path()), (Manifest{6, 5, 0, 0}));
  EXPECT_FALSE(fs::exists(dir.file("wal-5.jsonl")));
  // Pruning removes both the just-covered segment and the older one.
  EXPECT_FALSE(fs::exists(dir.file("wal-4.jsonl")));
  // The manifest text is pretty-printed with two-space indents, fields in this fixed order, and no
  // line feed after the closing brace.
  EXPECT_EQ(read(dir.file("manifest.json")),
            "{\n  \"wal_active_seq\": 6,\n  \"wal_checkpoint_seq\": 5,\n"
            "  \"wal_ops_since_checkpoint\": 0,\n  \"wal_bytes_since_checkpoint\": 0\n}");
}

// One insert record as a single line of JSON, without its line feed.
std::string insert_line(const std::string& id) {
  return wal_record_to_json({WalOp::kInsert, {make_doc(id, 1)}, {}});
}

TEST(Replay, TornTailOnlyInTheActiveSegment) {
  TempDir dir;
  ASSERT_TRUE(init_storage(Collection(small_schema()), dir.path()).ok());
  // Active segment 7 and checkpoint 5, so a load replays segments 6 and 7.
  ASSERT_TRUE(save_manifest(dir.path(), {7, 5, 0, 0}, true).ok());
  // The first 30 characters of a record: it begins like one but is not complete JSON.
  std::string torn = insert_line("c").substr(0, 30);
  // The cut must begin with a brace, so the loader sees the start of a record rather than a blank
  // line.
  ASSERT_EQ(torn.front(), '{');
  // Blank lines and surrounding spaces are ignored; segment 6 is missing and skipped.
  write(dir.file("wal-7.jsonl"), insert_line("a") + "  \n\n \t" + insert_line("b") + "\n" + torn);
  // The cut-off last line of the active segment is dropped; the two complete records before it are
  // kept.
  EXPECT_EQ(ids_of(load_ok(dir.path())), (std::vector<std::string>{"a", "b"}));

  // The next append completes the segment so that later loads still succeed.
  ASSERT_TRUE(append_wal_record(dir.path(), {WalOp::kInsert, {make_doc("d")}, {}}, false).ok());
  // "d" follows "a" and "b", so the appended record was not merged with the torn fragment into one
  // unreadable line.
  EXPECT_EQ(ids_of(load_ok(dir.path())), (std::vector<std::string>{"a", "b", "d"}));

  // The same cut-off line is an error when another line follows or in an older segment.
  write(dir.file("wal-7.jsonl"), insert_line("a") + "\n" + torn + "\n" + insert_line("b") + "\n");
  auto followed = load_from_path(dir.path());
  ASSERT_FALSE(followed.ok());
  // A cut-off line that is not the tail is an internal error, with the parse step named in the
  // message.
  EXPECT_EQ(followed.error().kind, ErrorKind::kInternal);
  EXPECT_TRUE(followed.error().message.starts_with("parse wal record failed: "));
  // Segment 6 is older than the active segment 7, so its cut-off last line fails the load even
  // though nothing follows it; emptying segment 7 leaves no other records.
  write(dir.file("wal-6.jsonl"), torn);
  write(dir.file("wal-7.jsonl"), "");
  EXPECT_FALSE(load_from_path(dir.path()).ok());
}

TEST(Replay, CompleteRecordWithoutLineFeedIsKept) {
  TempDir dir;
  ASSERT_TRUE(init_storage(Collection(small_schema()), dir.path()).ok());
  // Segment 1 is the active segment after init_storage, so this file is replayed.
  write(dir.file("wal-1.jsonl"), insert_line("a"));  // whole record, line feed missing
  EXPECT_EQ(ids_of(load_ok(dir.path())), (std::vector<std::string>{"a"}));
  // The next append must start a new line after the unterminated record, or the two would run
  // together.
  ASSERT_TRUE(append_wal_record(dir.path(), {WalOp::kInsert, {make_doc("b")}, {}}, true).ok());
  // Both records are replayed, which shows they ended up on separate lines.
  EXPECT_EQ(ids_of(load_ok(dir.path())), (std::vector<std::string>{"a", "b"}));
}

TEST(Wal, RecordJsonAndParsing) {
  WalRecord del{WalOp::kDelete, {}, {"a", "b"}};
  // A delete serializes compactly with op first and an ids array, and has no docs key.
  EXPECT_EQ(wal_record_to_json(del), R"({"op":"delete","ids":["a","b"]})");
  // Key order does not matter and an unknown key is ignored.
  auto moved_op = parse_wal_record(R"({"ids":["x"],"extra":1,"op":"delete"})");
  ASSERT_TRUE(moved_op.ok());
  EXPECT_EQ(moved_op->ids, (std::vector<std::string>{"x"}));
  // Rejected: an op name in another case, an insert without docs, a delete carrying docs instead
  // of ids, and a record with no op.
  for (const char* bad : {R"({"op":"Insert","docs":[]})", R"({"op":"insert"})",
                          R"({"op":"delete","docs":[]})", R"({"docs":[]})"}) {
    EXPECT_FALSE(parse_wal_record(bad).ok()) << bad;
  }
}

TEST(Wal, AppendSizesAndPruning) {
  TempDir dir;
  WalRecord r{WalOp::kUpsert, {make_doc("a", 1, {0.5f, 1.0f})}, {}};
  // The manifest is saved into the empty directory, so appends go to segment 3.
  ASSERT_TRUE(save_manifest(dir.path(), {3, 2, 0, 0}, true).ok());
  uint64_t n1 = *append_wal_record(dir.path(), r, false);
  uint64_t n2 = *append_wal_record(dir.path(), r, true);
  // The third argument does not change the byte count.
  EXPECT_EQ(n1, n2);
  // Both records landed in wal-3.jsonl, so the file is exactly twice one record's size.
  EXPECT_EQ(read(dir.file("wal-3.jsonl")).size(), 2 * n1);

  for (const char* name : {"wal-3.jsonl", "wal-5.jsonl", "wal-6.jsonl", "wal-x.jsonl",
                           "wal-.jsonl", "notes.txt", "wal-+4.jsonl"}) {
    write(dir.file(name), "");
  }
  // With segment 5 checkpointed, every segment numbered 5 or lower is removed.
  ASSERT_TRUE(prune_wal_segments(dir.path(), {6, 5, 0, 0}).ok());
  // "wal-+4.jsonl" counts as segment 4 and is removed with the others.
  for (const char* gone : {"wal-3.jsonl", "wal-5.jsonl", "wal-+4.jsonl"}) {
    EXPECT_FALSE(fs::exists(dir.file(gone))) << gone;
  }
  // Segment 6 is above the checkpoint, and names without a segment number are not log segments, so
  // all four stay.
  for (const char* kept : {"wal-6.jsonl", "wal-x.jsonl", "wal-.jsonl", "notes.txt"}) {
    EXPECT_TRUE(fs::exists(dir.file(kept))) << kept;
  }
}

TEST(StorageFailures, MessagesNameTheStep) {
  TempDir dir;
  // An empty directory fails at the first step, reading the schema, as not found.
  auto missing = load_from_path(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_TRUE(missing.error().message.starts_with("read schema.json failed: "));

  ASSERT_TRUE(init_storage(Collection(small_schema()), dir.path()).ok());
  // A document whose id is a number is rejected while parsing the snapshot.
  write(dir.file("docs.json"), "[{\"id\":1}]");
  auto bad_docs = load_from_path(dir.path());
  ASSERT_FALSE(bad_docs.ok());
  EXPECT_TRUE(bad_docs.error().message.starts_with("parse docs.json failed: "));
  write(dir.file("schema.json"), "{");
  // docs.json is still bad, yet the schema's parse error is reported, so the schema is parsed
  // before the documents.
  EXPECT_TRUE(load_from_path(dir.path()).error().message.starts_with("parse schema.json failed: "));

  // A temporary file that cannot be created leaves the old file intact.
  write(dir.file("keep.json"), "old");
  // keep.tmp is the temporary file's name for keep.json here; a directory in its place makes
  // creating it fail.
  ASSERT_EQ(::mkdir(dir.file("keep.tmp").c_str(), 0755), 0);
  // The third argument is true here.
  Status s = atomic_write(dir.file("keep.json"), "new", true);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message.starts_with("create temp file failed: ")) << s.error().message;
  // The failed write left the old contents in place.
  EXPECT_EQ(read(dir.file("keep.json")), "old");
}

TEST(StorageFailures, CorruptIndexFilesAreIgnored) {
  TempDir dir;
  Collection c(small_schema());
  c.insert({make_doc("a", 1)});
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  // Neither index file parses; the load still succeeds with the document.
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
  // The index settings go on the first field, the one the index below is built on, and are marked
  // built.
  s.fields[0].index_param = Json(param);
  Collection c(s);
  c.insert({make_doc("a", 1), make_doc("b", 1)});
  c.build_inverted_index("x", false);
  // The update moves "a" from value 1 to value 2, and the index must follow without a rebuild.
  c.update({make_doc("a", 2)});
  const InvertedIndex& idx = c.inverted_indexes.at("x");
  EXPECT_EQ(idx.lookup_eq(Json(1)).to_vector(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(idx.lookup_eq(Json(2)).to_vector(), (std::vector<std::string>{"a"}));
  // The snapshot includes the index file with "b" under value 1; the delete that follows exists
  // only in the log.
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  WalRecord del{WalOp::kDelete, {}, {"b"}};
  ASSERT_TRUE(append_wal_record(dir.path(), del, false).ok());

  Collection loaded = load_ok(dir.path());  // index file loaded, then the log replayed
  // Replaying the logged delete also removes "b" from the loaded index, leaving value 1 with no
  // ids.
  EXPECT_TRUE(loaded.inverted_indexes.at("x").lookup_eq(Json(1)).empty());
  ASSERT_TRUE(fs::remove_file(dir.file("inverted_indexes.json"), false).ok());
  Collection rebuilt = load_ok(dir.path());  // no file: rebuilt from the schema
  // Without the file the index is rebuilt from the documents after replay, so "a" is found under
  // value 2.
  EXPECT_EQ(rebuilt.inverted_indexes.at("x").lookup_eq(Json(2)).to_vector(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace nimb

namespace nimb {
namespace {

// The text a full write of the documents at the given positions gives.
std::string full_snapshot_text(const Collection& c, const std::vector<uint32_t>& positions) {
  std::string out;
  // Each listed position is written in turn and the pieces are joined into one string; the sink
  // returns true each time, so the whole text is produced.
  write_records_in_parts(
      positions.size(), [&](JsonWriter& w, size_t i) { c.store().write_json(w, positions[i]); },
      true, [&](std::string&& piece) {
        out += piece;
        return true;
      });
  return out;
}

// The positions each snapshot file holds: one file, or segments routed by id.
std::vector<std::vector<uint32_t>> files_of(const Collection& c, uint32_t segments) {
  // Never fewer than one file, so segment counts 0 and 1 both mean the single-file layout.
  std::vector<std::vector<uint32_t>> files(std::max<uint32_t>(segments, 1));
  for (size_t pos = 0; pos < c.size(); ++pos) {
    // With two or more segments a document goes to fnv1a64 of its id modulo the segment count,
    // with three segments into file 0, 1 or 2, and each file lists positions in increasing order.
    files[segments < 2 ? 0 : layout::fnv1a64(c.store().doc(pos).id) % segments].push_back(
        static_cast<uint32_t>(pos));
  }
  return files;
}

std::string snapshot_file(const TempDir& dir, uint32_t segments, size_t i) {
  // Segment counts below 2 use docs.json, the others the numbered segment files.
  return segments < 2 ? dir.file("docs.json") : dir.file(layout::docs_segment_file(i));
}

// The inode tells a file written in place (same inode) from one replaced by renaming a new file
// over it (new inode).
uint64_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Gives "d" followed by the number, e.g. numbered_id(600) is "d600".
std::string numbered_id(int i) {
  std::string id = "d";
  id += std::to_string(i);
  return id;
}

// A segmented snapshot loads segment after segment, so only the set of documents survives.
std::vector<Doc> by_id(std::vector<Doc> docs) {
  // Documents with equal ids keep their relative order.
  std::stable_sort(docs.begin(), docs.end(), [](const Doc& a, const Doc& b) { return a.id < b.id; });
  return docs;
}

// The parameter is the segment count: 0 for one file, 3 for segments.
class SnapshotReuse : public ::testing::TestWithParam<uint32_t> {};

// A checkpoint appends new documents to the files in place, or copies the text of unchanged
// leading parts; every snapshot must still be exactly what a full write gives, whatever
// changed in between, in both layouts.
TEST_P(SnapshotReuse, TextEqualsFullWrite) {
  const uint32_t segments = GetParam();
  TempDir dir;
  Collection c(small_schema());
  c.segment_num = segments;
  // The initial snapshot is empty and already uses the layout under test.
  ASSERT_TRUE(init_storage(c, dir.path()).ok());
  int next = 0;
  // next keeps counting across batches, so ids never repeat: the first batch is d0 to d699, the
  // second d700 to d999.
  auto batch = [&](int n) {
    std::vector<Doc> docs;
    for (int i = 0; i < n; ++i, ++next) docs.push_back(make_doc(numbered_id(next), next, {1.0f * next, 2}));
    return docs;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool in_place;  // one file: it keeps its inode
    // Segments: each one whose documents did not change (only got new ones) keeps its inode,
    // and each one that changed gets a new one; false after a change of every document.
    bool segments_by_content = true;
  };
  const std::vector<Step> steps = {
      {"appends", [&] { c.insert(batch(700)); }, false},
      {"more appends", [&] { c.insert(batch(300)); }, true},
      {"appends of less than a part", [&] { c.insert(batch(3)); }, true},
      {"nothing", [] {}, true},
      {"upsert in the third part", [&] { c.upsert({make_doc("d600", -1, {9, 9})}); }, false},
      {"update in the first part", [&] {
         Doc p;
         p.id = "d3";
         p.fields["x"] = Json("patched");
         c.update({p});
       }, false},
      {"delete in the second part", [&] { c.delete_ids({"d300"}); }, false},
      {"appends after a delete", [&] { c.insert(batch(520)); }, true},
      {"upsert of a new id", [&] { c.upsert(batch(1)); }, true},
      {"delete of the last document", [&] { c.delete_ids({numbered_id(next - 1)}); }, false},
      {"quantize", [&] { c.quantize_field_fp16("v"); }, false, false},
      {"appends after quantizing", [&] { c.insert(batch(40)); }, true},
      {"sort", [&] { c.sort_docs_by_id(); }, false, false},
      {"file replaced behind the collection's back", [&] {
         const std::string path = snapshot_file(dir, segments, 0);
         std::string text = read(path);
         // The first quote of an id becomes a space, leaving the length unchanged.
         text[text.find("\"d")] = ' ';  // same length, another inode after the rename below
         write(path + ".other", text);
         // Renaming replaces the file, so it has a new inode whose contents the collection never
         // wrote.
         ASSERT_EQ(::rename((path + ".other").c_str(), path.c_str()), 0);
         c.insert(batch(1));
       }, false, false},
      {"delete, update and appends at once", [&] {
         c.delete_ids({"d5", "d6"});
         Doc p;
         p.id = "d7";
         p.fields["x"] = Json("patched again");
         c.update({p});
         c.insert(batch(30));
       }, false},
  };
  for (const Step& step : steps) {
    std::vector<uint64_t> inodes;
    std::vector<std::string> texts;
    // Inodes and texts are taken before the change, for comparison once the checkpoint has run.
    for (size_t i = 0; i < files_of(c, segments).size(); ++i) {
      inodes.push_back(inode_of(snapshot_file(dir, segments, i)));
      texts.push_back(read(snapshot_file(dir, segments, i)));
    }
    const std::vector<std::vector<uint32_t>> before = files_of(c, segments);
    step.change();
    ASSERT_TRUE(checkpoint(c, dir.path()).ok()) << step.what;
    const std::vector<std::vector<uint32_t>> files = files_of(c, segments);
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string path = snapshot_file(dir, segments, i);
      const std::string text = read(path);
      // Whichever way the checkpoint wrote a file, its text must equal a full write of that file's
      // documents.
      ASSERT_EQ(text, full_snapshot_text(c, files[i])) << step.what << ", file " << i;
      // A file that had no documents before has nothing to compare its inode with.
      if (before[i].empty()) continue;
      if (segments < 2 && step.in_place) {
        EXPECT_EQ(inode_of(path), inodes[i]) << step.what;
      } else if (segments >= 2 && step.segments_by_content) {
        const std::string& old = texts[i];
        // A segment counts as only grown when its text is unchanged or begins with the old text
        // minus its last two characters, the part an append rewrites.
        const bool only_grew = text == old || text.starts_with(old.substr(0, old.size() - 2));
        // A segment keeps its inode exactly when it only grew, and gets a new one whenever its
        // earlier documents changed.
        EXPECT_EQ(inode_of(path) == inodes[i], only_grew) << step.what << ", file " << i;
      }
    }
    // After every checkpoint that succeeded the append journal is gone.
    EXPECT_FALSE(fs::exists(dir.file("docs_append.json"))) << step.what;
    // Compared as sets of documents, because the segmented layout loads segment after segment.
    ASSERT_EQ(by_id(load_ok(dir.path()).docs()), by_id(c.docs())) << step.what;
  }
  // With no document changed the snapshot in place is kept, not copied.
  const std::string first = snapshot_file(dir, segments, 0);
  const uint64_t inode = inode_of(first);
  ASSERT_TRUE(checkpoint(c, dir.path()).ok());
  EXPECT_EQ(inode_of(first), inode);
  EXPECT_EQ(by_id(load_ok(dir.path()).docs()), by_id(c.docs()));
  // A snapshot just loaded is extended in place too.
  Collection reopened = load_ok(dir.path());
  reopened.segment_num = segments;
  // The reopened collection also knows the steps' documents; the new batch continues the
  // numbering, so the ids are new.
  reopened.insert(batch(10));
  ASSERT_TRUE(checkpoint(reopened, dir.path()).ok());
  // The loaded snapshot was extended without being replaced.
  EXPECT_EQ(inode_of(first), inode);
  const std::vector<std::vector<uint32_t>> files = files_of(reopened, segments);
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(read(snapshot_file(dir, segments, i)), full_snapshot_text(reopened, files[i])) << i;
  }
}

// The test names are OneFile for 0 segments and Segments for 3.
INSTANTIATE_TEST_SUITE_P(Layouts, SnapshotReuse, ::testing::Values(0u, 3u),
                         [](const auto& info) { return info.param < 2 ? "OneFile" : "Segments"; });

// What a crash can leave of an in-place append, in either layout: the journal beside files
// that are untouched, half written or complete. A load reads every file as it was before the
// append (the log still holds the appended documents), and the next checkpoint puts the
// files back before writing, so the journal is gone and the files are full writes again.
TEST_P(SnapshotReuse, InterruptedAppendReadsAsBefore) {
  const uint32_t segments = GetParam();
  enum class Tail { kUntouched, kTorn, kComplete };
  for (Tail tail : {Tail::kUntouched, Tail::kTorn, Tail::kComplete}) {
    SCOPED_TRACE("tail " + std::to_string(static_cast<int>(tail)));
    TempDir dir;
    Collection c(small_schema());
    c.segment_num = segments;
    for (int i = 0; i < 40; ++i) c.insert({make_doc(numbered_id(i), i, {1.0f * i, 2})});
    ASSERT_TRUE(init_storage(c, dir.path()).ok());
    const std::vector<Doc> old_docs = c.docs();
    // A loaded copy grows by 20 documents (d40 to d59); its new texts are what an interrupted
    // append would have been writing.
    Collection bigger = load_ok(dir.path());
    for (int i = 40; i < 60; ++i) bigger.insert({make_doc(numbered_id(i), i, {1.0f * i, 2})});
    std::string journal = "{";
    const std::vector<std::vector<uint32_t>> files = files_of(bigger, segments);
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string path = snapshot_file(dir, segments, i);
      const std::string old_text = read(path);
      // The journal's length for a file is the old text minus its last two characters, the part of
      // it the appended text extends.
      const std::string keep = std::to_string(old_text.size() - 2);
      const std::string name = segments < 2 ? "docs.json" : layout::docs_segment_file(i);
      // The journal is a JSON object from file name to that length, e.g. {"docs.json":N} in the
      // single-file layout.
      journal += (i > 0 ? "," : "") + ("\"" + name + "\":" + keep);
      std::string full = full_snapshot_text(bigger, files[i]);
      // The full new text starts with the kept part of the old text, which is what makes an
      // in-place append possible.
      ASSERT_EQ(full.compare(0, old_text.size() - 2, old_text, 0, old_text.size() - 2), 0);
      // A torn file holds the old length plus seven characters of the new text.
      if (tail == Tail::kTorn) write(path, full.substr(0, old_text.size() + 7));
      if (tail == Tail::kComplete) write(path, full);
    }
    write(dir.file("docs_append.json"), journal + "}");
    // In all three cases the load yields the 40 documents from before the append.
    EXPECT_EQ(by_id(load_ok(dir.path()).docs()), by_id(old_docs));
    Collection again = load_ok(dir.path());
    again.segment_num = segments;
    again.insert({make_doc("late", 1, {1, 1})});
    // This checkpoint must put the files back before writing "late", or the text from the
    // interrupted append would stay in them.
    ASSERT_TRUE(checkpoint(again, dir.path()).ok());
    EXPECT_FALSE(fs::exists(dir.file("docs_append.json")));
    const std::vector<std::vector<uint32_t>> now = files_of(again, segments);
    for (size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(read(snapshot_file(dir, segments, i)), full_snapshot_text(again, now[i])) << i;
    }
    EXPECT_EQ(by_id(load_ok(dir.path()).docs()), by_id(again.docs()));
  }
}

// A snapshot this collection loaded but another writer formatted differently (compact, or
// with a line feed after the array) is rewritten whole, never extended in place.
TEST(Storage, SnapshotInAnotherFormIsRewrittenNotExtended) {
  for (const char* ending : {"compact", "line feed"}) {
    SCOPED_TRACE(ending);
    TempDir dir;
    Collection c(small_schema());
    c.insert({make_doc("a", 1, {1, 2}), make_doc("b", 2, {3, 4})});
    ASSERT_TRUE(init_storage(c, dir.path()).ok());
    std::string text;
    // The second argument is true only in the line-feed case.
    JsonWriter w(&text, std::string_view(ending) == "line feed");
    w.begin_array();
    for (const Doc& d : c.docs()) write_doc(w, d);
    w.end_array();
    // The line feed follows the closing bracket of the array.
    if (std::string_view(ending) == "line feed") text += "\n";
    write(dir.file("docs.json"), text);
    Collection loaded = load_ok(dir.path());
    loaded.insert({make_doc("c", 3, {5, 6})});
    ASSERT_TRUE(checkpoint(loaded, dir.path()).ok());
    // The file equals a full write of the three documents, so the foreign text was replaced, not
    // extended.
    EXPECT_EQ(read(dir.file("docs.json")), full_snapshot_text(loaded, files_of(loaded, 0)[0]));
    EXPECT_EQ(load_ok(dir.path()).docs(), loaded.docs());
  }
}

// A journal names only documents files and lengths they can have; anything else fails the
// load and names the file.
TEST(Storage, DamagedAppendJournalIsRefused) {
  // Each case pairs a journal with the start of the message it must produce: a file that is not a
  // documents file, a path out of the directory, a negative length, a non-object, truncated JSON,
  // and a length beyond the file's size.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"schema.json\":3}", "parse docs_append.json failed: unexpected entry \"schema.json\""},
      {"{\"../docs.json\":3}", "parse docs_append.json failed: unexpected entry \"../docs.json\""},
      {"{\"docs.json\":-1}", "parse docs_append.json failed: unexpected entry \"docs.json\""},
      {"[]", "parse docs_append.json failed: expected an object"},
      {"{\"docs.json\":", "parse docs_append.json failed: "},
      {"{\"docs.json\":99999}", "read docs.json failed: file has "},
  };
  for (const auto& [journal, message] : cases) {
    SCOPED_TRACE(journal);
    TempDir dir;
    Collection c(small_schema());
    c.insert({make_doc("a", 1, {1, 2})});
    ASSERT_TRUE(init_storage(c, dir.path()).ok());
    write(dir.file("docs_append.json"), journal);
    auto loaded = load_from_path(dir.path());
    ASSERT_FALSE(loaded.ok());
    // An rfind at position 0 is a prefix test: the message must begin with the expected text.
    EXPECT_EQ(loaded.error().message.rfind(message, 0), 0u) << loaded.error().message;
  }
}

}  // namespace
}  // namespace nimb
