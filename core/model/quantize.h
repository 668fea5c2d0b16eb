// Re-encodings of dense float vectors: half precision, 8-bit and packed 4-bit codes with a
// scale. Decoding back to floats is Doc's decode_dense_f32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/doc.h"

namespace nimb {

struct PackedInt4 {
  std::vector<uint8_t> bytes;  // two signed codes per byte: element 2j low nibble, 2j+1 high
  float scale = 1.0f;
};

// scale = max |x| / 7 (1.0 when all zero; NaN components ignored and coded 0); codes rounded
// half away from zero and clamped to [-7, 7].
PackedInt4 quantize_i4(const float* x, size_t n);
// Writes dim values to out (fewer if bytes is too short); returns how many.
size_t dequantize_i4_to(const uint8_t* bytes, size_t n_bytes, uint64_t dim, float scale,
                        float* out);
// Appends dim values (fewer if bytes is too short).
void dequantize_i4_into(const uint8_t* bytes, size_t n_bytes, uint64_t dim, float scale,
                        std::vector<float>* out);
std::vector<float> dequantize_i4(const std::vector<uint8_t>& bytes, uint64_t dim, float scale);

// Float to half precision: rounds the mantissa half up (ties away from zero), overflow and
// NaN become signed infinity, small values become truncated subnormals or signed zero.
uint16_t float_to_half(float f);

DenseFp16 encode_fp16(const DenseVector& v);
// scale = max |x| / 127 (1.0 when all zero), codes rounded half away from zero, clamped to
// [-127, 127].
DenseInt8 encode_int8(const DenseVector& v);
DenseInt4 encode_int4(const DenseVector& v);

}  // namespace nimb
