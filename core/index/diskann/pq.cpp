// Product-quantizer training, encoding and distance tables. All arithmetic is single
// precision, summed in component order, so the codes do not depend on how work is spread.
#include "index/diskann/pq.h"

#include <algorithm>
#include <limits>

#include "query/scoring.h"
#include "query/simd.h"
#include "util/parallel.h"

namespace nimb::diskann {
namespace {

// v read as d components: the first min(n, d) copied, the rest zero.
void padded(const float* v, size_t n, uint32_t d, float* out) {
  const size_t c = std::min<size_t>(n, d);
  std::copy(v, v + c, out);
  std::fill(out + c, out + d, 0.0f);
}

float sqdist(const float* a, const float* b, uint32_t w) {
  float s = 0.0f;
  for (uint32_t t = 0; t < w; ++t) {
    const float diff = a[t] - b[t];
    s += diff * diff;
  }
  return s;
}

// One pass of a chunk's table entries over its component-major centroids col[c]: entry c
// gets (first ? 0 : out[c]) + the component's term, negated on the last pass of an inner
// product. Each entry sees the same operations in the same order at any vector width.
template <bool kInner, bool kFirst, bool kNegate>
__attribute__((always_inline)) inline void entry_pass(float xt, const float* col, uint32_t k, float* out) {
  for (uint32_t c = 0; c < k; ++c) {
    float term;
    if constexpr (kInner) {
      term = xt * col[c];
    } else {
      const float diff = xt - col[c];
      term = diff * diff;
    }
    const float v = (kFirst ? 0.0f : out[c]) + term;
    out[c] = kNegate ? -v : v;
  }
}

template <bool kInner>
__attribute__((always_inline)) inline void chunk_entries_body(const float* x, const float* cols, uint32_t w,
                                                              uint32_t k, float* out) {
  if (w == 0) {
    std::fill(out, out + k, kInner ? -0.0f : 0.0f);
    return;
  }
  for (uint32_t t = 0; t < w; ++t) {
    const float* col = cols + static_cast<size_t>(t) * k;
    const bool first = t == 0, negate = kInner && t + 1 == w;
    if (first && negate) {
      entry_pass<kInner, true, true>(x[t], col, k, out);
    } else if (first) {
      entry_pass<kInner, true, false>(x[t], col, k, out);
    } else if (negate) {
      entry_pass<kInner, false, true>(x[t], col, k, out);
    } else {
      entry_pass<kInner, false, false>(x[t], col, k, out);
    }
  }
}

__attribute__((target("avx2"))) void chunk_entries_avx2(bool inner, const float* x, const float* cols, uint32_t w,
                                                        uint32_t k, float* out) {
  inner ? chunk_entries_body<true>(x, cols, w, k, out) : chunk_entries_body<false>(x, cols, w, k, out);
}

void chunk_entries(bool inner, const float* x, const float* cols, uint32_t w, uint32_t k, float* out) {
  if (simd::has_avx2()) return chunk_entries_avx2(inner, x, cols, w, k, out);
  inner ? chunk_entries_body<true>(x, cols, w, k, out) : chunk_entries_body<false>(x, cols, w, k, out);
}

// Squared distances from point p to the k centroids held component-major (ct[t * k + c]),
// each summed in component order, into acc.
void distances_to_all(const float* p, const float* ct, uint32_t k, uint32_t w, float* acc) {
  chunk_entries(false, p, ct, w, k, acc);
}

uint32_t argmin_first(const float* acc, uint32_t k) {
  uint32_t best = 0;
  for (uint32_t c = 1; c < k; ++c) {
    if (acc[c] < acc[best]) best = c;
  }
  return best;
}

// One chunk's centroids from its n points of w components (row-major in pts).
std::vector<float> train_chunk(const std::vector<float>& pts, size_t n, uint32_t w, uint32_t* count) {
  const auto k = static_cast<uint32_t>(std::min<size_t>(n, kMaxCentroids));
  *count = k;
  std::vector<float> cent(static_cast<size_t>(k) * w);
  if (k == 0) return cent;
  // Farthest-point seeding with each point's distance to the nearest chosen centroid kept
  // as it goes: the same choices as recomputing it over all centroids, in O(k n).
  std::vector<float> nearest(n);
  std::copy(pts.begin(), pts.begin() + w, cent.begin());
  for (size_t i = 0; i < n; ++i) nearest[i] = sqdist(&pts[i * w], cent.data(), w);
  for (uint32_t c = 1; c < k; ++c) {
    size_t pick = 0;
    for (size_t i = 1; i < n; ++i) {
      if (nearest[i] >= nearest[pick]) pick = i;  // the later point wins a tie
    }
    float* dst = &cent[static_cast<size_t>(c) * w];
    std::copy(&pts[pick * w], &pts[pick * w] + w, dst);
    for (size_t i = 0; i < n; ++i) nearest[i] = std::min(nearest[i], sqdist(&pts[i * w], dst, w));
  }
  std::vector<float> ct(cent.size()), acc(k), sums(cent.size());
  std::vector<uint32_t> members(k);
  for (int round = 0; round < 12; ++round) {
    for (uint32_t c = 0; c < k; ++c) {
      for (uint32_t t = 0; t < w; ++t) ct[static_cast<size_t>(t) * k + c] = cent[static_cast<size_t>(c) * w + t];
    }
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(members.begin(), members.end(), 0u);
    for (size_t i = 0; i < n; ++i) {
      const float* p = &pts[i * w];
      distances_to_all(p, ct.data(), k, w, acc.data());
      const uint32_t a = argmin_first(acc.data(), k);
      ++members[a];
      for (uint32_t t = 0; t < w; ++t) sums[static_cast<size_t>(a) * w + t] += p[t];
    }
    for (uint32_t c = 0; c < k; ++c) {
      if (members[c] == 0) continue;  // an empty cluster keeps its centroid
      const auto m = static_cast<float>(members[c]);
      for (uint32_t t = 0; t < w; ++t) cent[static_cast<size_t>(c) * w + t] = sums[static_cast<size_t>(c) * w + t] / m;
    }
  }
  return cent;
}

}  // namespace

void PqCodebook::index_components() {
  by_component.assign(chunks, {});
  for (uint32_t j = 0; j < chunks; ++j) {
    const uint32_t w = chunk_width(j), k = counts[j];
    std::vector<float>& out = by_component[j];
    out.resize(static_cast<size_t>(w) * k);
    for (uint32_t c = 0; c < k; ++c) {
      for (uint32_t t = 0; t < w; ++t) out[static_cast<size_t>(t) * k + c] = centroids[j][static_cast<size_t>(c) * w + t];
    }
  }
}

PqCodebook pq_geometry(uint32_t d, uint64_t requested) {
  PqCodebook cb;
  cb.dim = d;
  cb.chunks = static_cast<uint32_t>(requested == 0 ? 1 : std::min<uint64_t>(requested, std::max<uint32_t>(d, 1)));
  cb.width = d / cb.chunks;
  cb.last_width = d - (cb.chunks - 1) * cb.width;
  return cb;
}

PqCodebook PqCodebook::train(const VectorSet& vectors, uint32_t d, uint64_t requested) {
  PqCodebook cb = pq_geometry(d, requested);
  const size_t total = vectors.size();
  const size_t step = total <= kTrainSample ? 1 : total / kTrainSample;
  std::vector<size_t> sample;
  for (size_t i = 0; i < total; i += step) sample.push_back(i);
  cb.centroids.resize(cb.chunks);
  cb.counts.assign(cb.chunks, 0);
  parallel_ranges(cb.chunks, 1, [&](size_t b, size_t e) {
    std::vector<float> row(d), pts;
    for (size_t j = b; j < e; ++j) {
      const uint32_t w = cb.chunk_width(j);
      pts.resize(sample.size() * w);
      for (size_t s = 0; s < sample.size(); ++s) {
        const size_t i = sample[s];
        padded(vectors.data[i], vectors.len[i], d, row.data());
        std::copy(row.begin() + cb.chunk_begin(j), row.begin() + cb.chunk_begin(j) + w, &pts[s * w]);
      }
      cb.centroids[j] = train_chunk(pts, sample.size(), w, &cb.counts[j]);
    }
  });
  cb.index_components();
  return cb;
}

void PqCodebook::encode(const float* v, size_t n, uint8_t* out) const {
  std::vector<float> row(dim);
  padded(v, n, dim, row.data());
  for (uint32_t j = 0; j < chunks; ++j) {
    const uint32_t w = chunk_width(j);
    const float* x = row.data() + chunk_begin(j);
    const std::vector<float>& cent = centroids[j];
    uint32_t best = 0;
    float best_d = std::numeric_limits<float>::infinity();
    for (uint32_t c = 0; c < counts[j]; ++c) {
      const float dd = sqdist(x, &cent[static_cast<size_t>(c) * w], w);
      if (c == 0 || dd < best_d) {
        best = c;
        best_d = dd;
      }
    }
    out[j] = static_cast<uint8_t>(best);
  }
}


std::vector<float> PqCodebook::adc_table(const float* q, size_t n, uint32_t metric) const {
  std::vector<float> table(static_cast<size_t>(chunks) * kMaxCentroids);
  adc_table_into(q, n, metric, table.data());
  return table;
}

void PqCodebook::adc_table_into(const float* q, size_t n, uint32_t metric, float* table) const {
  std::vector<float> row(dim);
  padded(q, n, dim, row.data());
  const bool inner = metric == kMetricIp || metric == kMetricCosine;
  const bool columns = by_component.size() == chunks;
  for (uint32_t j = 0; j < chunks; ++j) {
    const uint32_t w = chunk_width(j);
    const float* x = row.data() + chunk_begin(j);
    float* out = &table[static_cast<size_t>(j) * kMaxCentroids];
    const uint32_t k = std::min(counts[j], kMaxCentroids);
    std::fill(out + k, out + kMaxCentroids, std::numeric_limits<float>::max());
    if (columns) {
      // Component by component across the centroids: each entry still adds its terms in
      // component order, starting from zero, so the values are the same as below.
      chunk_entries(inner, x, by_component[j].data(), w, k, out);
      continue;
    }
    for (uint32_t c = 0; c < k; ++c) {
      const float* y = &centroids[j][static_cast<size_t>(c) * w];
      if (inner) {
        float s = 0.0f;
        for (uint32_t t = 0; t < w; ++t) s += x[t] * y[t];
        out[c] = -s;
      } else {
        out[c] = sqdist(x, y, w);
      }
    }
  }
}

}  // namespace nimb::diskann
