// Row encodings of a vector column's matrices: the byte layout of one full-length vector per
// encoding, conversion between a row and the StoredVector it holds, and block decoders that
// widen encoded rows to floats for a scan.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/doc.h"

namespace nimb {

// Row layouts for a column of length dim:
//   kRowF32   dim floats;
//   kRowInt8  dim int8 codes, then the float scale;
//   kRowFp16  dim half-precision bit patterns (uint16);
//   kRowInt4  (dim + 1) / 2 bytes of packed nibbles as DenseInt4 holds them, then the scale.
// Multi-byte values are in native byte order and may be unaligned (read with memcpy).
enum RowEncoding : uint32_t { kRowF32 = 0, kRowInt8 = 1, kRowFp16 = 2, kRowInt4 = 3 };
inline constexpr uint32_t kRowEncodings = 4;

size_t row_bytes(RowEncoding e, size_t dim);

// The number of values v decodes to when it can be a row of some matrix (a dense encoding
// other than a DenseInt4 whose bytes are not exactly (dim + 1) / 2); 0 otherwise, including
// for empty vectors.
size_t row_length(const StoredVector& v);
// The encoding v takes as a row of a matrix of length dim; false when it cannot be one
// (dim is 0 or row_length(v) != dim).
bool row_encoding(const StoredVector& v, size_t dim, RowEncoding* e);

// Writes v, whose row_encoding for dim is e, into row (row_bytes(e, dim) bytes).
void encode_row(const StoredVector& v, RowEncoding e, size_t dim, uint8_t* row);
// The StoredVector a row holds, bit for bit what encode_row was given.
StoredVector stored_vector_of_row(RowEncoding e, const uint8_t* row, size_t dim);

// Decodes nrows consecutive rows of a matrix of encoding e (row i at rows + i * row_bytes(e,
// dim)) into nrows * dim floats at out, row-major. Each value is what decode_dense_f32 gives
// for the row's vector: code * scale for int8 and int4, the exact widening for half precision
// (except that a NaN comes out quiet, on every path).
void decode_rows(RowEncoding e, const uint8_t* rows, size_t nrows, size_t dim, float* out);

// The two paths of half-precision widening, for tests: the F16C one requires has_f16c().
bool has_f16c();
void halves_to_floats_f16c(const uint16_t* in, size_t n, float* out);
void halves_to_floats_scalar(const uint16_t* in, size_t n, float* out);

}  // namespace nimb
