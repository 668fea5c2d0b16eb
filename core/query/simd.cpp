// Kernels are compiled with -ffp-contract=off (see CMakeLists.txt) so that multiplies and adds
// stay separate on both paths and the documented addition order holds.
#include "query/simd.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace nimb::simd {

// Asks the CPU once: the static local's initializer runs a single time even when first calls are
// concurrent, and __builtin_cpu_init must run before __builtin_cpu_supports.
bool has_avx2() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

// Adds the products one at a time in index order, four per pass only to cut loop overhead. The
// result equals a plain sequential sum, which the lane-wise vector paths can differ from in the
// last bits.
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

// Folds the eight lanes in a fixed tree, lane k with lane k + 4 first; both vector paths end with
// this same fold, which keeps their results equal.
__attribute__((target("avx2"))) inline float reduce_lanes(__m256 acc) {
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  return ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
}

}  // namespace

namespace {

// Always inlined into its AVX2-targeted callers. For n = 45 it runs one 32-wide pass, one 8-wide
// pass over 32..39, and then adds 40..44 one at a time.
__attribute__((target("avx2"), always_inline)) inline float dot_avx2_body(const float* a,
                                                                          const float* b,
                                                                          size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(),
         acc3 = _mm256_setzero_ps();
  size_t i = 0;
  // The four accumulators do not depend on each other, so their adds can overlap; acc0 covers
  // floats i..i+7, acc1 i+8..i+15, acc2 i+16..i+23 and acc3 i+24..i+31.
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
    acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16)));
    acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24)));
  }
  // Combined as (acc0 + acc1) + (acc2 + acc3), the order finish512 reproduces from its two 16-lane
  // sums.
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

// Row r starts at rows + r * stride and is compared over its first n floats; out takes one result
// per row.
__attribute__((target("avx2"))) void dot_rows_avx2(const float* q, const float* rows, size_t nrows,
                                                   size_t stride, size_t n, float* out) {
  for (size_t r = 0; r < nrows; ++r) out[r] = dot_avx2_body(q, rows + r * stride, n);
}

__attribute__((target("avx2"))) void l2sq_rows_avx2(const float* q, const float* rows, size_t nrows,
                                                    size_t stride, size_t n, float* out) {
  for (size_t r = 0; r < nrows; ++r) out[r] = l2sq_avx2_body(q, rows + r * stride, n);
}

// The same over the rows listed in at, in that order; out[j] belongs to row at[j].
__attribute__((target("avx2"))) void dot_rows_at_avx2(const float* q, const float* rows, const uint32_t* at,
                                                      size_t count, size_t stride, size_t n, float* out) {
  for (size_t j = 0; j < count; ++j) out[j] = dot_avx2_body(q, rows + at[j] * stride, n);
}

__attribute__((target("avx2"))) void l2sq_rows_at_avx2(const float* q, const float* rows, const uint32_t* at,
                                                       size_t count, size_t stride, size_t n, float* out) {
  for (size_t j = 0; j < count; ++j) out[j] = l2sq_avx2_body(q, rows + at[j] * stride, n);
}

__attribute__((target("avx2"))) void sqnorm_rows_avx2(const float* rows, size_t nrows,
                                                      size_t stride, size_t n, float* out) {
  for (size_t r = 0; r < nrows; ++r) {
    const float* row = rows + r * stride;
    out[r] = dot_avx2_body(row, row, n);
  }
}

// The AVX-512 path keeps the AVX2 path's arithmetic lane for lane: one 16-lane register holds
// what the AVX2 loop keeps in two 8-lane accumulators (acc0 in its low half, acc1 in its high
// half), so every product is added to the same partial sum in the same order and the results
// are bit-identical; only the instruction count halves. The rows forms take four rows per
// pass over the query, loading each query chunk once for the four of them.
#define NIMB_AVX512 __attribute__((target("avx512f,avx2")))

// Halves by a zero-masked extract: the plain cast and extract read an undefined register,
// which the compiler warns about.
template <int kHalf>
NIMB_AVX512 inline __m256 half(__m512 v) {
  // kHalf 0 gives lanes 0 to 7 and 1 gives lanes 8 to 15; mask 0xFF keeps all four doubles of that
  // half, which are its eight floats reinterpreted.
  return _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, _mm512_castps_pd(v), kHalf));
}

// kL2 picks the squared difference or the plain product at compile time, so one loop serves both
// kernels.
template <bool kL2>
NIMB_AVX512 inline __m512 term512(__m512 x, __m512 y) {
  if constexpr (kL2) {
    const __m512 d = _mm512_sub_ps(x, y);
    return _mm512_mul_ps(d, d);
  } else {
    return _mm512_mul_ps(x, y);
  }
}

// What the AVX2 body does after its 32-wide loop, from the two 16-lane sums at i.
template <bool kL2>
NIMB_AVX512 inline float finish512(__m512 lo, __m512 hi, const float* a, const float* b, size_t i, size_t n) {
  // half<0>(lo) and half<1>(lo) hold what acc0 and acc1 would, and half<0>(hi) and half<1>(hi)
  // what acc2 and acc3 would, so this is the AVX2 body's combine step.
  __m256 acc = _mm256_add_ps(_mm256_add_ps(half<0>(lo), half<1>(lo)), _mm256_add_ps(half<0>(hi), half<1>(hi)));
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
    if constexpr (kL2) {
      const __m256 d = _mm256_sub_ps(x, y);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
    } else {
      acc = _mm256_add_ps(acc, _mm256_mul_ps(x, y));
    }
  }
  float sum = reduce_lanes(acc);
  for (; i < n; ++i) {
    if constexpr (kL2) {
      const float d = a[i] - b[i];
      sum += d * d;
    } else {
      sum += a[i] * b[i];
    }
  }
  return sum;
}

// Computes count results against one query; row_at(r) gives the start of the r-th row, so one body
// serves both strided rows and rows listed by index.
template <bool kL2, typename RowAt>
NIMB_AVX512 inline void rows512(const float* q, size_t count, size_t n, const RowAt& row_at, float* out) {
  // wide is n rounded down to 32, the part the 16-lane loop covers: n = 100 gives 96, and since 96
  // + 8 exceeds 100, the last four floats go to the scalar tail.
  const size_t wide = n / 32 * 32;
  size_t r = 0;
  // Four rows per pass: each 32-float query chunk is loaded once as qa and qb and used against all
  // four rows.
  for (; r + 4 <= count; r += 4) {
    const float* row[4] = {row_at(r), row_at(r + 1), row_at(r + 2), row_at(r + 3)};
    __m512 lo[4], hi[4];
    for (int j = 0; j < 4; ++j) lo[j] = hi[j] = _mm512_setzero_ps();
    for (size_t i = 0; i < wide; i += 32) {
      const __m512 qa = _mm512_loadu_ps(q + i), qb = _mm512_loadu_ps(q + i + 16);
      for (int j = 0; j < 4; ++j) {
        lo[j] = _mm512_add_ps(lo[j], term512<kL2>(qa, _mm512_loadu_ps(row[j] + i)));
        hi[j] = _mm512_add_ps(hi[j], term512<kL2>(qb, _mm512_loadu_ps(row[j] + i + 16)));
      }
    }
    // Each row finishes on its own from wide, with the same 8-wide and scalar steps as the one-row
    // form.
    for (int j = 0; j < 4; ++j) out[r + j] = finish512<kL2>(lo[j], hi[j], q, row[j], wide, n);
  }
  for (; r < count; ++r) {
    const float* row = row_at(r);
    __m512 lo = _mm512_setzero_ps(), hi = _mm512_setzero_ps();
    for (size_t i = 0; i < wide; i += 32) {
      lo = _mm512_add_ps(lo, term512<kL2>(_mm512_loadu_ps(q + i), _mm512_loadu_ps(row + i)));
      hi = _mm512_add_ps(hi, term512<kL2>(_mm512_loadu_ps(q + i + 16), _mm512_loadu_ps(row + i + 16)));
    }
    out[r] = finish512<kL2>(lo, hi, q, row, wide, n);
  }
}

template <bool kL2>
NIMB_AVX512 void strided512(const float* q, const float* rows, size_t count, size_t stride, size_t n, float* out) {
  rows512<kL2>(q, count, n, [&](size_t r) { return rows + r * stride; }, out);
}

template <bool kL2>
NIMB_AVX512 void chosen512(const float* q, const float* rows, const uint32_t* at, size_t count, size_t stride,
                           size_t n, float* out) {
  // at[j] is widened to size_t before the multiply, so a large row number times stride does not
  // wrap in 32 bits.
  rows512<kL2>(q, count, n, [&](size_t j) { return rows + static_cast<size_t>(at[j]) * stride; }, out);
}

NIMB_AVX512 void sqnorm_rows_avx512(const float* rows, size_t count, size_t stride, size_t n, float* out) {
  for (size_t r = 0; r < count; ++r) {
    const float* row = rows + r * stride;
    // The row serves as both the query and the single row, so each norm is dot(row, row) without
    // four-row batching.
    rows512<false>(row, 1, n, [&](size_t) { return row; }, out + r);
  }
}

}  // namespace

__attribute__((target("avx2"))) float dot_avx2(const float* a, const float* b, size_t n) {
  return dot_avx2_body(a, b, n);
}

__attribute__((target("avx2"))) float l2sq_avx2(const float* a, const float* b, size_t n) {
  return l2sq_avx2_body(a, b, n);
}

// table holds m chunks of 256 floats, and node i's m code bytes start at codes + offsets[i]. Each
// sum takes one entry per chunk: m = 2 with codes {3, 7} gives table[3] + table[256 + 7].
void pq_sums_scalar(const float* table, size_t m, const uint8_t* codes, const uint32_t* offsets, size_t count,
                    float* out) {
  // Four sums in flight at a time; each still adds its chunks in order.
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const uint8_t* c0 = codes + offsets[i];
    const uint8_t* c1 = codes + offsets[i + 1];
    const uint8_t* c2 = codes + offsets[i + 2];
    const uint8_t* c3 = codes + offsets[i + 3];
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (size_t j = 0; j < m; ++j) {
      const float* t = table + j * 256;
      s0 += t[c0[j]];
      s1 += t[c1[j]];
      s2 += t[c2[j]];
      s3 += t[c3[j]];
    }
    out[i] = s0, out[i + 1] = s1, out[i + 2] = s2, out[i + 3] = s3;
  }
  for (; i < count; ++i) {
    const uint8_t* c = codes + offsets[i];
    float sum = 0.0f;
    for (size_t j = 0; j < m; ++j) sum += table[j * 256 + c[j]];
    out[i] = sum;
  }
}

// Sixteen nodes at a time, one per lane: four chunks' codes of every node come in one gather
// of 32-bit words, then one gather of table entries per chunk, added in chunk order.
NIMB_AVX512 void pq_sums_avx512(const float* table, size_t m, const uint8_t* codes, const uint32_t* offsets,
                                size_t count, float* out) {
  // wide is m rounded down to 4, the chunks read four codes per gather; each lane adds the
  // remaining chunks one at a time afterwards.
  const size_t wide = m / 4 * 4;
  const __m512i low_byte = _mm512_set1_epi32(0xFF);
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    // The sixteen offsets become 32-bit gather indices read as signed, which is why pq_sums
    // requires every offset + m to be below 2^31.
    const __m512i rows = _mm512_loadu_si512(offsets + i);
    __m512 acc = _mm512_setzero_ps();
    // The masked forms with a zero source: the plain ones start from an undefined register,
    // which the compiler warns about.
    for (size_t j = 0; j < wide; j += 4) {
      // Scale 1 from codes + j: lane k reads the four code bytes j..j+3 of node i + k as one word,
      // all within its m bytes since j + 3 < wide.
      const __m512i words = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, rows, codes + j, 1);
      for (int b = 0; b < 4; ++b) {
        // Byte b of that little-endian word is chunk j + b's code; shifting right by 8 * b and
        // masking with 0xFF isolates it as a table index.
        const __m512i shifted = _mm512_maskz_srlv_epi32(0xFFFF, words, _mm512_set1_epi32(8 * b));
        const __m512i idx = _mm512_and_si512(shifted, low_byte);
        // Scale 4 turns the index into a float offset within chunk j + b's table; each lane adds
        // its chunks in order, as pq_sums_scalar does.
        acc = _mm512_add_ps(
            acc, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, idx, table + (j + b) * 256, 4));
      }
    }
    alignas(64) float sums[16];
    _mm512_store_ps(sums, acc);
    for (int lane = 0; lane < 16; ++lane) {
      const uint8_t* c = codes + offsets[i + lane];
      float sum = sums[lane];
      for (size_t j = wide; j < m; ++j) sum += table[j * 256 + c[j]];
      out[i + lane] = sum;
    }
  }
  if (i < count) pq_sums_scalar(table, m, codes, offsets + i, count - i, out + i);
}

void pq_sums(const float* table, size_t m, const uint8_t* codes, const uint32_t* offsets, size_t count,
             float* out) {
  // The AVX-512 form runs only when it has been chosen and m gives at least one four-code word;
  // otherwise, or when some offset is too large, the scalar form runs.
  if (use_avx512() && m >= 4) {
    bool fits = true;
    // An offset of 2^31 - 2 with m = 4 reaches 2^31 + 2, which sends the whole batch to the scalar
    // form.
    for (size_t i = 0; i < count && fits; ++i) fits = uint64_t{offsets[i]} + m < (uint64_t{1} << 31);
    if (fits) return pq_sums_avx512(table, m, codes, offsets, count, out);
  }
  pq_sums_scalar(table, m, codes, offsets, count, out);
}

bool has_avx512() {
  static const bool supported = [] {
    __builtin_cpu_init();
    // AVX-512 support counts only together with AVX2, because the AVX-512 kernels also use 256-bit
    // AVX2 steps.
    return __builtin_cpu_supports("avx512f") != 0 && has_avx2();
  }();
  return supported;
}

// The AVX-512 path gives the AVX2 path's answers, but measured slower on the machines we
// benchmark on (the walk 0.87 x, DiskANN 0.67 x, the graph build no faster), so it runs only
// when NIMB_AVX512 is set (to anything).
namespace {
std::atomic<int> avx512_choice{-1};  // -1 until decided, then 0 or 1
}  // namespace

bool use_avx512() {
  // Decided on first use from the CPU and the NIMB_AVX512 variable, then cached in the atomic;
  // later calls only load it.
  int choice = avx512_choice.load(std::memory_order_relaxed);
  if (choice < 0) {
    choice = has_avx512() && std::getenv("NIMB_AVX512") != nullptr ? 1 : 0;
    avx512_choice.store(choice, std::memory_order_relaxed);
  }
  return choice == 1;
}

void choose_avx512(bool on) { avx512_choice.store(on && has_avx512() ? 1 : 0, std::memory_order_relaxed); }

float dot_avx512(const float* a, const float* b, size_t n) {
  float out;
  // One row at stride 0: b is that row, so the product goes through the same rows512 body as the
  // batched forms.
  strided512<false>(a, b, 1, 0, n, &out);
  return out;
}

float l2sq_avx512(const float* a, const float* b, size_t n) {
  float out;
  strided512<true>(a, b, 1, 0, n, &out);
  return out;
}

void dot_rows(const float* q, const float* rows, size_t nrows, size_t stride, size_t n, float* out) {
  if (use_avx512()) return strided512<false>(q, rows, nrows, stride, n, out);
  if (has_avx2()) return dot_rows_avx2(q, rows, nrows, stride, n, out);
  for (size_t r = 0; r < nrows; ++r) out[r] = dot_scalar(q, rows + r * stride, n);
}

void l2sq_rows(const float* q, const float* rows, size_t nrows, size_t stride, size_t n, float* out) {
  if (use_avx512()) return strided512<true>(q, rows, nrows, stride, n, out);
  if (has_avx2()) return l2sq_rows_avx2(q, rows, nrows, stride, n, out);
  for (size_t r = 0; r < nrows; ++r) out[r] = l2sq_scalar(q, rows + r * stride, n);
}

void sqnorm_rows(const float* rows, size_t nrows, size_t stride, size_t n, float* out) {
  if (use_avx512()) return sqnorm_rows_avx512(rows, nrows, stride, n, out);
  if (has_avx2()) return sqnorm_rows_avx2(rows, nrows, stride, n, out);
  for (size_t r = 0; r < nrows; ++r) out[r] = dot_scalar(rows + r * stride, rows + r * stride, n);
}

void dot_rows_at(const float* q, const float* rows, const uint32_t* at, size_t count, size_t stride,
                 size_t n, float* out) {
  if (use_avx512()) return chosen512<false>(q, rows, at, count, stride, n, out);
  if (has_avx2()) return dot_rows_at_avx2(q, rows, at, count, stride, n, out);
  for (size_t j = 0; j < count; ++j) out[j] = dot_scalar(q, rows + at[j] * stride, n);
}

void l2sq_rows_at(const float* q, const float* rows, const uint32_t* at, size_t count, size_t stride,
                  size_t n, float* out) {
  if (use_avx512()) return chosen512<true>(q, rows, at, count, stride, n, out);
  if (has_avx2()) return l2sq_rows_at_avx2(q, rows, at, count, stride, n, out);
  for (size_t j = 0; j < count; ++j) out[j] = l2sq_scalar(q, rows + at[j] * stride, n);
}

// Single pairs dispatch the same way as the batched forms, so a pair's result matches the batched
// result for the same row on the same path.
float dot(const float* a, const float* b, size_t n) {
  if (use_avx512()) return dot_avx512(a, b, n);
  return has_avx2() ? dot_avx2(a, b, n) : dot_scalar(a, b, n);
}

float l2sq(const float* a, const float* b, size_t n) {
  if (use_avx512()) return l2sq_avx512(a, b, n);
  return has_avx2() ? l2sq_avx2(a, b, n) : l2sq_scalar(a, b, n);
}

// Merges two ascending arrays; on a mismatch, the smaller side jumps by binary search to its first
// value not below the other's. For a = {1, 5, 9} and b = {9}, i moves straight to 2 and then
// matches 9.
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

// Compares blocks of eight from each array while both have eight left, then hands the remainders
// to intersect_scalar.
__attribute__((target("avx2"))) std::vector<uint32_t> intersect_avx2(const uint32_t* a, size_t na,
                                                                     const uint32_t* b, size_t nb) {
  std::vector<uint32_t> out;
  out.reserve(std::min(na, nb));
  size_t i = 0, j = 0;
  while (i + 8 <= na && j + 8 <= nb) {
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
    for (size_t k = 0; k < 8; ++k) {
      __m256i x = _mm256_set1_epi32(static_cast<int>(a[i + k]));
      // Each of a's eight values is broadcast and compared with all of b's block at once; any set
      // mask bit means the value occurs there.
      if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(x, block)) != 0) out.push_back(a[i + k]);
    }
    // The block whose last value is smaller is used up and advanced, and both are when the last
    // values are equal. A block of a ending at 20 against one of b ending at 15 keeps a's block
    // for b's next eight.
    const uint32_t x_last = a[i + 7], y_last = b[j + 7];
    if (y_last >= x_last) i += 8;
    if (x_last >= y_last) j += 8;
  }
  // Everything before i and j has been compared, so only the tails, at least one shorter than
  // eight, are left to merge.
  std::vector<uint32_t> rest = intersect_scalar(a + i, na - i, b + j, nb - j);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<uint32_t> intersect(const uint32_t* a, size_t na, const uint32_t* b, size_t nb) {
  return has_avx2() ? intersect_avx2(a, na, b, nb) : intersect_scalar(a, na, b, nb);
}

}  // namespace nimb::simd
