// Candidate generators of approximate search (the graph walk and the IVF probes) and the
// decoded form of a column's built metadata they read: ids resolved once to collection
// positions and JSON turned into flat arrays, cached per column until a write could change
// what the metadata resolves to.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/doc_store.h"
#include "query/allow_set.h"
#include "model/index_type.h"
#include "model/json.h"
#include "model/schema.h"

namespace nimb {

struct ScoredPosition;

// A column's graph and IVF metadata over the current documents. A graph node is a document id
// the metadata names that resolves to a document (its first in collection order); it is
// known by its slot. Ids that resolve to no document are left out and remembered, so that
// inserting one of them invalidates the decoding.
struct AnnMetadata {
  // Graph: `graph` is an object whose `adj` is an object.
  bool has_graph = false;
  std::vector<uint32_t> node_pos;  // slot -> collection position
  std::vector<uint32_t> adj_off;   // slot -> first of its neighbours in adj (size slots + 1)
  std::vector<uint32_t> adj;       // neighbour slots, in stored order
  std::vector<uint32_t> entry_slots;  // the string entry_ids that resolve, in order
  std::optional<uint32_t> entry_id_slot;
  // IVF: both keys parse and there is at least one centroid.
  bool has_ivf = false;
  std::vector<uint32_t> centroid_off;  // centroid i is centroid_data[off[i], off[i + 1])
  std::vector<float> centroid_data;
  std::vector<uint32_t> post_off;  // list i is post[post_off[i], post_off[i + 1]); lists past the
  std::vector<uint32_t> post;      // end of postings are empty
  bool post_repeats = false;       // some position is listed more than once
  StringSet unresolved;
  // Documents an index does not hold (inserted after the build): for the graph and for the
  // IVF lists, by position over the first decoded_size documents, and the positions among
  // those that a build would take (a plain dense vector in the column) but are not held
  // (ascending). Documents appended
  // later are not held either; a repeated id is held when its first document is.
  size_t decoded_size = 0;
  std::vector<bool> graph_held;
  std::vector<bool> ivf_held;
  std::vector<uint32_t> graph_unheld;
  std::vector<uint32_t> ivf_unheld;

  // The graph and IVF metadata given (each may be null) over the store's documents.
  static AnnMetadata decode(const GraphMetadata* graph, const IvfMetadata* ivf,
                            const DocStore& store);
  // The same from the Json values of the keys `graph`, `coarse_centroids` and `postings`.
  static AnnMetadata decode_json(const Json* graph, const Json* centroids, const Json* postings,
                                 const DocStore& store);
  // The compact metadata where it is set, else the Json values of those keys.
  static AnnMetadata decode_either(const IndexMetadata& compact, const Json* graph,
                                   const Json* centroids, const Json* postings,
                                   const DocStore& store);
  size_t centroid_count() const { return centroid_off.empty() ? 0 : centroid_off.size() - 1; }
  // Fills the held and unheld members for the store's documents in column.
  void note_unheld(const DocStore& store, uint32_t column);
  // Whether the graph (else the IVF lists) holds the document at pos; pos may be past
  // decoded_size (then it is held only through a repeated id).
  bool holds(const DocStore& store, bool graph, size_t pos) const;
};

// Addresses of the graph nodes' full-precision vectors (nullptr: none), by slot, valid while
// the column's layout_version equals version: a walk then reads rows without going through
// the documents.
struct NodeRows {
  uint64_t version = 0;
  std::vector<const float*> ptr;
  std::vector<uint32_t> len;
};

// The decoding of a column, and its node addresses when they are current (else null).
struct AnnView {
  std::shared_ptr<const AnnMetadata> meta;
  std::shared_ptr<const NodeRows> rows;
};

// Decoded metadata per column of the stored parameters. Queries share it under the
// collection's read lock; writers that could change a decoding clear it.
class AnnCache {
 public:
  // The decoding of the column's stored metadata, built on first use. Node addresses are
  // looked up again once the column's layout has stayed the same for a few queries, so a
  // stream of writes never pays for a lookup per query.
  AnnView get(const VectorSchema& column, const DocStore& store) const;
  void clear();
  // Whether a new document with this id would resolve an id the metadata names.
  bool watches(std::string_view id) const;

 private:
  struct Entry {
    // What was decoded; other metadata means a stale entry.
    const void* graph;
    const void* ivf;
    const Json* param;
    std::shared_ptr<const AnnMetadata> meta;
    std::shared_ptr<const NodeRows> rows;
    uint64_t stale_version = 0;  // a layout version the rows were found stale at
    uint32_t stale_seen = 0;     // queries that saw it
  };
  mutable std::mutex mu_;
  mutable StringMap<Entry> entries_;
  mutable std::atomic<bool> any_unresolved_{false};
};

// What a generator needs of the query.
struct AnnQuery {
  const DocStore* store;
  uint32_t column;  // column index in the store
  const float* q;
  size_t nq;
  uint32_t metric;
  const AllowSet* allow;  // nullptr: every document
  const NodeRows* rows;   // current node addresses, or nullptr
  size_t budget;          // the scan plan's candidate budget
  size_t prefetch_offset;
  // The share of documents allow admits (1 without one). A filtered walk passes through
  // documents it does not admit and visits 1 / selectivity times as many; IVF probes as
  // many more lists.
  double selectivity = 1.0;
};

// The visits of a graph walk with these parameters before it stops (its visit limit),
// at most node_count.
uint64_t graph_visit_estimate(const Json& merged, const AnnMetadata& meta, size_t budget);
// The documents IVF probes propose with these parameters (n documents).
uint64_t ivf_visit_estimate(const Json& merged, const AnnMetadata& meta, size_t n);

// Graph candidates with their exact scores, best first (ties in walk order), at most
// max(budget, 1); nothing when the generator does not apply (no seed).
std::optional<std::vector<ScoredPosition>> hnsw_candidate_docs(const Json& merged,
                                                               const AnnMetadata& meta,
                                                               const AnnQuery& query);
// A walk's starting document: a graph node (slot), or a document outside the graph.
struct Seed {
  uint32_t pos;
  uint32_t slot;  // kNoSlot outside the graph
};
// The entry ids that name documents with a plain dense vector, in order; else entry_id; else
// one such document (the first graph node that has one, else the first in collection order).
std::vector<Seed> collect_seeds(const AnnMetadata& meta, const AnnQuery& query);

// IVF candidates in probe order: from the posting lists when meta has them, else by
// clustering the documents for this query. Nothing when the generator does not apply.
std::optional<std::vector<uint32_t>> ivf_candidate_docs(const Json& merged, const AnnMetadata* meta,
                                                        const AnnQuery& query);
// Up to count (squared distance, centroid index) pairs, nearest first, ties in index order.
std::vector<std::pair<float, uint32_t>> sorted_centroid_probes(const AnnMetadata& meta,
                                                               const std::vector<uint32_t>& kept,
                                                               const float* q, size_t nq,
                                                               size_t count);

}  // namespace nimb
