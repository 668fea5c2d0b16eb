// Index building over an engine collection: the dispatch from a parameter object to the
// builder of its index type, quantization of a column, and the rebuild of every vector
// index's metadata that optimize runs.
#pragma once

#include <string>
#include <string_view>

#include "engine/collection.h"
#include "model/error.h"
#include "model/json.h"

namespace nimb {

// Builds the graph or IVF metadata that the settings obj ask for into *meta, through the
// VectorIndex of the kind its numeric type names. Flat, DiskANN and unknown kinds build
// nothing here and succeed.
Status populate_ann_metadata(Collection& c, std::string_view field, const Json& obj,
                             IndexMetadata* meta);

// Runs the builder of obj's type for the column: a full-text index (type 11, which also
// records `tokenizer` in obj), an inverted index (type 10), else the VectorIndex of its kind
// (a DiskANN file under dir, the collection directory, which that kind requires; the others
// build their metadata into *meta).
// A failed build leaves the collection's indexes and obj as they were.
Status build_index_for_type(Collection& c, std::string_view field, Json* obj, IndexMetadata* meta,
                            const std::string& dir = {});

// Re-encodes the column's plain dense vectors when obj asks for it by `quantize_type`
// (1 fp16, 2 int8, 3 int4); anything else changes nothing.
void apply_quantization(Collection& c, std::string_view field, const Json& obj);

// Recomputes the metadata of every vector column whose index_param is an object, in schema
// order, writing the new objects back only when every column succeeded (DiskANN files
// rewritten before a failure stay rewritten; dir as for build_index_for_type).
Status rebuild_all_ann_metadata(Collection& c, const std::string& dir = {});

}  // namespace nimb
