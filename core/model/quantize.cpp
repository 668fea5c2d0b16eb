/*
 * Turns float vectors into compact codes: half-precision bit patterns, or symmetric integer codes
 * with one scale per vector, either 8-bit or packed two per byte at 4 bits. Both integer encoders
 * share one recipe: the largest magnitude, NaN skipped, sets the scale, and code_of rounds and
 * clamps each element. dequantize_i4 and dequantize_i4_into size the output vector and hand off to
 * dequantize_i4_to, which unpacks the nibbles in element order.
 */
#include "model/quantize.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nimb {
namespace {

float max_abs_ignoring_nan(const float* x, size_t n) {
  // Starts at 0, so empty or all-NaN input gives 0 and the scale falls back to 1.0.
  float m = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isnan(x[i])) m = std::max(m, std::fabs(x[i]));
  }
  return m;
}

// Rounds half away from zero (std::round) and clamps; NaN gives 0.
int code_of(float x, float inv_scale, int limit) {
  if (std::isnan(x)) return 0;
  float r = std::round(x * inv_scale);
  return static_cast<int>(std::clamp(r, static_cast<float>(-limit), static_cast<float>(limit)));
}

}  // namespace

PackedInt4 quantize_i4(const float* x, size_t n) {
  PackedInt4 out;
  const float m = max_abs_ignoring_nan(x, n);
  // Example: a largest magnitude of 3.5 gives scale 0.5, and -1.25 codes as round(-2.5) = -3.
  out.scale = m == 0.0f ? 1.0f : m / 7.0f;
  const float inv = 1.0f / out.scale;
  out.bytes.assign((n + 1) / 2, 0);
  for (size_t i = 0; i < n; ++i) {
    // Two's complement in four bits: -3 is 0xFD, which masks to 0xD.
    const uint8_t nibble = static_cast<uint8_t>(code_of(x[i], inv, 7)) & 0x0F;
    out.bytes[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? nibble : nibble << 4);
  }
  return out;
}

size_t dequantize_i4_to(const uint8_t* bytes, size_t n_bytes, uint64_t dim, float scale,
                        float* out) {
  size_t emitted = 0;
  for (size_t j = 0; j < n_bytes && emitted < dim; ++j) {
    const uint8_t b = bytes[j];
    // Sign-extend the low nibble; the high one by an arithmetic shift of the signed byte.
    const int low = static_cast<int8_t>(static_cast<uint8_t>(b << 4)) >> 4;
    const int high = static_cast<int8_t>(b) >> 4;
    out[emitted++] = static_cast<float>(low) * scale;
    // An odd dim leaves the last byte's high nibble unread.
    if (emitted == dim) break;
    out[emitted++] = static_cast<float>(high) * scale;
  }
  return emitted;
}

void dequantize_i4_into(const uint8_t* bytes, size_t n_bytes, uint64_t dim, float scale,
                        std::vector<float>* out) {
  const size_t old = out->size();
  out->resize(old + static_cast<size_t>(std::min<uint64_t>(dim, 2 * uint64_t{n_bytes})));
  dequantize_i4_to(bytes, n_bytes, dim, scale, out->data() + old);
}

std::vector<float> dequantize_i4(const std::vector<uint8_t>& bytes, uint64_t dim, float scale) {
  std::vector<float> out;
  dequantize_i4_into(bytes.data(), bytes.size(), dim, scale, &out);
  return out;
}

uint16_t float_to_half(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const uint32_t e = (bits >> 23) & 0xFFu;
  const uint32_t mant = bits & 0x7FFFFFu;
  // e is the biased float exponent; above 142 the value is at least 2^16, and e = 255 sends NaN
  // here too.
  if (e > 142) return static_cast<uint16_t>(sign | 0x7C00u);
  // The half bias is 15 against 127, hence 112: 1.0f has e = 127 and becomes 15 << 10 = 0x3C00.
  if (e >= 113) {
    // Adding half a unit of the kept place rounds; a carry moves into the exponent.
    return static_cast<uint16_t>(sign | (((e - 112) << 10) + ((mant + 0x1000u) >> 13)));
  }
  // Below the normal range the implicit bit is restored and shifted down: e = 112 gives 0x200, the
  // half subnormal 2^-15.
  if (e >= 102) return static_cast<uint16_t>(sign | (((mant | 0x800000u) >> (113 - e)) >> 13));
  return static_cast<uint16_t>(sign);
}

DenseFp16 encode_fp16(const DenseVector& v) {
  DenseFp16 out;
  out.data.reserve(v.size());
  for (float f : v) out.data.push_back(float_to_half(f));
  return out;
}

DenseInt8 encode_int8(const DenseVector& v) {
  DenseInt8 out;
  const float m = max_abs_ignoring_nan(v.data(), v.size());
  out.scale = m == 0.0f ? 1.0f : m / 127.0f;
  const float inv = 1.0f / out.scale;
  out.codes.reserve(v.size());
  for (float x : v) out.codes.push_back(static_cast<int8_t>(code_of(x, inv, 127)));
  return out;
}

DenseInt4 encode_int4(const DenseVector& v) {
  PackedInt4 p = quantize_i4(v.data(), v.size());
  DenseInt4 out;
  out.nibbles = std::move(p.bytes);
  out.scale = p.scale;
  out.dim = v.size();
  return out;
}

}  // namespace nimb
