// Name and code tables of the data types and metrics.
#include "model/types.h"

#include <array>
#include <utility>

namespace nimb {
namespace {

// The array is sized by kDataTypeCount, so a new enumerator needs both a row here and a larger
// count; every lookup below is a linear scan of this table, and each type and each name occurs
// once.
constexpr std::array<std::pair<DataType, std::string_view>, kDataTypeCount> kNames = {{
    {DataType::kUndefined, "Undefined"},
    {DataType::kBinary, "Binary"},
    {DataType::kString, "String"},
    {DataType::kBool, "Bool"},
    {DataType::kInt32, "Int32"},
    {DataType::kInt64, "Int64"},
    {DataType::kUint32, "Uint32"},
    {DataType::kUint64, "Uint64"},
    {DataType::kFloat, "Float"},
    {DataType::kDouble, "Double"},
    {DataType::kVectorBinary32, "VectorBinary32"},
    {DataType::kVectorBinary64, "VectorBinary64"},
    {DataType::kVectorFp16, "VectorFp16"},
    {DataType::kVectorFp32, "VectorFp32"},
    {DataType::kVectorFp64, "VectorFp64"},
    {DataType::kVectorInt4, "VectorInt4"},
    {DataType::kVectorInt8, "VectorInt8"},
    {DataType::kVectorInt16, "VectorInt16"},
    {DataType::kSparseVectorFp16, "SparseVectorFp16"},
    {DataType::kSparseVectorFp32, "SparseVectorFp32"},
    {DataType::kArrayBinary, "ArrayBinary"},
    {DataType::kArrayString, "ArrayString"},
    {DataType::kArrayBool, "ArrayBool"},
    {DataType::kArrayInt32, "ArrayInt32"},
    {DataType::kArrayInt64, "ArrayInt64"},
    {DataType::kArrayUint32, "ArrayUint32"},
    {DataType::kArrayUint64, "ArrayUint64"},
    {DataType::kArrayFloat, "ArrayFloat"},
    {DataType::kArrayDouble, "ArrayDouble"},
}};

}  // namespace

// The code is compared as uint64_t without narrowing, so 23 gives kVectorFp32, while 10 or 2^32 +
// 23 match no row and give nothing.
std::optional<DataType> data_type_from_code(uint64_t code) {
  for (const auto& [t, name] : kNames) {
    if (static_cast<uint64_t>(t) == code) return t;
  }
  return std::nullopt;
}

std::string_view data_type_name(DataType t) {
  for (const auto& [type, name] : kNames) {
    if (type == t) return name;
  }
  // Reached only for a value outside the table, such as a DataType cast from an unlisted code.
  return "Undefined";
}

std::optional<DataType> data_type_from_name(std::string_view name) {
  for (const auto& [t, n] : kNames) {
    if (n == name) return t;
  }
  return std::nullopt;
}

bool is_vector_type(DataType t) {
  uint32_t c = data_type_code(t);
  // Codes 20-27 are kVectorBinary32 through kVectorInt16, and 30-31 are the sparse types; the
  // array types (40-48) count as scalar.
  return (c >= 20 && c <= 27) || c == 30 || c == 31;
}

std::optional<MetricType> metric_from_code(uint64_t code) {
  // MetricType's codes run 0 to 4 without gaps, so a plain cast is exact for every accepted code;
  // 0 (kUndefined) is accepted too.
  if (code > kMaxMetricCode) return std::nullopt;
  return static_cast<MetricType>(code);
}

}  // namespace nimb
