// SchemaChange: one change of a collection's columns, as planned (checked against the
// collection, nothing applied) and as recorded on disk while it is being made durable. The
// collection's planning and applying members (add, alter, rename, drop) live in
// schema_change.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/doc.h"
#include "model/error.h"
#include "model/json.h"
#include "model/schema.h"

namespace nimb {

struct SchemaChange {
  // What the change does to the documents (and to the secondary-index maps).
  enum class DocOp { kNone, kBackfillField, kBackfillVector, kRenameField, kRenameVector, kDrop };

  CollectionSchema schema;  // the whole schema after the change
  DocOp op = DocOp::kNone;
  std::string name;       // the column the document step works on
  std::string new_name;   // renames
  Json value;             // kBackfillField
  std::optional<StoredVector> vector;  // kBackfillVector

  bool operator==(const SchemaChange&) const = default;
};

// The record form: {"schema": ..., "op": "...", "name": ..., "new_name": ..., "value": ...,
// "vector": ...}, keys after "op" only where the step uses them.
std::string schema_change_to_json(const SchemaChange& change);
Result<SchemaChange> parse_schema_change(std::string_view text);

// The value a backfill expression gives: surrounding white space trimmed; nothing when
// empty; the text's JSON value when it is exactly one JSON value nested at most
// kMaxLiteralDepth levels; otherwise the trimmed text as a string.
inline constexpr int kMaxLiteralDepth = 128;
std::optional<Json> parse_expression_literal(std::string_view expression);

// The stored vector a backfill value gives a vector column: an array's numeric elements as a
// dense vector, an object's numeric entries as a sparse vector, anything else an empty dense
// vector. Fails (naming `expression`) when a component is not finite after conversion.
Result<StoredVector> backfill_vector_from_json(const Json& value);

}  // namespace nimb
