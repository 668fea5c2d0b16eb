// Full-text indexes in the collection directory: kept by writes, saved and reloaded, and
// rebuilt from the schema whenever their own file cannot be trusted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <tuple>

#include "crash_harness.h"
#include "storage/layout.h"
#include "storage/persistence.h"
#include "storage/wal.h"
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

// A checkpoint keeps the index file in place while no index changed since it was written
// or read, and replaces it otherwise.
TEST(FtsStorage, UnchangedIndexKeepsItsFile) {
  TempDir dir;
  Collection c = saved_collection(dir.path());
  const std::string path = fs::join(dir.path(), layout::kFtsIndexesFile);
  // The file's identity: a rewrite may reuse the inode number, never the change time too.
  auto inode = [&] {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::tuple(st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  struct Step {
    const char* what;
    std::function<void(Collection&)> change;
    bool rewritten;
  };
  Doc no_text;
  no_text.id = "z";
  no_text.fields["k"] = Json(2);
  const Step steps[] = {
      {"nothing", [](Collection&) {}, false},
      {"a document without text", [&](Collection& x) { x.insert({no_text}); }, false},
      {"new text", [](Collection& x) { x.upsert({text_doc("a", "plum")}); }, true},
      {"nothing again", [](Collection&) {}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const auto before = inode();
    step.change(c);
    ASSERT_TRUE(checkpoint(c, dir.path()).ok());
    EXPECT_EQ(inode() != before, step.rewritten);
  }
  // Read back and replayed: kept while the replay changed no index.
  Collection loaded = load_ok(dir.path());
  auto before = inode();
  ASSERT_TRUE(checkpoint(loaded, dir.path()).ok());
  EXPECT_EQ(inode(), before);
  WalRecord r{WalOp::kDelete, {}, {"c"}};
  ASSERT_TRUE(append_wal_record(dir.path(), r, false).ok());
  Collection replayed = load_ok(dir.path());
  before = inode();
  ASSERT_TRUE(checkpoint(replayed, dir.path()).ok());
  EXPECT_NE(inode(), before);
  EXPECT_EQ(load_ok(dir.path()).fts_indexes.at("t").posting_candidates({"tart", "plum"}, false),
            (Ids{"a", "b"}));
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

// Crash rounds of a writer whose documents carry indexed text: after every kill the loaded
// index must equal one built afresh from the loaded documents.
Doc crash_text_doc(uint64_t n) {
  Doc d = testing::crash_doc(n);
  d.fields["t"] = Json("w" + std::to_string(n % 7) + " common");
  return d;
}

void run_text_writer(const std::string& dir, int report_fd, uint64_t next_n) {
  auto loaded = load_from_path(dir);
  if (!loaded.ok()) ::_exit(3);
  Collection c = std::move(loaded).value();
  for (uint64_t op = 1;; ++op, ++next_n) {
    // Every third write replaces an earlier document's text instead of adding one.
    WalRecord r{WalOp::kInsert, {crash_text_doc(next_n)}, {}};
    if (op % 3 == 0 && next_n > 0) {
      Doc again = crash_text_doc(next_n / 2);
      again.fields["t"] = Json("w" + std::to_string(op % 7) + " replaced");
      r = WalRecord{WalOp::kUpsert, {std::move(again)}, {}};
    }
    if (!append_wal_record(dir, r, false).ok()) ::_exit(4);
    const bool added = r.op == WalOp::kInsert;
    c.apply_wal_record(std::move(r));
    if (added) testing::report_ack(report_fd, next_n);
    if (!added) --next_n;
    if (op % 5 == 0 && !checkpoint(c, dir).ok()) ::_exit(6);
  }
}

TEST(FtsStorage, IndexMatchesDocumentsAfterSigkill) {
  uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  TempDir dir;
  CollectionSchema schema = testing::crash_schema();
  Json::Object fts;
  fts["type"] = 11;
  fts["built"] = true;
  schema.fields.push_back({"t", DataType::kString, true, Json(fts)});
  Collection empty(schema);
  empty.build_fts_index("t", "standard");
  ASSERT_TRUE(init_storage(empty, dir.path()).ok());

  std::vector<testing::CrashRound> rounds = testing::crash_rounds(rng, 6);
  std::set<uint64_t> acknowledged;
  uint64_t next_n = 0;
  const Ids terms[] = {{"common"}, {"replaced"}, {"w0"}, {"w1"}, {"w2"},
                       {"w3"},     {"w4"},       {"w5"}, {"w6"}, {"w1", "replaced"}};
  for (size_t round = 0; round < rounds.size(); ++round) {
    const testing::CrashRound& r = rounds[round];
    SCOPED_TRACE("round " + std::to_string(round) + " point " +
                 (r.kill_point ? r.kill_point : "random"));
    ASSERT_NO_FATAL_FAILURE(testing::run_crash_round(
        r, rng, [&](int fd) { run_text_writer(dir.path(), fd, next_n); }, &acknowledged));
    Collection loaded = load_ok(dir.path());
    const FtsIndex& x = loaded.fts_indexes.at("t");
    const FtsIndex fresh = FtsIndex::build(loaded.store(), "t", "standard");
    EXPECT_EQ(x.doc_count(), fresh.doc_count());
    for (const Ids& t : terms) {
      EXPECT_EQ(x.posting_candidates(t, false), fresh.posting_candidates(t, false));
      EXPECT_EQ(x.df(t[0]), fresh.df(t[0])) << t[0];
    }
    ASSERT_NO_FATAL_FAILURE(testing::check_after_crash(dir.path(), &acknowledged, &next_n));
  }
}

}  // namespace
}  // namespace nimb
