// A vector column's stores: chunk sizing and compaction of the row matrices, every encoding
// placed in its matrix or the side list and read back bit for bit, replacement across
// stores, release and compaction with remapping, re-encoding of mixed columns, and the row
// decoders against decode_dense_f32.
#include "storage/vector_column.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "storage/row_codec.h"
#include "model/half.h"
#include "model/quantize.h"

namespace nimb {
namespace {

// Odd, and not a multiple of the 8-lane decoders' width: int4 rows end in a half-used byte
// and every decoder runs its tail.
constexpr size_t kDim = 13;
// The store for entries that are not kept as rows of a matrix.
constexpr uint32_t kOther = VectorColumn::kOtherStore;

struct Kind {
  const char* name;
  StoredVector v;
  // Which store add() picks for this vector in a column of length kDim.
  uint32_t store;  // where a column of length kDim keeps it
  // What is_plain must report for it: true for the float kinds only.
  bool plain;
  size_t length;  // the length of a column this vector is the first of (0: none)
};

std::vector<Kind> kinds() {
  DenseVector f(kDim);
  // Values step by 0.75 from -4.0 up to 5.0.
  for (size_t i = 0; i < kDim; ++i) f[i] = static_cast<float>(i) * 0.75f - 4.0f;
  // A negative zero, which a comparison by value would not tell from +0.
  f[3] = -0.0f;
  std::vector<int8_t> codes(kDim);
  // Codes run from -127 in steps of 19, up to 101 at i = 12, so they stay in int8 range.
  for (size_t i = 0; i < kDim; ++i) codes[i] = static_cast<int8_t>(static_cast<int>(i * 19) - 127);
  // Signed zero, a subnormal, one, the largest finite half, a negative.
  std::vector<uint16_t> halves{0x0000, 0x8000, 0x0001, 0x3C00, 0x7BFF, 0xC500, 0x3555,
                               0x0400, 0x03FF, 0x1234, 0xB800, 0x4000, 0x5A5A};
  // The spare high nibble of the last byte is set: it must survive as stored.
  std::vector<uint8_t> nibbles{0x17, 0x9F, 0x80, 0x07, 0xE2, 0x44, 0xF3};
  // Eight bytes where a row of 13 nibbles needs seven, so this one cannot be a row and goes to the
  // side list.
  std::vector<uint8_t> loose = nibbles;
  loose.push_back(0x11);
  return {
      {"f32", f, kRowF32, true, kDim},
      {"int8", DenseInt8{codes, 0.03125f}, kRowInt8, false, kDim},
      {"fp16", DenseFp16{halves}, kRowFp16, false, kDim},
      {"int4", DenseInt4{nibbles, -0.5f, kDim}, kRowInt4, false, kDim},
      {"int4 with a spare byte", DenseInt4{loose, 0.5f, kDim}, kOther, false, 0},
      {"int8 short", DenseInt8{{1, -2}, 1.0f}, kOther, false, 2},
      {"f32 short", DenseVector{1.0f, 2.0f}, kOther, true, 2},
      {"fp16 long", DenseFp16{std::vector<uint16_t>(kDim + 1, 0x3C00)}, kOther, false, kDim + 1},
      {"empty", DenseVector{}, kOther, true, 0},
      {"sparse", SparseVector{{"a", 1.5}, {"b", -2.0}}, kOther, false, 0},
  };
}

// The compact JSON of the vector, the reference for what the column writes for its entry.
std::string json_of(const StoredVector& v) {
  std::string out;
  JsonWriter w(&out, false);
  write_stored_vector(w, v);
  return out;
}

// The compact JSON the column writes for one entry.
std::string entry_json(const VectorColumn& c, uint32_t index) {
  std::string out;
  JsonWriter w(&out, false);
  c.write_json(w, index);
  return out;
}

// The entry reads back as v in every form.
void expect_entry(const VectorColumn& c, uint32_t index, const StoredVector& v, uint32_t pos,
                  const std::string& what) {
  EXPECT_EQ(c.get(index), v) << what;
  EXPECT_EQ(entry_json(c, index), json_of(v)) << what;
  EXPECT_EQ(c.position(index), pos) << what;
}

TEST(RowMatrix, ChunksFillHugePagesInWholeScanBlocks) {
  constexpr size_t kHuge = size_t{2} << 20;
  // Row sizes 1 to 599 byte by byte, then in steps of 97 up to 40000.
  for (size_t row_bytes = 1; row_bytes < 40000; row_bytes += row_bytes < 600 ? 1 : 97) {
    const size_t rows = RowMatrix::chunk_rows_for(row_bytes);
    const size_t bytes = rows * row_bytes;
    const size_t mapped = (bytes + kHuge - 1) / kHuge * kHuge;
    // A chunk always holds whole scan blocks.
    ASSERT_EQ(rows % RowMatrix::kBlockRows, 0u) << row_bytes;
    // The chunk's bytes fill at least 31/32 of a huge page.
    ASSERT_GE(bytes * 32, kHuge * 31) << row_bytes;
    // Rounding the chunk up to whole huge pages wastes at most 1/32 of the mapped bytes.
    ASSERT_LE((mapped - bytes) * 32, mapped) << row_bytes;
  }
  // 128 floats: 4096 rows, exactly one huge page.
  EXPECT_EQ(RowMatrix::chunk_rows_for(512), 4096u);
}

// Rows of 8 KiB, a huge page per 256 rows: a few hundred rows span several chunks.
TEST(RowMatrix, CompactionAndDrainAcrossChunks) {
  constexpr size_t kRowBytes = 8192;
  RowMatrix m(kRowBytes);
  // 256 rows of 8192 bytes make exactly one 2 MiB huge page.
  ASSERT_EQ(m.chunk_rows(), 256u);
  auto fill = [](uint32_t pos) { return static_cast<uint8_t>(pos % 251); };
  for (uint32_t pos = 0; pos < 1000; ++pos) {
    const size_t r = m.push(pos);
    // With no releases yet, each push returns the next row, equal to its position here.
    ASSERT_EQ(r, pos);
    std::memset(m.row_mut(r), fill(pos), kRowBytes);
  }
  // Rows 0, 3, ... 999 are released: 334 rows.
  for (uint32_t r = 0; r < 1000; r += 3) m.release(r);
  EXPECT_EQ(m.dead_count(), 334u);
  size_t last_to = 0;
  // Each move goes to a lower row, and targets never decrease, so survivors keep their order.
  m.compact([&](size_t from, size_t to) {
    EXPECT_LT(to, from);
    EXPECT_GE(to, last_to);
    last_to = to;
  });
  ASSERT_EQ(m.size(), 666u);
  EXPECT_EQ(m.dead_count(), 0u);
  auto row_holds = [&](const uint8_t* row, uint32_t pos) {
    return std::all_of(row, row + kRowBytes, [&](uint8_t b) { return b == fill(pos); });
  };
  for (size_t r = 0; r < m.size(); ++r) {
    // Survivors are positions 1, 2, 4, 5, 7, ...: row 0 holds 1, row 1 holds 2, row 2 holds 4.
    ASSERT_EQ(m.position(r), r / 2 * 3 + 1 + r % 2) << r;
    ASSERT_TRUE(row_holds(m.row(r), m.position(r))) << r;
  }
  // Releasing a row after compaction leaves it for drain to skip.
  m.release(5);
  std::vector<uint32_t> drained;
  // drain visits live rows only and empties the matrix, freeing its bytes.
  m.drain([&](size_t r, const uint8_t* row, uint32_t pos) {
    EXPECT_NE(r, 5u);
    EXPECT_TRUE(row_holds(row, pos)) << r;
    drained.push_back(pos);
  });
  EXPECT_EQ(drained.size(), 665u);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.bytes(), 0u);
}

TEST(VectorColumn, EveryEncodingRoundTripsThroughItsStore) {
  VectorColumn c("v", kDim);
  const std::vector<Kind> all = kinds();
  std::vector<uint32_t> index;
  for (size_t i = 0; i < all.size(); ++i) {
    StoredVector copy = all[i].v;
    // Positions start at 10 so they cannot be confused with entry indexes.
    index.push_back(c.add(std::move(copy), static_cast<uint32_t>(10 + i)));
  }
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(VectorColumn::store_of(index[i]), all[i].store) << all[i].name;
    EXPECT_EQ(c.is_plain(index[i]), all[i].plain) << all[i].name;
    expect_entry(c, index[i], all[i].v, static_cast<uint32_t>(10 + i), all[i].name);
  }
  EXPECT_EQ(c.live_count(), all.size());
  EXPECT_EQ(c.dead_count(), 0u);
  // Only the full-length f32 vector is a float row.
  EXPECT_EQ(c.row_count(), 1u);
  EXPECT_EQ(c.matrix(kRowInt8).size(), 1u);
  // Six kinds go to the side list: the spare-byte int4, the two short ones, the long fp16, the
  // empty one and the sparse one.
  EXPECT_EQ(c.other_count(), 6u);
}

TEST(VectorColumn, LengthComesFromTheFirstVectorThatCanBeARow) {
  for (const Kind& first : kinds()) {
    // With length 0 the column takes its length from the first vector that can be a row.
    VectorColumn c("v", 0);
    StoredVector copy = first.v;
    const uint32_t i = c.add(std::move(copy), 0);
    EXPECT_EQ(c.dim(), first.length) << first.name;
    // Kinds with length 0 (spare-byte int4, empty, sparse) leave the column without a length and
    // go to the side list; the short ones become rows of length 2.
    EXPECT_EQ(VectorColumn::store_of(i) != kOther, first.length > 0) << first.name;
    EXPECT_EQ(c.get(i), first.v) << first.name;
  }
}

TEST(VectorColumn, ReplaceStaysInPlaceWithinAStoreAndMovesAcrossStores) {
  const std::vector<Kind> all = kinds();
  for (const Kind& from : all) {
    for (const Kind& to : all) {
      const std::string what = std::string(from.name) + " -> " + to.name;
      VectorColumn c("v", kDim);
      // One neighbour of every kind, so that slots are not all zero.
      std::vector<uint32_t> neighbours;
      for (const Kind& k : all) {
        StoredVector copy = k.v;
        neighbours.push_back(c.add(std::move(copy), 1));
      }
      StoredVector a = from.v, b = to.v;
      const uint32_t old = c.add(std::move(a), 7);
      // The replacement keeps position 7.
      const uint32_t now = c.replace(old, std::move(b), 7);
      EXPECT_EQ(VectorColumn::store_of(now), to.store) << what;
      if (from.store == to.store) {
        // Within one store the entry is overwritten in place; this includes two side-list kinds.
        EXPECT_EQ(now, old) << what;
        EXPECT_EQ(c.dead_count(), 0u) << what;
      } else {
        // Across stores the old entry is released and a new one is returned.
        EXPECT_EQ(c.position(old), VectorColumn::kDead) << what;
        EXPECT_EQ(c.dead_count(), 1u) << what;
      }
      expect_entry(c, now, to.v, 7, what);

      std::map<uint32_t, uint32_t> moved;
      // Only entries that moved are reported, from old index to new.
      c.compact([&](uint32_t f, uint32_t t) { moved[f] = t; });
      // Maps an index through the compaction; entries that did not move keep theirs.
      auto after = [&](uint32_t i) { return moved.count(i) ? moved[i] : i; };
      EXPECT_EQ(c.dead_count(), 0u) << what;
      EXPECT_EQ(c.live_count(), all.size() + 1) << what;
      expect_entry(c, after(now), to.v, 7, what + " compacted");
      for (size_t k = 0; k < all.size(); ++k) {
        expect_entry(c, after(neighbours[k]), all[k].v, 1, what);
      }
    }
  }
}

// Mostly int8 rows, the other stores mixed in; about half released.
TEST(VectorColumn, CompactionKeepsOrderAndRemapsEveryMovedEntry) {
  const uint32_t seed = 11;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<Kind> all = kinds();
  VectorColumn c("v", kDim);
  struct Entry {
    uint32_t index;
    size_t kind;
    uint32_t pos;
    bool live;
  };
  std::vector<Entry> entries;
  for (uint32_t pos = 0; pos < 10000; ++pos) {
    // Two thirds int8 rows; the rest a random kind, int8 included.
    const size_t k = rng() % 3 == 0 ? rng() % all.size() : 1;
    StoredVector copy = all[k].v;
    entries.push_back({c.add(std::move(copy), pos), k, pos, rng() % 2 == 0});
  }
  size_t live = 0;
  for (const Entry& e : entries) {
    if (!e.live) c.release(e.index);
    live += e.live ? 1 : 0;
  }
  for (const Entry& e : entries) {
    if (!e.live) {
      ASSERT_EQ(c.position(e.index), VectorColumn::kDead);
    }
  }
  EXPECT_EQ(c.dead_count(), entries.size() - live);
  const size_t bytes_before = c.approximate_bytes();

  std::map<uint32_t, uint32_t> moved;
  c.compact([&](uint32_t from, uint32_t to) {
    // Entries move only within their own store, and always to a lower index.
    ASSERT_EQ(VectorColumn::store_of(from), VectorColumn::store_of(to));
    ASSERT_LT(to, from);
    moved[from] = to;
  });
  EXPECT_EQ(c.dead_count(), 0u);
  EXPECT_EQ(c.live_count(), live);
  // Compaction gives back memory as well as entries.
  EXPECT_LT(c.approximate_bytes(), bytes_before);
  // Survivors keep their order within each store: slots are dense and increasing.
  std::map<uint32_t, size_t> next_slot;
  for (Entry& e : entries) {
    if (!e.live) continue;
    if (moved.count(e.index)) e.index = moved[e.index];
    const uint32_t store = VectorColumn::store_of(e.index);
    // Slots within each store are dense from 0 and follow the order the entries were added.
    ASSERT_EQ(VectorColumn::slot_of(e.index), next_slot[store]++) << "pos " << e.pos;
    ASSERT_EQ(c.get(e.index), all[e.kind].v) << "pos " << e.pos;
    ASSERT_EQ(c.position(e.index), e.pos);
    // Positions can still be changed through the remapped index.
    c.set_position(e.index, e.pos + 1);
    ASSERT_EQ(c.position(e.index), e.pos + 1);
  }
}

TEST(VectorColumn, ReencodeMovesFloatRowsAndLeavesOtherEntries) {
  using Encoder = StoredVector (*)(const DenseVector&);
  struct Case {
    const char* name;
    Encoder encode;
    uint32_t store;
  };
  const Case cases[] = {
      {"int8", [](const DenseVector& d) -> StoredVector { return encode_int8(d); }, kRowInt8},
      {"fp16", [](const DenseVector& d) -> StoredVector { return encode_fp16(d); }, kRowFp16},
      {"int4", [](const DenseVector& d) -> StoredVector { return encode_int4(d); }, kRowInt4},
  };
  const std::vector<Kind> all = kinds();
  for (const Case& tc : cases) {
    VectorColumn c("v", kDim);
    struct Entry {
      uint32_t index;
      StoredVector want;
      bool released;
    };
    std::vector<Entry> entries;
    for (int round = 0; round < 3; ++round) {
      for (const Kind& k : all) {
        StoredVector v = k.v;
        // Adding the round to the first value makes each round's vectors differ; the empty vector
        // is left as it is.
        if (auto* d = std::get_if<DenseVector>(&v); d != nullptr && !d->empty()) (*d)[0] += round;
        // Plain vectors are re-encoded, whatever their length; the rest stay as they are.
        const auto* d = std::get_if<DenseVector>(&v);
        StoredVector want = d != nullptr ? tc.encode(*d) : v;
        const uint32_t i = c.add(std::move(v), static_cast<uint32_t>(entries.size()));
        entries.push_back({i, std::move(want), false});
      }
    }
    // A released float row is not carried over.
    c.release(entries[0].index);
    entries[0].released = true;

    std::map<uint32_t, uint32_t> moved;
    c.reencode(tc.encode, [&](uint32_t from, uint32_t to) {
      EXPECT_EQ(VectorColumn::store_of(from), static_cast<uint32_t>(kRowF32)) << tc.name;
      moved[from] = to;
    });
    EXPECT_EQ(c.row_count(), 0u) << tc.name;
    EXPECT_EQ(c.matrix(kRowF32).bytes(), 0u) << tc.name;
    // The first round's f32 row was released, which leaves the f32 rows of rounds 1 and 2.
    EXPECT_EQ(moved.size(), 2u) << tc.name;  // the live full-length float rows
    for (size_t e = 0; e < entries.size(); ++e) {
      if (entries[e].released) continue;
      const std::string what = std::string(tc.name) + " entry " + std::to_string(e);
      uint32_t i = entries[e].index;
      if (moved.count(i)) {
        i = moved[i];
        EXPECT_EQ(VectorColumn::store_of(i), tc.store) << what;
      } else {
        // Short and empty float vectors are re-encoded where they stand in the side list, and the
        // non-float entries are untouched.
        EXPECT_EQ(VectorColumn::store_of(i), VectorColumn::store_of(entries[e].index)) << what;
      }
      // After re-encoding no entry is a plain float vector.
      EXPECT_FALSE(c.is_plain(i)) << what;
      expect_entry(c, i, entries[e].want, static_cast<uint32_t>(e), what);
    }
  }
}

TEST(RowCodec, HalfWideningPathsAgreeOnEveryPattern) {
  // Every one of the 65536 half bit patterns.
  std::vector<uint16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> scalar(all.size());
  halves_to_floats_scalar(all.data(), all.size(), scalar.data());
  for (size_t i = 0; i < all.size(); ++i) {
    const float exact = half_to_float(all[i]);
    if (std::isnan(exact)) {
      ASSERT_TRUE(std::isnan(scalar[i])) << i;
      // Every NaN comes out quiet.
      ASSERT_NE(std::bit_cast<uint32_t>(scalar[i]) & 0x00400000u, 0u) << i;  // quiet
    } else {
      // Every other pattern widens bit for bit as half_to_float does.
      ASSERT_EQ(std::bit_cast<uint32_t>(scalar[i]), std::bit_cast<uint32_t>(exact)) << i;
    }
  }
  if (!has_f16c()) GTEST_SKIP() << "no F16C on this processor";
  // Lengths that leave tails of every size behind the 8-wide loop.
  for (size_t n : {all.size(), size_t{13}, size_t{7}}) {
    // The full length runs once from 0; lengths 13 and 7 start every 4093 patterns, so starts fall
    // at varying offsets and tails of several sizes are left.
    for (size_t start = 0; start + n <= all.size(); start += n == all.size() ? n : 4093) {
      std::vector<float> wide(n);
      halves_to_floats_f16c(all.data() + start, n, wide.data());
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(wide[i]), std::bit_cast<uint32_t>(scalar[start + i]))
            << "pattern " << start + i;
      }
    }
  }
}

TEST(RowCodec, DecodedRowsEqualDecodedVectors) {
  const uint32_t seed = 3;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.0f, 3.0f);
  for (RowEncoding e : {kRowInt8, kRowFp16, kRowInt4}) {
    for (size_t dim : {1, 8, 13, 37}) {
      constexpr size_t kRows = 5;
      // Five rows of the encoding's row size, back to back.
      std::vector<uint8_t> rows(kRows * row_bytes(e, dim));
      std::vector<float> want;
      for (size_t r = 0; r < kRows; ++r) {
        DenseVector d(dim);
        for (float& x : d) x = gauss(rng);
        const StoredVector v = e == kRowInt8   ? StoredVector(encode_int8(d))
                               : e == kRowFp16 ? StoredVector(encode_fp16(d))
                                               : StoredVector(encode_int4(d));
        RowEncoding got_e;
        // row_encoding finds for each vector the row encoding it was made in.
        ASSERT_TRUE(row_encoding(v, dim, &got_e));
        ASSERT_EQ(got_e, e);
        encode_row(v, e, dim, rows.data() + r * row_bytes(e, dim));
        // A row reads back as the exact vector it was encoded from.
        ASSERT_EQ(stored_vector_of_row(e, rows.data() + r * row_bytes(e, dim), dim), v);
        // want gathers the decoded floats of every row in turn, kRows * dim values in all.
        decode_dense_f32_into(v, &want);
      }
      std::vector<float> got(kRows * dim);
      // Decoding all rows in one call must match the per-vector decoder bit for bit.
      decode_rows(e, rows.data(), kRows, dim, got.data());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
            << "encoding " << e << " dim " << dim << " value " << i;
      }
    }
  }
}

}  // namespace
}  // namespace nimb
