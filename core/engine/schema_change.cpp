// Column changes: planning (every check, nothing changed), applying (idempotent, so that a
// change interrupted by a crash can be applied again to whatever the files hold), the record
// form, and the backfill literal.
#include "engine/schema_change.h"


#include <cmath>
#include <fstream>

#include "engine/collection.h"
#include "model/json_reader.h"
#include "model/json_writer.h"
#include "util/unicode_space.h"

namespace nimb {
namespace {

// The record's op strings; parse_schema_change matches text against these same names, so changing
// one changes the record form.
const char* op_name(SchemaChange::DocOp op) {
  switch (op) {
    case SchemaChange::DocOp::kNone: return "none";
    case SchemaChange::DocOp::kBackfillField: return "backfill_field";
    case SchemaChange::DocOp::kBackfillVector: return "backfill_vector";
    case SchemaChange::DocOp::kRenameField: return "rename_field";
    case SchemaChange::DocOp::kRenameVector: return "rename_vector";
    case SchemaChange::DocOp::kDrop: return "drop";
  }
  return "none";
}

bool is_dense_vector_type(DataType t) { return is_vector_type(t) && !is_sparse_vector_type(t); }

// Whether a stored value may stay under a field of the new type (values are not converted).
bool value_fits(DataType type, const Json& v) {
  // Null fits every type; types not listed, vector types included, accept any value.
  if (v.is_null()) return true;
  switch (type) {
    case DataType::kString: return v.is_string();
    case DataType::kBool: return v.is_bool();
    case DataType::kInt32:
    case DataType::kInt64:
    case DataType::kUint32:
    // Width and sign are not checked: any JSON integer fits all four integer types.
    case DataType::kUint64: return v.is_integer();
    case DataType::kFloat:
    case DataType::kDouble: return v.is_number();
    default: return true;
  }
}

// The deepest nesting of brackets outside strings, counted without recursion.
int nesting_depth(std::string_view text) {
  // Brackets inside strings are ignored: {"a":[1,"]"]} has depth 2.
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        // A backslash skips the next character, so an escaped quote does not end the string.
        ++i;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (ch == ']' || ch == '}') {
      // Closing brackets are not matched against their openers; only the deepest count is kept.
      --depth;
    }
  }
  return deepest;
}

// Bytes of memory the system can still give, or 0 when unknown.
uint64_t available_memory_bytes() {
  // Reads key, number and unit triples; the number is in KiB, hence the multiplication by 1024. A
  // file that cannot be opened or lacks MemAvailable gives 0.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return 0;
}

// A backfill that cannot fit in memory is refused before anything changes.
Status check_backfill_fits(size_t docs, size_t bytes_each) {
  // Unknown memory (0) lets the backfill go ahead. For 1,000,000 docs at 100 bytes each, needed is
  // 100,000,000 bytes, shown as 95 MiB after the shift by 20.
  const uint64_t available = available_memory_bytes();
  const uint64_t needed = static_cast<uint64_t>(docs) * bytes_each;
  if (available == 0 || needed <= available) return Status::OK();
  return NimbError::invalid_argument(
      "expression: the backfill of " + std::to_string(docs) + " documents needs about " +
      std::to_string(needed >> 20) + " MiB, more than the " + std::to_string(available >> 20) +
      " MiB of memory available");
}

// A per-document estimate: the value's own size plus its serialized length.
size_t json_bytes(const Json& v) { return sizeof(Json) + json_to_string(v).size(); }

// Per-document estimates for check_backfill_fits: dense by float count, sparse by entry count.
size_t vector_bytes(const StoredVector& v) {
  if (const auto* d = std::get_if<DenseVector>(&v)) return sizeof(float) * d->size() + 16;
  if (const auto* s = std::get_if<SparseVector>(&v)) return 64 * s->size() + sizeof(StoredVector);
  return sizeof(StoredVector);
}

template <typename Map>
void move_key(Map& map, const std::string& from, const std::string& to) {
  // Nothing happens when from is absent or equals to; an entry already under to is overwritten.
  auto it = map.find(from);
  if (it == map.end() || from == to) return;
  auto value = std::move(it->second);
  map.erase(it);
  map.insert_or_assign(to, std::move(value));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Planning

Status Collection::ensure_column_absent(std::string_view name) const {
  // Field and vector names share one namespace: a name taken by either kind blocks the new column.
  if (schema.find_field(name) || schema.find_vector(name)) {
    return NimbError::invalid_argument("column already exists: " + std::string(name));
  }
  return Status::OK();
}

// The same check as ensure_column_absent, with a message naming the rename.
Status Collection::ensure_rename_target_absent(std::string_view name) const {
  if (schema.find_field(name) || schema.find_vector(name)) {
    return NimbError::invalid_argument("rename target already exists: " + std::string(name));
  }
  return Status::OK();
}

Result<SchemaChange> Collection::add_field_column(FieldSchema column,
                                                  std::optional<Json> backfill) const {
  if (is_vector_type(column.data_type)) {
    return NimbError::invalid_argument("field column data_type must be scalar");
  }
  // Every check runs before anything is built, and only the copy in change is ever edited.
  NIMB_RETURN_IF_ERROR(ensure_column_absent(column.name));
  SchemaChange change;
  change.schema = schema;
  if (backfill) {
    // The estimate uses the document count at planning time.
    NIMB_RETURN_IF_ERROR(check_backfill_fits(store_.size(), json_bytes(*backfill)));
    change.op = SchemaChange::DocOp::kBackfillField;
    change.name = column.name;
    change.value = std::move(*backfill);
  }
  // Without a backfill, op stays kNone and the change only adds the column to the schema.
  change.schema.fields.push_back(std::move(column));
  return change;
}

Result<SchemaChange> Collection::add_vector_column(VectorSchema column,
                                                   std::optional<StoredVector> backfill) const {
  if (!is_vector_type(column.data_type)) {
    return NimbError::invalid_argument("vector column data_type must be vector");
  }
  // Sparse vector columns may keep dimension 0.
  if (is_dense_vector_type(column.data_type) && column.dimension == 0) {
    return NimbError::invalid_argument("dense vector column dimension must be > 0");
  }
  NIMB_RETURN_IF_ERROR(ensure_column_absent(column.name));
  SchemaChange change;
  change.schema = schema;
  if (backfill) {
    NIMB_RETURN_IF_ERROR(check_backfill_fits(store_.size(), vector_bytes(*backfill)));
    change.op = SchemaChange::DocOp::kBackfillVector;
    change.name = column.name;
    change.vector = std::move(*backfill);
  }
  change.schema.vectors.push_back(std::move(column));
  return change;
}

Result<SchemaChange> Collection::alter_field_column(std::string_view name,
                                                    std::optional<DataType> type,
                                                    std::optional<bool> nullable,
                                                    std::optional<std::string> new_name) const {
  SchemaChange change;
  change.schema = schema;
  // A pointer into the copy, so the edits below land in change.schema.
  FieldSchema* column = change.schema.find_field(name);
  if (column == nullptr) return NimbError::not_found("field column not found: " + std::string(name));
  if (type) {
    if (is_vector_type(*type)) {
      return NimbError::invalid_argument("cannot change scalar field to vector type");
    }
    // The slot is looked up by the old name; kNoSlot skips the scan. Otherwise every stored value
    // must already fit the new type, since nothing is converted.
    const uint32_t slot = store_.field_slot(name);
    for (size_t pos = 0; slot != kNoSlot && pos < store_.size(); ++pos) {
      const Json* v = store_.doc(pos).field(slot);
      if (v != nullptr && !value_fits(*type, *v)) {
        return NimbError::invalid_argument("existing doc value incompatible with new type for field: " +
                                           std::string(name));
      }
    }
    column->data_type = *type;
  }
  // Nullability changes the schema only; no document is checked.
  if (nullable) column->nullable = *nullable;
  // A new name equal to the old one is no rename and leaves op as kNone.
  if (new_name && *new_name != name) {
    NIMB_RETURN_IF_ERROR(ensure_rename_target_absent(*new_name));
    column->name = *new_name;
    change.op = SchemaChange::DocOp::kRenameField;
    // name keeps the old name and new_name the new one; apply uses both to move documents and
    // index entries.
    change.name = std::string(name);
    change.new_name = *new_name;
  }
  return change;
}

Result<SchemaChange> Collection::alter_vector_column(std::string_view name,
                                                     std::optional<DataType> type,
                                                     std::optional<uint32_t> dimension,
                                                     std::optional<std::string> new_name) const {
  SchemaChange change;
  change.schema = schema;
  VectorSchema* column = change.schema.find_vector(name);
  if (column == nullptr) return NimbError::not_found("vector column not found: " + std::string(name));
  if (type) {
    if (!is_vector_type(*type)) {
      return NimbError::invalid_argument("cannot change vector column to scalar type");
    }
    column->data_type = *type;
  }
  if (dimension) {
    // Uses the type as possibly changed above; for a sparse type the dimension is stored without
    // scanning documents.
    if (is_dense_vector_type(column->data_type)) {
      if (*dimension == 0) {
        return NimbError::invalid_argument("dense vector column dimension must be > 0");
      }
      // Each stored vector must be dense with exactly the new dimension; documents without one are
      // skipped.
      for (size_t pos = 0; pos < store_.size(); ++pos) {
        const std::optional<StoredVector> v = store_.vector(pos, name);
        if (!v) continue;
        if (const auto* d = std::get_if<DenseVector>(&*v); d && d->size() != *dimension) {
          return NimbError::invalid_argument("existing doc vector dimension mismatch for column: " +
                                             std::string(name));
        }
        if (std::holds_alternative<SparseVector>(*v)) {
          return NimbError::invalid_argument("existing doc vector incompatible for column: " +
                                             std::string(name));
        }
      }
    }
    column->dimension = *dimension;
  }
  if (new_name && *new_name != name) {
    NIMB_RETURN_IF_ERROR(ensure_rename_target_absent(*new_name));
    column->name = *new_name;
    change.op = SchemaChange::DocOp::kRenameVector;
    change.name = std::string(name);
    change.new_name = *new_name;
  }
  return change;
}

Result<SchemaChange> Collection::drop_column(std::string_view name) const {
  SchemaChange change;
  change.schema = schema;
  auto& fields = change.schema.fields;
  auto& vectors = change.schema.vectors;
  const size_t before = fields.size() + vectors.size();
  // Removal runs over both lists, so the name is removed wherever it appears.
  std::erase_if(fields, [&](const FieldSchema& f) { return f.name == name; });
  std::erase_if(vectors, [&](const VectorSchema& v) { return v.name == name; });
  if (fields.size() + vectors.size() == before) {
    return NimbError::not_found("column not found for drop_column: " + std::string(name));
  }
  change.op = SchemaChange::DocOp::kDrop;
  change.name = std::string(name);
  return change;
}

// ---------------------------------------------------------------------------------------------
// Applying

void Collection::name_indexes_as_before(const SchemaChange& change) {
  // Only renames touch index names; other ops leave both maps as they are.
  if (change.op != SchemaChange::DocOp::kRenameField &&
      change.op != SchemaChange::DocOp::kRenameVector) {
    return;
  }
  // When nothing is held under the old name, entries under new_name go back to it, so the rename
  // step of apply_schema_change can move them forward again; when the old name is present these
  // lines change nothing.
  if (!inverted_indexes.contains(change.name)) move_key(inverted_indexes, change.new_name, change.name);
  if (!fts_indexes.contains(change.name)) move_key(fts_indexes, change.new_name, change.name);
}

void Collection::apply_schema_change(const SchemaChange& change) {
  CollectionSchema next = change.schema;
  // A record read back carries no index metadata: each column keeps the metadata it has here,
  // under its old name when this change renamed it and this collection does not have it yet.
  for (VectorSchema& v : next.vectors) {
    // Metadata already in the change's schema is kept; only empty metadata is filled in from here.
    if (!v.index_metadata.empty()) continue;
    const VectorSchema* here = schema.find_vector(v.name);
    // On a first apply a renamed vector column is still under its old name here, so it is looked
    // up there; on a repeated apply the new name is found directly.
    if (here == nullptr && change.op == SchemaChange::DocOp::kRenameVector && v.name == change.new_name) {
      here = schema.find_vector(change.name);
    }
    if (here != nullptr) v.index_metadata = here->index_metadata;
  }
  // The schema is replaced before the document step, because backfill_vector, rename_vector and
  // the resize loop below read the new schema.
  schema = std::move(next);
  ann_metadata_changed();
  switch (change.op) {
    case SchemaChange::DocOp::kNone: break;
    case SchemaChange::DocOp::kBackfillField: store_.backfill_field(change.name, change.value); break;
    case SchemaChange::DocOp::kBackfillVector:
      store_.backfill_vector(change.name, *change.vector, schema);
      break;
    case SchemaChange::DocOp::kRenameField:
    case SchemaChange::DocOp::kRenameVector:
      if (change.op == SchemaChange::DocOp::kRenameField) {
        store_.rename_field(change.name, change.new_name);
      } else {
        store_.rename_vector(change.name, change.new_name, schema);
      }
      // Index entries follow the column, so a later column of the old name starts clean.
      move_key(inverted_indexes, change.name, change.new_name);
      move_key(fts_indexes, change.name, change.new_name);
      break;
    case SchemaChange::DocOp::kDrop:
      store_.drop_name(change.name);
      // Erasing an absent key does nothing, so applying a drop again changes nothing more.
      inverted_indexes.erase(change.name);
      fts_indexes.erase(change.name);
      break;
  }
  // A column whose dimension changed keeps new vectors in its matrices.
  for (const VectorSchema& v : schema.vectors) {
    // Runs for every vector column with a nonzero dimension, changed or not; dimension 0 is
    // skipped.
    if (v.dimension != 0) store_.resize_column(v.name, v.dimension);
  }
}

// ---------------------------------------------------------------------------------------------
// Record form and literals

std::string schema_change_to_json(const SchemaChange& change) {
  std::string out;
  JsonWriter w(&out, false);
  w.begin_object();
  // The columns' graph and IVF metadata stay out: a change never alters them, and the
  // collection it is applied to holds them (apply_schema_change takes them from there).
  w.key("schema");
  write_collection_schema(w, change.schema, false);
  w.key("op");
  w.string(op_name(change.op));
  // A kNone record carries no name; every other op does.
  if (change.op != SchemaChange::DocOp::kNone) {
    w.key("name");
    w.string(change.name);
  }
  // new_name is written whenever set, vector whenever present, whatever the op.
  if (!change.new_name.empty()) {
    w.key("new_name");
    w.string(change.new_name);
  }
  if (change.op == SchemaChange::DocOp::kBackfillField) {
    w.key("value");
    w.value(change.value);
  }
  if (change.vector) {
    w.key("vector");
    write_stored_vector(w, *change.vector);
  }
  w.end_object();
  return out;
}

Result<SchemaChange> parse_schema_change(std::string_view text) {
  NIMB_ASSIGN_OR_RETURN(ParsedJson parsed, parse_json_text(text));
  // The indexes used below follow this key list: 0 schema, 1 op, 2 name, 3 new_name, 4 value, 5
  // vector; only schema and op are required.
  NIMB_ASSIGN_OR_RETURN(RecordFields record,
                        RecordFields::read(parsed.root(), {"schema", "op", "name", "new_name", "value", "vector"}));
  SchemaChange change;
  NIMB_ASSIGN_OR_RETURN(JsonElement schema, record.required(0));
  NIMB_ASSIGN_OR_RETURN(change.schema, collection_schema_from_element(schema));
  NIMB_ASSIGN_OR_RETURN(JsonElement op_element, record.required(1));
  NIMB_ASSIGN_OR_RETURN(std::string_view op, read_string(op_element, "op"));
  bool known = false;
  // The text is compared with each op's record name; a string matching none fails as an internal
  // error.
  for (auto candidate : {SchemaChange::DocOp::kNone, SchemaChange::DocOp::kBackfillField,
                         SchemaChange::DocOp::kBackfillVector, SchemaChange::DocOp::kRenameField,
                         SchemaChange::DocOp::kRenameVector, SchemaChange::DocOp::kDrop}) {
    if (op == op_name(candidate)) {
      change.op = candidate;
      known = true;
    }
  }
  if (!known) return NimbError::internal("unknown schema change op: " + std::string(op));
  if (auto name = record.get(2)) {
    NIMB_ASSIGN_OR_RETURN(std::string_view s, read_string(*name, "name"));
    change.name = std::string(s);
  }
  if (auto new_name = record.get(3)) {
    NIMB_ASSIGN_OR_RETURN(std::string_view s, read_string(*new_name, "new_name"));
    change.new_name = std::string(s);
  }
  if (auto value = record.get(4)) {
    NIMB_ASSIGN_OR_RETURN(change.value, json_from_element(*value));
  }
  if (auto vector = record.get(5)) {
    NIMB_ASSIGN_OR_RETURN(StoredVector v, stored_vector_from_element(*vector));
    change.vector = std::move(v);
  }
  // A vector backfill cannot be applied without its vector; a field backfill without "value" keeps
  // the default Json.
  if (change.op == SchemaChange::DocOp::kBackfillVector && !change.vector) {
    return NimbError::internal("schema change record lacks its vector");
  }
  return change;
}

std::optional<Json> parse_expression_literal(std::string_view expression) {
  const std::string_view text = trim_unicode_space(expression);
  if (text.empty()) return std::nullopt;
  // Text nested deeper than kMaxLiteralDepth never reaches parse_json and stays a string. " 42 "
  // gives the number 42, "[1,2]" an array, and hello fails to parse and becomes the string
  // "hello".
  if (nesting_depth(text) <= kMaxLiteralDepth) {
    Result<Json> parsed = parse_json(text);
    if (parsed.ok()) return std::move(parsed).value();
  }
  return Json(std::string(text));
}

Result<StoredVector> backfill_vector_from_json(const Json& value) {
  auto not_finite = [] {
    return NimbError::invalid_argument(
        "expression: a backfill vector component is not finite after conversion");
  };
  if (value.is_array()) {
    DenseVector dense;
    for (const Json& e : value.as_array()) {
      // Non-numeric elements are skipped: ["a",1] gives [1].
      if (!e.is_number()) continue;
      // Narrowing to float can overflow: 1e39 fits a double but becomes infinity as a float and
      // fails here, while the sparse branch keeps doubles and accepts it.
      const float f = static_cast<float>(e.number_as_double());
      if (!std::isfinite(f)) return not_finite();
      dense.push_back(f);
    }
    return StoredVector(std::move(dense));
  }
  if (value.is_object()) {
    SparseVector sparse;
    for (const auto& [key, e] : value.as_object()) {
      if (!e.is_number()) continue;
      const double d = e.number_as_double();
      if (!std::isfinite(d)) return not_finite();
      sparse.emplace(key, d);
    }
    return StoredVector(std::move(sparse));
  }
  // Strings, numbers, booleans and null all give an empty dense vector.
  return StoredVector(DenseVector{});
}

}  // namespace nimb
