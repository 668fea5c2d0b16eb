#include "engine/scoring.h"

#include <algorithm>
#include <cmath>

#include "engine/simd.h"

namespace nimb {

float score(const float* q, size_t nq, const float* d, size_t nd, uint32_t metric) {
  const size_t n = std::min(nq, nd);
  switch (metric) {
    case kMetricL2: return -simd::l2sq(q, d, n);
    case kMetricCosine: {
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
  if (metric == kMetricL2 || metric == kMetricMipsL2) return simd::l2sq(a, b, n);
  const float aa = simd::dot(a, a, na);
  const float bb = simd::dot(b, b, nb);
  if (aa == 0.0f || bb == 0.0f) return 1.0f;
  return 1.0f - simd::dot(a, b, n) / (std::sqrt(aa) * std::sqrt(bb));
}

}  // namespace nimb
