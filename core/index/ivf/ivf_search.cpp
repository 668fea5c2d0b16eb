// IVF candidates: probe the centroids nearest to the query and propose their posting lists
// (fast path), or, without built lists, cluster the documents for this one query (slow path).
// Only squared distances over the common length are used, whatever the metric.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "index/ann_build.h"
#include "query/ann.h"
#include "query/simd.h"

namespace nimb {
namespace {

// The count nearest of (distance, index) pairs, in (distance, index) order.
void keep_nearest(std::vector<std::pair<float, uint32_t>>* d, size_t count) {
  // Ties on the key go to the lower index, so both the kept set and its order are deterministic.
  auto less = [](const std::pair<float, uint32_t>& a, const std::pair<float, uint32_t>& b) {
    const float ka = dist_key(a.first), kb = dist_key(b.first);
    return ka < kb || (ka == kb && a.second < b.second);
  };
  // count is clamped so partial_sort never runs past the end.
  count = std::min(count, d->size());
  std::partial_sort(d->begin(), d->begin() + static_cast<ptrdiff_t>(count), d->end(), less);
  d->resize(count);
}

// Centroid i spans centroid_off[i] to centroid_off[i + 1]. Only centroids whose length equals the
// query's are probed, at most n_list of them in index order. With none, *applies is false and the
// caller gives up on IVF.
std::vector<uint32_t> fast_path(const AnnMetadata& meta, uint64_t n_list, uint64_t nprobe,
                                const AnnQuery& query, bool* applies) {
  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < meta.centroid_count() && kept.size() < n_list; ++i) {
    if (meta.centroid_off[i + 1] - meta.centroid_off[i] == query.nq) kept.push_back(i);
  }
  std::vector<uint32_t> out;
  *applies = !kept.empty();
  if (kept.empty()) return out;
  const auto probes = sorted_centroid_probes(meta, kept, query.q, query.nq,
                                             static_cast<size_t>(std::min<uint64_t>(nprobe, kept.size())));
  // A repeated id sits in the lists once per document: each document is proposed once.
  std::unordered_set<uint32_t> proposed;
  for (const auto& [dist, c] : probes) {
    // A centroid with no posting range is skipped.
    if (c + 1 >= meta.post_off.size()) continue;
    for (uint32_t i = meta.post_off[c]; i < meta.post_off[c + 1]; ++i) {
      const uint32_t pos = meta.post[i];
      // The filter runs before the budget, so the budget counts only admitted positions.
      if (query.allow != nullptr && !query.allow->contains(pos)) continue;
      if (meta.post_repeats) {
        if (!proposed.insert(pos).second) continue;
      }
      out.push_back(pos);
      // Lists are consumed nearest first, and output stops at the budget even in the middle of a
      // list.
      if (out.size() >= query.budget) return out;
    }
  }
  return out;
}

// Members are the admitted documents from prefetch_offset onwards that have a plain dense vector.
// The method takes farthest-point seeds, runs one assignment round and one mean update, then
// proposes the members of the nearest clusters.
std::vector<uint32_t> slow_path(uint64_t n_list, uint64_t nprobe, const AnnQuery& query) {
  const DocStore& store = *query.store;
  VectorSet members;
  std::vector<uint32_t> member_pos;
  for (size_t pos = query.prefetch_offset; pos < store.size(); ++pos) {
    if (query.allow != nullptr && !query.allow->contains(pos)) continue;
    // A document's vector is the one its id resolves to.
    const std::string& id = store.doc(pos).id;
    // A repeated id takes its vector from position_of(id), or from pos when that gives nothing.
    // The member is still recorded under its own pos.
    const size_t at = store.is_repeated_id(id) ? store.position_of(id).value_or(pos) : pos;
    size_t n = 0;
    const float* v = store.plain_dense(at, query.column, &n);
    if (v == nullptr) continue;
    members.push(v, n);
    member_pos.push_back(static_cast<uint32_t>(pos));
  }
  std::vector<uint32_t> out;
  if (members.size() == 0) return out;
  const size_t k = static_cast<size_t>(std::min<uint64_t>(n_list, members.size()));
  const std::vector<std::vector<float>> seeds = choose_diverse_dense_seeds(members, k);
  std::vector<std::vector<uint32_t>> clusters(seeds.size());
  for (size_t i = 0; i < members.size(); ++i) {
    clusters[nearest_centroid_idx(members.data[i], members.len[i], seeds)].push_back(
        static_cast<uint32_t>(i));
  }
  const std::vector<std::vector<float>> centroids = recompute_centroids(clusters, seeds, members);
  std::vector<std::pair<float, uint32_t>> d;
  d.reserve(centroids.size());
  for (size_t c = 0; c < centroids.size(); ++c) {
    const size_t n = std::min(query.nq, centroids[c].size());
    d.emplace_back(simd::l2sq(query.q, centroids[c].data(), n), static_cast<uint32_t>(c));
  }
  // nprobe is clamped to k. For example, n_list 16, nprobe 4 and 10 members give 10 clusters, of
  // which 4 are probed.
  keep_nearest(&d, static_cast<size_t>(std::min<uint64_t>(nprobe, k)));
  for (const auto& [dist, c] : d) {
    for (uint32_t i : clusters[c]) {
      out.push_back(member_pos[i]);
      if (out.size() >= query.budget) return out;
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<float, uint32_t>> sorted_centroid_probes(const AnnMetadata& meta,
                                                               const std::vector<uint32_t>& kept,
                                                               const float* q, size_t nq,
                                                               size_t count) {
  std::vector<std::pair<float, uint32_t>> d;
  d.reserve(kept.size());
  for (uint32_t c : kept) {
    // The distance uses the common length of the query and the centroid.
    const size_t n = std::min<size_t>(nq, meta.centroid_off[c + 1] - meta.centroid_off[c]);
    d.emplace_back(simd::l2sq(q, meta.centroid_data.data() + meta.centroid_off[c], n), c);
  }
  keep_nearest(&d, count);
  return d;
}

// Visited documents are estimated as n * min(nprobe, lists) / lists, capped at n. For example, n
// 1000 with n_list 16, 16 centroids and no nprobe gives nprobe ceil_sqrt(16) = 4, so 1000 * 4 / 16
// = 250.
uint64_t ivf_visit_estimate(const Json& merged, const AnnMetadata& meta, size_t n) {
  const Json* nl = merged.find("n_list");
  const uint64_t n_list = nl != nullptr && nl->is_unsigned() ? nl->as_unsigned() : 0;
  const Json* np = merged.find("nprobe");
  const uint64_t nprobe =
      np != nullptr && np->is_unsigned() && np->as_unsigned() != 0 ? np->as_unsigned() : ceil_sqrt(n_list);
  const uint64_t lists = std::max<uint64_t>(std::min<uint64_t>(n_list, meta.centroid_count()), 1);
  return std::min<uint64_t>(n, sat_mul(n, std::min(nprobe, lists)) / lists);
}

std::optional<std::vector<uint32_t>> ivf_candidate_docs(const Json& merged, const AnnMetadata* meta,
                                                        const AnnQuery& query) {
  if (queried_index_kind(merged) != VectorIndexKind::kIvf) return std::nullopt;
  const Json* nl = merged.find("n_list");
  const uint64_t n_list = nl != nullptr && nl->is_unsigned() ? nl->as_unsigned() : 0;
  const Json* np = merged.find("nprobe");
  const uint64_t nprobe =
      np != nullptr && np->is_unsigned() && np->as_unsigned() != 0 ? np->as_unsigned() : ceil_sqrt(n_list);
  // Returning nullopt here means no IVF candidates: the queried kind is not IVF, there are at most
  // one list, or nprobe is 0.
  if (n_list <= 1 || nprobe == 0) return std::nullopt;
  if (meta != nullptr && meta->has_ivf) {
    bool applies = false;
    // A filter that admits a share of the documents probes as many more lists.
    const uint64_t probes = std::min<uint64_t>(
        n_list, static_cast<uint64_t>(std::ceil(static_cast<double>(nprobe) / std::max(query.selectivity, 1e-9))));
    std::vector<uint32_t> out = fast_path(*meta, n_list, query.selectivity < 1.0 ? probes : nprobe, query, &applies);
    // When no centroid matches the query's length, the result is nullopt, not the slow path.
    if (!applies) return std::nullopt;
    return out;
  }
  // The slow path is used only when no built IVF metadata exists.
  return slow_path(n_list, nprobe, query);
}

}  // namespace nimb
