// The Vamana graph: every node's neighbours chosen by alpha-robust pruning from its exactly
// ranked nearest candidates, then reverse edges added and over-full lists pruned again. The
// exhaustive first pass is spread over threads by rows; each row's candidates and pruning
// depend on nothing another row computes, so the graph does not depend on the thread count.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "index/ann_build.h"
#include "query/scoring.h"
#include "query/simd.h"
#include "util/parallel.h"
#include "util/progress.h"
#include "util/worker_pool.h"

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
  // operator()(a, b) for a copy x of a's vector (root() value rx) and copies of b's vectors
  // at rows + ks[j] * n (root() values roots[ks[j]]), n floats each, into out[j] for j < m:
  // the same arithmetic on the same values, by the row kernels.
  void between_rows(const float* x, float rx, const float* rows, const float* roots, const uint32_t* ks,
                    size_t m, size_t n, float* out) const {
    if (l2()) return simd::l2sq_rows_at(x, rows, ks, m, n, n, out);
    simd::dot_rows_at(x, rows, ks, m, n, n, out);
    for (size_t j = 0; j < m; ++j) {
      const float ry = roots[ks[j]];
      const float value = 1.0f - out[j] / (rx * ry);
      out[j] = rx == 0.0f || ry == 0.0f ? 1.0f : value;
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

// The candidates that pruning considers: the first min(count, cap) of them.
inline size_t pruned_count(size_t count, size_t cap, size_t candidates) {
  return std::min({count, std::max<size_t>(cap, 1), candidates});
}

// Pruning, with between(i, ks, count, out) writing the graph distances from candidate i to
// candidates ks[0..count) into out. A pick first lists the later candidates it must compare
// with, then has them measured together: a candidate's test reads only its own occlusion, so
// listing them first decides exactly what testing each in turn did, and the measuring runs as
// one block instead of one call (and one division chain) per pair.
template <typename Between>
std::vector<uint32_t> prune(uint32_t node, const std::vector<std::pair<uint32_t, float>>& candidates,
                            size_t count, double alpha, uint64_t r, size_t cap, bool saturate,
                            const Between& between) {
  const size_t c = pruned_count(count, cap, candidates.size());
  std::vector<double> occlusion(c, 0.0);
  std::vector<uint32_t> result;
  if (alpha + 1e-6 >= 1.0) {
    thread_local std::vector<uint32_t> ks;
    thread_local std::vector<float> dists;
    ks.resize(c);
    dists.resize(c);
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
        size_t m = 0;
        for (size_t k = i + 1; k < c; ++k) {
          if (occlusion[k] != kOccluded && occlusion[k] <= alpha) ks[m++] = static_cast<uint32_t>(k);
        }
        if (m == 0) continue;
        between(i, ks.data(), m, dists.data());
        for (size_t j = 0; j < m; ++j) {
          const size_t k = ks[j];
          const float e = dists[j];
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

// Pruning under the graph distance. The candidates' vectors are copied together first: a
// pick compares its vector with every later candidate, so each is read from the collection
// once instead of once per pick, and the comparisons run on copies that stay in cache.
std::vector<uint32_t> graph_prune(uint32_t node, const std::vector<std::pair<uint32_t, float>>& candidates,
                                  size_t count, double alpha, uint64_t r, size_t cap, bool saturate,
                                  const VectorSet& v, const GraphDistance& dist) {
  const size_t c = pruned_count(count, cap, candidates.size());
  const size_t dim = c > 0 ? v.len[candidates[0].first] : 0;
  thread_local std::vector<float> rows, roots;
  rows.resize(c * dim);
  roots.resize(c);
  for (size_t i = 0; i < c; ++i) {
    std::copy_n(v.data[candidates[i].first], dim, &rows[i * dim]);
    roots[i] = dist.root(candidates[i].first);
  }
  return prune(node, candidates, count, alpha, r, cap, saturate,
               [&](size_t i, const uint32_t* ks, size_t m, float* out) {
                 dist.between_rows(&rows[i * dim], roots[i], rows.data(), roots.data(), ks, m, dim, out);
               });
}

// The best `keep` candidates of one node by (distance key, node), in a bounded heap. The set
// it ends with does not depend on the order candidates are offered in.
class BestCandidates {
 public:
  explicit BestCandidates(size_t keep) : keep_(keep) {}
  void clear() { h_.clear(); }
  void offer(uint32_t node, float d) {
    if (h_.size() < keep_) {
      h_.emplace_back(node, d);
      std::push_heap(h_.begin(), h_.end(), by_distance);
      if (h_.size() == keep_) worst_ = {dist_key(h_.front().second), h_.front().first};
      return;
    }
    // by_distance(cand, h.front()), from the cached worst entry. While that key is finite, a
    // candidate that can win has a distance at most that key (a NaN has an infinite key),
    // which one comparison tells.
    if (keep_ == 0 || (!(d <= worst_.first) && worst_.first != kInf)) return;
    const float key = dist_key(d);
    if (!(key < worst_.first || (key == worst_.first && node < worst_.second))) return;
    std::pop_heap(h_.begin(), h_.end(), by_distance);
    h_.back() = {node, d};
    std::push_heap(h_.begin(), h_.end(), by_distance);
    worst_ = {dist_key(h_.front().second), h_.front().first};
  }
  // The key a candidate must beat (or tie with a smaller node) to enter; infinite while the
  // heap is not full.
  float bar() const { return h_.size() < keep_ || keep_ == 0 ? kInf : worst_.first; }
  // The candidates by ascending (distance, node).
  std::vector<std::pair<uint32_t, float>>& sorted() {
    std::sort(h_.begin(), h_.end(), by_distance);
    return h_;
  }

 private:
  size_t keep_;
  std::vector<std::pair<uint32_t, float>> h_;
  std::pair<float, uint32_t> worst_{kInf, 0};
};

// The eligible nodes grouped around k-means centres, so that the first pass can skip whole
// groups: for a node at distance D from a group's centre, no member lies closer than
// D - radius (triangle inequality). The geometry is Euclidean on the vectors for the L2
// metrics and on the normalised vectors for the others, whose distance 1 - cos is half the
// squared Euclidean distance between the normalised vectors. Members' vectors are copied
// together, group by group, so a visited group is one contiguous block for the same row
// kernels as the exhaustive pass: every distance that decides a list is computed exactly as
// there. Nodes the bounds cannot describe (non-finite or huge components; for the cosine
// distances a zero norm) are visited by every node, and such a node itself visits all.
class NodeGroups {
 public:
  NodeGroups(const VectorSet& v, const std::vector<uint32_t>& eligible, const GraphDistance& dist,
             size_t dim, size_t groups)
      : dim_(dim), l2_(dist.l2()) {
    const size_t n = eligible.size();
    bounded_.assign(n, true);
    points_.resize(l2_ ? 0 : n * dim);
    for (size_t i = 0; i < n; ++i) {
      const float* x = v.data[eligible[i]];
      // With no components there is no geometry to bound: every node visits all.
      bool ok = dim > 0 && (l2_ || (dist.root(eligible[i]) > 0.0f && std::isfinite(dist.root(eligible[i]))));
      double sq = 0.0;
      for (size_t t = 0; t < dim && ok; ++t) {
        ok = std::isfinite(x[t]) && std::fabs(x[t]) <= kHuge;
        sq += double(x[t]) * x[t];
      }
      // Products that fall below the float range lose up to 2^-149 each; next to a norm
      // this small that is no longer a relative error the margins cover.
      if (!l2_ && sq < 0x1p-100) ok = false;
      bounded_[i] = ok;
      if (!l2_ && ok) {
        const double inv = 1.0 / std::sqrt(sq);
        for (size_t t = 0; t < dim; ++t) points_[i * dim + t] = static_cast<float>(x[t] * inv);
      }
    }
    point_of_ = [this, &v, &eligible](size_t i) {
      return l2_ ? v.data[eligible[i]] : &points_[i * dim_];
    };
    std::vector<uint32_t> bounded_nodes;
    for (size_t i = 0; i < n; ++i) {
      if (bounded_[i]) {
        bounded_nodes.push_back(static_cast<uint32_t>(i));
      } else {
        unbounded_.push_back(static_cast<uint32_t>(i));
      }
    }
    const size_t k = std::min(std::max<size_t>(groups, 1), bounded_nodes.size());
    choose_centres(bounded_nodes, k);
    // Each bounded node joins its nearest centre (the first of equals).
    std::vector<uint32_t> group_of(bounded_nodes.size());
    parallel_ranges(bounded_nodes.size(), 1024, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) group_of[i] = nearest_centre(point_of_(bounded_nodes[i]), k);
    });
    begin_.assign(k + 2, 0);
    for (uint32_t g : group_of) ++begin_[g + 1];
    begin_[k + 1] = unbounded_.size();  // the last group: nodes every node visits
    for (size_t g = 0; g <= k; ++g) begin_[g + 1] += begin_[g];
    members_.resize(n);
    std::vector<size_t> fill(begin_.begin(), begin_.end() - 1);
    for (size_t i = 0; i < bounded_nodes.size(); ++i) members_[fill[group_of[i]]++] = bounded_nodes[i];
    for (uint32_t u : unbounded_) members_[fill[k]++] = u;
    radius_.assign(k, 0.0);
    for (size_t g = 0; g < k; ++g) {
      const float* c = &centres_[g * dim_];
      for (size_t m = begin_[g]; m < begin_[g + 1]; ++m) {
        const float* x = point_of_(members_[m]);
        double sq = 0.0;
        for (size_t t = 0; t < dim_; ++t) sq += (double(x[t]) - c[t]) * (double(x[t]) - c[t]);
        radius_[g] = std::max(radius_[g], std::sqrt(sq));
      }
    }
    rows_.resize(n * dim_);
    roots_.resize(n);
    parallel_ranges(n, 1024, [&](size_t b, size_t e) {
      for (size_t m = b; m < e; ++m) {
        std::copy_n(v.data[eligible[members_[m]]], dim_, &rows_[m * dim_]);
        roots_[m] = dist.root(eligible[members_[m]]);
      }
    });
  }

  size_t groups() const { return radius_.size(); }
  bool bounded(size_t i) const { return bounded_[i]; }
  // Group g's members (eligible indexes), their vectors and their roots; group groups() holds
  // the unbounded nodes.
  size_t begin(size_t g) const { return begin_[g]; }
  size_t end(size_t g) const { return begin_[g + 1]; }
  uint32_t member(size_t m) const { return members_[m]; }
  const float* rows(size_t m) const { return rows_.data() + m * dim_; }
  const float* roots(size_t m) const { return roots_.data() + m; }

  // For node i (bounded): each group's lower bound on the distance key of its members, the
  // margin for float rounding taken off.
  void lower_bounds(size_t i, std::vector<float>* out) const {
    const size_t k = groups();
    out->resize(k);
    const float* p = point_of_(i);
    // Relative error allowed for a float sum of dim + a few products, and the absolute error
    // of products below the float range (2^-149 each).
    const double delta = double(dim_ + 16) * 0x1p-22;
    const double tiny = double(dim_ + 16) * 0x1p-148;
    for (size_t g = 0; g < k; ++g) {
      const double sq = double(simd::l2sq(p, &centres_[g * dim_], dim_)) - tiny;
      const double d = std::sqrt(std::max(sq, 0.0)) * (1.0 - delta);
      // Normalised vectors are rounded to float: each lies within 2^-22 of the exact one.
      double lb = d - radius_[g] * (1.0 + 1e-9) - (l2_ ? 0.0 : 2 * 0x1p-22);
      if (!(lb > 0.0)) {
        (*out)[g] = 0.0f;
        continue;
      }
      // The row kernels' own rounding: relative for squared distances, absolute for 1 - cos.
      const double key = l2_ ? lb * lb * (1.0 - delta) - tiny : lb * lb / 2.0 - delta;
      (*out)[g] = key > 0.0 ? static_cast<float>(key * (1.0 - 1e-6)) : 0.0f;
    }
  }

 private:
  static constexpr double kHuge = 1e16;

  // Centres by a few rounds of k-means over a sample of the bounded nodes, started from
  // evenly spaced nodes; deterministic whatever the thread count.
  void choose_centres(const std::vector<uint32_t>& nodes, size_t k) {
    centres_.clear();
    if (k == 0) return;
    const size_t sample_size = std::min(nodes.size(), k * 32);
    std::vector<uint32_t> sample(sample_size);
    for (size_t s = 0; s < sample_size; ++s) sample[s] = nodes[s * nodes.size() / sample_size];
    centres_.resize(k * dim_);
    for (size_t g = 0; g < k; ++g) {
      std::copy_n(point_of_(sample[g * sample_size / k]), dim_, &centres_[g * dim_]);
    }
    std::vector<uint32_t> assign(sample_size);
    for (int round = 0; round < 6; ++round) {
      parallel_ranges(sample_size, 256, [&](size_t b, size_t e) {
        for (size_t s = b; s < e; ++s) assign[s] = nearest_centre(point_of_(sample[s]), k);
      });
      std::vector<double> sum(k * dim_, 0.0);
      std::vector<size_t> count(k, 0);
      for (size_t s = 0; s < sample_size; ++s) {
        const float* x = point_of_(sample[s]);
        double* acc = &sum[assign[s] * dim_];
        for (size_t t = 0; t < dim_; ++t) acc[t] += x[t];
        ++count[assign[s]];
      }
      for (size_t g = 0; g < k; ++g) {
        if (count[g] == 0) continue;  // an empty centre stays where it was
        for (size_t t = 0; t < dim_; ++t) {
          centres_[g * dim_ + t] = static_cast<float>(sum[g * dim_ + t] / double(count[g]));
        }
      }
    }
  }

  uint32_t nearest_centre(const float* x, size_t k) const {
    uint32_t best = 0;
    float best_d = kInf;
    for (size_t g = 0; g < k; ++g) {
      const float d = simd::l2sq(x, &centres_[g * dim_], dim_);
      if (d < best_d) {
        best_d = d;
        best = static_cast<uint32_t>(g);
      }
    }
    return best;
  }

  size_t dim_;
  bool l2_;
  std::vector<bool> bounded_;            // by eligible index
  std::vector<float> points_;            // normalised vectors (cosine distances only)
  std::function<const float*(size_t)> point_of_;
  std::vector<uint32_t> unbounded_;
  std::vector<float> centres_;           // groups x dim
  std::vector<double> radius_;           // per group
  std::vector<size_t> begin_;            // group g: members_[begin_[g], begin_[g + 1])
  std::vector<uint32_t> members_;        // eligible indexes, group by group
  std::vector<float> rows_;              // their vectors, in the same order
  std::vector<float> roots_;
};

}  // namespace

std::vector<uint32_t> robust_prune(uint32_t node, const std::vector<std::pair<uint32_t, float>>& candidates,
                                   size_t count, const VectorSet& v, double alpha, uint64_t r,
                                   size_t cap, bool saturate, uint32_t metric) {
  return prune(node, candidates, count, alpha, r, cap, saturate,
               [&](size_t i, const uint32_t* ks, size_t m, float* out) {
                 const uint32_t a = candidates[i].first;
                 for (size_t j = 0; j < m; ++j) {
                   const uint32_t b = candidates[ks[j]].first;
                   out[j] = vamana_dist(v.data[a], v.len[a], v.data[b], v.len[b], metric);
                 }
               });
}

namespace {

// First pass, every pair: distances are computed a tile at a time, a block of candidate
// vectors copied together staying in cache while a block of rows is compared with it.
void exhaustive_first_pass(const VectorSet& v, const std::vector<uint32_t>& eligible,
                           const GraphDistance& dist, size_t keep, size_t dim,
                           const std::function<void(size_t, BestCandidates&)>& done) {
  // 64 rows per tile: every tile of candidates is copied once per 64 rows.
  constexpr size_t kRowTile = 64;
  const size_t col_tile = std::clamp<size_t>((size_t{128} << 10) / std::max<size_t>(dim * 4, 1), 64, 512);
  Progress* progress = current_progress();
  parallel_ranges(eligible.size(), kRowTile, [&](size_t b, size_t e) {
    std::vector<float> tile(col_tile * dim), roots(col_tile), dists(col_tile);
    std::vector<BestCandidates> best(kRowTile, BestCandidates(keep));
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
          for (size_t j = c0; j < c1; ++j) {
            if (eligible[j] != p) best[i - r0].offer(eligible[j], dists[j - c0]);
          }
        }
      }
      for (size_t i = r0; i < r1; ++i) done(i, best[i - r0]);
    }
  });
}

// First pass by groups: a node visits the groups in order of their lower bounds and stops at
// the first whose bound its candidates already beat. The candidates it skips could not have
// entered its list, and offering one more never changes it, so the lists are those of the
// exhaustive pass. Nodes are taken 64 at a time from one group (they need much the same
// groups), and each group one of them needs is compared with all of those that need it
// while its rows stay in cache.
void grouped_first_pass(const VectorSet& v, const std::vector<uint32_t>& eligible,
                        const GraphDistance& dist, size_t keep, size_t dim, size_t groups,
                        const std::function<void(size_t, BestCandidates&)>& done) {
  constexpr size_t kBlock = 64;
  const NodeGroups g(v, eligible, dist, dim, groups);
  const size_t k = g.groups();
  Progress* progress = current_progress();
  parallel_ranges(eligible.size(), kBlock, [&](size_t b, size_t e) {
    std::vector<BestCandidates> best(kBlock, BestCandidates(keep));
    std::vector<std::vector<float>> bounds(kBlock);
    std::vector<float> block_min(k), dists;
    std::vector<uint32_t> order(k);
    auto visit = [&](size_t i, BestCandidates& into, size_t group) {
      const uint32_t p = eligible[i];
      const size_t m0 = g.begin(group), m1 = g.end(group);
      dists.resize(m1 - m0);
      dist.to_rows(p, g.roots(m0), g.rows(m0), m1 - m0, dim, dists.data());
      for (size_t m = m0; m < m1; ++m) {
        const uint32_t x = eligible[g.member(m)];
        if (x != p) into.offer(x, dists[m - m0]);
      }
    };
    for (size_t m0 = b; m0 < e; m0 += kBlock) {
      const size_t count = std::min(e, m0 + kBlock) - m0;
      std::fill(block_min.begin(), block_min.end(), kInf);
      for (size_t j = 0; j < count; ++j) {
        const size_t i = g.member(m0 + j);
        best[j].clear();
        visit(i, best[j], k);  // the nodes no bound describes
        if (g.bounded(i)) {
          g.lower_bounds(i, &bounds[j]);
        } else {
          bounds[j].assign(k, 0.0f);  // visits every group
        }
        for (size_t group = 0; group < k; ++group) block_min[group] = std::min(block_min[group], bounds[j][group]);
      }
      for (size_t group = 0; group < k; ++group) order[group] = static_cast<uint32_t>(group);
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t c) {
        return block_min[a] < block_min[c] || (block_min[a] == block_min[c] && a < c);
      });
      for (uint32_t group : order) {
        // Groups come by the block's smallest bound: once that is beyond every node's bar,
        // no node needs this group or any later one. Strictly beyond: a member at the bar's
        // distance could still win on its node number.
        bool needed = false;
        for (size_t j = 0; j < count && !needed; ++j) needed = block_min[group] <= best[j].bar();
        if (!needed) break;
        for (size_t j = 0; j < count; ++j) {
          if (bounds[j][group] <= best[j].bar()) visit(g.member(m0 + j), best[j], group);
        }
      }
      for (size_t j = 0; j < count; ++j) done(g.member(m0 + j), best[j]);
      if (progress != nullptr) progress->advance(count);
    }
  });
}

void run_first_pass(const VectorSet& v, const std::vector<uint32_t>& eligible,
                    const GraphDistance& dist, size_t keep, size_t dim,
                    const VamanaFirstPass& first_pass,
                    const std::function<void(size_t, BestCandidates&)>& done) {
  const bool grouped = first_pass.search == CandidateSearch::kGrouped ||
                       (first_pass.search == CandidateSearch::kAuto &&
                        eligible.size() >= kGroupedFirstPassFrom);
  if (grouped) {
    const size_t groups = first_pass.groups != 0
                              ? first_pass.groups
                              : static_cast<size_t>(ceil_sqrt(eligible.size()));
    grouped_first_pass(v, eligible, dist, keep, dim, groups, done);
  } else {
    exhaustive_first_pass(v, eligible, dist, keep, dim, done);
  }
}

std::vector<uint32_t> eligible_nodes(const VectorSet& v) {
  std::vector<uint32_t> eligible;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v.len[i] == v.len[0]) eligible.push_back(static_cast<uint32_t>(i));
  }
  return eligible;
}

constexpr size_t kCandidateCap = 750;

}  // namespace

std::vector<std::vector<std::pair<uint32_t, float>>> vamana_candidates(
    const DenseNodes& nodes, uint64_t l, uint32_t metric, const VamanaFirstPass& first_pass) {
  const VectorSet& v = nodes.vectors;
  if (v.size() == 0) return {};
  const std::vector<uint32_t> eligible = eligible_nodes(v);
  const GraphDistance dist(v, metric);
  const size_t keep = static_cast<size_t>(std::min<uint64_t>({l, kCandidateCap, eligible.size() - 1}));
  std::vector<std::vector<std::pair<uint32_t, float>>> out(eligible.size());
  run_first_pass(v, eligible, dist, keep, v.len[eligible[0]], first_pass,
                 [&](size_t i, BestCandidates& best) { out[i] = best.sorted(); });
  return out;
}

namespace {

// The reverse edges of the second pass: for each node p in order, p is added to the list of
// every node x on p's list as it stands when p's turn comes (add(x, p)). Done in that order
// on one thread, each step can depend on all before it. On several threads the result is the
// same: a list is only ever changed by the thread that owns its node (x modulo the thread
// count), which applies the additions for it in order of p; and the calling thread reads p's
// list only once every addition queued for p has been applied. The calling thread only
// queues; the owners prune.
template <typename Add>
void apply_reverse_edges(NodeGraph& out, const std::vector<uint32_t>& eligible, unsigned threads, const Add& add) {
  if (threads <= 1 || eligible.size() < 2) {
    for (uint32_t p : eligible) {
      const std::vector<uint32_t> list = out.adj[p];
      for (uint32_t x : list) {
        out.has_list[x] = true;
        add(x, p);
      }
    }
    return;
  }
  constexpr uint32_t kNobody = std::numeric_limits<uint32_t>::max();
  constexpr uint32_t kRoom = kNobody - 1;  // the caller waits for the queues to shrink
  constexpr size_t kQueuedLimit = size_t{1} << 20;
  struct Lane {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, uint32_t>> queue;  // (x, p), in order of p
    bool closed = false;
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  for (unsigned t = 0; t < threads; ++t) lanes.push_back(std::make_unique<Lane>());
  std::vector<std::atomic<uint32_t>> pending(out.adj.size());  // queued, not yet applied, per x
  std::atomic<size_t> queued{0};
  std::atomic<uint32_t> waiting_for{kNobody};
  std::atomic<bool> failed{false};
  std::mutex wait_mu, error_mu;
  std::condition_variable wait_cv;
  std::exception_ptr error;
  auto wake_caller = [&] {
    std::lock_guard<std::mutex> lock(wait_mu);
    wait_cv.notify_all();
  };
  auto owner = [&](Lane& lane) {
    std::vector<std::pair<uint32_t, uint32_t>> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(lane.mu);
        lane.cv.wait(lock, [&] { return !lane.queue.empty() || lane.closed; });
        if (lane.queue.empty()) return;
        batch.swap(lane.queue);
      }
      for (const auto& [x, p] : batch) {
        // After a failure the rest are only counted off, so the caller never waits forever.
        if (!failed.load(std::memory_order_relaxed)) {
          try {
            add(x, p);
          } catch (...) {
            std::lock_guard<std::mutex> lock(error_mu);
            if (!error) error = std::current_exception();
            failed.store(true);
          }
        }
        if (pending[x].fetch_sub(1) == 1 && waiting_for.load() == x) wake_caller();
      }
      const size_t left = queued.fetch_sub(batch.size()) - batch.size();
      if (left <= kQueuedLimit / 2 && waiting_for.load() == kRoom) wake_caller();
      batch.clear();
    }
  };
  // Closes the queues and joins the owners however the caller's loop ends.
  struct Owners {
    std::vector<std::unique_ptr<Lane>>& lanes;
    std::vector<std::thread> threads;
    void join() {
      for (auto& lane : lanes) {
        {
          std::lock_guard<std::mutex> lock(lane->mu);
          lane->closed = true;
        }
        lane->cv.notify_one();
      }
      for (std::thread& t : threads) t.join();
      threads.clear();
    }
    ~Owners() { join(); }
  } owners{lanes, {}};
  for (unsigned t = 0; t < threads; ++t) owners.threads.emplace_back(owner, std::ref(*lanes[t]));
  auto wait_until = [&](uint32_t what, auto&& ready) {
    if (ready()) return;
    waiting_for.store(what);
    std::unique_lock<std::mutex> lock(wait_mu);
    wait_cv.wait(lock, ready);
    waiting_for.store(kNobody);
  };
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> staged(threads);
  for (uint32_t p : eligible) {
    wait_until(p, [&] { return pending[p].load() == 0; });
    if (failed.load()) break;
    for (uint32_t x : out.adj[p]) {
      out.has_list[x] = true;
      pending[x].fetch_add(1);
      staged[x % threads].emplace_back(x, p);
    }
    for (unsigned t = 0; t < threads; ++t) {
      if (staged[t].empty()) continue;
      queued.fetch_add(staged[t].size());
      {
        std::lock_guard<std::mutex> lock(lanes[t]->mu);
        std::vector<std::pair<uint32_t, uint32_t>>& q = lanes[t]->queue;
        q.insert(q.end(), staged[t].begin(), staged[t].end());
      }
      lanes[t]->cv.notify_one();
      staged[t].clear();
    }
    wait_until(kRoom, [&] { return queued.load() <= kQueuedLimit; });
  }
  owners.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace

NodeGraph build_vamana_graph(const DenseNodes& nodes, uint64_t r, uint64_t l, double alpha,
                             bool saturate, uint32_t metric, const VamanaFirstPass& first_pass) {
  constexpr size_t kCap = kCandidateCap;
  const VectorSet& v = nodes.vectors;
  NodeGraph out;
  if (v.size() == 0) return out;
  if (!(alpha > 0.0)) alpha = 1.2;
  const std::vector<uint32_t> eligible = eligible_nodes(v);
  const GraphDistance dist(v, metric);
  out.adj.resize(v.size());
  out.has_list.assign(v.size(), false);
  for (uint32_t p : eligible) out.has_list[p] = true;
  // First pass: only the best min(L, 750) candidates of a row can reach pruning, so each row
  // keeps just those, by (distance, node), in a bounded heap.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>({l, kCap, eligible.size() - 1}));
  const size_t dim = v.len[eligible[0]];
  Progress* progress = current_progress();
  if (progress != nullptr) progress->set_total(eligible.size());
  auto done = [&](size_t i, BestCandidates& best) {
    std::vector<std::pair<uint32_t, float>>& row = best.sorted();
    out.adj[eligible[i]] = graph_prune(eligible[i], row, row.size(), alpha, r, kCap, saturate, v, dist);
  };
  run_first_pass(v, eligible, dist, keep, dim, first_pass, done);
  // Second pass: reverse edges, pruning a list that grows past R.
  struct Scratch {
    std::vector<std::pair<uint32_t, float>> ranked;
    std::vector<float> rows, roots, dists;
  };
  // Adds p to x's list and prunes the list if it grew past R. An over-full list's distances
  // are measured as one block of copied rows.
  auto add_reverse_edge = [&](uint32_t x, uint32_t p, Scratch& s) {
    std::vector<uint32_t>& xl = out.adj[x];
    if (std::find(xl.begin(), xl.end(), p) == xl.end()) xl.push_back(p);
    if (xl.size() <= r) return;
    s.rows.resize(xl.size() * dim);
    s.roots.resize(xl.size());
    s.dists.resize(xl.size());
    for (size_t j = 0; j < xl.size(); ++j) {
      std::copy_n(v.data[xl[j]], dim, &s.rows[j * dim]);
      s.roots[j] = dist.root(xl[j]);
    }
    dist.to_rows(x, s.roots.data(), s.rows.data(), xl.size(), dim, s.dists.data());
    s.ranked.clear();
    for (size_t j = 0; j < xl.size(); ++j) s.ranked.emplace_back(xl[j], s.dists[j]);
    std::stable_sort(s.ranked.begin(), s.ranked.end(), [](const auto& a, const auto& c) {
      return dist_key(a.second) < dist_key(c.second);
    });
    xl = graph_prune(x, s.ranked, s.ranked.size(), alpha, r, kCap, saturate, v, dist);
  };
  const unsigned threads = first_pass.reverse_edge_threads != 0 ? first_pass.reverse_edge_threads
                                                                 : worker_pool_size();
  apply_reverse_edges(out, eligible, threads, [&](uint32_t x, uint32_t p) {
    thread_local Scratch scratch;
    add_reverse_edge(x, p, scratch);
  });
  out.entries = choose_hnsw_entry_ids(nodes);
  return out;
}

}  // namespace nimb
