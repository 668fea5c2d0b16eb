// Documents and stored vectors: accessors, dense decoding and the untagged JSON shapes.
#include "model/doc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nimb {
namespace {

// The single message that every shape mismatch reports, whatever the input.
constexpr const char* kNoVariant = "data did not match any variant of untagged enum StoredVector";

// Parses the text and reads a StoredVector. On error it fails the test but returns a default
// vector, so the caller can go on.
StoredVector read_vector(std::string_view text) {
  auto dom = parse_json_dom(text);
  EXPECT_TRUE(dom.ok());
  auto v = stored_vector_from_element(*dom);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().message);
  return v.ok() ? *v : StoredVector();
}

struct ShapeCase {
  const char* json;
  size_t variant;                 // index into StoredVector
  std::vector<float> decoded;     // empty for sparse
};

TEST(StoredVectorJson, ShapesAreTriedInDeclarationOrder) {
  // By index, the variants are dense floats, codes with scale, a data array, nibbles with scale
  // and dim, and a sparse map. An empty array counts as dense, and extra keys beside codes and
  // scale are ignored. Codes decode as code times scale, so [1,-2] with 0.5 gives 0.5 and -1. A
  // dim above what the bytes hold stops where the bytes end. A data key holding a number falls
  // through to a sparse map.
  const ShapeCase cases[] = {
      {"[]", 0, {}},
      {"[1, 2.5, -3]", 0, {1.0f, 2.5f, -3.0f}},
      {R"({"codes":[1,-2],"scale":0.5,"extra":"x"})", 1, {0.5f, -1.0f}},
      {R"({"data":[15360]})", 2, {1.0f}},
      {R"({"nibbles":[151],"scale":0.5,"dim":2})", 3, {3.5f, -3.5f}},
      {R"({"nibbles":[151],"scale":0.5,"dim":1})", 3, {3.5f}},
      {R"({"nibbles":[151],"scale":0.5,"dim":9})", 3, {3.5f, -3.5f}},  // bytes run out
      {"{}", 4, {}},
      {R"({"data":0.5})", 4, {}},
      {R"({"a":1,"b":-2.5})", 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    StoredVector v = read_vector(c.json);
    EXPECT_EQ(v.index(), c.variant);
    auto decoded = decode_dense_f32(v);
    // Only the sparse variant has no dense decoding.
    if (c.variant == 4) {
      EXPECT_FALSE(decoded.has_value());
    } else {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, c.decoded);
    }
  }
}

TEST(StoredVectorJson, UnmatchedShapesReportTheUntaggedError) {
  // 300 is no int8 code, and an array cannot be a sparse weight either.
  for (const char* bad : {R"({"codes":[1,300],"scale":0.5})", R"({"codes":"x"})", R"([1,"a"])", "3", "\"s\"", "null",
                          R"({"a":[1]})", R"({"data":[70000]})"}) {
    // Every bad input gets the same message: an out-of-range int8 code, a key of the wrong type,
    // an array mixing kinds, a scalar or null at the top, an array as a sparse weight, or a data
    // entry too large.
    auto dom = parse_json_dom(bad);
    ASSERT_TRUE(dom.ok());
    auto v = stored_vector_from_element(*dom);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.error().message, kNoVariant) << bad;
  }
}

TEST(StoredVectorJson, NumbersBeyondTheFloatRangeMatchNoShape) {
  // Such a component or scale would round to infinity, which has no JSON form: the document
  // would be written to the snapshot as a text that cannot be read back.
  for (const char* bad : {"[1e39]", "[0.5, -3.4028236e38]", R"({"codes":[1],"scale":1e39})",
                          R"({"nibbles":[1],"scale":-1e300,"dim":2})"}) {
    auto dom = parse_json_dom(bad);
    ASSERT_TRUE(dom.ok());
    auto v = stored_vector_from_element(*dom);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.error().message, kNoVariant) << bad;
  }
  // The largest float itself reads, and a document holding it reads back.
  Doc d;
  d.id = "a";
  // The largest finite float still reads as a dense vector; only values past it are refused.
  d.vectors["v"] = read_vector("[3.4028235e38, -3.4028235e38]");
  const float max = std::numeric_limits<float>::max();
  EXPECT_EQ(*d.dense_vec("v"), (DenseVector{max, -max}));
  // Writes the document compactly and reads it back equal, so the largest float has a JSON form
  // that parses again.
  auto again = parse_doc(doc_to_json(d, false));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, d);
}

TEST(StoredVectorDecode, HalfPrecisionCoversSpecialValues) {
  // Each code pairs with the float at the same position in want.
  DenseFp16 h{{0x0000, 0x8000, 0x3C00, 0xC000, 0x0001, 0x03FF, 0x7BFF, 0x7C00, 0xFC00}};
  auto d = decode_dense_f32(StoredVector(h));
  ASSERT_TRUE(d);
  std::vector<float> want = {0.0f, -0.0f, 1.0f, -2.0f, std::ldexp(1.0f, -24),
                             std::ldexp(1023.0f, -24), 65504.0f, INFINITY, -INFINITY};
  EXPECT_EQ(*d, want);
  // Equality cannot tell -0 from 0, so the sign bit is checked on its own.
  EXPECT_TRUE(std::signbit((*d)[1]));
  auto nan = decode_dense_f32(StoredVector(DenseFp16{{0x7E01}}));
  EXPECT_TRUE(std::isnan((*nan)[0]));
}

// A document holding one vector of every stored shape and fields of each JSON kind, including a
// nested object whose keys are out of order.
Doc sample_doc() {
  Doc d;
  d.id = "doc-1";
  d.vectors["dense"] = DenseVector{0.1f, -2.0f, 3.5f};
  d.vectors["i8"] = DenseInt8{{-128, 0, 127}, 0.25f};
  d.vectors["f16"] = DenseFp16{{15360, 0, 65535}};
  d.vectors["i4"] = DenseInt4{{0x97, 0x01}, 0.5f, 3};
  d.vectors["sparse"] = SparseVector{{"k", 1.5}, {"j", -2.0}};
  d.fields["n"] = Json(5);
  d.fields["neg"] = Json(-3);
  d.fields["f"] = Json(5.0);
  d.fields["s"] = Json("text \"quoted\"");
  d.fields["null"] = Json();
  d.fields["obj"] = *parse_json(R"({"z":1,"a":[true]})");
  return d;
}

TEST(DocJson, RoundTripsEveryShapeInBothForms) {
  Doc d = sample_doc();
  for (bool pretty : {false, true}) {
    auto back = parse_doc(doc_to_json(d, pretty));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, d);
    // The round trip keeps number forms: 5 comes back unsigned and 5.0 as a float, not folded into
    // one.
    EXPECT_TRUE(back->fields["n"].is_unsigned());
    EXPECT_TRUE(back->fields["f"].is_float());
  }
  // A score that is set must round trip too.
  d.score = 0.75;
  EXPECT_EQ(*parse_doc(doc_to_json(d, false)), d);
}

TEST(DocJson, RecordKeysKeepDeclarationOrder) {
  Doc d;
  d.id = "a";
  d.fields["x"] = Json(1);
  // Keys are written in the order id, score, vectors, fields, and an unset score is written as
  // null.
  EXPECT_EQ(doc_to_json(d, false), R"({"id":"a","score":null,"vectors":{},"fields":{"x":1}})");
}

TEST(DocJson, RequiredAndOptionalKeys) {
  // Key order and unknown keys do not matter on reading, and a missing score leaves it unset.
  auto no_score = parse_doc(R"({"fields":{},"vectors":{},"id":"a","other":1})");
  ASSERT_TRUE(no_score.ok());
  EXPECT_FALSE(no_score->score.has_value());

  // Missing and repeated keys are refused with messages naming the key, and a repeat inside fields
  // also names the map. A null vector component fails as a shape mismatch.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"id":"a","vectors":{}})", "missing field `fields`"},
      {R"({"vectors":{},"fields":{}})", "missing field `id`"},
      {R"({"id":"a","id":"b","vectors":{},"fields":{}})", "duplicate field `id`"},
      {R"({"id":"a","vectors":{},"fields":{"x":1,"x":2}})", "duplicate key `x` in fields"},
      {R"({"id":"a","vectors":{"v":[1,null]},"fields":{}})", kNoVariant},
  };
  for (const auto& [text, message] : bad) {
    auto r = parse_doc(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(DocAccessors, PresenceAndDecoding) {
  Doc d = sample_doc();
  EXPECT_TRUE(d.has_field("null"));  // a null value counts as present
  EXPECT_FALSE(d.has_field("missing"));
  EXPECT_TRUE(d.has_vector("sparse"));
  EXPECT_FALSE(d.decode_dense_f32("sparse").has_value());
  EXPECT_FALSE(d.decode_dense_f32("missing").has_value());
  // dense_vec returns only a plain float vector and null for quantized ones, while
  // decode_dense_f32 decodes them: int8 codes times 0.25 give -32, 0 and 31.75.
  EXPECT_EQ(d.dense_vec("i8"), nullptr);
  ASSERT_NE(d.dense_vec("dense"), nullptr);
  EXPECT_EQ(*d.decode_dense_f32("i8"), (std::vector<float>{-32.0f, 0.0f, 31.75f}));
  EXPECT_EQ(*d.decode_dense_f32("i4"), (std::vector<float>{3.5f, -3.5f, 0.5f}));
}

}  // namespace
}  // namespace nimb

namespace nimb {
namespace {

// The parallel writer must produce exactly the text of the one-pass writer, at part
// boundaries too, in both forms.
TEST(DocJson, WritingInPartsGivesTheSameText) {
  // The sizes include 0 and the neighbours 255, 256 and 257, so the empty list and lists ending
  // around a part boundary are all compared.
  for (size_t n : {0u, 1u, 255u, 256u, 257u, 1000u}) {
    std::vector<Doc> docs;
    for (size_t i = 0; i < n; ++i) {
      Doc d;
      d.id = "d" + std::to_string(i);
      d.vectors["v"] = DenseVector{0.5f * static_cast<float>(i), 1.0f};
      d.fields["x"] = Json(static_cast<int64_t>(i));
      docs.push_back(std::move(d));
    }
    for (bool pretty : {false, true}) {
      std::string whole;
      JsonWriter w(&whole, pretty);
      write_docs(w, docs);
      std::string parts;
      // write_docs_in_parts takes the count, a getter by index and a sink for each piece. The sink
      // returns true to continue, and the joined pieces must equal the one-pass text.
      ASSERT_TRUE(write_docs_in_parts(
          n, [&](size_t i) -> const Doc& { return docs[i]; }, pretty,
          [&](std::string&& piece) {
            parts += piece;
            return true;
          }));
      EXPECT_EQ(parts, whole) << "n=" << n << " pretty=" << pretty;
    }
  }
}

}  // namespace
}  // namespace nimb
