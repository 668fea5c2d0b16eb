// IVF training (farthest-point seeds, a fixed number of assignment rounds) and posting lists.
// Assignments are spread over threads; sums run in storage order on one thread, so the
// centroids do not depend on the thread count.
#include <algorithm>
#include <limits>
#include <mutex>

#include "index/ann_build.h"
#include "query/simd.h"
#include "util/parallel.h"

namespace nimb {
namespace {

// Squared L2 over the shorter length only. Vectors of lengths 3 and 5 compare their first 3
// components, and the tail of the longer vector is ignored.
float l2_common(const float* a, size_t na, const float* b, size_t nb) {
  return simd::l2sq(a, b, std::min(na, nb));
}

// Nearest centroid of every vector, in parallel.
std::vector<uint32_t> assign_all(const VectorSet& v, const std::vector<std::vector<float>>& centroids) {
  std::vector<uint32_t> out(v.size());
  // Each index i is written by exactly one range, so out needs no lock.
  parallel_ranges(v.size(), 256, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      out[i] = static_cast<uint32_t>(nearest_centroid_idx(v.data[i], v.len[i], centroids));
    }
  });
  return out;
}

// Every decodable dense vector of the column in storage order: plain vectors by pointer,
// encoded ones decoded into owned.
VectorSet training_vectors(const DocStore& store, std::string_view column,
                           std::vector<std::vector<float>>* owned) {
  VectorSet out;
  const uint32_t c = store.column_index(column);
  // A missing column gives an empty set, which build_ivf_coarse_centroids reports as an error.
  if (c == kNoSlot) return out;
  std::vector<std::pair<size_t, size_t>> decoded;  // (index in out, index in owned)
  for (size_t pos = 0; pos < store.size(); ++pos) {
    size_t n = 0;
    if (const float* p = store.plain_dense(pos, c, &n)) {
      out.push(p, n);
      continue;
    }
    const VectorRef* ref = store.doc(pos).vector(c);
    // Documents with no vector in the column, or whose vector fails to decode, are skipped.
    if (ref == nullptr) continue;
    std::vector<float> values;
    if (!decode_dense_f32_into(store.column(c).get(ref->index), &values)) continue;
    // Only indexes are recorded here, because later push_backs can reallocate owned and move its
    // vectors. The pointers are filled in once owned stops growing. The returned set points into
    // owned, so owned must outlive it and stay unchanged.
    decoded.emplace_back(out.size(), owned->size());
    out.push(nullptr, values.size());
    owned->push_back(std::move(values));
  }
  for (auto [i, o] : decoded) out.data[i] = (*owned)[o].data();
  return out;
}

}  // namespace

// Greedy farthest-point choice of up to min(k, e) indexes, starting from first. These are indexes
// into among when it is given, else into v. Each further pick is the untaken index whose smallest
// distance to the chosen ones is largest.
std::vector<size_t> farthest_points(const VectorSet& v, const std::vector<uint32_t>* among,
                                    size_t first, size_t k) {
  const size_t e = among != nullptr ? among->size() : v.size();
  auto at = [&](size_t i) { return among != nullptr ? (*among)[i] : static_cast<uint32_t>(i); };
  std::vector<size_t> chosen;
  if (e == 0 || k == 0) return chosen;
  chosen.push_back(first);
  std::vector<float> mind(e);
  std::vector<bool> taken(e, false);
  taken[first] = true;
  while (chosen.size() < std::min(k, e)) {
    // Each range updates its vectors' smallest distance and reports its farthest untaken one.
    const uint32_t last = at(chosen.back());
    std::mutex mu;
    float best_val = 0.0f;
    size_t best = e;
    parallel_ranges(e, 2048, [&](size_t b, size_t end) {
      float bv = 0.0f;
      size_t bi = e;
      for (size_t i = b; i < end; ++i) {
        const float d = l2_common(v.data[at(i)], v.len[at(i)], v.data[last], v.len[last]);
        // mind starts at 0, so in the first round it is assigned, not minimised.
        if (chosen.size() == 1 || d < mind[i]) mind[i] = d;
        if (taken[i]) continue;
        // Within a range only a strictly larger value replaces the current best, so ties keep the
        // lower index.
        if (bi == e || mind[i] > bv) {
          bv = mind[i];
          bi = i;
        }
      }
      std::lock_guard<std::mutex> lock(mu);
      // The merge prefers a larger value, and on equal values the smaller index. The pick
      // therefore does not depend on how the ranges are split or on the order they finish.
      if (bi != e && (best == e || bv > best_val || (bv == best_val && bi < best))) {
        best_val = bv;
        best = bi;
      }
    });
    // This stops early when no range reported an untaken index.
    if (best == e) break;
    taken[best] = true;
    chosen.push_back(best);
  }
  return chosen;
}

std::vector<std::vector<float>> choose_diverse_dense_seeds(const VectorSet& v, size_t k) {
  std::vector<std::vector<float>> seeds;
  // Seeds are copies of the chosen vectors at their own lengths, starting from vector 0.
  for (size_t i : farthest_points(v, nullptr, 0, k)) seeds.emplace_back(v.data[i], v.data[i] + v.len[i]);
  return seeds;
}

size_t nearest_centroid_idx(const float* v, size_t n, const std::vector<std::vector<float>>& centroids) {
  // With zero or one centroid this returns 0 without measuring anything. Otherwise ties keep the
  // lower index, because the comparison is strict.
  if (centroids.size() <= 1) return 0;
  size_t best = 0;
  float best_d = l2_common(v, n, centroids[0].data(), centroids[0].size());
  for (size_t i = 1; i < centroids.size(); ++i) {
    const float d = l2_common(v, n, centroids[i].data(), centroids[i].size());
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

// Each centroid becomes the mean of its cluster at the seed's length. A shorter vector adds only
// its prefix but still counts in the divisor. An empty cluster keeps its seed. clusters and seeds
// must have the same size.
std::vector<std::vector<float>> recompute_centroids(const std::vector<std::vector<uint32_t>>& clusters,
                                                    const std::vector<std::vector<float>>& seeds,
                                                    const VectorSet& v) {
  std::vector<std::vector<float>> out;
  out.reserve(clusters.size());
  for (size_t c = 0; c < clusters.size(); ++c) {
    if (clusters[c].empty()) {
      out.push_back(seeds[c]);
      continue;
    }
    std::vector<float> sum(seeds[c].size(), 0.0f);
    for (uint32_t i : clusters[c]) {
      const size_t n = std::min<size_t>(sum.size(), v.len[i]);
      for (size_t j = 0; j < n; ++j) sum[j] += v.data[i][j];
    }
    const auto count = static_cast<float>(clusters[c].size());
    for (float& x : sum) x /= count;
    out.push_back(std::move(sum));
  }
  return out;
}

Result<std::vector<std::vector<float>>> build_ivf_coarse_centroids(const Collection& c,
                                                                  std::string_view column,
                                                                  uint64_t n_list, uint64_t n_iters) {
  if (n_list == 0) return NimbError::invalid_argument("ivf n_list must be > 0");
  std::vector<std::vector<float>> owned;
  const VectorSet v = training_vectors(c.store(), column, &owned);
  if (v.size() == 0) {
    return NimbError::invalid_argument("no dense vectors found for field: " + std::string(column));
  }
  std::vector<std::vector<float>> centroids =
      choose_diverse_dense_seeds(v, static_cast<size_t>(std::min<uint64_t>(n_list, v.size())));
  // n_iters 0 means 3 rounds.
  const uint64_t rounds = n_iters == 0 ? 3 : n_iters;
  for (uint64_t r = 0; r < rounds; ++r) {
    const std::vector<uint32_t> assigned = assign_all(v, centroids);
    std::vector<std::vector<float>> sums(centroids.size());
    std::vector<size_t> counts(centroids.size(), 0);
    for (size_t i = 0; i < v.size(); ++i) {
      const uint32_t a = assigned[i];
      // A centroid's sum is allocated at its own length on its first member.
      if (counts[a]++ == 0) sums[a].assign(centroids[a].size(), 0.0f);
      const size_t n = std::min<size_t>(sums[a].size(), v.len[i]);
      for (size_t j = 0; j < n; ++j) sums[a][j] += v.data[i][j];
    }
    for (size_t a = 0; a < centroids.size(); ++a) {
      // A centroid with no members this round keeps its previous position.
      if (counts[a] == 0) continue;
      const auto count = static_cast<float>(counts[a]);
      for (float& x : sums[a]) x /= count;
      centroids[a] = std::move(sums[a]);
    }
  }
  return centroids;
}

// Only plain vectors whose length equals the first centroid's length d are filed. Encoded vectors
// and other lengths appear in no list. Each list holds ids in storage order, and a repeated id
// appears once per document.
Result<std::vector<std::vector<std::string>>> build_ivf_postings(
    const Collection& c, std::string_view column, const std::vector<std::vector<float>>& centroids) {
  if (centroids.empty()) return NimbError::invalid_argument("ivf centroids must not be empty");
  const DocStore& store = c.store();
  const uint32_t col = store.column_index(column);
  const size_t d = centroids[0].size();
  VectorSet v;
  std::vector<uint32_t> positions;
  // An absent column skips the loop, giving centroids.size() empty lists.
  for (size_t pos = 0; col != kNoSlot && pos < store.size(); ++pos) {
    size_t n = 0;
    const float* p = store.plain_dense(pos, col, &n);
    if (p == nullptr || n != d) continue;
    v.push(p, n);
    positions.push_back(static_cast<uint32_t>(pos));
  }
  const std::vector<uint32_t> assigned = assign_all(v, centroids);
  std::vector<std::vector<std::string>> lists(centroids.size());
  for (size_t i = 0; i < v.size(); ++i) lists[assigned[i]].push_back(store.doc(positions[i]).id);
  return lists;
}

}  // namespace nimb
