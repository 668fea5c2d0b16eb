// Kernels are compiled with -ffp-contract=off (see CMakeLists.txt) so that multiplies and adds
// stay separate on both paths and the documented addition order holds.
#include "query/simd.h"

#include <immintrin.h>

#include <algorithm>

namespace nimb::simd {

bool has_avx2() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

float dot_scalar(const float* a, const float* b, size_t n) {
  float sum = 0.0f;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    sum += a[i] * b[i];
    sum += a[i + 1] * b[i + 1];
    sum += a[i + 2] * b[i + 2];
    sum += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float l2sq_scalar(const float* a, const float* b, size_t n) {
  float sum = 0.0f;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    float d0 = a[i] - b[i], d1 = a[i + 1] - b[i + 1], d2 = a[i + 2] - b[i + 2],
          d3 = a[i + 3] - b[i + 3];
    sum += d0 * d0;
    sum += d1 * d1;
    sum += d2 * d2;
    sum += d3 * d3;
  }
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

namespace {

__attribute__((target("avx2"))) inline float reduce_lanes(__m256 acc) {
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  return ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
}

}  // namespace

namespace {

__attribute__((target("avx2"), always_inline)) inline float dot_avx2_body(const float* a,
                                                                          const float* b,
                                                                          size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(),
         acc3 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
    acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16)));
    acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24)));
  }
  __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
  for (; i + 8 <= n; i += 8) {
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  }
  float sum = reduce_lanes(acc);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

__attribute__((target("avx2"), always_inline)) inline float l2sq_avx2_body(const float* a,
                                                                           const float* b,
                                                                           size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(),
         acc3 = _mm256_setzero_ps();
  size_t i = 0;
  auto sq = [](__m256 x, __m256 y) __attribute__((target("avx2"))) {
    __m256 d = _mm256_sub_ps(x, y);
    return _mm256_mul_ps(d, d);
  };
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_add_ps(acc0, sq(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    acc1 = _mm256_add_ps(acc1, sq(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
    acc2 = _mm256_add_ps(acc2, sq(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16)));
    acc3 = _mm256_add_ps(acc3, sq(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24)));
  }
  __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
  for (; i + 8 <= n; i += 8) acc = _mm256_add_ps(acc, sq(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  float sum = reduce_lanes(acc);
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

__attribute__((target("avx2"))) void dot_rows_avx2(const float* q, const float* rows, size_t nrows,
                                                   size_t stride, size_t n, float* out) {
  for (size_t r = 0; r < nrows; ++r) out[r] = dot_avx2_body(q, rows + r * stride, n);
}

__attribute__((target("avx2"))) void l2sq_rows_avx2(const float* q, const float* rows, size_t nrows,
                                                    size_t stride, size_t n, float* out) {
  for (size_t r = 0; r < nrows; ++r) out[r] = l2sq_avx2_body(q, rows + r * stride, n);
}

__attribute__((target("avx2"))) void sqnorm_rows_avx2(const float* rows, size_t nrows,
                                                      size_t stride, size_t n, float* out) {
  for (size_t r = 0; r < nrows; ++r) {
    const float* row = rows + r * stride;
    out[r] = dot_avx2_body(row, row, n);
  }
}

}  // namespace

__attribute__((target("avx2"))) float dot_avx2(const float* a, const float* b, size_t n) {
  return dot_avx2_body(a, b, n);
}

__attribute__((target("avx2"))) float l2sq_avx2(const float* a, const float* b, size_t n) {
  return l2sq_avx2_body(a, b, n);
}

void dot_rows(const float* q, const float* rows, size_t nrows, size_t stride, size_t n, float* out) {
  if (has_avx2()) return dot_rows_avx2(q, rows, nrows, stride, n, out);
  for (size_t r = 0; r < nrows; ++r) out[r] = dot_scalar(q, rows + r * stride, n);
}

void l2sq_rows(const float* q, const float* rows, size_t nrows, size_t stride, size_t n, float* out) {
  if (has_avx2()) return l2sq_rows_avx2(q, rows, nrows, stride, n, out);
  for (size_t r = 0; r < nrows; ++r) out[r] = l2sq_scalar(q, rows + r * stride, n);
}

void sqnorm_rows(const float* rows, size_t nrows, size_t stride, size_t n, float* out) {
  if (has_avx2()) return sqnorm_rows_avx2(rows, nrows, stride, n, out);
  for (size_t r = 0; r < nrows; ++r) out[r] = dot_scalar(rows + r * stride, rows + r * stride, n);
}

float dot(const float* a, const float* b, size_t n) {
  return has_avx2() ? dot_avx2(a, b, n) : dot_scalar(a, b, n);
}

float l2sq(const float* a, const float* b, size_t n) {
  return has_avx2() ? l2sq_avx2(a, b, n) : l2sq_scalar(a, b, n);
}

std::vector<uint32_t> intersect_scalar(const uint32_t* a, size_t na, const uint32_t* b, size_t nb) {
  std::vector<uint32_t> out;
  out.reserve(std::min(na, nb));
  size_t i = 0, j = 0;
  while (i < na && j < nb) {
    if (a[i] == b[j]) {
      out.push_back(a[i]);
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      i = static_cast<size_t>(std::lower_bound(a + i, a + na, b[j]) - a);
    } else {
      j = static_cast<size_t>(std::lower_bound(b + j, b + nb, a[i]) - b);
    }
  }
  return out;
}

__attribute__((target("avx2"))) std::vector<uint32_t> intersect_avx2(const uint32_t* a, size_t na,
                                                                     const uint32_t* b, size_t nb) {
  std::vector<uint32_t> out;
  out.reserve(std::min(na, nb));
  size_t i = 0, j = 0;
  while (i + 8 <= na && j + 8 <= nb) {
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
    for (size_t k = 0; k < 8; ++k) {
      __m256i x = _mm256_set1_epi32(static_cast<int>(a[i + k]));
      if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(x, block)) != 0) out.push_back(a[i + k]);
    }
    const uint32_t x_last = a[i + 7], y_last = b[j + 7];
    if (y_last >= x_last) i += 8;
    if (x_last >= y_last) j += 8;
  }
  std::vector<uint32_t> rest = intersect_scalar(a + i, na - i, b + j, nb - j);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<uint32_t> intersect(const uint32_t* a, size_t na, const uint32_t* b, size_t nb) {
  return has_avx2() ? intersect_avx2(a, na, b, nb) : intersect_scalar(a, na, b, nb);
}

}  // namespace nimb::simd
