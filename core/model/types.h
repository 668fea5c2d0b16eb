// Column data types and metric codes: fixed numeric codes shared with the Python namespaces
// and the names under which they appear in schema.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nimb {

enum class DataType : uint32_t {
  kUndefined = 0,
  kBinary = 1,
  kString = 2,
  kBool = 3,
  kInt32 = 4,
  kInt64 = 5,
  kUint32 = 6,
  kUint64 = 7,
  kFloat = 8,
  kDouble = 9,
  kVectorBinary32 = 20,
  kVectorBinary64 = 21,
  kVectorFp16 = 22,
  kVectorFp32 = 23,
  kVectorFp64 = 24,
  kVectorInt4 = 25,
  kVectorInt8 = 26,
  kVectorInt16 = 27,
  kSparseVectorFp16 = 30,
  kSparseVectorFp32 = 31,
  kArrayBinary = 40,
  kArrayString = 41,
  kArrayBool = 42,
  kArrayInt32 = 43,
  kArrayInt64 = 44,
  kArrayUint32 = 45,
  kArrayUint64 = 46,
  kArrayFloat = 47,
  kArrayDouble = 48,
};

inline constexpr int kDataTypeCount = 29;

// Accepts exactly the 29 codes; anything else gives nothing.
std::optional<DataType> data_type_from_code(uint64_t code);
// The JSON name, e.g. "VectorFp32".
std::string_view data_type_name(DataType t);
// Exact, case-sensitive inverse of data_type_name.
std::optional<DataType> data_type_from_name(std::string_view name);
// Codes 20-27 and 30-31; every other type is scalar.
bool is_vector_type(DataType t);
inline bool is_scalar_type(DataType t) { return !is_vector_type(t); }
inline bool is_sparse_vector_type(DataType t) {
  return t == DataType::kSparseVectorFp16 || t == DataType::kSparseVectorFp32;
}
inline uint32_t data_type_code(DataType t) { return static_cast<uint32_t>(t); }

// Metric codes held under `metric_type` in a vector column's index_param.
enum class MetricType : uint32_t { kUndefined = 0, kL2 = 1, kIp = 2, kCosine = 3, kMipsL2 = 4 };

inline constexpr uint32_t kMaxMetricCode = 4;

std::optional<MetricType> metric_from_code(uint64_t code);

}  // namespace nimb
