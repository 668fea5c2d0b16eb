// The Vamana graph: every node's neighbours chosen by alpha-robust pruning from its exactly
// ranked nearest candidates, then reverse edges added and over-full lists pruned again. The
// exhaustive first pass is spread over threads by rows; each row's candidates and pruning
// depend on nothing another row computes, so the graph does not depend on the thread count.
#include <algorithm>
#include <cmath>
#include <limits>

#include "index/ann_build.h"
#include "query/scoring.h"
#include "query/simd.h"
#include "util/parallel.h"
#include "util/progress.h"

namespace nimb {
namespace {

constexpr double kOccluded = std::numeric_limits<double>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

// vamana_dist between eligible nodes (all of one length) with each node's squared norm
// computed once: the same arithmetic, operand for operand.
class GraphDistance {
 public:
  GraphDistance(const VectorSet& v, uint32_t metric) : v_(v), metric_(metric), root_(v.size()) {
    if (l2()) return;
    parallel_ranges(v.size(), 4096, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) root_[i] = std::sqrt(simd::dot(v.data[i], v.data[i], v.len[i]));
    });
  }
  float operator()(uint32_t a, uint32_t b) const {
    const size_t n = std::min(v_.len[a], v_.len[b]);
    if (l2()) return simd::l2sq(v_.data[a], v_.data[b], n);
    return from_dot(a, b, simd::dot(v_.data[a], v_.data[b], n));
  }
  // Distances from node a to count nodes whose vectors lie at rows (stride n, the length of
  // every one of them and of a) and whose root() values are roots[0..count), into out: the
  // same values as operator(), computed by the row kernels so a block of rows stays in cache.
  void to_rows(uint32_t a, const float* roots, const float* rows, size_t count, size_t n, float* out) const {
    if (l2()) return simd::l2sq_rows(v_.data[a], rows, count, n, n, out);
    simd::dot_rows(v_.data[a], rows, count, n, n, out);
    // from_dot without a branch, so that the loop runs on vectors; a quotient by zero is
    // computed and dropped.
    const float ra = root_[a];
    for (size_t i = 0; i < count; ++i) {
      const float rb = roots[i];
      const float value = 1.0f - out[i] / (ra * rb);
      out[i] = ra == 0.0f || rb == 0.0f ? 1.0f : value;
    }
  }
  // The norm of node i's vector (unused for L2).
  float root(uint32_t i) const { return l2() ? 0.0f : root_[i]; }
  bool l2() const { return metric_ == kMetricL2 || metric_ == kMetricMipsL2; }

 private:
  // A norm is zero exactly when its square is (squares are never negative), so testing the
  // roots decides as testing the squares would.
  float from_dot(uint32_t a, uint32_t b, float dot) const {
    const float ra = root_[a], rb = root_[b];
    if (ra == 0.0f || rb == 0.0f) return 1.0f;
    return 1.0f - dot / (ra * rb);
  }
  const VectorSet& v_;
  uint32_t metric_;
  std::vector<float> root_;  // sqrt of each node's squared norm, computed once
};

bool by_distance(const std::pair<uint32_t, float>& a, const std::pair<uint32_t, float>& b) {
  const float ka = dist_key(a.second), kb = dist_key(b.second);
  return ka < kb || (ka == kb && a.first < b.first);
}

// Pruning with the graph distance dist(a, b).
template <typename Dist>
std::vector<uint32_t> prune(uint32_t node, const std::vector<std::pair<uint32_t, float>>& candidates,
                            size_t count, double alpha, uint64_t r, size_t cap, bool saturate,
                            const Dist& dist) {
  const size_t c = std::min({count, std::max<size_t>(cap, 1), candidates.size()});
  std::vector<double> occlusion(c, 0.0);
  std::vector<uint32_t> result;
  if (alpha + 1e-6 >= 1.0) {
    // A round ends the loop once nothing is left to pick: an occluded or picked candidate
    // never comes back, whatever the threshold grows to (with a huge alpha it would grow for
    // thousands of rounds, with an infinite one forever).
    size_t open = c;
    for (double t = 1.0; t <= alpha + 1e-6 && result.size() < r && open > 0; t *= 1.2) {
      for (size_t i = 0; i < c && result.size() < r; ++i) {
        if (occlusion[i] == kOccluded || !(occlusion[i] <= t)) continue;
        occlusion[i] = kOccluded;
        --open;
        const uint32_t picked = candidates[i].first;
        if (picked == node) continue;
        result.push_back(picked);
        for (size_t k = i + 1; k < c; ++k) {
          if (occlusion[k] == kOccluded || !(occlusion[k] <= alpha)) continue;
          const float e = dist(picked, candidates[k].first);
          if (e <= 0.0f) {
            occlusion[k] = kOccluded;
            --open;
          } else {
            occlusion[k] = std::max(occlusion[k], static_cast<double>(candidates[k].second) / e);
          }
        }
      }
    }
  }
  if (saturate && alpha > 1.0) {
    for (size_t i = 0; i < c && result.size() < r; ++i) {
      const uint32_t x = candidates[i].first;
      if (x != node && std::find(result.begin(), result.end(), x) == result.end()) result.push_back(x);
    }
  }
  return result;
}

}  // namespace

std::vector<uint32_t> robust_prune(uint32_t node, const std::vector<std::pair<uint32_t, float>>& candidates,
                                   size_t count, const VectorSet& v, double alpha, uint64_t r,
                                   size_t cap, bool saturate, uint32_t metric) {
  return prune(node, candidates, count, alpha, r, cap, saturate, [&](uint32_t a, uint32_t b) {
    return vamana_dist(v.data[a], v.len[a], v.data[b], v.len[b], metric);
  });
}

NodeGraph build_vamana_graph(const DenseNodes& nodes, uint64_t r, uint64_t l, double alpha,
                             bool saturate, uint32_t metric) {
  constexpr size_t kCap = 750;
  const VectorSet& v = nodes.vectors;
  NodeGraph out;
  if (v.size() == 0) return out;
  if (!(alpha > 0.0)) alpha = 1.2;
  std::vector<uint32_t> eligible;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v.len[i] == v.len[0]) eligible.push_back(static_cast<uint32_t>(i));
  }
  const GraphDistance dist(v, metric);
  out.adj.resize(v.size());
  out.has_list.assign(v.size(), false);
  for (uint32_t p : eligible) out.has_list[p] = true;
  // First pass: only the best min(L, 750) candidates of a row can reach pruning, so each row
  // keeps just those, by (distance, node), in a bounded heap. Distances are computed a tile at
  // a time: a block of candidate vectors copied together stays in cache while a block of rows
  // is compared with it, instead of every row streaming the whole column.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>({l, kCap, eligible.size() - 1}));
  const size_t dim = v.len[eligible[0]];
  // 64 rows per tile: every tile of candidates is copied once per 64 rows.
  constexpr size_t kRowTile = 64;
  const size_t col_tile = std::clamp<size_t>((size_t{128} << 10) / std::max<size_t>(dim * 4, 1), 64, 512);
  Progress* progress = current_progress();
  if (progress != nullptr) progress->set_total(eligible.size());
  parallel_ranges(eligible.size(), kRowTile, [&](size_t b, size_t e) {
    std::vector<float> tile(col_tile * dim), roots(col_tile), dists(col_tile);
    std::vector<std::vector<std::pair<uint32_t, float>>> best(kRowTile);
    // Per row, the heap's worst entry as (key, node), so that most candidates are turned
    // away by one comparison of keys; valid once the heap is full.
    std::vector<std::pair<float, uint32_t>> worst(kRowTile);
    for (size_t r0 = b; r0 < e; r0 += kRowTile) {
      const size_t r1 = std::min(e, r0 + kRowTile);
      if (progress != nullptr) progress->advance(r1 - r0);
      for (auto& h : best) h.clear();
      for (size_t c0 = 0; c0 < eligible.size(); c0 += col_tile) {
        const size_t c1 = std::min(eligible.size(), c0 + col_tile);
        for (size_t j = c0; j < c1; ++j) {
          std::copy_n(v.data[eligible[j]], dim, &tile[(j - c0) * dim]);
          roots[j - c0] = dist.root(eligible[j]);
        }
        for (size_t i = r0; i < r1; ++i) {
          const uint32_t p = eligible[i];
          dist.to_rows(p, roots.data(), tile.data(), c1 - c0, dim, dists.data());
          std::vector<std::pair<uint32_t, float>>& h = best[i - r0];
          std::pair<float, uint32_t>& w = worst[i - r0];
          for (size_t j = c0; j < c1; ++j) {
            const std::pair<uint32_t, float> cand{eligible[j], dists[j - c0]};
            if (cand.first == p) continue;
            if (h.size() < keep) {
              h.push_back(cand);
              std::push_heap(h.begin(), h.end(), by_distance);
              if (h.size() == keep) w = {dist_key(h.front().second), h.front().first};
              continue;
            }
            // by_distance(cand, h.front()), from the cached worst entry. While that key is
            // finite, a candidate that can win has a distance at most that key (a NaN has an
            // infinite key), which one comparison tells.
            if (keep == 0 || (!(cand.second <= w.first) && w.first != kInf)) continue;
            const float key = dist_key(cand.second);
            if (!(key < w.first || (key == w.first && cand.first < w.second))) continue;
            std::pop_heap(h.begin(), h.end(), by_distance);
            h.back() = cand;
            std::push_heap(h.begin(), h.end(), by_distance);
            w = {dist_key(h.front().second), h.front().first};
          }
        }
      }
      for (size_t i = r0; i < r1; ++i) {
        std::vector<std::pair<uint32_t, float>>& row = best[i - r0];
        std::sort(row.begin(), row.end(), by_distance);
        out.adj[eligible[i]] = prune(eligible[i], row, row.size(), alpha, r, kCap, saturate, dist);
      }
    }
  });
  // Second pass: reverse edges, pruning a list that grows past R.
  std::vector<std::pair<uint32_t, float>> ranked;
  for (uint32_t p : eligible) {
    const std::vector<uint32_t> list = out.adj[p];
    for (uint32_t x : list) {
      std::vector<uint32_t>& xl = out.adj[x];
      out.has_list[x] = true;
      if (std::find(xl.begin(), xl.end(), p) == xl.end()) xl.push_back(p);
      if (xl.size() <= r) continue;
      ranked.clear();
      for (uint32_t y : xl) ranked.emplace_back(y, dist(x, y));
      std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& c) {
        return dist_key(a.second) < dist_key(c.second);
      });
      xl = prune(x, ranked, ranked.size(), alpha, r, kCap, saturate, dist);
    }
  }
  out.entries = choose_hnsw_entry_ids(nodes);
  return out;
}

}  // namespace nimb
