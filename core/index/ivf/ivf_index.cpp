/*
 * Adapts the IVF functions to the VectorIndex interface: build hands the metadata work to
 * build_ivf_metadata, and candidates wraps the positions from ivf_candidate_docs, passing its
 * nullopt through unchanged.
 */
#include "index/ivf/ivf_index.h"

#include "index/ann_build.h"

namespace nimb {

Status IvfIndex::build(const IndexBuild& b) const {
  return build_ivf_metadata(*b.collection, b.column, *b.settings, b.meta);
}

std::optional<AnnCandidates> IvfIndex::candidates(const Json& merged, const AnnMetadata& meta,
                                                  const AnnQuery& query) const {
  std::optional<std::vector<uint32_t>> docs = ivf_candidate_docs(merged, &meta, query);
  if (!docs) return std::nullopt;
  AnnCandidates c;
  c.positions = std::move(*docs);
  return c;
}

}  // namespace nimb
