// The graph walk of approximate search: best-first from the seeds over the decoded adjacency,
// bounded by pops and visited nodes; every visited node is scored exactly once and the best
// visited ones are the candidates.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "index/ann_build.h"
#include "engine/collection.h"
#include "query/ann.h"
#include "query/scoring.h"

namespace nimb {
namespace {

// A set of node slots sized for the walk's bound (never for the collection).
class SlotSet {
 public:
  explicit SlotSet(size_t expected) {
    const size_t cap = std::bit_ceil(std::max<size_t>(16, expected * 2));
    slots_.assign(cap, kEmpty);
    mask_ = cap - 1;
  }
  size_t size() const { return size_; }
  bool contains(uint32_t key) const {
    for (size_t i = hash(key);; i = (i + 1) & mask_) {
      if (slots_[i] == key) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }
  // False when already present.
  bool insert(uint32_t pos) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (size_t i = hash(pos);; i = (i + 1) & mask_) {
      if (slots_[i] == pos) return false;
      if (slots_[i] == kEmpty) {
        slots_[i] = pos;
        ++size_;
        return true;
      }
    }
  }

 private:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  size_t hash(uint32_t pos) const { return (pos * 0x9E3779B1u) & mask_; }
  void grow() {
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, kEmpty);
    mask_ = slots_.size() - 1;
    size_ = 0;
    for (uint32_t p : old) {
      if (p != kEmpty) insert(p);
    }
  }
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

struct HeapNode {
  float score;
  uint32_t pos;
  uint32_t slot;
};

}  // namespace

std::vector<Seed> collect_seeds(const AnnMetadata& meta, const AnnQuery& query) {
  std::vector<Seed> seeds;
  size_t n = 0;
  auto dense = [&](uint32_t pos) { return query.store->plain_dense(pos, query.column, &n) != nullptr; };
  for (uint32_t s : meta.entry_slots) {
    if (dense(meta.node_pos[s])) seeds.push_back({meta.node_pos[s], s});
  }
  if (!seeds.empty()) return seeds;
  if (meta.entry_id_slot && dense(meta.node_pos[*meta.entry_id_slot])) {
    return {{meta.node_pos[*meta.entry_id_slot], *meta.entry_id_slot}};
  }
  for (uint32_t s = 0; s < meta.node_pos.size(); ++s) {
    if (dense(meta.node_pos[s])) return {{meta.node_pos[s], s}};
  }
  for (size_t pos = 0; pos < query.store->size(); ++pos) {
    if (dense(static_cast<uint32_t>(pos))) return {{static_cast<uint32_t>(pos), kNoSlot}};
  }
  return seeds;
}

namespace {

// ef: the first of these keys present decides; an unusable value means the budget.
uint64_t walk_ef(const Json& merged, size_t budget) {
  for (const char* key : {"ef", "ef_construction", "search_list_size"}) {
    if (const Json* v = merged.find(key)) return v->is_unsigned() ? v->as_unsigned() : budget;
  }
  if (const Json* v = merged.find("list_size"); v != nullptr && v->is_unsigned()) return v->as_unsigned();
  return budget;
}

// A limit scaled up for a walk that admits only a share of what it visits.
uint64_t scaled(uint64_t limit, double selectivity) {
  if (selectivity >= 1.0) return limit;
  const double s = std::max(selectivity, 1e-9);
  const double v = static_cast<double>(limit) / s;
  return v >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(std::ceil(v));
}

}  // namespace

uint64_t graph_visit_estimate(const Json& merged, const AnnMetadata& meta, size_t budget) {
  const uint64_t g = std::max<uint64_t>(walk_ef(merged, budget), 1);
  const uint64_t seeds = std::max<uint64_t>(meta.entry_slots.size(), 1);
  return std::min<uint64_t>(std::max<uint64_t>(sat_mul(g, 8), sat_mul(seeds, 4)), meta.node_pos.size());
}

std::optional<std::vector<ScoredPosition>> hnsw_candidate_docs(const Json& merged,
                                                               const AnnMetadata& meta,
                                                               const AnnQuery& query) {
  if (!is_graph_kind(queried_index_kind(merged)) || !meta.has_graph) return std::nullopt;
  const uint64_t ef = walk_ef(merged, query.budget);
  const std::vector<Seed> seeds = collect_seeds(meta, query);
  if (seeds.empty()) return std::nullopt;

  const DocStore& store = *query.store;
  const NodeRows* rows = query.rows;
  const uint64_t g = std::max<uint64_t>(ef, 1);
  // A filtered walk expands every node it reaches, admitted or not, so a selective filter
  // does not cut the graph into pieces, and visits as many more as it admits fewer.
  const bool filtered = query.allow != nullptr;
  const uint64_t max_pops = scaled(std::max<uint64_t>(sat_mul(g, 4), seeds.size()), query.selectivity);
  const uint64_t visit_limit =
      scaled(std::max<uint64_t>(sat_mul(g, 8), sat_mul(seeds.size(), 4)), query.selectivity);
  auto allowed = [&](uint32_t pos) { return query.allow == nullptr || query.allow->contains(pos); };
  auto score_at = [&](const float* v, size_t n) { return score(query.q, query.nq, v, n, query.metric); };

  // Graph nodes are visited by slot (one per resolved id); a seed outside the graph has no
  // neighbours and no other way in, so a flag covers it.
  SlotSet visited(static_cast<size_t>(
      std::min<uint64_t>(visit_limit, meta.node_pos.size() + seeds.size())));
  bool outside_visited = false;
  auto visited_count = [&] { return visited.size() + (outside_visited ? 1 : 0); };
  std::vector<std::pair<uint32_t, float>> order;  // visited nodes with their scores, in visit order
  // Larger score first; equal scores: the byte-wise greater id first.
  auto heap_less = [&](const HeapNode& a, const HeapNode& b) {
    const float ka = score_key(a.score), kb = score_key(b.score);
    if (ka != kb) return ka < kb;
    return store.doc(a.pos).id < store.doc(b.pos).id;
  };
  std::vector<HeapNode> heap;
  for (const Seed& s : seeds) {
    if (s.slot == kNoSlot ? std::exchange(outside_visited, true) : !visited.insert(s.slot)) continue;
    size_t n = 0;
    const float* v = store.plain_dense(s.pos, query.column, &n);
    const float sc = score_at(v, n);
    order.emplace_back(s.pos, sc);
    heap.push_back({sc, s.pos, s.slot});
    std::push_heap(heap.begin(), heap.end(), heap_less);
  }
  struct Pending {
    uint32_t pos;
    uint32_t slot;
    const float* v;
    size_t n;
  };
  std::vector<Pending> pending;
  uint64_t pops = 0;
  bool full = visited_count() >= visit_limit;
  while (!full && !heap.empty() && pops < max_pops) {
    std::pop_heap(heap.begin(), heap.end(), heap_less);
    const HeapNode top = heap.back();
    heap.pop_back();
    ++pops;
    // The next pop is most likely the heap's best now: its neighbour list is requested while
    // this node's neighbours are scored.
    if (!heap.empty() && heap.front().slot != kNoSlot) {
      const uint32_t* next = meta.adj.data() + meta.adj_off[heap.front().slot];
      __builtin_prefetch(next);
      __builtin_prefetch(next + 16);
    }
    if (top.slot == kNoSlot) continue;
    // Resolve the unvisited neighbours' vectors first, with their memory requested ahead.
    pending.clear();
    for (uint32_t i = meta.adj_off[top.slot]; i < meta.adj_off[top.slot + 1]; ++i) {
      const uint32_t slot = meta.adj[i];
      if (visited.contains(slot)) continue;
      const uint32_t pos = meta.node_pos[slot];
      if (rows == nullptr) store.prefetch_doc(pos);
      pending.push_back({pos, slot, nullptr, 0});
    }
    for (Pending& p : pending) {
      if (rows != nullptr) {
        p.v = rows->ptr[p.slot];
        p.n = rows->len[p.slot];
      } else {
        p.v = store.plain_dense(p.pos, query.column, &p.n);
      }
      if (p.v != nullptr) {
        const char* row = reinterpret_cast<const char*>(p.v);
        const size_t bytes = std::min<size_t>(p.n * sizeof(float), 1024);
        for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(row + b);
      }
    }
    for (const Pending& p : pending) {
      if (p.v == nullptr || !visited.insert(p.slot)) continue;
      const float sc = score_at(p.v, p.n);
      order.emplace_back(p.pos, sc);
      if (filtered || allowed(p.pos)) {
        heap.push_back({sc, p.pos, p.slot});
        std::push_heap(heap.begin(), heap.end(), heap_less);
      }
      if (visited_count() >= visit_limit) {
        full = true;
        break;
      }
    }
  }

  // The best max(budget, 1) in score order, equal scores in visit order (a stable sort's
  // order, without sorting the rest).
  struct Ranked {
    float score;
    uint32_t seq;
    uint32_t pos;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (allowed(order[i].first)) ranked.push_back({order[i].second, static_cast<uint32_t>(i), order[i].first});
  }
  const size_t keep = std::min<size_t>(ranked.size(), std::max<size_t>(query.budget, 1));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(keep), ranked.end(),
                    [](const Ranked& a, const Ranked& b) {
                      const float ka = score_key(a.score), kb = score_key(b.score);
                      return ka > kb || (ka == kb && a.seq < b.seq);
                    });
  std::vector<ScoredPosition> out(keep);
  for (size_t i = 0; i < keep; ++i) out[i] = {ranked[i].pos, static_cast<double>(ranked[i].score)};
  return out;
}

}  // namespace nimb
