// The DiskANN query route: beam search over the file, candidates rescored from the stored
// vectors, documents written after the build scored exactly, then one ranking.
#include "index/diskann/diskann_query.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "index/ann_build.h"
#include "query/doc_filter.h"
#include "query/scoring.h"
#include "query/simd.h"
#include "filter/filter_parser.h"
#include "util/unicode_class.h"

namespace nimb::diskann {
namespace {

// Marks a file slot that no stored document has claimed yet; slot_pos_ is filled with it on each
// rescan, and query drops any hit whose slot still holds it.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

}  // namespace

void DiskAnnServing::refresh(const Collection& c) const {
  std::lock_guard<std::mutex> lock(mu_);
  const DocStore& store = c.store();
  // A new layout epoch, or a store shorter than what was already scanned, means earlier positions
  // may no longer be valid, so the slot map and the extras are rebuilt from position 0.
  if (epoch_ != c.layout_epoch() || scanned_ > store.size()) {
    epoch_ = c.layout_epoch();
    scanned_ = 0;
    slot_pos_.assign(index_->distinct_ids(), kNone);
    extras_.clear();
  }
  // Only positions appended since the last call are looked at, so repeated queries between writes
  // do no scanning at all.
  for (size_t pos = scanned_; pos < store.size(); ++pos) {
    const int64_t slot = index_->slot_of(store.doc(pos).id);
    // A negative slot means the file has no node for this id, so the document can only be scored
    // exactly from its stored vector.
    if (slot < 0) {
      extras_.push_back(static_cast<uint32_t>(pos));
    } else if (slot_pos_[slot] == kNone) {
      slot_pos_[slot] = static_cast<uint32_t>(pos);
    }
  }
  scanned_ = store.size();
}

std::vector<Doc> DiskAnnServing::query(const Collection& c, const Query& q, uint64_t topk, uint64_t list_size,
                                       const DocProjection& projection) const {
  std::vector<Doc> out;
  // A query without a vector yields no documents.
  if (!q.vector) return out;
  const std::vector<float> qv(q.vector->begin(), q.vector->end());
  const uint32_t metric = index_->header().metric;
  const bool inner = metric == kMetricIp || metric == kMetricCosine;
  // The candidate count is the larger of 4·topk (saturating) and topk + 16, and the ternary keeps
  // the addition from wrapping. For example, topk 10 gives max(40, 26) = 40, and topk 2 gives
  // max(8, 18) = 18.
  const uint64_t k = std::max(sat_mul(topk, 4), topk > UINT64_MAX - 16 ? UINT64_MAX : topk + 16);
  const DiskAnnIndex::SearchResult found = index_->search_raw(qv.data(), qv.size(), k, list_size, 2, seeds_);
  // The search is recorded before the topk == 0 return, so it counts even when no documents are
  // produced.
  c.record_diskann_query(found.hits.size());
  if (topk == 0) return out;

  // slot_pos_ and extras_ are read below, so they must match the current store first.
  refresh(c);
  const DocStore& store = c.store();
  // When the field has no plain column, candidates keep their file distances and the extras are
  // dropped, because exact returns false for every one of them.
  const uint32_t column = store.column_index(q.field_name);
  // value of the document at pos from its plain dense vector, if it has one.
  auto exact = [&](size_t pos, float* value) {
    size_t len = 0;
    const float* v = column == kNoSlot ? nullptr : store.plain_dense(pos, column, &len);
    if (v == nullptr) return false;
    const size_t n = std::min(len, qv.size());
    *value = inner ? -simd::dot(v, qv.data(), n) : simd::l2sq(v, qv.data(), n);
    return true;
  };
  std::vector<std::pair<float, uint32_t>> ranked;  // (value, position)
  ranked.reserve(found.hits.size() + extras_.size());
  // The candidates' vectors are scattered over the store: find and request them all before
  // scoring the first, so that their loads overlap.
  struct Candidate {
    uint32_t pos;
    float file_value;
    const float* v;
    size_t len;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(found.hits.size());
  for (const auto& [node, dist] : found.hits) {
    // id_slot turns a graph node into its id's slot, and slot_pos_ turns that slot into a store
    // position.
    const uint32_t pos = slot_pos_[index_->id_slot(node)];
    if (pos == kNone) continue;
    size_t len = 0;
    const float* v = column == kNoSlot ? nullptr : store.plain_dense(pos, column, &len);
    // The vector is touched every 16 floats (64 bytes) to start its loads before the scoring loop
    // below.
    for (size_t b = 0; v != nullptr && b < len; b += 16) __builtin_prefetch(v + b);
    // On L2 the file's distance is squared so that a candidate keeping it ranks on the same scale
    // as l2sq values.
    candidates.push_back({pos, inner ? dist : dist * dist, v, len});
  }
  for (const Candidate& cand : candidates) {
    float value = cand.file_value;
    if (cand.v != nullptr) {
      const size_t n = std::min(cand.len, qv.size());
      value = inner ? -simd::dot(cand.v, qv.data(), n) : simd::l2sq(cand.v, qv.data(), n);
    }
    ranked.emplace_back(value, cand.pos);
  }
  for (uint32_t pos : extras_) {
    float value;
    if (exact(pos, &value)) ranked.emplace_back(value, pos);
  }
  // Inner-product values are negated above, so under both metrics a smaller value ranks first.
  // Because the sort is stable, candidates stay ahead of extras on ties.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return dist_key(a.first) < dist_key(b.first); });

  std::optional<FilterExpr> expr;
  // A filter that fails to parse is ignored, and the query then runs unfiltered.
  if (q.filter_expr && !is_blank(*q.filter_expr)) {
    Result<FilterExpr> parsed = parse_filter(*q.filter_expr);
    if (parsed.ok()) expr = std::move(parsed).value();
  }
  const DocFilter filter(store, nullptr, expr ? &*expr : nullptr);
  auto take = [&](const std::vector<std::pair<float, uint32_t>>& order) {
    out.clear();
    std::unordered_set<std::string_view> produced;
    for (const auto& [value, pos] : order) {
      if (out.size() >= topk) break;
      const StoredDoc& d = store.doc(pos);
      // produced holds views of the stored ids, so a second document with the same id is skipped
      // even after a better one was taken.
      if (produced.count(d.id) != 0 || !filter.matches(d)) continue;
      produced.insert(d.id);
      out.push_back(store.materialize(pos, projection));
      // Negating the value means a higher score is better, e.g. an l2sq of 0.25 scores -0.25.
      out.back().score = -static_cast<double>(value);
    }
  };
  take(ranked);
  if (expr && out.size() < topk) {
    // A filter left fewer hits than asked among the search's candidates: the answer is the
    // exact one over every document the filter admits, so it holds min(topk, admitted).
    std::vector<std::pair<float, uint32_t>> admitted;
    // This scans the whole store once, and only documents that pass the filter and have a plain
    // vector enter.
    for (size_t pos = 0; pos < store.size(); ++pos) {
      float value;
      if (filter.matches(store.doc(pos)) && exact(pos, &value)) {
        admitted.emplace_back(value, static_cast<uint32_t>(pos));
      }
    }
    std::stable_sort(admitted.begin(), admitted.end(),
                     [](const auto& a, const auto& b) { return dist_key(a.first) < dist_key(b.first); });
    // take clears out first, so the exact answer replaces the candidate one entirely.
    take(admitted);
  }
  return out;
}

}  // namespace nimb::diskann
