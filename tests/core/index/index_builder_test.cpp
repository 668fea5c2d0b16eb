// Tests of the index dispatch: which builder each parameter object reaches, kinds without a
// builder yet, quantization by code, and the all-or-nothing rebuild of vector metadata.
#include "index/index_builder.h"

#include <gtest/gtest.h>

#include "ann_test_util.h"
#include "db/diskann_files.h"
#include "engine/stats.h"
#include "index/vector_index.h"
#include "model/index_type.h"
#include "model/json_reader.h"

namespace nimb {
namespace {

using ann_test::build_index_for_type;

// Parses a literal test text; every caller passes text that is valid JSON, so the result is used
// without a check.
Json obj(const char* text) { return parse_json(text).value(); }

// Builds a one-document collection with a string field cat and two 2-dim fp32 vector columns,
// where only column a holds a vector; column b being empty is what makes IVF training fail in the
// rebuild test.
Collection sample() {
  CollectionSchema schema{"c", {FieldSchema{"cat", DataType::kString, true, std::nullopt}},
                          {VectorSchema{"a", DataType::kVectorFp32, 2, std::nullopt},
                           VectorSchema{"b", DataType::kVectorFp32, 2, std::nullopt}}};
  Collection c(schema);
  Doc d;
  d.id = "x";
  d.fields["cat"] = Json("k");
  d.vectors["a"] = DenseVector{0.5f, -1.0f};
  c.insert({d});
  return c;
}

// One row per way of naming a type: what a stored object builds, what a query's parameters
// walk or probe, the kind stats count, and the registry's answer for the queried kind.
TEST(IndexBuilder, TypeTableDecidesEveryKind) {
  using K = VectorIndexKind;
  using S = std::optional<IndexKind>;
  // In each row, built is what built_index_kind gives for the stored object, queried is what
  // queried_index_kind gives, and stats is what index_kind_from_meta gives, with nullopt meaning
  // stats count no kind.
  struct Row {
    const char* text;
    K built;
    K queried;
    S stats;
  };
  // Integer codes and lowercase names both reach query kinds, but only integer codes build. A name
  // in another case, a negative code, an unknown code, an empty object and a non-object give kNone
  // throughout. Rows with built kNone but a queried kind can be searched although nothing builds
  // them.
  const Row rows[] = {
      {R"({"type": 1})", K::kHnsw, K::kHnsw, IndexKind::kHnsw},
      {R"({"type": 4})", K::kHnsw, K::kHnsw, std::nullopt},
      {R"({"type": 14})", K::kNone, K::kHnsw, std::nullopt},
      {R"({"type": 2})", K::kIvf, K::kIvf, IndexKind::kIvf},
      {R"({"type": 6})", K::kVamana, K::kVamana, IndexKind::kDiskann},
      {R"({"type": 13})", K::kNone, K::kVamana, IndexKind::kDiskann},
      {R"({"type": 5})", K::kDiskAnn, K::kDiskAnn, IndexKind::kDiskann},
      {R"({"type": 12})", K::kNone, K::kDiskAnn, IndexKind::kDiskann},
      {R"({"type": 3})", K::kNone, K::kNone, std::nullopt},
      {R"({"type": 10})", K::kNone, K::kNone, std::nullopt},
      {R"({"type": 11})", K::kNone, K::kNone, std::nullopt},
      {R"({"type": 99})", K::kNone, K::kNone, std::nullopt},
      {R"({"type": "hnsw"})", K::kNone, K::kHnsw, IndexKind::kHnsw},
      {R"({"type": "hnsw_rabitq"})", K::kNone, K::kHnsw, std::nullopt},
      {R"({"type": "ivf"})", K::kNone, K::kIvf, IndexKind::kIvf},
      {R"({"type": "vamana"})", K::kNone, K::kVamana, IndexKind::kDiskann},
      {R"({"type": "diskann"})", K::kNone, K::kDiskAnn, IndexKind::kDiskann},
      {R"({"type": "HNSW"})", K::kNone, K::kNone, std::nullopt},
      {R"({"type": -1})", K::kNone, K::kNone, std::nullopt},
      {R"({})", K::kNone, K::kNone, std::nullopt},
      {R"([1])", K::kNone, K::kNone, std::nullopt},
  };
  for (const Row& r : rows) {
    const Json o = obj(r.text);
    EXPECT_EQ(built_index_kind(o), r.built) << r.text;
    EXPECT_EQ(queried_index_kind(o), r.queried) << r.text;
    // Only objects reach index_kind_from_meta, so the [1] row is checked by the two kind functions
    // alone.
    if (o.is_object()) {
      EXPECT_EQ(index_kind_from_meta(o), r.stats) << r.text;
    }
    // The registry must return null exactly for kNone and otherwise an index of the same kind.
    // Only the DiskAnn kind serves from a file, and the index and the parameter object must agree
    // on that.
    const VectorIndex* index = vector_index(r.queried);
    ASSERT_EQ(index == nullptr, r.queried == K::kNone) << r.text;
    if (index != nullptr) {
      EXPECT_EQ(index->kind(), r.queried) << r.text;
      EXPECT_EQ(index->serves_from_file(), r.queried == K::kDiskAnn) << r.text;
      EXPECT_EQ(serves_from_file(o), r.queried == K::kDiskAnn) << r.text;
    }
  }
}

TEST(IndexBuilder, DispatchBuildsSecondaryIndexesAndRefusesMissingBuilders) {
  Collection c = sample();
  // Code 10 with enable_range_optimization builds an inverted index on the scalar field with range
  // support on.
  Json invert = obj(R"({"type": 10, "enable_range_optimization": true})");
  ASSERT_TRUE(build_index_for_type(c, "cat", &invert).ok());
  ASSERT_EQ(c.inverted_indexes.count("cat"), 1u);
  EXPECT_TRUE(c.inverted_indexes.at("cat").range_enabled());
  // Code 3 builds nothing yet succeeds, and the parameter object must come back unchanged.
  Json flat = obj(R"({"type": 3})");
  EXPECT_TRUE(build_index_for_type(c, "a", &flat).ok());
  EXPECT_EQ(flat, obj(R"({"type": 3})"));
  // Each pair is an input and the object after building. Code 11 records its tokenizer under
  // "tokenizer", copying tokenizer_name when that is a string and falling back to "standard"
  // otherwise, as the numeric name 5 shows.
  const std::pair<const char*, const char*> fts[] = {
      {R"({"type": 11})", R"({"type": 11, "tokenizer": "standard"})"},
      {R"({"type": 11, "tokenizer_name": "whitespace"})",
       R"({"type": 11, "tokenizer_name": "whitespace", "tokenizer": "whitespace"})"},
      {R"({"type": 11, "tokenizer_name": 5})",
       R"({"type": 11, "tokenizer_name": 5, "tokenizer": "standard"})"},
  };
  for (const auto& [text, recorded] : fts) {
    Json o = obj(text);
    ASSERT_TRUE(build_index_for_type(c, "cat", &o).ok()) << text;
    EXPECT_EQ(o, obj(recorded)) << text;
    // The FTS index built on cat must use the tokenizer that the object records.
    EXPECT_EQ(c.fts_indexes.at("cat").tokenizer(), o.find("tokenizer")->as_string());
  }
  // Code 5 on a collection with no directory fails with kFailedPrecondition, and the object must
  // be left as it was.
  for (const char* text : {R"({"type": 5})"}) {
    Json o = obj(text);
    Status s = build_index_for_type(c, "a", &o);
    EXPECT_EQ(s.error().kind, ErrorKind::kFailedPrecondition) << text;  // no directory to write to
    EXPECT_EQ(o, obj(text)) << text;
  }
}

TEST(IndexBuilder, QuantizationByCode) {
  // Each case pairs a parameter object with 1 if column a's stored vector becomes a non-dense
  // variant, or 0 if it stays a DenseVector. Codes 1 to 3 quantize, while code 4, a string code
  // and a missing key do not.
  const std::pair<const char*, size_t> cases[] = {
      {R"({"quantize_type": 2})", 1}, {R"({"quantize_type": 1})", 1}, {R"({"quantize_type": 3})", 1},
      {R"({"quantize_type": 4})", 0}, {R"({"quantize_type": "int8"})", 0}, {R"({})", 0}};
  for (const auto& [text, quantized] : cases) {
    // A fresh collection per case, so one case's quantization cannot carry into the next.
    Collection c = sample();
    apply_quantization(c, "a", obj(text));
    const std::optional<StoredVector> v = c.store().vector(0, "a");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(std::holds_alternative<DenseVector>(*v) ? 0u : 1u, quantized) << text;
  }
}

TEST(IndexBuilder, RebuildIsAllOrNothing) {
  Collection c = sample();
  // This assignment is overwritten on the next line, so only the code 1 graph parameters reach the
  // failing rebuild.
  c.schema.vectors[0].index_param = obj(R"({"type": 3, "metric_type": 1})");
  c.schema.vectors[0].index_param = obj(R"({"type": 1, "m": 4})");
  // Column b has no dense vector to train IVF on: the graph of column a is not stored either.
  c.schema.vectors[1].index_param = obj(R"({"type": 2})");
  // A snapshot of the whole schema, to prove the failed rebuild also left column a's parameters
  // untouched.
  const CollectionSchema before = c.schema;
  EXPECT_EQ(rebuild_all_ann_metadata(c).error().message, "no dense vectors found for field: b");
  EXPECT_EQ(c.schema, before);
  // With a code that builds nothing on column a and a non-object on column b, the rebuild succeeds
  // and keeps column a's object exactly as given.
  c.schema.vectors[0].index_param = obj(R"({"type": 3, "metric_type": 1})");
  c.schema.vectors[1].index_param = Json("not an object");  // skipped
  EXPECT_TRUE(rebuild_all_ann_metadata(c).ok());
  EXPECT_EQ(c.schema.vectors[0].index_param, obj(R"({"type": 3, "metric_type": 1})"));
}

TEST(IndexBuilder, DropIndexClearsTheNamedColumn) {
  Collection c = sample();
  c.schema.fields[0].index_param = obj(R"({"type": 10})");
  // Builds the inverted index directly, so the test can see that drop_index clears only the
  // schema's record of it.
  c.build_inverted_index("cat", false);
  ASSERT_TRUE(c.drop_index("cat").ok());
  EXPECT_FALSE(c.schema.fields[0].index_param.has_value());
  EXPECT_EQ(c.inverted_indexes.count("cat"), 1u);  // the index itself stays
  // An unknown column fails with kNotFound and a message that names it.
  Status missing = c.drop_index("nope");
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().message, "column not found for drop_index: nope");
}

}  // namespace
}  // namespace nimb
