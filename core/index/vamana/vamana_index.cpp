/*
 * Builds a column's Vamana index metadata by passing the build inputs to the shared ANN build
 * routine.
 */
#include "index/vamana/vamana_index.h"

#include "index/ann_build.h"

namespace nimb {

Status VamanaIndex::build(const IndexBuild& b) const {
  return build_vamana_metadata(*b.collection, b.column, *b.settings, b.meta);
}

}  // namespace nimb
