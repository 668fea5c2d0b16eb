// The index-type dispatch of create_index and optimize.
#include "index/index_builder.h"

#include "index/ann_build.h"
#include "index/vector_index.h"
#include "model/index_type.h"
#include "util/progress.h"

#include <string>
#include <utility>
#include <vector>

namespace nimb {
namespace {

// A build with its start, progress and end logged.
Status logged_build(const VectorIndex& index, const IndexBuild& b) {
  // The detail line gives the collection's document count, formatted by with_commas.
  Progress progress("building the " + std::string(index.name()) + " index of column '" +
                        std::string(b.column) + "'",
                    with_commas(b.collection->size()) + " documents");
  Status s = index.build(b);
  // Only a non-OK status marks the progress as failed; the status itself is returned unchanged.
  if (!s.ok()) progress.failed();
  return s;
}

}  // namespace

Status populate_ann_metadata(Collection& c, std::string_view field, const Json& obj,
                             IndexMetadata* meta) {
  const VectorIndex* index = vector_index(built_index_kind(obj));
  // The DiskANN file is built beside the collection, not into the metadata.
  if (index == nullptr || index->serves_from_file()) return Status::OK();
  // obj is const, so the builder gets a copy; anything it writes into the copy is dropped on
  // return.
  Json settings = obj;
  // The directory is null here; the file-serving kind that needs one has already returned above.
  return index->build(IndexBuild{&c, field, &settings, meta, nullptr});
}

Status build_index_for_type(Collection& c, std::string_view field, Json* obj, IndexMetadata* meta,
                            const std::string& dir) {
  const std::optional<IndexTypeCode> type = index_type_code(*obj);
  // Full-text and inverted builds are chosen only when type holds an unsigned number; any other
  // form falls through to the vector-kind dispatch.
  const bool numeric = unsigned_param(*obj, "type").has_value();
  if (numeric && type == IndexTypeCode::kFts) {
    const Json* name = obj->find("tokenizer_name");
    // A missing or non-string tokenizer_name falls back to "standard".
    const std::string tokenizer = name != nullptr && name->is_string() ? name->as_string() : "standard";
    c.build_fts_index(field, tokenizer);
    obj->as_object().insert_or_assign("tokenizer", Json(tokenizer));
    return Status::OK();
  }
  if (numeric && type == IndexTypeCode::kInvert) {
    const Json* range = obj->find("enable_range_optimization");
    c.build_inverted_index(field, range != nullptr && range->is_bool() && range->as_bool());
    return Status::OK();
  }
  const VectorIndex* index = vector_index(built_index_kind(*obj));
  if (index == nullptr) return Status::OK();
  // Here obj itself and dir are passed, so settings the builder writes stay in obj and a
  // file-serving kind has its directory.
  return logged_build(*index, IndexBuild{&c, field, obj, meta, &dir});
}

void apply_quantization(Collection& c, std::string_view field, const Json& obj) {
  // A missing quantize_type reads as 0.
  switch (unsigned_param(obj, "quantize_type").value_or(0)) {
    case 1: c.quantize_field_fp16(field); break;
    case 2: c.quantize_field_int8(field); break;
    case 3: c.quantize_field_int4(field); break;
    default: break;
  }
}

Status rebuild_all_ann_metadata(Collection& c, const std::string& dir) {
  struct Rebuilt {
    size_t column;
    Json settings;
    IndexMetadata meta;
  };
  // Results are staged here; an error returned midway exits before the write-back loop, so no
  // column's index is replaced.
  std::vector<Rebuilt> rebuilt;
  for (size_t i = 0; i < c.schema.vectors.size(); ++i) {
    const VectorSchema& column = c.schema.vectors[i];
    if (!column.index_param || !column.index_param->is_object()) continue;
    const VectorIndex* index = vector_index(built_index_kind(*column.index_param));
    // The metadata being replaced is not copied: a kind drops every metadata key it
    // rebuilds, and keeps the others (and what another kind left) as they are.
    Rebuilt r{i, Json(Json::Object{}), {}};
    // For a graph kind, whose rebuilds_key is true only for "graph", every parameter key but graph
    // is copied into the fresh settings.
    for (const auto& [key, value] : column.index_param->as_object()) {
      if (index == nullptr || !index->rebuilds_key(key)) r.settings.as_object().emplace(key, value);
    }
    // Old graph and IVF metadata carry over only when the kind will not regenerate them; with no
    // known kind both carry over.
    if (index == nullptr || !index->rebuilds_key("graph")) r.meta.graph = column.index_metadata.graph;
    if (index == nullptr || !index->rebuilds_key("postings")) r.meta.ivf = column.index_metadata.ivf;
    if (index != nullptr) {
      NIMB_RETURN_IF_ERROR(logged_build(*index, IndexBuild{&c, column.name, &r.settings, &r.meta, &dir}));
    }
    rebuilt.push_back(std::move(r));
  }
  for (Rebuilt& r : rebuilt) {
    c.schema.vectors[r.column].set_index(std::move(r.settings), std::move(r.meta));
  }
  c.ann_metadata_changed();
  return Status::OK();
}

}  // namespace nimb
