// The schema records of a collection (scalar fields, vector columns) and their JSON form,
// which is what schema.json holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.h"
#include "model/index_metadata.h"
#include "model/json.h"
#include "model/json_reader.h"
#include "model/json_writer.h"
#include "model/types.h"

namespace nimb {

struct FieldSchema {
  std::string name;
  DataType data_type = DataType::kUndefined;
  bool nullable = false;
  std::optional<Json> index_param;

  bool operator==(const FieldSchema&) const = default;
};

struct VectorSchema {
  std::string name;
  DataType data_type = DataType::kVectorFp32;
  // 0 disables the dimension check of dense writes.
  uint32_t dimension = 0;
  // The index settings; a built graph or IVF index's metadata lives compactly in
  // index_metadata instead (index_param_json() gives the two as stored).
  std::optional<Json> index_param;
  IndexMetadata index_metadata{};

  // Replaces the index: settings and metadata together, so no stale metadata survives.
  void set_index(std::optional<Json> param, IndexMetadata meta = {}) {
    index_param = std::move(param);
    index_metadata = std::move(meta);
  }
  // index_param as stored, with the metadata (copies every id of it).
  std::optional<Json> index_param_json() const {
    return index_param_as_json(index_param, index_metadata);
  }

  bool operator==(const VectorSchema&) const = default;
};

struct CollectionSchema {
  std::string name;
  std::vector<FieldSchema> fields;
  std::vector<VectorSchema> vectors;

  // True when no name occurs twice among all field and vector names (exact bytes).
  static bool validate_unique_names(const CollectionSchema& schema);

  const FieldSchema* find_field(std::string_view name) const;
  const VectorSchema* find_vector(std::string_view name) const;
  FieldSchema* find_field(std::string_view name);
  VectorSchema* find_vector(std::string_view name);

  bool operator==(const CollectionSchema&) const = default;
};

void write_field_schema(JsonWriter& w, const FieldSchema& f);
// with_index_metadata false leaves out the built graph and IVF metadata of the columns, for
// records that name a schema whose metadata the reader already holds.
void write_vector_schema(JsonWriter& w, const VectorSchema& v, bool with_index_metadata = true);
void write_collection_schema(JsonWriter& w, const CollectionSchema& s,
                             bool with_index_metadata = true);
std::string collection_schema_to_json(const CollectionSchema& s, bool pretty);

Result<FieldSchema> field_schema_from_element(JsonElement e);
Result<VectorSchema> vector_schema_from_element(JsonElement e);
Result<CollectionSchema> collection_schema_from_element(JsonElement e);
Result<CollectionSchema> parse_collection_schema(std::string_view text);

}  // namespace nimb
