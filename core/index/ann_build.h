// Builders of the approximate-search metadata a vector column carries in its index_param: the
// graph (adjacency by document id plus entry points) and the IVF centroids and posting lists.
// Every build is a pure function of the documents and their order, whatever the thread count.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/collection.h"
#include "model/error.h"
#include "model/index_metadata.h"
#include "model/json.h"

namespace nimb {

// The unsigned value of key in a parameter object, or nothing (not an object, no such key, or
// another kind of value).
std::optional<uint64_t> unsigned_param(const Json& obj, std::string_view key);

// The metric code of a graph build (HNSW, Vamana, DiskANN): settings' metric_type, 2 when
// absent. A code above 4 is refused with the display form of the invalid-argument error as
// its message, as the metric check of the parameter classes reports it.
Result<uint32_t> build_metric(const Json& settings);

// Sort keys that rank NaN last: below every score, above every distance.
inline float score_key(float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; }
inline float dist_key(float d) { return std::isnan(d) ? std::numeric_limits<float>::infinity() : d; }

// a * b, saturating: user-given bounds multiply without wrapping.
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max()
                                                                : a * b;
}

// The smallest r with r * r >= n.
inline uint64_t ceil_sqrt(uint64_t n) {
  using Wide = unsigned __int128;
  auto r = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
  while (r > 0 && Wide{r} * r > n) --r;
  while (Wide{r + 1} * (r + 1) <= n) ++r;
  return Wide{r} * r == n ? r : r + 1;
}

// Float vectors by index, each a pointer and a length; the pointers belong to the collection
// (or to a buffer the caller keeps) and stay valid while it is not written.
struct VectorSet {
  std::vector<const float*> data;
  std::vector<uint32_t> len;

  size_t size() const { return data.size(); }
  void push(const float* p, size_t n) {
    data.push_back(p);
    len.push_back(static_cast<uint32_t>(n));
  }
};

// Graph nodes: the documents whose entry in the column is a plain dense vector, in storage
// order; node i is the document at positions[i].
struct DenseNodes {
  const DocStore* store = nullptr;
  VectorSet vectors;
  std::vector<uint32_t> positions;

  size_t size() const { return positions.size(); }
  const std::string& id(size_t i) const { return store->doc(positions[i]).id; }
};
DenseNodes collect_dense_nodes(const DocStore& store, std::string_view column);

// A graph over nodes: each node's neighbour list (node indexes, in the order chosen) and the
// entry nodes in choice order.
struct NodeGraph {
  std::vector<std::vector<uint32_t>> adj;
  std::vector<uint32_t> entries;
  std::vector<bool> has_list;  // empty: every node has a list
};

// The graph's stored form, adjacency keyed by document id. A repeated id keeps the list of its
// first node.
GraphMetadata graph_metadata(const DenseNodes& nodes, const NodeGraph& graph);

// The layered construction over nodes with at most m neighbours per upper level and 2m at
// level 0 (m >= 2), keeping level 0. Scores are score() under metric; pruning ranks by
// vamana_dist.
NodeGraph build_hnsw_graph(const DenseNodes& nodes, uint64_t m, uint32_t metric);
// The HNSW step of the metadata builder: reads m (else max_degree, else 16) and metric_type
// (2) from settings and sets meta->graph. Invalid argument for m < 2 or a metric code above 4.
Status build_hnsw_metadata(const Collection& c, std::string_view column, const Json& settings,
                           IndexMetadata* meta);

// The Vamana construction: R neighbours at most, each node pruned from its best L candidates
// (at most 750) among the nodes of node 0's length, then reverse edges; alpha <= 0 means 1.2.
// How the first pass finds each node's best candidates; every way gives the same lists. The
// grouped search partitions the nodes around k-means centres and skips the groups that a
// node's candidates already beat by the triangle inequality (groups: how many; 0 for the
// square root of the node count).
enum class CandidateSearch { kAuto, kExhaustive, kGrouped };
struct VamanaFirstPass {
  CandidateSearch search = CandidateSearch::kAuto;
  size_t groups = 0;
  // Threads applying the reverse edges of the second pass (0: the worker pool's size, 1: the
  // calling thread alone). The graph is the same for every value.
  unsigned reverse_edge_threads = 0;
};
// kAuto groups from this many eligible nodes on; below it the exhaustive pass is as fast.
inline constexpr size_t kGroupedFirstPassFrom = 4096;
NodeGraph build_vamana_graph(const DenseNodes& nodes, uint64_t r, uint64_t l, double alpha,
                             bool saturate, uint32_t metric, const VamanaFirstPass& first_pass = {});
// The first pass alone: each eligible node's best min(L, 750) candidates by (distance, node),
// in node order of the eligible nodes (those of node 0's length). The build prunes each list
// as soon as it is found instead of keeping them all.
std::vector<std::vector<std::pair<uint32_t, float>>> vamana_candidates(
    const DenseNodes& nodes, uint64_t l, uint32_t metric, const VamanaFirstPass& first_pass = {});
// Alpha-robust pruning of node's candidates ((node, distance) pairs by ascending distance),
// of which the first min(count, cap) are considered.
std::vector<uint32_t> robust_prune(uint32_t node, const std::vector<std::pair<uint32_t, float>>& candidates,
                                   size_t count, const VectorSet& v, double alpha, uint64_t r,
                                   size_t cap, bool saturate, uint32_t metric);
// The Vamana step of the metadata builder: max_degree (64), search_list_size or list_size
// (100), alpha (1.2), saturate_graph (false), metric_type (2); sets meta->graph.
Status build_vamana_metadata(const Collection& c, std::string_view column, const Json& settings,
                             IndexMetadata* meta);

// Level of node i among a graph whose levels use mult = 1 / max(ln m, 1e-10).
int hnsw_level(uint64_t i, double mult);

// Entry nodes: the medoid of the nodes whose length equals node 0's, then farthest points
// by squared distance, min(eligible, max(8, ceil(sqrt(eligible)))) in all.
std::vector<uint32_t> choose_hnsw_entry_ids(const DenseNodes& nodes);

// Whether each vector has another within squared distance 1e-4 (the near-duplicate test of
// neighbour selection). When the vectors' lengths differ every vector is marked.
std::vector<bool> near_duplicate_flags(const VectorSet& v);

// Neighbour selection: all candidates when limit covers them, else in order each candidate
// not within squared distance 1e-4 of one already taken, up to limit. near flags (from
// near_duplicate_flags) skip the test between vectors that have no near duplicate at all.
std::vector<uint32_t> select_neighbors_heuristic(const VectorSet& v, const std::vector<uint32_t>& cands,
                                                 uint64_t limit, const std::vector<bool>* near);

// Farthest-point selection among the vectors listed in among (all when null), by position in
// that list: first, then repeatedly the untaken one whose smallest squared distance (over the
// common length) to those chosen is largest, the earliest on ties; min(k, count) in all.
std::vector<size_t> farthest_points(const VectorSet& v, const std::vector<uint32_t>* among,
                                    size_t first, size_t k);

// IVF. Squared distances over the common length throughout, whatever the metric.
std::vector<std::vector<float>> choose_diverse_dense_seeds(const VectorSet& v, size_t k);
size_t nearest_centroid_idx(const float* v, size_t n, const std::vector<std::vector<float>>& centroids);
Result<std::vector<std::vector<float>>> build_ivf_coarse_centroids(const Collection& c,
                                                                  std::string_view column,
                                                                  uint64_t n_list, uint64_t n_iters);
Result<std::vector<std::vector<std::string>>> build_ivf_postings(
    const Collection& c, std::string_view column, const std::vector<std::vector<float>>& centroids);
// The IVF step of the metadata builder: n_list (16) and n_iters (0, meaning 3 rounds) from
// settings; sets meta->ivf.
Status build_ivf_metadata(const Collection& c, std::string_view column, const Json& settings,
                          IndexMetadata* meta);
// One centroid per cluster: the mean of its members over the seed's length (a float sum in
// member order, then one division), or the seed when the cluster is empty.
std::vector<std::vector<float>> recompute_centroids(const std::vector<std::vector<uint32_t>>& clusters,
                                                    const std::vector<std::vector<float>>& seeds,
                                                    const VectorSet& v);

}  // namespace nimb
