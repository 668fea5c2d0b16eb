/*
 * Scores and distances between query and document vectors, and in-place rescaling of result
 * scores. score returns a similarity where larger means closer (negated squared L2, cosine or
 * dot), vamana_dist a distance where smaller means closer; both compare only the leading
 * components the two vectors share. normalize_scores rescales a list by min-max or z-score, and
 * the document form applies that to each document's score.
 */
#include "engine/scoring.h"

#include <algorithm>
#include <cmath>

#include "engine/simd.h"

namespace nimb {

float score(const float* q, size_t nq, const float* d, size_t nd, uint32_t metric) {
  const size_t n = std::min(nq, nd);
  switch (metric) {
    // Negated so larger still means closer: q=[0,0], d=[3,4] gives -25.
    case kMetricL2: return -simd::l2sq(q, d, n);
    case kMetricCosine: {
      // Norms use full lengths while the dot product uses only the shared n components; a zero
      // vector scores 0.
      const float qq = simd::dot(q, q, nq);
      const float dd = simd::dot(d, d, nd);
      if (qq == 0.0f || dd == 0.0f) return 0.0f;
      return simd::dot(q, d, n) / (std::sqrt(qq) * std::sqrt(dd));
    }
    default: return simd::dot(q, d, n);
  }
}

double sparse_score(const SparseVector& q, const SparseVector& d) {
  double sum = 0.0;
  for (const auto& [key, w] : q) {
    auto it = d.find(key);
    if (it != d.end()) sum += w * it->second;
  }
  return sum;
}

float vamana_dist(const float* a, size_t na, const float* b, size_t nb, uint32_t metric) {
  const size_t n = std::min(na, nb);
  // kMetricMipsL2 also uses plain squared L2 here; other metrics get 1 minus cosine, and 1 for a
  // zero vector.
  if (metric == kMetricL2 || metric == kMetricMipsL2) return simd::l2sq(a, b, n);
  const float aa = simd::dot(a, a, na);
  const float bb = simd::dot(b, b, nb);
  if (aa == 0.0f || bb == 0.0f) return 1.0f;
  return 1.0f - simd::dot(a, b, n) / (std::sqrt(aa) * std::sqrt(bb));
}

void normalize_scores(std::vector<double>* scores, std::string_view mode) {
  std::vector<double>& s = *scores;
  if (s.empty() || (mode != "minmax" && mode != "zscore")) return;
  if (mode == "minmax") {
    const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    const double min = *lo;
    // The floor keeps equal scores from dividing by zero: they all become 0. [2,4,6] gives
    // [0,0.5,1].
    const double range = std::max(*hi - min, 1e-12);
    for (double& x : s) x = (x - min) / range;
    return;
  }
  double sum = 0.0;
  for (double x : s) sum += x;
  const double mean = sum / static_cast<double>(s.size());
  double squares = 0.0;
  for (double x : s) squares += (x - mean) * (x - mean);
  // Population deviation, floored like the min-max range: [1,3] has mean 2 and deviation 1, giving
  // [-1,1].
  const double deviation = std::max(std::sqrt(squares / static_cast<double>(s.size())), 1e-12);
  for (double& x : s) x = (x - mean) / deviation;
}

void normalize_scores(std::vector<Doc>* docs, std::string_view mode) {
  if (docs->empty() || (mode != "minmax" && mode != "zscore")) return;
  std::vector<double> scores;
  scores.reserve(docs->size());
  // A document without a score counts as 0, and every document ends with a score set.
  for (const Doc& d : *docs) scores.push_back(d.score.value_or(0.0));
  normalize_scores(&scores, mode);
  for (size_t i = 0; i < docs->size(); ++i) (*docs)[i].score = scores[i];
}

}  // namespace nimb
