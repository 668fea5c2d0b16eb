// Doc, the engine's document record, and StoredVector, the encodings a document's vectors
// are stored in; with the accessors every reader uses and the JSON form used by snapshots
// and the write-ahead log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "model/error.h"
#include "model/json.h"
#include "model/json_reader.h"
#include "model/json_writer.h"

namespace nimb {

// Hash map keyed by text that can be searched with a string_view without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
// A set of strings that finds string_views without building a key.
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

using DenseVector = std::vector<float>;

struct DenseInt8 {
  std::vector<int8_t> codes;
  float scale = 0;
  bool operator==(const DenseInt8&) const = default;
};

struct DenseFp16 {
  std::vector<uint16_t> data;  // half-precision bit patterns
  bool operator==(const DenseFp16&) const = default;
};

// Two signed 4-bit codes per byte: value 2j in the low nibble of byte j, 2j+1 in the high.
struct DenseInt4 {
  std::vector<uint8_t> nibbles;
  float scale = 0;
  uint64_t dim = 0;
  bool operator==(const DenseInt4&) const = default;
};

using SparseVector = StringMap<double>;

// Alternatives in the order the untagged JSON reader tries them.
using StoredVector = std::variant<DenseVector, DenseInt8, DenseFp16, DenseInt4, SparseVector>;

// Decodes any dense encoding to 32-bit floats; nothing for a sparse vector.
std::optional<std::vector<float>> decode_dense_f32(const StoredVector& v);
// Appends the decoded values of a dense encoding to *out; false for a sparse vector.
bool decode_dense_f32_into(const StoredVector& v, std::vector<float>* out);

struct Doc {
  std::string id;
  std::optional<double> score;  // set on query results only
  StringMap<StoredVector> vectors;
  StringMap<Json> fields;

  const Json* field(std::string_view name) const;
  bool has_field(std::string_view name) const { return field(name) != nullptr; }
  const StoredVector* vector(std::string_view name) const;
  bool has_vector(std::string_view name) const { return vector(name) != nullptr; }
  // The float array of a plain Dense entry; nullptr for other encodings or no entry.
  const DenseVector* dense_vec(std::string_view name) const;
  std::optional<std::vector<float>> decode_dense_f32(std::string_view name) const;

  bool operator==(const Doc&) const = default;
};

void write_stored_vector(JsonWriter& w, const StoredVector& v);
// Record order: id, score, vectors, fields.
void write_doc(JsonWriter& w, const Doc& d);
// The same record from its parts: vectors() and fields() write the members (key, value) of
// the two objects.
void write_doc_record(JsonWriter& w, std::string_view id, const std::optional<double>& score,
                      const std::function<void()>& vectors, const std::function<void()>& fields);
std::string doc_to_json(const Doc& d, bool pretty);
// A JSON array of documents.
void write_docs(JsonWriter& w, const std::vector<Doc>& docs);

// The same array text as write_docs (at the outermost level), serialised in parts on all
// cores: sink receives the pieces in order and returns false to stop. doc(i) gives the i-th
// of n documents. Returns false when the sink stopped.
bool write_docs_in_parts(size_t n, const std::function<const Doc&(size_t)>& doc, bool pretty,
                         const std::function<bool(std::string&&)>& sink);
// Documents per part of write_records_in_parts.
inline constexpr size_t kDocsPerPart = 256;
// How a pretty array of at least one record ends.
inline constexpr std::string_view kPrettyArrayClosing = "\n]";
// The same, with write_one(w, i) writing the record of the i-th document (possibly on
// another thread) instead of handing out a Doc. The sink receives one piece per part of
// kDocsPerPart documents (the first one opening the array), then one closing piece. With
// first_record > 0 the text of the records before it is not produced: the caller already
// has it (without the closing), and the first piece holds the rest of the part that
// first_record falls in. Parts stay aligned to multiples of kDocsPerPart.
bool write_records_in_parts(size_t n, const std::function<void(JsonWriter&, size_t)>& write_one,
                            bool pretty, const std::function<bool(std::string&&)>& sink,
                            size_t first_record = 0);

Result<StoredVector> stored_vector_from_element(JsonElement e);
Result<Doc> doc_from_element(JsonElement e);
Result<std::vector<Doc>> docs_from_element(JsonElement e);
Result<Doc> parse_doc(std::string_view text);

// What read operations return: only the fields named in output_fields when it is given
// (unknown names are ignored, an empty list keeps none), and the vectors only when
// include_vector is set. id and score are never touched.
void project_doc(Doc* doc, const std::vector<std::string>* output_fields, bool include_vector);
// The same projection as a copy that copies only what it keeps.
Doc projected_copy(const Doc& doc, const std::vector<std::string>* output_fields,
                   bool include_vector);
Result<std::vector<Doc>> parse_docs(std::string_view text);

}  // namespace nimb
