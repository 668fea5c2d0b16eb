// The HNSW kind, and the graph walk that every graph kind (HNSW, Vamana, DiskANN read in
// memory) answers queries with: they share the stored graph's form.
#pragma once

#include "index/vector_index.h"

namespace nimb {

class GraphWalkIndex : public VectorIndex {
 public:
  bool rebuilds_key(std::string_view key) const override { return key == "graph"; }
  std::optional<AnnCandidates> candidates(const Json& merged, const AnnMetadata& meta,
                                          const AnnQuery& query) const override;
  uint64_t visit_estimate(const Json& merged, const AnnMetadata& meta, size_t budget,
                          size_t) const override {
    return graph_visit_estimate(merged, meta, budget);
  }
};

class HnswIndex final : public GraphWalkIndex {
 public:
  VectorIndexKind kind() const override { return VectorIndexKind::kHnsw; }
  Status build(const IndexBuild& b) const override;
};

}  // namespace nimb
