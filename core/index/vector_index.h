// One interface for the approximate-search index kinds (HNSW, IVF, Vamana, DiskANN) and the
// registry from a kind to its implementation. A kind object is the behaviour; the state it
// builds and reads is the column's: the compact stored metadata in the column's schema
// (IndexMetadata, shared between schema copies), its decoding over the current positions in
// the collection's AnnCache, and for DiskANN the file beside the collection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/collection.h"
#include "model/error.h"
#include "model/index_metadata.h"
#include "model/index_type.h"
#include "model/json.h"
#include "query/ann.h"

namespace nimb {

// What a build works on: the column of the collection, its settings (a kind may record keys
// in them, as DiskANN records its file), the metadata it builds, and the collection's
// directory (empty for a collection without one).
struct IndexBuild {
  Collection* collection;
  std::string_view column;
  Json* settings;
  IndexMetadata* meta;
  const std::string* dir;
};

// A query's candidates: graph kinds score the documents they walk (best first); IVF lists
// the documents of its probed lists, in probe order, for the planner to score.
struct AnnCandidates {
  bool scored = false;
  std::vector<ScoredPosition> hits;
  std::vector<uint32_t> positions;
};

class VectorIndex {
 public:
  virtual ~VectorIndex() = default;
  virtual VectorIndexKind kind() const = 0;
  const char* name() const { return index_kind_name(kind()); }

  // Whether a key of the column's index_param is metadata that this kind replaces when it
  // builds (other kinds' metadata stays as it is).
  virtual bool rebuilds_key(std::string_view key) const = 0;
  // Builds the index for the column. A failed build changes neither the settings nor the
  // metadata.
  virtual Status build(const IndexBuild& b) const = 0;
  // Candidates for a dense query from the column's decoded metadata; nothing when this kind
  // does not apply to it (no graph, no seed, too few lists), and the planner scans instead.
  virtual std::optional<AnnCandidates> candidates(const Json& merged, const AnnMetadata& meta,
                                                  const AnnQuery& query) const = 0;
  // About how many documents a query's candidates cost to find (n documents, budget the
  // scan plan's), for the planner's choice between the index and an exact pass.
  virtual uint64_t visit_estimate(const Json& merged, const AnnMetadata& meta, size_t budget,
                                  size_t n) const = 0;
  // Whether single queries are answered from a built file beside the collection before the
  // in-memory planner runs (db/diskann_files.h).
  virtual bool serves_from_file() const { return false; }
};

// The implementation of a kind; nullptr for kNone.
const VectorIndex* vector_index(VectorIndexKind kind);

}  // namespace nimb
