/*
 * Maps each index kind to a single shared, immutable implementation object, so callers dispatch
 * through the VectorIndex interface.
 */
#include "index/vector_index.h"

#include "index/diskann/diskann_vector_index.h"
#include "index/hnsw/hnsw_index.h"
#include "index/ivf/ivf_index.h"
#include "index/vamana/vamana_index.h"

namespace nimb {

// Function-local statics are constructed once, on first call, with initialization synchronized by
// the language, and live until exit; kNone and any value outside the cases fall through to
// nullptr.
const VectorIndex* vector_index(VectorIndexKind kind) {
  static const HnswIndex hnsw;
  static const IvfIndex ivf;
  static const VamanaIndex vamana;
  static const DiskAnnVectorIndex diskann;
  switch (kind) {
    case VectorIndexKind::kHnsw: return &hnsw;
    case VectorIndexKind::kIvf: return &ivf;
    case VectorIndexKind::kVamana: return &vamana;
    case VectorIndexKind::kDiskAnn: return &diskann;
    case VectorIndexKind::kNone: break;
  }
  return nullptr;
}

}  // namespace nimb
