// Schema records: name uniqueness, lookups and the JSON codec.
#include "model/schema.h"

#include <limits>
#include <unordered_set>

namespace nimb {
namespace {

// A linear scan that returns the first column with that name, or null; the pointer's constness
// follows Columns, so the const and non-const finders share it. columns[0] appears only inside
// decltype and is never evaluated, even for an empty list.
template <typename Columns>
auto* find_by_name(Columns& columns, std::string_view name) {
  for (auto& c : columns) {
    if (c.name == name) return &c;
  }
  return static_cast<decltype(&columns[0])>(nullptr);
}

Result<DataType> read_data_type(JsonElement e) {
  NIMB_ASSIGN_OR_RETURN(std::string_view name, read_string(e, "data_type"));
  auto t = data_type_from_name(name);
  // Names not known to data_type_from_name fail with the name quoted.
  if (!t) return NimbError::internal("unknown variant `" + std::string(name) + "` for data_type");
  return *t;
}

// A missing or null index_param stays absent.
Status read_index_param(const RecordFields& r, size_t i, std::optional<Json>* out) {
  // Only field schemas use this; vector schemas go through read_index_param_with_metadata so that
  // the metadata is read as well.
  auto e = r.optional_non_null(i);
  if (!e) return Status::OK();
  NIMB_ASSIGN_OR_RETURN(*out, json_from_element(*e));
  return Status::OK();
}

template <typename T, typename Reader>
Result<std::vector<T>> read_array(JsonElement e, std::string_view what, Reader reader) {
  simdjson::dom::array a;
  // Unlike type_error, this message does not name the kind found.
  if (e.get_array().get(a)) {
    return NimbError::internal("invalid type, expected an array for " + std::string(what));
  }
  std::vector<T> out;
  out.reserve(a.size());
  for (JsonElement child : a) {
    // The first element that fails stops the read, and its error is returned.
    NIMB_ASSIGN_OR_RETURN(T v, reader(child));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

bool CollectionSchema::validate_unique_names(const CollectionSchema& schema) {
  // Fields and vectors share one namespace: a field and a vector with the same name fail just as
  // two fields would. The views point into schema's strings and are used only during the call.
  std::unordered_set<std::string_view> seen;
  for (const auto& f : schema.fields) {
    if (!seen.insert(f.name).second) return false;
  }
  for (const auto& v : schema.vectors) {
    if (!seen.insert(v.name).second) return false;
  }
  return true;
}

const FieldSchema* CollectionSchema::find_field(std::string_view n) const {
  return find_by_name(fields, n);
}
const VectorSchema* CollectionSchema::find_vector(std::string_view n) const {
  return find_by_name(vectors, n);
}
FieldSchema* CollectionSchema::find_field(std::string_view n) { return find_by_name(fields, n); }
VectorSchema* CollectionSchema::find_vector(std::string_view n) {
  return find_by_name(vectors, n);
}

void write_field_schema(JsonWriter& w, const FieldSchema& f) {
  w.begin_object();
  w.key("name");
  w.string(f.name);
  w.key("data_type");
  w.string(data_type_name(f.data_type));
  w.key("nullable");
  w.boolean(f.nullable);
  w.key("index_param");
  // An empty IndexMetadata is always written for fields.
  write_index_param_with_metadata(w, f.index_param, {});
  w.end_object();
}

void write_vector_schema(JsonWriter& w, const VectorSchema& v, bool with_index_metadata) {
  w.begin_object();
  w.key("name");
  w.string(v.name);
  w.key("data_type");
  w.string(data_type_name(v.data_type));
  w.key("dimension");
  w.uint(v.dimension);
  w.key("index_param");
  write_index_param_with_metadata(w, v.index_param,
                                  with_index_metadata ? v.index_metadata : IndexMetadata{});
  w.end_object();
}

void write_collection_schema(JsonWriter& w, const CollectionSchema& s, bool with_index_metadata) {
  w.begin_object();
  w.key("name");
  w.string(s.name);
  w.key("fields");
  // Keys come out in the order name, fields, vectors; the reader accepts them in any order.
  w.begin_array();
  for (const auto& f : s.fields) write_field_schema(w, f);
  w.end_array();
  w.key("vectors");
  w.begin_array();
  for (const auto& v : s.vectors) write_vector_schema(w, v, with_index_metadata);
  w.end_array();
  w.end_object();
}

std::string collection_schema_to_json(const CollectionSchema& s, bool pretty) {
  std::string out;
  JsonWriter w(&out, pretty);
  write_collection_schema(w, s);
  return out;
}

Result<FieldSchema> field_schema_from_element(JsonElement e) {
  NIMB_ASSIGN_OR_RETURN(auto r,
                        RecordFields::read(e, {"name", "data_type", "nullable", "index_param"}));
  FieldSchema f;
  // Indices 0 to 3 follow the name list above; name, data_type and nullable are required, and
  // index_param is optional.
  NIMB_ASSIGN_OR_RETURN(JsonElement name, r.required(0));
  NIMB_ASSIGN_OR_RETURN(std::string_view n, read_string(name, "name"));
  // Copied into the schema, since the view points into the DOM's buffers.
  f.name = n;
  NIMB_ASSIGN_OR_RETURN(JsonElement dt, r.required(1));
  NIMB_ASSIGN_OR_RETURN(f.data_type, read_data_type(dt));
  NIMB_ASSIGN_OR_RETURN(JsonElement nullable, r.required(2));
  NIMB_ASSIGN_OR_RETURN(f.nullable, read_bool(nullable, "nullable"));
  NIMB_RETURN_IF_ERROR(read_index_param(r, 3, &f.index_param));
  return f;
}

Result<VectorSchema> vector_schema_from_element(JsonElement e) {
  NIMB_ASSIGN_OR_RETURN(auto r,
                        RecordFields::read(e, {"name", "data_type", "dimension", "index_param"}));
  VectorSchema v;
  NIMB_ASSIGN_OR_RETURN(JsonElement name, r.required(0));
  NIMB_ASSIGN_OR_RETURN(std::string_view n, read_string(name, "name"));
  v.name = n;
  NIMB_ASSIGN_OR_RETURN(JsonElement dt, r.required(1));
  NIMB_ASSIGN_OR_RETURN(v.data_type, read_data_type(dt));
  NIMB_ASSIGN_OR_RETURN(JsonElement dim, r.required(2));
  NIMB_ASSIGN_OR_RETURN(uint64_t d, read_unsigned(dim, "dimension"));
  // Dimension is stored as uint32_t: 4294967296 is rejected here instead of wrapping to 0.
  if (d > std::numeric_limits<uint32_t>::max()) {
    return NimbError::internal("invalid value: integer `" + std::to_string(d) +
                               "`, expected u32 for dimension");
  }
  v.dimension = static_cast<uint32_t>(d);
  // A missing or null index_param leaves index_param and index_metadata default-constructed.
  if (auto p = r.optional_non_null(3)) {
    NIMB_ASSIGN_OR_RETURN(v.index_param, read_index_param_with_metadata(*p, &v.index_metadata));
  }
  return v;
}

Result<CollectionSchema> collection_schema_from_element(JsonElement e) {
  // All three keys are required, and unknown keys are ignored.
  NIMB_ASSIGN_OR_RETURN(auto r, RecordFields::read(e, {"name", "fields", "vectors"}));
  CollectionSchema s;
  NIMB_ASSIGN_OR_RETURN(JsonElement name, r.required(0));
  NIMB_ASSIGN_OR_RETURN(std::string_view n, read_string(name, "name"));
  s.name = n;
  NIMB_ASSIGN_OR_RETURN(JsonElement fields, r.required(1));
  NIMB_ASSIGN_OR_RETURN(s.fields, read_array<FieldSchema>(fields, "fields",
                                                          field_schema_from_element));
  NIMB_ASSIGN_OR_RETURN(JsonElement vectors, r.required(2));
  NIMB_ASSIGN_OR_RETURN(s.vectors, read_array<VectorSchema>(vectors, "vectors",
                                                            vector_schema_from_element));
  return s;
}

Result<CollectionSchema> parse_collection_schema(std::string_view text) {
  NIMB_ASSIGN_OR_RETURN(ParsedJson dom, parse_json_text(text));
  // dom stays alive until the conversion finishes, so the string views the readers return are used
  // only while they are valid.
  JsonElement e = dom.root();
  return collection_schema_from_element(e);
}

}  // namespace nimb
