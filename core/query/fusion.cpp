// Fusion of several single queries into one ranking: reciprocal rank or weighted (optionally
// normalised) scores, accumulated by document id over hit positions; only the final top k
// documents are copied.
#include <algorithm>
#include <cmath>

#include "engine/collection.h"
#include "query/scoring.h"

namespace nimb {

std::vector<Doc> Collection::multi_query(const MultiQuery& multi, uint32_t metric,
                                         const DocProjection& projection) const {
  const double rank_constant = multi.rank_constant.value_or(60.0);
  const bool rrf = multi.fusion && *multi.fusion == "rrf";
  const std::string normalization = multi.normalization.value_or("none");
  // Fused score and first-seen position per id, in the order ids were first seen.
  struct Fused {
    double score;
    size_t position;
  };
  std::vector<Fused> fused;
  StringMap<size_t> slot_of;
  std::vector<double> scores;
  for (const SubQuery& sub : multi.queries) {
    Query q = sub.query;
    if (!q.filter && multi.filter) q.filter = multi.filter;
    if (!q.filter_expr && multi.filter_expr) q.filter_expr = multi.filter_expr;
    const uint64_t k = std::max<uint64_t>(sub.topk, 1);
    if (!q.param) q.param = Json(Json::Object{{"type", Json("hnsw")}, {"ef", Json(k)}});
    const std::vector<ScoredPosition> hits = query_positions(q, k, metric);
    scores.clear();
    for (const ScoredPosition& h : hits) scores.push_back(h.score);
    normalize_scores(&scores, normalization);
    for (size_t r = 0; r < hits.size(); ++r) {
      const double contribution =
          sub.weight * (rrf ? 1.0 / (static_cast<double>(r) + rank_constant + 1.0) : scores[r]);
      auto [it, fresh] = slot_of.try_emplace(store_.doc(hits[r].position).id, fused.size());
      if (fresh) {
        fused.push_back({contribution, hits[r].position});
      } else {
        fused[it->second].score += contribution;
      }
    }
  }
  // Best first; equal scores keep first-sight order; NaN (overflowing sums) after every
  // number, so the comparison stays a strict weak order.
  std::stable_sort(fused.begin(), fused.end(), [](const Fused& a, const Fused& b) {
    if (std::isnan(a.score) || std::isnan(b.score)) return !std::isnan(a.score) && std::isnan(b.score);
    return a.score > b.score;
  });
  if (fused.size() > multi.topk) fused.resize(static_cast<size_t>(multi.topk));
  std::vector<Doc> out;
  out.reserve(fused.size());
  for (const Fused& f : fused) {
    out.push_back(store_.materialize(f.position, projection));
    out.back().score = f.score;
  }
  return out;
}

}  // namespace nimb
