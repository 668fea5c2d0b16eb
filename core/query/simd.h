// Float kernels of vector search (dot product, squared Euclidean distance) and sorted-list
// intersection, each with an AVX2 path and a portable fallback chosen once at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimb::simd {

// True when the processor has AVX2 (AVX-512F and AVX2); checked once, then cached.
bool has_avx2();
bool has_avx512();
// Whether the kernels take the AVX-512 path: the processor has it and NIMB_AVX512 is set. That
// path gives bit-identical results to the AVX2 path; it is off by default because it measured
// slower here.
bool use_avx512();
// Turns the AVX-512 path on or off from here on (on only where the processor has it); for
// tests and benchmarks that compare the paths in one process.
void choose_avx512(bool on);

// Sum of a[i]*b[i] over i < n. Wide path: 8-lane accumulators, four of them per loop turn
// while 32 floats remain, then 8 at a time, lanes reduced ((l0+l4)+(l1+l5))+((l2+l6)+(l3+l7)),
// the last n mod 8 products added in index order. No fused multiply-add on either path.
float dot(const float* a, const float* b, size_t n);
// Sum of (a[i]-b[i])^2 over i < n, in the same order.
float l2sq(const float* a, const float* b, size_t n);

// Row-block forms for linear scans: out[r] = dot(q, rows + r*stride, n), l2sq(...), or
// dot(row, row, n) for the row's own squared norm, with exactly the arithmetic of the single
// forms; one dispatch per block instead of per row.
void dot_rows(const float* q, const float* rows, size_t nrows, size_t stride, size_t n, float* out);
void l2sq_rows(const float* q, const float* rows, size_t nrows, size_t stride, size_t n, float* out);
void sqnorm_rows(const float* rows, size_t nrows, size_t stride, size_t n, float* out);
// The same for chosen rows: out[j] = dot(q, rows + at[j]*stride, n), l2sq(...).
void dot_rows_at(const float* q, const float* rows, const uint32_t* at, size_t count, size_t stride,
                 size_t n, float* out);
void l2sq_rows_at(const float* q, const float* rows, const uint32_t* at, size_t count, size_t stride,
                  size_t n, float* out);

// Product-quantisation sums: out[i] = the sum over chunks j < m, in order of j and starting
// from 0.0f, of table[j * 256 + row_i[j]], where row_i = codes + offsets[i]. The AVX-512 path
// keeps one node per lane, so each sum is added in the same order as the scalar loop and the
// results are bit-identical; it needs every offsets[i] + m below 2^31 (else the scalar path
// runs). pq_sums_scalar is the reference and the default path.
void pq_sums(const float* table, size_t m, const uint8_t* codes, const uint32_t* offsets, size_t count,
             float* out);
void pq_sums_scalar(const float* table, size_t m, const uint8_t* codes, const uint32_t* offsets, size_t count,
                    float* out);
// The AVX-512 form, for tests and benchmarks (needs has_avx512() and m >= 4).
void pq_sums_avx512(const float* table, size_t m, const uint8_t* codes, const uint32_t* offsets, size_t count,
                    float* out);

// The two paths, for tests and benchmarks; dot/l2sq dispatch between them.
float dot_avx2(const float* a, const float* b, size_t n);
float l2sq_avx2(const float* a, const float* b, size_t n);
float dot_avx512(const float* a, const float* b, size_t n);
float l2sq_avx512(const float* a, const float* b, size_t n);
float dot_scalar(const float* a, const float* b, size_t n);
float l2sq_scalar(const float* a, const float* b, size_t n);

// Values present in both ascending arrays, ascending.
std::vector<uint32_t> intersect_scalar(const uint32_t* a, size_t na, const uint32_t* b, size_t nb);
std::vector<uint32_t> intersect_avx2(const uint32_t* a, size_t na, const uint32_t* b, size_t nb);
std::vector<uint32_t> intersect(const uint32_t* a, size_t na, const uint32_t* b, size_t nb);

}  // namespace nimb::simd
