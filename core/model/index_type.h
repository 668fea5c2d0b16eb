// The index types a parameter object can name: the numeric codes a column's stored
// index_param carries (IndexType in Python) and the names a query's parameters use. Every
// place that classifies a `type` reads it through here, so the table below is the only one.
#pragma once

#include <cstdint>
#include <optional>

#include "model/json.h"

namespace nimb {

enum class IndexTypeCode : uint64_t {
  kUndefined = 0,
  kHnsw = 1,
  kIvf = 2,
  kFlat = 3,
  kHnswRabitq = 4,
  kDiskAnn = 5,
  kVamana = 6,
  kInvert = 10,
  kFts = 11,
  // Further codes that queries accept for the same kinds; no build produces them.
  kDiskAnnAlt = 12,
  kVamanaAlt = 13,
  kHnswRabitqAlt = 14,
};

// The approximate-search kinds, each one VectorIndex (index/vector_index.h).
enum class VectorIndexKind { kNone, kHnsw, kIvf, kVamana, kDiskAnn };

// The code of a parameter object's `type`: a known code, or the code of a known name
// ("hnsw", "ivf", "flat", "hnsw_rabitq", "diskann", "vamana", "invert", "fts"); nothing
// when the object has no such type.
std::optional<IndexTypeCode> index_type_code(const Json& param);

// The kind a stored parameter object builds: HNSW for codes 1 and 4, IVF 2, DiskANN 5,
// Vamana 6; kNone for everything else (names included: a stored type is a number).
VectorIndexKind built_index_kind(const Json& param);

// The kind whose candidates a query's merged parameters ask for, by code or name, the
// further codes included (12 DiskANN, 13 Vamana, 14 HNSW with RaBitQ).
VectorIndexKind queried_index_kind(const Json& merged);

// Graph kinds share the stored graph and its walk.
inline bool is_graph_kind(VectorIndexKind k) {
  return k == VectorIndexKind::kHnsw || k == VectorIndexKind::kVamana || k == VectorIndexKind::kDiskAnn;
}

// "HNSW", "IVF", "Vamana", "DiskANN" ("" for kNone).
const char* index_kind_name(VectorIndexKind k);

}  // namespace nimb
