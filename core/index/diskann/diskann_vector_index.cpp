#include "index/diskann/diskann_vector_index.h"

#include "index/diskann/diskann_build.h"

namespace nimb {

Status DiskAnnVectorIndex::build(const IndexBuild& b) const {
  // The file lives in the collection directory, so only a collection that has one builds it.
  if (b.dir == nullptr || b.dir->empty()) {
    return NimbError::failed_precondition("a DiskANN index on column '" + std::string(b.column) +
                                          "' needs the collection's directory");
  }
  return diskann::build_diskann_metadata(*b.dir, *b.collection, b.column, b.settings);
}

}  // namespace nimb
