// Row encodings of a vector column's matrices, and their block decoders: AVX2 for int8 codes
// and F16C for half precision when the processor has them, with scalar paths that give the
// same floats.
#include "storage/row_codec.h"

#include <cpuid.h>
#include <immintrin.h>

#include <bit>
#include <cstring>
#include <type_traits>
#include <variant>

#include "query/simd.h"
#include "model/half.h"
#include "model/quantize.h"

namespace nimb {
namespace {

// The int8 and int4 rows end with the scale, stored as the raw bytes of one float.
constexpr size_t kScaleBytes = sizeof(float);

// Two nibbles a byte, rounded up: dim 5 takes 3 bytes, and the last byte holds one value.
size_t int4_bytes(size_t dim) { return (dim + 1) / 2; }

// The scale starts right after the codes at any offset (byte 5 of a dim-5 int8 row), so it is
// copied out instead of read through a float pointer.
float load_scale(const uint8_t* p) {
  float s;
  std::memcpy(&s, p, sizeof s);
  return s;
}

// The scalar decoders, also the tails of the wide ones.
void int8_to_floats(const int8_t* codes, size_t n, float scale, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(codes[i]) * scale;
}

// Exact widening; a NaN gets the quiet bit set, as the F16C conversion sets it, so both paths
// agree bit for bit.
float widen_quiet(uint16_t h) {
  float f = half_to_float(h);
  // 0x7C00 selects the five exponent bits and 0x3FF the ten mantissa bits, so only a NaN matches.
  // An infinity (mantissa 0) passes unchanged, and 0x00400000 is the top mantissa bit of the
  // float.
  if ((h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0) {
    f = std::bit_cast<float>(std::bit_cast<uint32_t>(f) | 0x00400000u);
  }
  return f;
}

// Converts eight halves (16 bytes) per step and widens the rest through widen_quiet, so the tail
// matches the scalar path. For example, n 19 gives two wide steps and three scalar values.
__attribute__((target("avx2,f16c"), always_inline)) inline void halves_f16c_body(const uint16_t* in,
                                                                                size_t n,
                                                                                float* out) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) out[i] = widen_quiet(in[i]);
}

__attribute__((target("avx2,f16c"))) void fp16_rows_f16c(const uint8_t* rows, size_t nrows,
                                                         size_t dim, float* out) {
  // Half rows are packed with no padding, dim * 2 bytes apart, and each output row is dim floats.
  const size_t stride = row_bytes(kRowFp16, dim);
  for (size_t r = 0; r < nrows; ++r) {
    halves_f16c_body(reinterpret_cast<const uint16_t*>(rows + r * stride), dim, out + r * dim);
  }
}

// Sign extension to 32 bits and conversion are exact, so the product is the scalar one.
__attribute__((target("avx2"))) void int8_rows_avx2(const uint8_t* rows, size_t nrows, size_t dim,
                                                    float* out) {
  // Each row is dim codes then four scale bytes, so the scale of row r sits at r * stride + dim.
  const size_t stride = row_bytes(kRowInt8, dim);
  for (size_t r = 0; r < nrows; ++r) {
    const auto* codes = reinterpret_cast<const int8_t*>(rows + r * stride);
    const float scale = load_scale(rows + r * stride + dim);
    const __m256 s = _mm256_set1_ps(scale);
    float* o = out + r * dim;
    size_t i = 0;
    for (; i + 8 <= dim; i += 8) {
      // Loads exactly the eight codes i .. i + 7, all inside the row because i + 8 <= dim.
      const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i));
      _mm256_storeu_ps(o + i, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c)), s));
    }
    // Handles the 0 to 7 codes left over: dim 20 takes wide steps at 0 and 8 and leaves 16 .. 19
    // for here.
    int8_to_floats(codes + i, dim - i, scale, o + i);
  }
}

}  // namespace

// For dim 5: 20 bytes as floats, 9 as int8, 10 as halves, and 7 as int4 (3 nibble bytes plus the
// scale).
size_t row_bytes(RowEncoding e, size_t dim) {
  switch (e) {
    case kRowF32: return dim * sizeof(float);
    case kRowInt8: return dim + kScaleBytes;
    case kRowFp16: return dim * sizeof(uint16_t);
    case kRowInt4: return int4_bytes(dim) + kScaleBytes;
  }
  return 0;
}

size_t row_length(const StoredVector& v) {
  if (const auto* d = std::get_if<DenseVector>(&v)) return d->size();
  if (const auto* q = std::get_if<DenseInt8>(&v)) return q->codes.size();
  if (const auto* h = std::get_if<DenseFp16>(&v)) return h->data.size();
  if (const auto* q = std::get_if<DenseInt4>(&v)) {
    // Other packings decode to fewer values or carry bytes a row would not keep.
    return q->nibbles.size() == int4_bytes(q->dim) ? q->dim : 0;
  }
  return 0;
}

bool row_encoding(const StoredVector& v, size_t dim, RowEncoding* e) {
  // With dim 0 no vector gets an encoding, so everything goes to the side list.
  if (dim == 0 || row_length(v) != dim) return false;
  *e = static_cast<RowEncoding>(v.index());
  // The encoding is the variant's alternative index. These assertions pin the order of the four
  // alternatives, so reordering StoredVector stops compilation instead of mislabelling rows.
  static_assert(std::is_same_v<std::variant_alternative_t<kRowF32, StoredVector>, DenseVector>);
  static_assert(std::is_same_v<std::variant_alternative_t<kRowInt8, StoredVector>, DenseInt8>);
  static_assert(std::is_same_v<std::variant_alternative_t<kRowFp16, StoredVector>, DenseFp16>);
  static_assert(std::is_same_v<std::variant_alternative_t<kRowInt4, StoredVector>, DenseInt4>);
  return true;
}

// e must name the alternative v holds, as row_encoding gives it, or std::get throws
// bad_variant_access. The scale is copied as bytes, so it comes back bit for bit.
void encode_row(const StoredVector& v, RowEncoding e, size_t dim, uint8_t* row) {
  switch (e) {
    case kRowF32: std::memcpy(row, std::get<DenseVector>(v).data(), dim * sizeof(float)); return;
    case kRowInt8: {
      const auto& q = std::get<DenseInt8>(v);
      std::memcpy(row, q.codes.data(), dim);
      std::memcpy(row + dim, &q.scale, kScaleBytes);
      return;
    }
    case kRowFp16:
      std::memcpy(row, std::get<DenseFp16>(v).data.data(), dim * sizeof(uint16_t));
      return;
    case kRowInt4: {
      const auto& q = std::get<DenseInt4>(v);
      std::memcpy(row, q.nibbles.data(), int4_bytes(dim));
      std::memcpy(row + int4_bytes(dim), &q.scale, kScaleBytes);
      return;
    }
  }
}

// An int4 row stores no length, so the dim passed in becomes DenseInt4's dim.
StoredVector stored_vector_of_row(RowEncoding e, const uint8_t* row, size_t dim) {
  switch (e) {
    case kRowF32: {
      DenseVector d(dim);
      std::memcpy(d.data(), row, dim * sizeof(float));
      return d;
    }
    case kRowInt8: {
      const auto* codes = reinterpret_cast<const int8_t*>(row);
      return DenseInt8{std::vector<int8_t>(codes, codes + dim), load_scale(row + dim)};
    }
    case kRowFp16: {
      DenseFp16 h;
      h.data.resize(dim);
      std::memcpy(h.data.data(), row, dim * sizeof(uint16_t));
      return h;
    }
    case kRowInt4: {
      const size_t n = int4_bytes(dim);
      return DenseInt4{std::vector<uint8_t>(row, row + n), load_scale(row + n), dim};
    }
  }
  return StoredVector{};
}

void decode_rows(RowEncoding e, const uint8_t* rows, size_t nrows, size_t dim, float* out) {
  // Computed once for every branch; row r begins at rows + r * stride.
  const size_t stride = row_bytes(e, dim);
  switch (e) {
    case kRowInt8:
      // The CPU test runs on each call, and the wide path then handles whole rows, tails included.
      if (simd::has_avx2()) return int8_rows_avx2(rows, nrows, dim, out);
      for (size_t r = 0; r < nrows; ++r) {
        const uint8_t* row = rows + r * stride;
        int8_to_floats(reinterpret_cast<const int8_t*>(row), dim, load_scale(row + dim),
                       out + r * dim);
      }
      return;
    case kRowFp16:
      if (has_f16c()) return fp16_rows_f16c(rows, nrows, dim, out);
      for (size_t r = 0; r < nrows; ++r) {
        halves_to_floats_scalar(reinterpret_cast<const uint16_t*>(rows + r * stride), dim,
                                out + r * dim);
      }
      return;
    case kRowInt4:
      for (size_t r = 0; r < nrows; ++r) {
        const uint8_t* row = rows + r * stride;
        const size_t n = int4_bytes(dim);
        dequantize_i4_to(row, n, dim, load_scale(row + n), out + r * dim);
      }
      return;
    // Float rows and the output share one layout, so the whole block is a single copy of nrows *
    // dim * 4 bytes.
    case kRowF32: std::memcpy(out, rows, nrows * stride); return;
  }
}

bool has_f16c() {
  // CPUID leaf 1 rather than __builtin_cpu_supports, whose feature names differ by compiler.
  static const bool supported = [] {
    // The lambda runs once, under the language's thread-safe static initialisation. bit_F16C is
    // the cpuid.h mask for ECX of leaf 1, and __get_cpuid returns 0 when that leaf is absent.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return simd::has_avx2() && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 &&
           (ecx & bit_F16C) != 0;
  }();
  return supported;
}

// Callers check has_f16c first, since nothing inside falls back.
__attribute__((target("avx2,f16c"))) void halves_to_floats_f16c(const uint16_t* in, size_t n,
                                                                float* out) {
  halves_f16c_body(in, n, out);
}

void halves_to_floats_scalar(const uint16_t* in, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = widen_quiet(in[i]);
}

}  // namespace nimb
