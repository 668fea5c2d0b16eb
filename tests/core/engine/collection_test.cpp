// Document writes of the engine collection: collection order, duplicate ids, patches,
// bulk maintenance and read-only no-ops.
#include "engine/collection.h"

#include <gtest/gtest.h>

#include <cmath>

#include "storage/wal.h"
#include "test_util.h"

namespace nimb {
namespace {

using testing::make_doc;

// Collects ids in collection order with duplicates kept, so the tests below can check both order
// and repeated ids.
std::vector<std::string> ids_of(const Collection& c) {
  std::vector<std::string> ids;
  for (const Doc& d : c.docs()) ids.push_back(d.id);
  return ids;
}

// Builds a schema with one int64 field x and one dense fp32 vector v of dimension dim; most tests
// pass 0, while the validation test passes 4 so that a three-element vector is rejected.
CollectionSchema schema_with_vector(uint32_t dim) {
  CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"x", DataType::kInt64, true, std::nullopt});
  s.vectors.push_back({"v", DataType::kVectorFp32, dim, std::nullopt});
  return s;
}

// Insert keeps both "a" documents; get and upsert act only on the first in collection order, while
// delete_ids removes every match and skips the unknown "zz" and the repeated "a".
TEST(CollectionWrites, DuplicateIdsFollowCollectionOrder) {
  Collection c(schema_with_vector(0));
  c.insert({make_doc("a", 1), make_doc("a", 2), make_doc("b", 3)});
  EXPECT_EQ(ids_of(c), (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(*c.get("a")->field("x"), Json(1));  // the first in collection order

  c.upsert({make_doc("a", 9)});  // replaces the first a in place
  EXPECT_EQ(*c.docs()[0].field("x"), Json(9));
  EXPECT_EQ(*c.docs()[1].field("x"), Json(2));

  c.delete_ids({"a", "zz", "a"});
  EXPECT_EQ(ids_of(c), (std::vector<std::string>{"b"}));
  EXPECT_FALSE(c.get("a").has_value());
  c.update({make_doc("b", 4)});  // positions shifted: lookups still find b
  EXPECT_EQ(*c.get("b")->field("x"), Json(4));
}

// Within one upsert batch the later "a" replaces the earlier, so x ends as 2 with a single
// document. The upsert of "b" swaps in the whole document, score and vector included, at b's old
// position, and the new "d" is appended.
TEST(CollectionWrites, UpsertKeepsPositionOrAppends) {
  Collection c(schema_with_vector(0));
  c.upsert({make_doc("a", 1), make_doc("a", 2)});
  ASSERT_EQ(c.docs().size(), 1u);
  EXPECT_EQ(*c.docs()[0].field("x"), Json(2));
  c.insert({make_doc("b"), make_doc("c")});
  Doc replacement = make_doc("b", 7, {1.0f});
  replacement.score = 0.5;
  c.upsert({replacement, make_doc("d")});
  EXPECT_EQ(ids_of(c), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(c.docs()[1], replacement);  // nothing of the old document survives
}

// Update merges the patch into the stored document: named fields are overwritten or added, while
// untouched fields, vectors and score stay. An id not in the collection ("missing") is skipped
// rather than inserted, so the size stays 1.
TEST(CollectionWrites, UpdateMergesPatch) {
  Collection c(schema_with_vector(0));
  Doc d = make_doc("a", 1, {1.0f, 2.0f});
  d.fields["y"] = Json("keep");
  d.score = 0.25;
  c.insert({d});
  Doc patch;
  patch.id = "a";
  patch.fields["x"] = Json();  // null is stored, not a deletion
  patch.fields["z"] = Json(3);
  c.update({patch, make_doc("missing", 5)});
  const Doc got = c.docs()[0];
  EXPECT_TRUE(got.field("x")->is_null());
  EXPECT_EQ(*got.field("y"), Json("keep"));
  EXPECT_EQ(*got.field("z"), Json(3));
  EXPECT_EQ(*got.dense_vec("v"), (DenseVector{1.0f, 2.0f}));
  EXPECT_EQ(got.score, 0.25);
  EXPECT_EQ(c.docs().size(), 1u);
}

// The sort is stable, so b with x=1 stays ahead of b with x=4, and get("b") then finds x=1.
TEST(CollectionMaintenance, SortCompactPrune) {
  Collection c(schema_with_vector(0));
  c.insert({make_doc("b", 1), make_doc("ab", 2), make_doc("a", 3), make_doc("b", 4)});
  c.sort_docs_by_id();
  EXPECT_EQ(ids_of(c), (std::vector<std::string>{"a", "ab", "b", "b"}));
  EXPECT_EQ(*c.docs()[2].field("x"), Json(1));  // stable among equal ids
  EXPECT_EQ(*c.get("b")->field("x"), Json(1));

  // Compaction keeps the last copy of each id at that copy's position: a,b,a,c becomes b,a,c, and
  // one removed document is reported.
  Collection k(schema_with_vector(0));
  k.insert({make_doc("a", 1), make_doc("b", 2), make_doc("a", 3), make_doc("c", 4)});
  EXPECT_EQ(k.compact_keep_latest_by_id(), 1u);
  EXPECT_EQ(ids_of(k), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(*k.get("a")->field("x"), Json(3));

  // The orphan carries one field and one vector that the schema lacks; pruning removes exactly
  // those two and keeps the schema's x and v.
  Doc orphan = make_doc("o", 1, {1.0f});
  orphan.fields["gone"] = Json(1);
  orphan.vectors["gone_v"] = DenseVector{1.0f};
  k.insert({orphan});
  EXPECT_EQ(k.prune_orphan_columns(), 2u);
  EXPECT_TRUE(k.get("o")->has_field("x"));
  EXPECT_TRUE(k.get("o")->has_vector("v"));
}

// The index exists before the inserts, so both "a" documents and "b" are filed under their values;
// compaction must drop the removed "a" from value 1.
TEST(CollectionMaintenance, CompactionRefilesInvertedIndexes) {
  Collection c(schema_with_vector(0));
  c.build_inverted_index("x", true);
  c.insert({make_doc("a", 1), make_doc("b", 1), make_doc("a", 2)});
  ASSERT_EQ(c.compact_keep_latest_by_id(), 1u);
  // The dropped document's value no longer names its id; the survivor's still does.
  const InvertedIndex& index = c.inverted_indexes.at("x");
  auto filed = [&](int value) {
    std::vector<std::string> ids;
    for (const auto& id : index.lookup_eq(Json(value))) ids.emplace_back(id);
    return ids;
  };
  EXPECT_EQ(filed(1), (std::vector<std::string>{"b"}));
  EXPECT_EQ(filed(2), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(index.range_enabled());
}

// With read_only set, every write and maintenance call leaves the documents unchanged, and the
// counting calls report 0.
TEST(CollectionWrites, ReadOnlyIgnoresEveryWrite) {
  Collection c(schema_with_vector(0));
  c.insert({make_doc("b", 1), make_doc("a", 2), make_doc("b", 3)});
  std::vector<Doc> before = c.docs();
  c.read_only = true;
  c.insert({make_doc("z")});
  c.upsert({make_doc("a", 9)});
  c.update({make_doc("a", 9)});
  c.delete_ids({"a"});
  c.sort_docs_by_id();
  EXPECT_EQ(c.compact_keep_latest_by_id(), 0u);
  EXPECT_EQ(c.prune_orphan_columns(), 0u);
  EXPECT_EQ(c.docs(), before);
}

// Dense fp32 vectors must match the dimension 4; the int8 vector of two elements, the sparse
// vector and a document with no vector all pass.
TEST(CollectionValidation, DimensionAndFiniteValues) {
  Collection c(schema_with_vector(4));
  EXPECT_TRUE(c.validate_doc_vectors({make_doc("ok", 1, {1, 2, 3, 4})}).ok());
  Doc quantized = make_doc("q");
  quantized.vectors["v"] = DenseInt8{{1, 2}, 0.5f};
  Doc sparse = make_doc("s");
  sparse.vectors["v"] = SparseVector{{"k", 1.0}};
  EXPECT_TRUE(c.validate_doc_vectors({quantized, sparse, make_doc("none")}).ok());

  // The error names the first failing document, d1, with the expected and actual sizes.
  auto bad = c.validate_doc_vectors({make_doc("d0", 1, {1, 2, 3, 4}), make_doc("d1", 1, {1, 2, 3})});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), NimbError::invalid_argument(
                             "vector dimension mismatch for doc 'd1' field 'v': expected 4, got 3"));

  std::vector<Doc> non_finite = {make_doc("n1", 1, {1, 2, 3, NAN})};
  Doc inf_sparse = make_doc("n2");
  inf_sparse.vectors["sp"] = SparseVector{{"k", INFINITY}};
  Doc inf_half = make_doc("n3");
  inf_half.vectors["h"] = DenseFp16{{0x7C00}};
  // A document's score is written to the log and the snapshot too, where a non-finite
  // number would read back as null.
  Doc nan_score = make_doc("n4", 1, {1, 2, 3, 4});
  nan_score.score = NAN;
  Doc inf_score = make_doc("n5");
  inf_score.score = -INFINITY;
  Doc finite_score = make_doc("ok2", 1, {1, 2, 3, 4});
  finite_score.score = 1e300;
  // A huge but finite score such as 1e300 is accepted.
  EXPECT_TRUE(c.validate_doc_vectors({finite_score}).ok());
  // Each of these is rejected on its own, including vectors under names the schema lacks (sp, h),
  // and the message quotes the offending document's id.
  for (const Doc& d : {non_finite[0], inf_sparse, inf_half, nan_score, inf_score}) {
    auto r = c.validate_doc_vectors({d});
    ASSERT_FALSE(r.ok()) << d.id;
    EXPECT_EQ(r.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_NE(r.error().message.find("'" + d.id + "'"), std::string::npos);
  }
}

// Matching ids come back in collection order with duplicates included; an incomplete filter yields
// kInvalidArgument rather than an empty list.
TEST(CollectionFilter, IdsMatchingFilterInCollectionOrder) {
  Collection c(schema_with_vector(0));
  c.insert({make_doc("a", 5), make_doc("b", 1), make_doc("a", 7)});
  auto ids = c.ids_matching_filter("x >= 5");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "a"}));
  auto bad = c.ids_matching_filter("x >=");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::kInvalidArgument);
}

// Applying the same insert record twice leaves a single document, since replay treats insert as
// upsert; deleting an unknown id is a no-op, and an update record patches x.
TEST(CollectionWal, ApplyRecordReplaysInsertAsUpsert) {
  Collection c(schema_with_vector(0));
  WalRecord insert{WalOp::kInsert, {make_doc("a", 1)}, {}};
  c.apply_wal_record(insert);
  c.apply_wal_record(insert);
  EXPECT_EQ(c.docs().size(), 1u);
  c.apply_wal_record(WalRecord{WalOp::kDelete, {}, {"nope"}});
  EXPECT_EQ(c.docs().size(), 1u);
  c.apply_wal_record(WalRecord{WalOp::kUpdate, {make_doc("a", 2)}, {}});
  EXPECT_EQ(*c.get("a")->field("x"), Json(2));
}

}  // namespace
}  // namespace nimb
