// Data type codes and the schema records' JSON form.
#include "model/schema.h"

#include <gtest/gtest.h>

namespace nimb {
namespace {

TEST(DataTypeTest, CodesNamesAndClasses) {
  int accepted = 0;
  // Scans codes 0 to 63 and keeps those that map to a type. The code and name of each must
  // round-trip back to the same type.
  for (uint64_t code = 0; code < 64; ++code) {
    auto t = data_type_from_code(code);
    if (!t) continue;
    ++accepted;
    EXPECT_EQ(data_type_code(*t), code);
    EXPECT_EQ(data_type_from_name(data_type_name(*t)), t);
    // The vector types are exactly codes 20 to 27, 30 and 31. Every other accepted code is not a
    // vector type.
    bool vector = (code >= 20 && code <= 27) || code == 30 || code == 31;
    EXPECT_EQ(is_vector_type(*t), vector) << code;
  }
  // The number of accepted codes must equal kDataTypeCount, so no type has a code outside 0 to 63.
  EXPECT_EQ(accepted, kDataTypeCount);
  // Codes between accepted ranges, and one far beyond 32 bits, are refused.
  for (uint64_t bad : {10ull, 19ull, 28ull, 32ull, 49ull, 1ull << 40}) EXPECT_FALSE(data_type_from_code(bad));
  EXPECT_EQ(data_type_name(DataType::kSparseVectorFp32), "SparseVectorFp32");
  // Name lookup is case-sensitive and uses the exact spelling.
  EXPECT_FALSE(data_type_from_name("vectorfp32"));
  // kUndefined and the array types count as scalar.
  EXPECT_TRUE(is_scalar_type(DataType::kUndefined));
  EXPECT_TRUE(is_scalar_type(DataType::kArrayDouble));
}

CollectionSchema sample_schema() {
  CollectionSchema s;
  s.name = "c";
  Json::Object param;
  param["type"] = 10;
  param["enable_range_optimization"] = true;
  // A field is name, data type, nullable and an optional index_param. A vector column has a
  // dimension in place of nullable.
  s.fields.push_back({"title", DataType::kString, true, std::nullopt});
  s.fields.push_back({"price", DataType::kDouble, false, Json(param)});
  s.vectors.push_back({"emb", DataType::kVectorFp32, 4, std::nullopt});
  return s;
}

TEST(SchemaJson, RoundTripAndFieldOrder) {
  CollectionSchema s = sample_schema();
  std::string compact = collection_schema_to_json(s, false);
  // Members come in a fixed order: name, fields, vectors. An absent index_param is written as
  // null, and the keys inside a param are written in byte order.
  EXPECT_EQ(compact,
            R"({"name":"c","fields":[{"name":"title","data_type":"String","nullable":true,)"
            R"("index_param":null},{"name":"price","data_type":"Double","nullable":false,)"
            R"("index_param":{"enable_range_optimization":true,"type":10}}],)"
            R"("vectors":[{"name":"emb","data_type":"VectorFp32","dimension":4,)"
            R"("index_param":null}]})");
  // Both the compact and the pretty form must read back to a schema equal to the original.
  for (bool pretty : {false, true}) {
    auto back = parse_collection_schema(collection_schema_to_json(s, pretty));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, s);
  }
}

TEST(SchemaJson, ReadingRules) {
  // An index_param that is left out reads back as empty, not as a JSON null value.
  auto no_param = parse_collection_schema(
      R"({"name":"c","fields":[{"name":"a","data_type":"Int64","nullable":false}],"vectors":[]})");
  ASSERT_TRUE(no_param.ok());
  EXPECT_FALSE(no_param->fields[0].index_param.has_value());

  // In order: vectors missing, a type name in the wrong case, a type given as a number, nullable
  // missing, a dimension one past the 32-bit range, a negative dimension, and a duplicated key.
  const char* bad[] = {
      R"({"name":"c","fields":[]})",
      R"({"name":"c","fields":[{"name":"a","data_type":"int64","nullable":false}],"vectors":[]})",
      R"({"name":"c","fields":[{"name":"a","data_type":5,"nullable":false}],"vectors":[]})",
      R"({"name":"c","fields":[{"name":"a","data_type":"Int64"}],"vectors":[]})",
      R"({"name":"c","fields":[],"vectors":[{"name":"v","data_type":"VectorFp32","dimension":4294967296}]})",
      R"({"name":"c","fields":[],"vectors":[{"name":"v","data_type":"VectorFp32","dimension":-1}]})",
      R"({"name":"c","name":"d","fields":[],"vectors":[]})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_collection_schema(text).ok()) << text;
}

TEST(SchemaTest, UniqueNamesAcrossFieldsAndVectors) {
  CollectionSchema s = sample_schema();
  // A schema with no fields or vectors passes.
  EXPECT_TRUE(CollectionSchema::validate_unique_names(s));
  EXPECT_TRUE(CollectionSchema::validate_unique_names(CollectionSchema{}));
  s.fields.push_back({"Title", DataType::kString, false, std::nullopt});
  // Names are compared case-sensitively, so "Title" does not clash with "title".
  EXPECT_TRUE(CollectionSchema::validate_unique_names(s));  // case-sensitive
  s.vectors.push_back({"title", DataType::kVectorFp16, 2, std::nullopt});
  // A vector column named like a scalar field does clash, because one set of names covers both
  // lists.
  EXPECT_FALSE(CollectionSchema::validate_unique_names(s));
}

}  // namespace
}  // namespace nimb
