// The Vamana kind: built by the Vamana passes, stored and walked as a graph.
#pragma once

#include "index/hnsw/hnsw_index.h"

namespace nimb {

class VamanaIndex final : public GraphWalkIndex {
 public:
  VectorIndexKind kind() const override { return VectorIndexKind::kVamana; }
  Status build(const IndexBuild& b) const override;
};

}  // namespace nimb
