// The DiskANN kind: a Vamana graph with PQ codes in a file beside the collection, which
// single queries search (db/diskann_files.h); a graph the column holds in memory is walked
// like any other.
#pragma once

#include "index/hnsw/hnsw_index.h"

namespace nimb {

class DiskAnnVectorIndex final : public GraphWalkIndex {
 public:
  VectorIndexKind kind() const override { return VectorIndexKind::kDiskAnn; }
  // The build writes a file and leaves the column's in-memory metadata alone.
  bool rebuilds_key(std::string_view) const override { return false; }
  Status build(const IndexBuild& b) const override;
  bool serves_from_file() const override { return true; }
};

}  // namespace nimb
