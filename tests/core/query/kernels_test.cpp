// Distance kernels, scores, graph distances, intersections and the quantizers: the worked
// values the rest of the engine relies on, and agreement of the AVX2 and fallback paths.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <limits>
#include <random>
#include <vector>

#include "engine/collection.h"
#include "query/scoring.h"
#include "query/simd.h"
#include "model/quantize.h"

namespace nimb {
namespace {

// Takes the vectors by value so that braced lists can be passed straight in; the sizes come from
// the vectors themselves.
float sc(std::vector<float> q, std::vector<float> d, uint32_t metric) {
  return score(q.data(), q.size(), d.data(), d.size(), metric);
}
// Same wrapper shape as sc, for the graph distance instead of the score.
float vd(std::vector<float> a, std::vector<float> b, uint32_t metric) {
  return vamana_dist(a.data(), a.size(), b.data(), b.size(), metric);
}

TEST(Score, WorkedValuesByMetric) {
  // L2 scores are negated squared distances: {0,0} against {3,4} gives -(9 + 16) = -25, and
  // identical vectors give 0, the highest an L2 score can be.
  EXPECT_EQ(sc({1, 2}, {1, 2}, kMetricL2), 0.0f);
  EXPECT_EQ(sc({0, 0}, {3, 4}, kMetricL2), -25.0f);
  // Mismatched lengths score over the common prefix only: 1*4 + 2*5 = 14, and the 3 in the query
  // is ignored.
  EXPECT_EQ(sc({1, 2, 3}, {4, 5}, kMetricIp), 14.0f);  // common prefix only
  EXPECT_EQ(sc({1, 2, 3}, {4, 5}, kMetricMipsL2), 14.0f);
  EXPECT_EQ(sc({1, 2}, {4, 5}, 0), 14.0f);  // unknown codes score as inner product
  // A document with zero norm scores 0 under cosine instead of producing a division by zero.
  EXPECT_EQ(sc({1, 0}, {0, 0}, kMetricCosine), 0.0f);
  EXPECT_FLOAT_EQ(sc({2, 0}, {5, 0}, kMetricCosine), 1.0f);
  // An empty query leaves no common prefix, so both metrics give 0 rather than failing.
  EXPECT_EQ(sc({}, {1, 2}, kMetricIp), 0.0f);
  EXPECT_EQ(sc({}, {1, 2}, kMetricL2), 0.0f);
  // Cosine norms run over each full vector, the dot over the common prefix.
  EXPECT_FLOAT_EQ(sc({1, 0}, {1, 1}, kMetricCosine), 1.0f / std::sqrt(2.0f));
}

// Graph distances point the other way from scores. Orthogonal vectors under IP give 1, and L2 and
// MIPS-L2 both give the squared distance 25 without the minus sign that score() adds.
TEST(Score, GraphDistance) {
  EXPECT_FLOAT_EQ(vd({1, 0}, {0, 1}, kMetricIp), 1.0f);
  EXPECT_EQ(vd({0, 0}, {3, 4}, kMetricL2), 25.0f);
  EXPECT_EQ(vd({0, 0}, {3, 4}, kMetricMipsL2), 25.0f);
  // A zero vector under cosine gives distance 1, matching the zero score above.
  EXPECT_EQ(vd({0, 0}, {3, 4}, kMetricCosine), 1.0f);
}

// Only key a is shared, so 2*3 = 6. The c entry in the document and the b entry in the query add
// nothing, and disjoint keys give 0.
TEST(Score, SparseUsesCommonKeysOnly) {
  SparseVector q{{"a", 2.0}, {"b", 1.0}};
  EXPECT_EQ(sparse_score(q, SparseVector{{"a", 3.0}, {"c", 5.0}}), 6.0);
  EXPECT_EQ(sparse_score(q, SparseVector{{"z", 3.0}}), 0.0);
}

// Both the scalar and the AVX2 kernels are checked against a sum taken in double precision. The
// lengths sit around the 8-wide and 32-wide boundaries so that every tail length is reached.
TEST(Kernels, WideAndFallbackPathsAgree) {
  std::mt19937 rng(11);
  std::normal_distribution<float> dist;
  for (size_t n : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 100u, 128u, 769u}) {
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = dist(rng);
      b[i] = dist(rng);
    }
    double exact_dot = 0, exact_l2 = 0;
    for (size_t i = 0; i < n; ++i) {
      exact_dot += double(a[i]) * b[i];
      exact_l2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    }
    // Float accumulation error grows with length, so the tolerance does too. For n = 769 it is
    // 1e-4 * 770 = 0.077.
    const double tol = 1e-4 * (1.0 + n);
    EXPECT_NEAR(simd::dot_scalar(a.data(), b.data(), n), exact_dot, tol) << n;
    EXPECT_NEAR(simd::l2sq_scalar(a.data(), b.data(), n), exact_l2, tol) << n;
    // The AVX2 checks run only when the processor reports AVX2. Otherwise just the scalar path is
    // exercised.
    if (simd::has_avx2()) {
      EXPECT_NEAR(simd::dot_avx2(a.data(), b.data(), n), exact_dot, tol) << n;
      EXPECT_NEAR(simd::l2sq_avx2(a.data(), b.data(), n), exact_l2, tol) << n;
    }
  }
}

// The AVX-512 path must give the AVX2 path's bits, single and row forms alike, whatever the
// length (tails of 1..31 floats) and the values (NaN, infinities, huge and tiny magnitudes).
TEST(Kernels, Avx512PathGivesTheAvx2Bits) {
  if (!simd::has_avx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  // The row forms below dispatch: take the AVX-512 path for this test only.
  const bool before = simd::use_avx512();
  simd::choose_avx512(true);
  struct Restore {
    bool on;
    ~Restore() { simd::choose_avx512(on); }
  } restore{before};
  const uint32_t seed = 20261214;
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  // Results are compared as raw bits, so a NaN matches a NaN and -0 is told apart from +0, neither
  // of which float equality would do.
  auto bits = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  for (size_t n : {0u, 1u, 7u, 8u, 15u, 16u, 31u, 32u, 33u, 47u, 64u, 100u, 128u, 129u, 200u, 769u}) {
    const size_t rows = 11;
    std::vector<float> q(n), m(rows * n);
    for (float& x : q) x = dist(rng);
    // Roughly one value in five is scaled to about 1e18, so huge and ordinary magnitudes are mixed
    // in the same row and any change in summation order would show up in the bits.
    for (float& x : m) x = dist(rng) * (rng() % 5 == 0 ? 1e18f : 1.0f);
    // The guard keeps the three indices inside rows 1, 2 and 3: for n = 4 they are 6, 9 and 12.
    // 1e-40f is a subnormal float.
    if (n > 3) {
      m[n + 2] = std::numeric_limits<float>::quiet_NaN();
      m[2 * n + 1] = std::numeric_limits<float>::infinity();
      m[3 * n] = 1e-40f;
    }
    std::vector<float> d512(rows), l512(rows), d_at(rows), l_at(rows), norms(rows);
    // Both size arguments are n, so the eleven rows are packed back to back in m.
    simd::dot_rows(q.data(), m.data(), rows, n, n, d512.data());
    simd::l2sq_rows(q.data(), m.data(), rows, n, n, l512.data());
    simd::sqnorm_rows(m.data(), rows, n, n, norms.data());
    // The gather list repeats row 3 and is out of order. Output j must match row at[j], whatever
    // its order and however often it appears.
    std::vector<uint32_t> at{10, 3, 3, 0, 7, 1, 9};
    simd::dot_rows_at(q.data(), m.data(), at.data(), at.size(), n, n, d_at.data());
    simd::l2sq_rows_at(q.data(), m.data(), at.data(), at.size(), n, n, l_at.data());
    for (size_t r = 0; r < rows; ++r) {
      const float* row = m.data() + r * n;
      SCOPED_TRACE("seed " + std::to_string(seed) + " n " + std::to_string(n) + " row " + std::to_string(r));
      EXPECT_EQ(bits(simd::dot_avx512(q.data(), row, n)), bits(simd::dot_avx2(q.data(), row, n)));
      EXPECT_EQ(bits(simd::l2sq_avx512(q.data(), row, n)), bits(simd::l2sq_avx2(q.data(), row, n)));
      EXPECT_EQ(bits(d512[r]), bits(simd::dot_avx2(q.data(), row, n)));
      EXPECT_EQ(bits(l512[r]), bits(simd::l2sq_avx2(q.data(), row, n)));
      // A row's squared norm must equal its dot product with itself on the AVX2 path, bit for bit.
      EXPECT_EQ(bits(norms[r]), bits(simd::dot_avx2(row, row, n)));
    }
    for (size_t j = 0; j < at.size(); ++j) {
      const float* row = m.data() + at[j] * n;
      EXPECT_EQ(bits(d_at[j]), bits(simd::dot_avx2(q.data(), row, n))) << "n " << n << " at " << j;
      EXPECT_EQ(bits(l_at[j]), bits(simd::l2sq_avx2(q.data(), row, n))) << "n " << n << " at " << j;
    }
  }
}

// PQ sums: each lane's sum is added in chunk order, so every path gives the scalar loop's
// bits, for chunk counts with and without a tail of 1..3 and node counts around 16.
TEST(Kernels, PqSumsEqualTheScalarLoop) {
  const uint32_t seed = 77;
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  // The chunk counts include 1 to 3, where the AVX-512 call below is skipped, and counts with and
  // without a tail beyond a multiple of 4.
  for (size_t m : {1u, 2u, 3u, 4u, 5u, 8u, 15u, 16u, 63u, 64u}) {
    // Each chunk has its own block of 256 table entries, selected by one code byte: the entry for
    // chunk j and code c is table[j * 256 + c].
    std::vector<float> table(m * 256);
    // Entries of about 1e20 mixed with ordinary ones make the rounding depend on the order of the
    // additions, which is what makes the bitwise check meaningful.
    for (float& t : table) t = dist(rng) * (rng() % 7 == 0 ? 1e20f : 1.0f);
    const size_t rows = 53;
    std::vector<uint8_t> codes(rows * m);
    for (uint8_t& c : codes) c = static_cast<uint8_t>(rng());
    for (size_t count : {0u, 1u, 15u, 16u, 17u, 33u, 53u}) {
      std::vector<uint32_t> offsets(count);
      // Each offset is the start of a random row of m codes. Repeats are allowed, and a count of 0
      // checks that nothing is written or read.
      for (uint32_t& o : offsets) o = static_cast<uint32_t>((rng() % rows) * m);
      std::vector<float> got(count), wide(count), want(count);
      simd::pq_sums(table.data(), m, codes.data(), offsets.data(), count, got.data());
      // When the wide path cannot run, wide copies got, so its check reduces to the first one.
      if (simd::has_avx512() && m >= 4) {
        simd::pq_sums_avx512(table.data(), m, codes.data(), offsets.data(), count, wide.data());
      } else {
        wide = got;
      }
      for (size_t i = 0; i < count; ++i) {
        // The reference adds chunks 0 through m-1 in float, in that order, which is the order
        // every path must reproduce to match bit for bit.
        float sum = 0.0f;
        for (size_t j = 0; j < m; ++j) sum += table[j * 256 + codes[offsets[i] + j]];
        want[i] = sum;
      }
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
            << "seed " << seed << " m " << m << " count " << count << " node " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(wide[i]), std::bit_cast<uint32_t>(want[i]))
            << "AVX-512, seed " << seed << " m " << m << " count " << count << " node " << i;
      }
    }
  }
}

TEST(Kernels, Intersections) {
  std::vector<uint32_t> a{1, 3, 5, 7}, b{3, 4, 5, 8}, empty;
  // Both inputs are sorted ascending. The common values 3 and 5 come back in order, and an empty
  // side gives an empty result.
  EXPECT_EQ(simd::intersect_scalar(a.data(), a.size(), b.data(), b.size()), (std::vector<uint32_t>{3, 5}));
  EXPECT_TRUE(simd::intersect_scalar(a.data(), a.size(), empty.data(), 0).empty());
  std::mt19937 rng(5);
  // Fifty random sorted subsets of 0..59, with densities of about 1/3 and 1/2. The dispatching
  // intersect must equal the scalar result whichever path it takes.
  for (int round = 0; round < 50; ++round) {
    std::vector<uint32_t> x, y;
    for (uint32_t v = 0; v < 60; ++v) {
      if (rng() % 3 == 0) x.push_back(v);
      if (rng() % 2 == 0) y.push_back(v);
    }
    auto want = simd::intersect_scalar(x.data(), x.size(), y.data(), y.size());
    if (simd::has_avx2()) {
      EXPECT_EQ(simd::intersect_avx2(x.data(), x.size(), y.data(), y.size()), want) << round;
    }
    EXPECT_EQ(simd::intersect(x.data(), x.size(), y.data(), y.size()), want);
  }
}

TEST(Quantize, Int4PackingAndUnpacking) {
  float one_minus_one[] = {1.0f, -1.0f};
  PackedInt4 p = quantize_i4(one_minus_one, 2);
  // The largest magnitude, 1, maps to the top level 7, so the scale is 1/7. Dequantizing then
  // returns ±1 to within 1e-6.
  EXPECT_FLOAT_EQ(p.scale, 1.0f / 7.0f);
  ASSERT_EQ(p.bytes, (std::vector<uint8_t>{0x97}));
  std::vector<float> back = dequantize_i4(p.bytes, 2, p.scale);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_NEAR(back[0], 1.0f, 1e-6);
  EXPECT_NEAR(back[1], -1.0f, 1e-6);

  float three[] = {1.0f, 2.0f, 3.0f};
  p = quantize_i4(three, 3);
  // Three values need two bytes. The unused high half of the last byte stays zero.
  ASSERT_EQ(p.bytes.size(), 2u);
  EXPECT_EQ(p.bytes[1] >> 4, 0);
  float zeros[] = {0.0f, 0.0f, 0.0f};
  p = quantize_i4(zeros, 3);
  // All-zero input falls back to scale 1, avoiding a zero scale, and every code is zero.
  EXPECT_EQ(p.scale, 1.0f);
  EXPECT_EQ(p.bytes, (std::vector<uint8_t>{0, 0}));
  float with_nan[] = {std::nanf(""), 7.0f};
  p = quantize_i4(with_nan, 2);
  // A NaN entry does not spoil the scale: it is still 1, which is 7 over 7 levels.
  EXPECT_EQ(p.scale, 1.0f);
  EXPECT_EQ(p.bytes, (std::vector<uint8_t>{0x70}));
}

TEST(Quantize, Int8RoundsHalfAwayFromZero) {
  // The largest magnitude, 1, gives scale 1/127. 0.5 * 127 = 63.5 rounds away from zero to 64, -1
  // becomes -127, and 0.25 * 127 = 31.75 becomes 32.
  DenseInt8 q = encode_int8({0.5f, -1.0f, 0.25f});
  EXPECT_FLOAT_EQ(q.scale, 1.0f / 127.0f);
  EXPECT_EQ(q.codes, (std::vector<int8_t>{64, -127, 32}));
  // Empty input keeps scale 1 and yields no codes.
  DenseInt8 empty = encode_int8({});
  EXPECT_EQ(empty.scale, 1.0f);
  EXPECT_TRUE(empty.codes.empty());
}

TEST(Quantize, HalfPrecisionWords) {
  // The float just below 2 rounds up to the half-precision 2. 1e-9 underflows to zero, 65504 is
  // the largest finite half, 65520 overflows to infinity, and NaN is expected to give the same
  // word as that overflow.
  const float below_two = std::nextafter(2.0f, 0.0f);
  const std::pair<float, uint16_t> cases[] = {
      {1.0f, 0x3C00}, {-2.0f, 0xC000}, {below_two, 0x4000}, {1e-9f, 0x0000},
      {std::numeric_limits<float>::quiet_NaN(), 0x7C00}, {65520.0f, 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00}, {65504.0f, 0x7BFF},
  };
  for (const auto& [f, half] : cases) EXPECT_EQ(float_to_half(f), half) << f;
}

// Only the dense float entries of column v are re-encoded. The sparse entry, the entry in another
// column and the entry already in fp16 must compare equal to what was inserted.
TEST(Quantize, ColumnReencodersTouchOnlyPlainDenseEntries) {
  CollectionSchema schema{"c", {}, {VectorSchema{"v", DataType::kVectorFp32, 0, std::nullopt}}};
  Collection c(schema);
  Doc dense, sparse, other, already;
  dense.id = "dense";
  dense.vectors["v"] = DenseVector{0.5f, -1.0f};
  sparse.id = "sparse";
  sparse.vectors["v"] = SparseVector{{"a", 1.0}};
  other.id = "other";
  other.vectors["w"] = DenseVector{1.0f};
  already.id = "already";
  already.vectors["v"] = DenseFp16{{0x3C00}};
  c.insert({dense, sparse, other, already});
  c.quantize_field_int8("v");
  EXPECT_TRUE(std::holds_alternative<DenseInt8>(*c.get("dense")->vector("v")));
  EXPECT_EQ(*c.get("sparse"), sparse);
  EXPECT_EQ(*c.get("other"), other);
  EXPECT_EQ(*c.get("already"), already);
  c.quantize_field_int4("v");  // int8 entries are no longer plain dense: unchanged
  EXPECT_TRUE(std::holds_alternative<DenseInt8>(*c.get("dense")->vector("v")));
}

}  // namespace
}  // namespace nimb
