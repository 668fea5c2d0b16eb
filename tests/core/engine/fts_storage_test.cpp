// Full-text indexes in the collection directory: kept by writes, saved and reloaded, and
// rebuilt from the schema whenever their own file cannot be trusted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "engine/layout.h"
#include "engine/persistence.h"
#include "engine/wal.h"
#include "test_util.h"
#include "util/crash_point.h"
#include "util/fs.h"

namespace nimb {
namespace {

using testing::TempDir;
using Ids = std::vector<std::string>;

CollectionSchema text_schema() {
  CollectionSchema s;
  s.name = "texts";
  Json::Object fts;
  fts["type"] = 11;
  fts["built"] = true;
  fts["tokenizer_name"] = "standard";
  Json::Object invert;
  invert["type"] = 10;
  invert["built"] = true;
  s.fields.push_back({"t", DataType::kString, true, Json(fts)});
  s.fields.push_back({"k", DataType::kInt64, true, Json(invert)});
  return s;
}

Doc text_doc(std::string id, std::string text) {
  Doc d;
  d.id = std::move(id);
  d.fields["t"] = Json(std::move(text));
  d.fields["k"] = Json(1);
  return d;
}

Collection load_ok(const std::string& dir) {
  auto c = load_from_path(dir);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().display());
  return c.ok() ? std::move(c).value() : Collection(CollectionSchema{});
}

// An indexed collection of three documents saved in dir.
Collection saved_collection(const std::string& dir) {
  Collection c(text_schema());
  c.insert({text_doc("a", "apple pie"), text_doc("b", "pear tart"), text_doc("c", "apple tart")});
  c.build_fts_index("t", "standard");
  c.build_inverted_index("k", false);
  EXPECT_TRUE(init_storage(c, dir).ok());
  return c;
}

TEST(FtsStorage, MaintainedSavedReplayed) {
  TempDir dir;
  Collection c = saved_collection(dir.path());
  EXPECT_TRUE(fs::exists(fs::join(dir.path(), layout::kFtsIndexesFile)));
  // Logged after the checkpoint: replayed onto the loaded index.
  for (WalRecord r : {WalRecord{WalOp::kUpsert, {text_doc("a", "plum")}, {}},
                      WalRecord{WalOp::kDelete, {}, {"b"}},
                      WalRecord{WalOp::kInsert, {text_doc("d", "apple")}, {}}}) {
    ASSERT_TRUE(append_wal_record(dir.path(), r, false).ok());
  }
  Collection loaded = load_ok(dir.path());
  const FtsIndex& x = loaded.fts_indexes.at("t");
  EXPECT_EQ(x.posting_candidates({"apple"}, false), (Ids{"c", "d"}));
  EXPECT_EQ(x.posting_candidates({"tart", "plum", "pear"}, false), (Ids{"a", "c"}));
  EXPECT_EQ(x.doc_count(), 3u);
  EXPECT_EQ(x.df("apple"), 2u);
}

// Each index kind is rebuilt from the schema when its own file is missing or damaged,
// whatever became of the other kind's file.
TEST(FtsStorage, DamagedFileRebuilds) {
  const char* damage[] = {"{not json", "[]", R"({"t":{"tokenizer":"standard"}})", nullptr};
  for (const char* text : damage) {
    SCOPED_TRACE(text ? text : "(removed)");
    TempDir dir;
    saved_collection(dir.path());
    const std::string path = fs::join(dir.path(), layout::kFtsIndexesFile);
    if (text) {
      std::ofstream(path) << text;
    } else {
      ASSERT_TRUE(fs::remove_file(path, false).ok());
    }
    Collection loaded = load_ok(dir.path());
    ASSERT_EQ(loaded.fts_indexes.count("t"), 1u);
    EXPECT_EQ(loaded.fts_indexes.at("t").posting_candidates({"apple"}, false), (Ids{"a", "c"}));
    EXPECT_EQ(loaded.inverted_indexes.at("k").lookup_eq(Json(1)).size(), 3u);
  }
}

// A checkpoint killed after the documents were replaced leaves no index file beside them:
// the next open rebuilds from the documents instead of pairing them with an older index.
TEST(FtsStorage, CheckpointKilledAfterDocumentsRebuilds) {
  for (uint32_t segments : {0u, 3u}) {
    SCOPED_TRACE("segments " + std::to_string(segments));
    TempDir dir;
    Collection c = saved_collection(dir.path());
    c.segment_num = segments;
    WalRecord r{WalOp::kUpsert, {text_doc("a", "plum")}, {}};
    ASSERT_TRUE(append_wal_record(dir.path(), r, false).ok());
    c.apply_wal_record(std::move(r));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_crash_hook = [](const char* point) {
        if (std::strcmp(point, "checkpoint_after_docs") == 0) ::raise(SIGKILL);
      };
      (void)checkpoint(c, dir.path());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(fs::exists(fs::join(dir.path(), layout::kFtsIndexesFile)));
    Collection loaded = load_ok(dir.path());
    const FtsIndex& x = loaded.fts_indexes.at("t");
    EXPECT_EQ(x.posting_candidates({"apple"}, false), (Ids{"c"}));
    EXPECT_EQ(x.posting_candidates({"plum"}, false), (Ids{"a"}));
    EXPECT_EQ(x.doc_count(), 3u);
  }
}

TEST(FtsStorage, FileGoesWithTheLastIndex) {
  TempDir dir;
  Collection c = saved_collection(dir.path());
  auto change = c.drop_column("t");
  ASSERT_TRUE(change.ok());
  c.apply_schema_change(*change);
  ASSERT_TRUE(checkpoint(c, dir.path()).ok());
  EXPECT_FALSE(fs::exists(fs::join(dir.path(), layout::kFtsIndexesFile)));
  EXPECT_TRUE(load_ok(dir.path()).fts_indexes.empty());
}

}  // namespace
}  // namespace nimb
