// Tests of column changes at the engine level: the literal reader, plans that change nothing
// when they fail, applying a change twice (recovery applies it to what a crash left), and the
// record form.
#include "engine/schema_change.h"

#include <gtest/gtest.h>

#include "engine/collection.h"
#include "model/json_reader.h"

namespace nimb {
namespace {

Doc make(std::string id, Json cat, DenseVector v) {
  Doc d;
  d.id = std::move(id);
  // A null cat leaves the field absent rather than stored as null, so in sample() document "b" has
  // no "cat" at all.
  if (!cat.is_null()) d.fields["cat"] = std::move(cat);
  d.vectors["v"] = std::move(v);
  return d;
}

// Three documents over a nullable string "cat" and a 2-dim fp32 vector "v"; "b" lacks cat. The
// inverted index on cat is built after the insert, so it covers all three, and the tests below
// count and read it after changes.
Collection sample() {
  CollectionSchema schema{"c", {FieldSchema{"cat", DataType::kString, true, std::nullopt}},
                          {VectorSchema{"v", DataType::kVectorFp32, 2, std::nullopt}}};
  Collection c(schema);
  c.insert({make("a", Json("x"), {1, 2}), make("b", Json(), {3, 4}), make("c", Json("y"), {5, 6})});
  c.build_inverted_index("cat", false);
  return c;
}

TEST(SchemaChange, ExpressionLiterals) {
  // deep is 128 opening then 128 closing brackets and too_deep is 129 of each; the table below
  // shows the first parses as an array while the second comes back as the raw string.
  std::string deep(128, '['), too_deep(129, '[');
  deep += std::string(128, ']');
  too_deep += std::string(129, ']');
  // Empty or whitespace-only text (including U+3000) yields no literal; valid JSON yields its
  // value; text that is not one whole JSON value, such as an unclosed list or two numbers, is kept
  // as a plain string.
  const std::pair<std::string, std::optional<Json>> cases[] = {
      {"", std::nullopt},
      {" \t\u3000 ", std::nullopt},
      {" 30 ", Json(30)},
      {"\"30\"", Json("30")},
      {"true", Json(true)},
      {"[1, 2]", Json(Json::Array{Json(1), Json(2)})},
      {"two words", Json("two words")},
      {"[1, 2", Json("[1, 2")},
      {"1 2", Json("1 2")},
      {too_deep, Json(too_deep)},
  };
  // The streamed text labels which case failed.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_expression_literal(text), want) << text;
  ASSERT_TRUE(parse_expression_literal(deep)->is_array());
}

// Per the cases: an array keeps only its numeric elements as a dense vector, an object keeps only
// numeric members as a sparse vector, a scalar gives an empty dense vector, and a value that does
// not fit a 32-bit float is an error.
TEST(SchemaChange, BackfillVectorsFromValues) {
  auto vec = [](const char* text) { return backfill_vector_from_json(parse_json(text).value()); };
  EXPECT_EQ(vec("[1, \"x\", 2.5]").value(), StoredVector(DenseVector{1.0f, 2.5f}));
  EXPECT_EQ(vec("{\"7\": 0.5, \"k\": \"no\"}").value(), StoredVector(SparseVector{{"7", 0.5}}));
  EXPECT_EQ(vec("5").value(), StoredVector(DenseVector{}));
  EXPECT_FALSE(vec("[1e300]").ok());  // infinite as a 32-bit float
}

TEST(SchemaChange, FailedPlansChangeNothing) {
  Collection c = sample();
  // Copies taken before any plan is made, so the checks after the loop show that planning, even
  // when it fails, leaves schema and documents untouched.
  const std::vector<Doc> docs = c.docs();
  const CollectionSchema schema = c.schema;
  struct Case {
    const char* what;
    Result<SchemaChange> plan;
    ErrorKind kind;
    const char* message;
  };
  // Each plan is computed while the array is built. In "alter type then bad dimension", the
  // existing vectors are 2 long and the requested dimension is 3, so the dimension check fails
  // even though the type change alone could apply.
  const Case cases[] = {
      {"add existing", c.add_field_column(FieldSchema{"v", DataType::kInt64, false, {}}, Json(1)),
       ErrorKind::kInvalidArgument, "column already exists: v"},
      {"add vector type as field", c.add_field_column(FieldSchema{"f", DataType::kVectorFp32, false, {}}, {}),
       ErrorKind::kInvalidArgument, "field column data_type must be scalar"},
      {"add dense without dimension", c.add_vector_column(VectorSchema{"w", DataType::kVectorFp32, 0, {}}, {}),
       ErrorKind::kInvalidArgument, "dense vector column dimension must be > 0"},
      {"alter incompatible", c.alter_field_column("cat", DataType::kInt64, {}, {}),
       ErrorKind::kInvalidArgument, "existing doc value incompatible with new type for field: cat"},
      {"alter type then bad dimension", c.alter_vector_column("v", DataType::kVectorFp16, 3, {}),
       ErrorKind::kInvalidArgument, "existing doc vector dimension mismatch for column: v"},
      {"rename onto a column", c.alter_field_column("cat", {}, {}, std::string("v")),
       ErrorKind::kInvalidArgument, "rename target already exists: v"},
      {"drop unknown", c.drop_column("zz"), ErrorKind::kNotFound, "column not found for drop_column: zz"},
  };
  // Both the error kind and the exact message text are checked for each case.
  for (const Case& k : cases) {
    ASSERT_FALSE(k.plan.ok()) << k.what;
    EXPECT_EQ(k.plan.error().kind, k.kind) << k.what;
    EXPECT_EQ(k.plan.error().message, k.message) << k.what;
  }
  EXPECT_EQ(c.schema, schema);
  EXPECT_EQ(c.docs(), docs);
  // A sparse column takes any dimension.
  EXPECT_TRUE(c.add_vector_column(VectorSchema{"s", DataType::kSparseVectorFp32, 0, {}}, {}).ok());
}

// Applying a change to a collection that already holds it gives the same collection.
TEST(SchemaChange, ApplyingTwiceEqualsApplyingOnce) {
  // Plans come from a const collection and are applied to fresh sample() copies, so one plan's
  // effect never leaks into the next.
  const Collection base = sample();
  std::vector<std::pair<const char*, Result<SchemaChange>>> plans;
  plans.emplace_back("backfill field", base.add_field_column(FieldSchema{"cat2", DataType::kInt64, false, {}}, Json(30)));
  plans.emplace_back("backfill vector",
                     base.add_vector_column(VectorSchema{"w", DataType::kVectorFp32, 3, {}},
                                            StoredVector(DenseVector{1, 2, 3})));
  plans.emplace_back("rename field", base.alter_field_column("cat", DataType::kString, false, std::string("kind")));
  plans.emplace_back("rename vector", base.alter_vector_column("v", {}, 2, std::string("emb")));
  plans.emplace_back("drop", base.drop_column("cat"));
  // Each plan is serialized and parsed back, then applied once to one copy and the parsed record
  // twice to another; equal schemas, documents and index counts show a repeated application, as
  // after a crash during recovery, is harmless.
  for (auto& [what, plan] : plans) {
    ASSERT_TRUE(plan.ok()) << what << ": " << plan.error().message;
    // The record round-trips.
    Result<SchemaChange> back = parse_schema_change(schema_change_to_json(*plan));
    ASSERT_TRUE(back.ok()) << what;
    EXPECT_EQ(*back, *plan) << what;
    Collection once = sample();
    once.apply_schema_change(*plan);
    Collection twice = sample();
    twice.apply_schema_change(*back);
    twice.apply_schema_change(*back);
    EXPECT_EQ(twice.schema, once.schema) << what;
    EXPECT_EQ(twice.docs(), once.docs()) << what;
    EXPECT_EQ(twice.inverted_indexes.size(), once.inverted_indexes.size()) << what;
  }
  // plans[2] is the "cat" to "kind" rename: the inverted index moves to the new name and keeps its
  // entries, and stored values follow.
  Collection renamed = sample();
  renamed.apply_schema_change(*plans[2].second);
  EXPECT_EQ(renamed.inverted_indexes.count("cat"), 0u);
  EXPECT_EQ(renamed.inverted_indexes.at("kind").lookup_eq(Json("x")).to_vector(), std::vector<std::string>{"a"});
  EXPECT_EQ(renamed.get("c")->fields.at("kind"), Json("y"));
  // plans[4] drops "cat": its index goes, and "a", whose only field was cat, is left with no
  // fields.
  Collection dropped = sample();
  dropped.apply_schema_change(*plans[4].second);
  EXPECT_TRUE(dropped.inverted_indexes.empty());
  EXPECT_TRUE(dropped.get("a")->fields.empty());
  // Backfills skip documents that hold the name (here a value outside the schema).
  Collection filled = sample();
  // The patch gives "b" a field named "age" outside the schema, so the later backfill of 30 must
  // skip "b" and fill only documents without the name.
  Doc patch;
  patch.id = "b";
  patch.fields["age"] = Json(5);
  filled.update({patch});
  Result<SchemaChange> age = filled.add_field_column(FieldSchema{"age", DataType::kInt64, false, {}}, Json(30));
  ASSERT_TRUE(age.ok());
  filled.apply_schema_change(*age);
  EXPECT_EQ(filled.get("a")->fields.at("age"), Json(30));
  EXPECT_EQ(filled.get("b")->fields.at("age"), Json(5));
}

// After a dimension change the column's matrix takes vectors of the new length, so scans
// keep streaming rows instead of decoding a side list.
TEST(SchemaChange, NewDimensionGoesToTheMatrix) {
  Collection c = sample();
  // All documents are removed first; with 2-long vectors still present, widening to 3 would fail
  // as in FailedPlansChangeNothing.
  c.delete_ids({"a", "b", "c"});
  Result<SchemaChange> wider = c.alter_vector_column("v", {}, 3, {});
  ASSERT_TRUE(wider.ok());
  c.apply_schema_change(*wider);
  c.insert({make("d", Json("x"), {1, 2, 3})});
  // After the change the matrix has dimension 3 and holds one row, the vector of "d", which reads
  // back intact.
  const VectorColumn* column = c.store().column("v");
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->dim(), 3u);
  EXPECT_EQ(column->row_count(), 1u);
  EXPECT_EQ(c.get("d")->vectors.at("v"), StoredVector(DenseVector{1, 2, 3}));
}

}  // namespace
}  // namespace nimb
