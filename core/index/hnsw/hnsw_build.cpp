// The layered graph construction, its neighbour selection and entry points. Levels come from
// node positions, so a build needs no random source; scores of one insertion are computed on
// the calling thread in a fixed order, and only independent per-node work (entry points,
// near-duplicate detection) is spread over threads.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <cstdint>

#include "index/ann_build.h"
#include "query/scoring.h"
#include "query/simd.h"
#include "util/parallel.h"
#include "util/progress.h"

namespace nimb {
namespace {

constexpr float kNearDuplicate = 1e-4f;

float l2_between(const VectorSet& v, uint32_t a, uint32_t b) {
  return simd::l2sq(v.data[a], v.data[b], std::min(v.len[a], v.len[b]));
}

struct Link {
  uint32_t node;
  float dist;  // vamana_dist from the list's owner, for pruning
};
using LinkList = std::vector<Link>;

// The neighbour lists of every level: level 0 as one list per node, upper levels as maps
// (few nodes reach them).
class Layers {
 public:
  Layers(size_t n, int top) : base_(n), upper_(static_cast<size_t>(top)) {}
  const LinkList* find(int level, uint32_t x) const {
    if (level == 0) return &base_[x];
    const auto& m = upper_[static_cast<size_t>(level) - 1];
    auto it = m.find(x);
    return it == m.end() ? nullptr : &it->second;
  }
  // Creates an empty list when x has none at that level. References stay valid.
  LinkList& get(int level, uint32_t x) {
    return level == 0 ? base_[x] : upper_[static_cast<size_t>(level) - 1][x];
  }
  std::vector<LinkList>& base() { return base_; }

 private:
  std::vector<LinkList> base_;
  std::vector<std::unordered_map<uint32_t, LinkList>> upper_;
};

class Builder {
 public:
  Builder(const VectorSet& v, uint32_t metric, int top)
      : v_(v), metric_(metric), layers_(v.size(), top), stamp_(v.size(), 0) {}

  Layers& layers() { return layers_; }

  float score_of(const float* q, size_t qn, uint32_t x) const {
    return score(q, qn, v_.data[x], v_.len[x], metric_);
  }

  // Greedy descent on one level from e: move to a strictly better neighbour until a scan of
  // the current node's list changes nothing.
  uint32_t greedy(int level, uint32_t e, const float* q, size_t qn) const {
    float best = score_key(score_of(q, qn, e));
    for (;;) {
      const LinkList* list = layers_.find(level, e);
      if (list == nullptr) return e;
      bool changed = false;
      for (const Link& l : *list) {
        const float s = score_key(score_of(q, qn, l.node));
        if (s > best) {
          best = s;
          e = l.node;
          changed = true;
        }
      }
      if (!changed) return e;
    }
  }

  // Best-first search of one level from entry: at most 4 * ef pops, every unvisited neighbour
  // of a popped node scored and kept; the best ef, ties in the order they were scored.
  std::vector<uint32_t> search(int level, uint32_t entry, const float* q, size_t qn, uint64_t ef) {
    if (++epoch_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      epoch_ = 1;
    }
    results_.clear();
    heap_.clear();
    stamp_[entry] = epoch_;
    results_.push_back({score_of(q, qn, entry), entry, 0});
    heap_.push_back(results_.back());
    const uint64_t max_pops = sat_mul(ef, 4);
    uint64_t pops = 0;
    auto heap_less = [](const Cand& a, const Cand& b) {
      const float ka = score_key(a.s), kb = score_key(b.s);
      return ka < kb || (ka == kb && a.node > b.node);
    };
    while (!heap_.empty() && pops < max_pops) {
      std::pop_heap(heap_.begin(), heap_.end(), heap_less);
      const uint32_t node = heap_.back().node;
      heap_.pop_back();
      ++pops;
      const LinkList* list = layers_.find(level, node);
      if (list == nullptr) continue;
      fresh_.clear();
      for (const Link& l : *list) {
        if (stamp_[l.node] == epoch_) continue;
        stamp_[l.node] = epoch_;
        fresh_.push_back(l.node);
        __builtin_prefetch(v_.data[l.node]);
      }
      for (uint32_t x : fresh_) {
        results_.push_back({score_of(q, qn, x), x, static_cast<uint32_t>(results_.size())});
        heap_.push_back(results_.back());
        std::push_heap(heap_.begin(), heap_.end(), heap_less);
      }
    }
    auto better = [](const Cand& a, const Cand& b) {
      const float ka = score_key(a.s), kb = score_key(b.s);
      return ka > kb || (ka == kb && a.seq < b.seq);
    };
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(ef, results_.size()));
    std::partial_sort(results_.begin(), results_.begin() + static_cast<ptrdiff_t>(keep),
                      results_.end(), better);
    std::vector<uint32_t> out(keep);
    for (size_t i = 0; i < keep; ++i) out[i] = results_[i].node;
    return out;
  }

 private:
  struct Cand {
    float s;
    uint32_t node;
    uint32_t seq;
  };
  const VectorSet& v_;
  uint32_t metric_;
  Layers layers_;
  std::vector<uint32_t> stamp_;
  uint32_t epoch_ = 0;
  std::vector<Cand> results_, heap_;
  std::vector<uint32_t> fresh_;
};

// SplitMix64 step, then a xorshift scramble, of i + 1: a uniform number in [0, 1).
double level_uniform(uint64_t i) {
  uint64_t z = 0x9E3779B97F4A7C15ull * (i + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  z ^= z << 13;
  z ^= z >> 7;
  z ^= z << 17;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// The medoid of the eligible nodes (smallest sum of squared distances, each a float distance
// summed in double in node order; earliest wins a tie). The sums are first estimated in
// O(n d) as n|x|^2 - 2 x.S + sum |y|^2; only nodes whose estimate is within its error bound
// of the best are summed directly, so the same node wins as with direct sums for all.
uint32_t medoid(const VectorSet& v, const std::vector<uint32_t>& eligible) {
  const size_t e = eligible.size();
  const size_t d = v.len[eligible[0]];
  std::vector<double> sum(d, 0.0), sq(e);
  double total_sq = 0.0, max_sq = 0.0;
  for (size_t i = 0; i < e; ++i) {
    const float* x = v.data[eligible[i]];
    double s = 0.0;
    for (size_t j = 0; j < d; ++j) {
      sum[j] += x[j];
      s += static_cast<double>(x[j]) * x[j];
    }
    sq[i] = s;
    total_sq += s;
    max_sq = std::max(max_sq, s);
  }
  double sum_norm = 0.0;
  for (double s : sum) sum_norm += s * s;
  sum_norm = std::sqrt(sum_norm);
  const double rel = static_cast<double>(d + 4) * 0x1.0p-22 + static_cast<double>(d + e + 4) * 0x1.0p-50;
  std::vector<double> est(e), tol(e);
  parallel_ranges(e, 1024, [&](size_t b, size_t end) {
    for (size_t i = b; i < end; ++i) {
      const float* x = v.data[eligible[i]];
      double dot = 0.0;
      for (size_t j = 0; j < d; ++j) dot += x[j] * sum[j];
      const double en = static_cast<double>(e);
      est[i] = en * sq[i] - 2.0 * dot + total_sq;
      tol[i] = rel * (en * sq[i] + 2.0 * std::sqrt(sq[i]) * sum_norm + total_sq);
    }
  });
  // Float distances may overflow where the estimate does not: then every node is summed.
  const bool overflow_risk = max_sq > 1e36;
  double best_hi = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < e; ++i) best_hi = std::min(best_hi, est[i] + tol[i]);
  std::vector<size_t> cands;
  for (size_t i = 0; i < e; ++i) {
    if (overflow_risk || !(est[i] - tol[i] > best_hi)) cands.push_back(i);
  }
  std::vector<double> direct(cands.size());
  parallel_ranges(cands.size(), 1, [&](size_t b, size_t end) {
    for (size_t c = b; c < end; ++c) {
      const float* x = v.data[eligible[cands[c]]];
      double s = 0.0;
      for (size_t j = 0; j < e; ++j) s += simd::l2sq(x, v.data[eligible[j]], d);
      direct[c] = s;
    }
  });
  size_t best = 0;
  for (size_t c = 1; c < cands.size(); ++c) {
    if (direct[c] < direct[best]) best = c;
  }
  return eligible[cands[best]];
}

}  // namespace

int hnsw_level(uint64_t i, double mult) {
  const double level = std::floor(-std::log(std::max(level_uniform(i), 1e-10)) * mult);
  return level < 0.0 ? 0 : static_cast<int>(level);
}

std::vector<bool> near_duplicate_flags(const VectorSet& v) {
  const size_t n = v.size();
  std::vector<bool> near(n, false);
  if (n < 2) return near;
  const size_t d = v.len[0];
  for (size_t i = 1; i < n; ++i) {
    if (v.len[i] != d) return std::vector<bool>(n, true);
  }
  // A pair within squared distance 1e-4 lies within 0.01 along every unit direction: four
  // fixed directions filter the pairs before any distance is computed. The radius allows for
  // the rounding of the float distance, the slack for that of the projections.
  constexpr int kDirs = 4;
  std::vector<double> dir(kDirs * d);
  uint64_t state = 0x6E696D62;  // fixed: the result does not depend on the directions
  for (int k = 0; k < kDirs; ++k) {
    double norm = 0.0;
    for (size_t j = 0; j < d; ++j) {
      state += 0x9E3779B97F4A7C15ull;
      uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      const double x = static_cast<double>(z >> 11) * 0x1.0p-53 - 0.5;
      dir[k * d + j] = x;
      norm += x * x;
    }
    norm = std::sqrt(norm);
    for (size_t j = 0; j < d; ++j) dir[k * d + j] = norm > 0 ? dir[k * d + j] / norm : 0.0;
  }
  std::vector<double> proj(kDirs * n), slack(n);
  double max_slack = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const float* x = v.data[i];
    double abs_sum = 0.0;
    for (size_t j = 0; j < d; ++j) abs_sum += std::fabs(static_cast<double>(x[j]));
    for (int k = 0; k < kDirs; ++k) {
      double p = 0.0;
      for (size_t j = 0; j < d; ++j) p += x[j] * dir[k * d + j];
      proj[k * n + i] = p;
    }
    slack[i] = static_cast<double>(d + 2) * 0x1.0p-50 * abs_sum;
    max_slack = std::max(max_slack, slack[i]);
  }
  const double radius = 0.01 * std::sqrt(1.0 + static_cast<double>(d + 2) * 0x1.0p-20);
  // Nodes go into cells of a grid over the first three projections, each cell as wide as the
  // largest radius a pair can need; a close pair lies in the same or neighbouring cells.
  const double cell = radius + 2 * max_slack;
  auto coord = [&](int k, size_t i) {
    const double c = std::floor(proj[k * n + i] / cell);
    return static_cast<int64_t>(std::clamp(c, -0x1.0p62, 0x1.0p62));
  };
  struct Key {
    int64_t c[3];
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint64_t h = 0x9E3779B97F4A7C15ull;
      for (int64_t c : k.c) h = (h ^ static_cast<uint64_t>(c)) * 0xBF58476D1CE4E5B9ull;
      return static_cast<size_t>(h ^ (h >> 31));
    }
  };
  std::vector<Key> keys(n);
  std::unordered_map<Key, std::vector<uint32_t>, KeyHash> cells;
  for (size_t i = 0; i < n; ++i) {
    keys[i] = Key{{coord(0, i), coord(1, i), coord(2, i)}};
    cells[keys[i]].push_back(static_cast<uint32_t>(i));
  }
  std::mutex mu;
  parallel_ranges(n, 4096, [&](size_t b, size_t e) {
    std::vector<uint32_t> found;
    for (size_t a = b; a < e; ++a) {
      for (int64_t d0 = -1; d0 <= 1; ++d0) {
        for (int64_t d1 = -1; d1 <= 1; ++d1) {
          for (int64_t d2 = -1; d2 <= 1; ++d2) {
            auto it = cells.find(Key{{keys[a].c[0] + d0, keys[a].c[1] + d1, keys[a].c[2] + d2}});
            if (it == cells.end()) continue;
            for (uint32_t c : it->second) {
              if (c <= a) continue;  // each pair once
              const double r = radius + slack[a] + slack[c];
              bool close = true;
              for (int k = 0; k < kDirs && close; ++k) {
                close = std::fabs(proj[k * n + a] - proj[k * n + c]) <= r;
              }
              if (close && simd::l2sq(v.data[a], v.data[c], d) < kNearDuplicate) {
                found.push_back(static_cast<uint32_t>(a));
                found.push_back(c);
              }
            }
          }
        }
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    for (uint32_t x : found) near[x] = true;
  });
  return near;
}

std::vector<uint32_t> select_neighbors_heuristic(const VectorSet& v, const std::vector<uint32_t>& cands,
                                                 uint64_t limit, const std::vector<bool>* near) {
  if (limit >= cands.size()) return cands;
  std::vector<uint32_t> taken;
  taken.reserve(static_cast<size_t>(limit));
  for (uint32_t c : cands) {
    if (taken.size() >= limit) break;
    bool duplicate = false;
    if (near == nullptr || (*near)[c]) {
      for (uint32_t t : taken) {
        if (near != nullptr && !(*near)[t]) continue;
        if (l2_between(v, c, t) < kNearDuplicate) {
          duplicate = true;
          break;
        }
      }
    }
    if (!duplicate) taken.push_back(c);
  }
  return taken;
}

std::vector<uint32_t> choose_hnsw_entry_ids(const DenseNodes& nodes) {
  const VectorSet& v = nodes.vectors;
  if (v.size() == 0) return {};
  std::vector<uint32_t> eligible;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v.len[i] == v.len[0]) eligible.push_back(static_cast<uint32_t>(i));
  }
  const size_t e = eligible.size();
  const size_t k = std::min<uint64_t>(e, std::max<uint64_t>(8, ceil_sqrt(e)));
  uint32_t first = medoid(v, eligible);
  // A repeated id names its first node.
  for (uint32_t i : eligible) {
    if (nodes.id(i) == nodes.id(first)) {
      first = i;
      break;
    }
  }
  const size_t first_at = static_cast<size_t>(std::find(eligible.begin(), eligible.end(), first) - eligible.begin());
  std::vector<uint32_t> chosen;
  for (size_t i : farthest_points(v, &eligible, first_at, k)) chosen.push_back(eligible[i]);
  return chosen;
}

NodeGraph build_hnsw_graph(const DenseNodes& nodes, uint64_t m, uint32_t metric) {
  const VectorSet& v = nodes.vectors;
  const size_t n = v.size();
  NodeGraph out;
  if (n == 0) return out;
  const double mult = 1.0 / std::max(std::log(static_cast<double>(m)), 1e-10);
  std::vector<int> level(n);
  int top = 0;
  for (size_t i = 0; i < n; ++i) {
    level[i] = hnsw_level(i, mult);
    top = std::max(top, level[i]);
  }
  const std::vector<bool> near = near_duplicate_flags(v);
  const uint64_t ef_c = std::max<uint64_t>(m, 16);
  Builder b(v, metric, top);
  Layers& layers = b.layers();
  auto vamana = [&](uint32_t a, uint32_t c) {
    return vamana_dist(v.data[a], v.len[a], v.data[c], v.len[c], metric);
  };
  std::vector<uint32_t> ranked;
  uint32_t ep = 0;
  Progress* progress = current_progress();
  if (progress != nullptr) progress->set_total(n);
  for (size_t fi = 0; fi < n; ++fi) {
    if (progress != nullptr) progress->advance();
    const auto f = static_cast<uint32_t>(fi);
    const float* q = v.data[f];
    const size_t qn = v.len[f];
    const int lf = level[f];
    const int ep_level = level[ep];
    uint32_t e = ep;
    for (int lev = top; lev > lf; --lev) e = b.greedy(lev, e, q, qn);
    for (int g = std::min(top, lf); g >= 0; --g) {
      const uint64_t limit = g == 0 ? sat_mul(m, 2) : m;
      const std::vector<uint32_t> cands = b.search(g, e, q, qn, ef_c);
      const std::vector<uint32_t> chosen = select_neighbors_heuristic(v, cands, limit, &near);
      LinkList& own = layers.get(g, f);
      own.clear();
      for (uint32_t x : chosen) own.push_back({x, vamana(f, x)});
      for (uint32_t x : chosen) {
        LinkList& list = layers.get(g, x);
        if (std::none_of(list.begin(), list.end(), [&](const Link& l) { return l.node == f; })) {
          list.push_back({f, vamana(x, f)});
        }
        if (list.size() <= limit) continue;
        // Too long: rank by graph distance from x (stable) and keep what selection keeps.
        std::stable_sort(list.begin(), list.end(), [](const Link& a, const Link& c) {
          return dist_key(a.dist) < dist_key(c.dist);
        });
        ranked.clear();
        for (const Link& l : list) ranked.push_back(l.node);
        const std::vector<uint32_t> kept = select_neighbors_heuristic(v, ranked, limit, &near);
        size_t w = 0;
        for (size_t r = 0; r < list.size() && w < kept.size(); ++r) {
          if (list[r].node == kept[w]) list[w++] = list[r];
        }
        list.resize(w);
      }
      if (!cands.empty()) e = cands[0];
    }
    if (ep_level < lf) ep = f;
  }
  out.adj.resize(n);
  for (size_t i = 0; i < n; ++i) {
    std::vector<Link>& list = layers.base()[i];
    out.adj[i].reserve(list.size());
    for (const Link& l : list) out.adj[i].push_back(l.node);
    LinkList().swap(list);
  }
  out.entries = choose_hnsw_entry_ids(nodes);
  return out;
}

}  // namespace nimb
