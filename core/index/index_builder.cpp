// The index-type dispatch of create_index and optimize.
#include "index/index_builder.h"

#include "index/ann_build.h"
#include "index/diskann/diskann_build.h"

#include <string>
#include <utility>
#include <vector>

namespace nimb {
namespace {

constexpr uint64_t kTypeHnsw = 1;
constexpr uint64_t kTypeIvf = 2;
constexpr uint64_t kTypeHnswRabitq = 4;
constexpr uint64_t kTypeDiskAnn = 5;
constexpr uint64_t kTypeVamana = 6;
constexpr uint64_t kTypeInvert = 10;
constexpr uint64_t kTypeFts = 11;

// A DiskANN file lives in the collection directory, so only a collection that has one can
// build it.
Status build_diskann(const std::string& dir, Collection& c, std::string_view field, Json* obj) {
  if (dir.empty()) {
    return NimbError::failed_precondition("a DiskANN index on column '" + std::string(field) +
                                          "' needs the collection's directory");
  }
  return diskann::build_diskann_metadata(dir, c, field, obj);
}

}  // namespace

AnnKind ann_kind_from_obj(const Json& obj) {
  switch (unsigned_param(obj, "type").value_or(0)) {
    case kTypeHnsw:
    case kTypeHnswRabitq: return AnnKind::kHnsw;
    case kTypeIvf: return AnnKind::kIvf;
    case kTypeVamana: return AnnKind::kVamana;
    case kTypeDiskAnn: return AnnKind::kDiskAnn;
    default: return AnnKind::kNone;
  }
}

bool is_diskann_index(const Json& obj) { return ann_kind_from_obj(obj) == AnnKind::kDiskAnn; }

Status populate_ann_metadata(const Collection& c, std::string_view field, const Json& obj,
                             IndexMetadata* meta) {
  switch (ann_kind_from_obj(obj)) {
    case AnnKind::kHnsw: return build_hnsw_metadata(c, field, obj, meta);
    case AnnKind::kIvf: return build_ivf_metadata(c, field, obj, meta);
    case AnnKind::kVamana: return build_vamana_metadata(c, field, obj, meta);
    // The DiskANN file is built beside the collection, not into the object.
    case AnnKind::kDiskAnn:
    case AnnKind::kNone: break;
  }
  return Status::OK();
}

Status build_index_for_type(Collection& c, std::string_view field, Json* obj, IndexMetadata* meta,
                            const std::string& dir) {
  const std::optional<uint64_t> type = unsigned_param(*obj, "type");
  if (type == kTypeFts) {
    const Json* name = obj->find("tokenizer_name");
    const std::string tokenizer = name != nullptr && name->is_string() ? name->as_string() : "standard";
    c.build_fts_index(field, tokenizer);
    obj->as_object().insert_or_assign("tokenizer", Json(tokenizer));
    return Status::OK();
  }
  if (type == kTypeInvert) {
    const Json* range = obj->find("enable_range_optimization");
    c.build_inverted_index(field, range != nullptr && range->is_bool() && range->as_bool());
    return Status::OK();
  }
  if (is_diskann_index(*obj)) return build_diskann(dir, c, field, obj);
  return populate_ann_metadata(c, field, *obj, meta);
}

void apply_quantization(Collection& c, std::string_view field, const Json& obj) {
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
  std::vector<Rebuilt> rebuilt;
  for (size_t i = 0; i < c.schema.vectors.size(); ++i) {
    const VectorSchema& column = c.schema.vectors[i];
    if (!column.index_param || !column.index_param->is_object()) continue;
    const AnnKind kind = ann_kind_from_obj(*column.index_param);
    // The metadata being replaced is not copied: a graph or IVF kind drops every metadata
    // key it rebuilds, and keeps the others (and what another kind left) as they are.
    const bool graph_kind = kind == AnnKind::kHnsw || kind == AnnKind::kVamana;
    Rebuilt r{i, Json(Json::Object{}), {}};
    for (const auto& [key, value] : column.index_param->as_object()) {
      const bool rebuilt_key = (graph_kind && key == "graph") ||
                               (kind == AnnKind::kIvf && (key == "coarse_centroids" || key == "postings"));
      if (!rebuilt_key) r.settings.as_object().emplace(key, value);
    }
    if (!graph_kind) r.meta.graph = column.index_metadata.graph;
    if (kind != AnnKind::kIvf) r.meta.ivf = column.index_metadata.ivf;
    NIMB_RETURN_IF_ERROR(kind == AnnKind::kDiskAnn
                             ? build_diskann(dir, c, column.name, &r.settings)
                             : populate_ann_metadata(c, column.name, r.settings, &r.meta));
    rebuilt.push_back(std::move(r));
  }
  for (Rebuilt& r : rebuilt) {
    c.schema.vectors[r.column].set_index(std::move(r.settings), std::move(r.meta));
  }
  c.ann_metadata_changed();
  return Status::OK();
}

}  // namespace nimb
