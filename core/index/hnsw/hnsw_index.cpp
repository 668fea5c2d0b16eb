/*
 * Adapts the shared graph walk to the VectorIndex interface, wrapping its scored hits as
 * candidates, and sends an HNSW build to the shared metadata builder.
 */
#include "index/hnsw/hnsw_index.h"

#include "index/ann_build.h"

namespace nimb {

std::optional<AnnCandidates> GraphWalkIndex::candidates(const Json& merged, const AnnMetadata& meta,
                                                        const AnnQuery& query) const {
  // No stored graph means no candidates from this index.
  if (!meta.has_graph) return std::nullopt;
  std::optional<std::vector<ScoredPosition>> hits = hnsw_candidate_docs(merged, meta, query);
  if (!hits) return std::nullopt;
  AnnCandidates c;
  c.scored = true;
  c.hits = std::move(*hits);
  return c;
}

Status HnswIndex::build(const IndexBuild& b) const {
  return build_hnsw_metadata(*b.collection, b.column, *b.settings, b.meta);
}

}  // namespace nimb
