// The IVF kind: coarse centroids and posting lists, probed nearest first.
#pragma once

#include "index/vector_index.h"

namespace nimb {

class IvfIndex final : public VectorIndex {
 public:
  VectorIndexKind kind() const override { return VectorIndexKind::kIvf; }
  // Only these two keys are reported as needing an IVF rebuild; nprobe, for example, is read from
  // the merged settings on every query instead.
  bool rebuilds_key(std::string_view key) const override {
    return key == "coarse_centroids" || key == "postings";
  }
  Status build(const IndexBuild& b) const override;
  std::optional<AnnCandidates> candidates(const Json& merged, const AnnMetadata& meta,
                                          const AnnQuery& query) const override;
  // The third argument is ignored; the estimate depends only on n, the n_list and nprobe settings,
  // and the number of built centroids.
  uint64_t visit_estimate(const Json& merged, const AnnMetadata& meta, size_t,
                          size_t n) const override {
    return ivf_visit_estimate(merged, meta, n);
  }
};

}  // namespace nimb
