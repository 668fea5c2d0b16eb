// VectorColumn: the storage of one vector column. Dense vectors of the column's length are
// rows of chunked row-major matrices, one per encoding (float, int8, half precision, int4),
// each row the only copy of its vector, which a linear pass streams through the kernels
// (encoded rows decoded a block at a time); every other entry (sparse, other lengths) is kept
// as is in a side list. Each entry knows the collection position of its document.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "storage/row_codec.h"
#include "model/doc.h"
#include "model/json_writer.h"

namespace nimb {

// Memory for bytes > 0: from 31/32 of a 2 MiB huge page up, whole huge pages, aligned and
// advised as such, so a scan does not miss the TLB every 4 KiB (nor restart the hardware
// prefetcher at every page); nullptr when out of memory. Freed with the size.
void* huge_page_alloc(size_t bytes);
void huge_page_free(void* p, size_t bytes);

// Rows of a fixed number of bytes in chunks of chunk_rows() rows, each row with the collection
// position of its document (kDead once released). Only the first chunk grows (doubling up to
// chunk_rows() rows), so growth never copies more than one chunk.
class RowMatrix {
 public:
  // Chunks hold a multiple of this many rows, so a scan block of a power of two rows up to
  // it never crosses a chunk.
  static constexpr size_t kBlockRows = 256;
  static constexpr uint32_t kDead = UINT32_MAX;

  explicit RowMatrix(size_t row_bytes = 0)
      : row_bytes_(row_bytes), chunk_rows_(chunk_rows_for(row_bytes)) {}
  RowMatrix(RowMatrix&& o) noexcept { *this = std::move(o); }
  RowMatrix& operator=(RowMatrix&& o) noexcept;
  ~RowMatrix() { clear(); }

  size_t row_bytes() const { return row_bytes_; }
  size_t chunk_rows() const { return chunk_rows_; }
  // The fewest multiple of kBlockRows rows whose bytes fill whole huge pages (see
  // huge_page_alloc) with at most 1/32 of them left over.
  static size_t chunk_rows_for(size_t row_bytes);
  size_t size() const { return pos_.size(); }
  size_t dead_count() const { return dead_; }
  // Rows of one chunk are contiguous.
  const uint8_t* row(size_t r) const {
    return chunks_[r / chunk_rows_].data + (r % chunk_rows_) * row_bytes_;
  }
  uint8_t* row_mut(size_t r) {
    return chunks_[r / chunk_rows_].data + (r % chunk_rows_) * row_bytes_;
  }
  uint32_t position(size_t r) const { return pos_[r]; }
  void set_position(size_t r, uint32_t pos) { pos_[r] = pos; }

  // Appends a row, uninitialised, for the document at pos; returns its index.
  size_t push(uint32_t pos);
  void release(size_t r) {
    pos_[r] = kDead;
    ++dead_;
  }
  // Drops released rows, keeping the order of the rest; remap(old, new) is called for every
  // live row whose index changes.
  template <typename Remap>
  void compact(Remap remap);
  // Calls f(r, row, pos) for every live row r in order, freeing each chunk once its rows have
  // been passed; leaves the matrix empty.
  template <typename F>
  void drain(F f);
  void clear();
  // Bytes of rows and positions.
  size_t bytes() const { return size() * (row_bytes_ + sizeof(uint32_t)); }

 private:
  struct Chunk {
    uint8_t* data = nullptr;
    size_t capacity = 0;  // rows
  };
  void free_chunk(Chunk* c);

  size_t row_bytes_ = 0;
  size_t chunk_rows_ = kBlockRows;
  std::vector<Chunk> chunks_;
  std::vector<uint32_t> pos_;
  size_t dead_ = 0;
};

class VectorColumn {
 public:
  // An entry index holds its store in the top three bits, a RowEncoding for a matrix or
  // kOtherStore for the side list, and its slot in that store below them. Float rows are
  // thus numbered by their row index.
  static constexpr uint32_t kOtherStore = kRowEncodings;
  static constexpr uint32_t kStoreShift = 29;
  static constexpr uint32_t kSlotMask = (uint32_t{1} << kStoreShift) - 1;
  static constexpr uint32_t entry(uint32_t store, size_t slot) {
    return store << kStoreShift | static_cast<uint32_t>(slot);
  }
  static constexpr uint32_t store_of(uint32_t index) { return index >> kStoreShift; }
  static constexpr size_t slot_of(uint32_t index) { return index & kSlotMask; }
  // The position of a released entry.
  static constexpr uint32_t kDead = RowMatrix::kDead;

  // dim is the row length; 0 takes the length of the first dense vector stored that can be
  // a row (see row_length).
  VectorColumn(std::string name, size_t dim) : name_(std::move(name)) { set_dim(dim); }

  const std::string& name() const { return name_; }
  void rename(std::string name) { name_ = std::move(name); }
  size_t dim() const { return dim_; }
  // Takes a new row length when no matrix holds a row (released rows included), so vectors
  // of the column's new dimension go to the matrices; false otherwise.
  bool adopt_dim(size_t dim) {
    for (const RowMatrix& m : rows_) {
      if (m.size() != 0) return false;
    }
    set_dim(dim);
    return true;
  }

  // Stores v for the document at position pos; returns the entry index. A store holds at
  // most kSlotMask + 1 entries; std::length_error beyond.
  uint32_t add(StoredVector&& v, uint32_t pos);
  // Stores v in place of the entry at index (in place when both belong to the same store);
  // returns the new entry index.
  uint32_t replace(uint32_t index, StoredVector&& v, uint32_t pos);
  // The entry is no longer used; its storage is reclaimed by compaction.
  void release(uint32_t index);
  void set_position(uint32_t index, uint32_t pos);
  // kDead for a released entry.
  uint32_t position(uint32_t index) const;

  // A copy of the entry as the document's vector, bit for bit as it was stored.
  StoredVector get(uint32_t index) const;
  // The entry's JSON form, as write_stored_vector writes the vector.
  void write_json(JsonWriter& w, uint32_t index) const;
  // The entry as a plain dense vector: a float row, or an unquantized vector of another length.
  bool is_plain(uint32_t index) const;

  // Changes whenever an entry's storage may have moved or changed kind (release, a replacement
  // outside its row, compaction, re-encoding, growth of the first chunk or of the side list), so
  // a reader that kept vector addresses knows when to look them up again. Replacing a row in
  // place keeps it: the address stays and holds the new vector.
  uint64_t layout_version() const { return layout_version_; }
  // For a caller that gave an existing document a new entry.
  void touch() { ++layout_version_; }

  // The matrix of one encoding.
  const RowMatrix& matrix(RowEncoding e) const { return rows_[e]; }
  // Decodes rows first .. first + n - 1 of the matrix of encoding e, which lie in one chunk,
  // into n * dim() floats at out (see decode_rows).
  void decode_rows(RowEncoding e, size_t first, size_t n, float* out) const {
    nimb::decode_rows(e, rows_[e].row(first), n, dim_, out);
  }

  // Float rows.
  size_t row_count() const { return rows_[kRowF32].size(); }
  const float* row(size_t r) const { return reinterpret_cast<const float*>(rows_[kRowF32].row(r)); }
  uint32_t row_position(size_t r) const { return rows_[kRowF32].position(r); }

  // Entries outside the matrices.
  size_t other_count() const { return others_.size(); }
  const StoredVector& other(size_t i) const { return others_[i]; }
  uint32_t other_position(size_t i) const { return other_pos_[i]; }

  size_t dead_count() const;
  size_t live_count() const;
  // Heap bytes held (approximate): rows and positions of the matrices, side-list slots.
  size_t approximate_bytes() const;

  // Drops released entries, keeping the order of the rest in each store; remap(old, new) is
  // called for every live entry whose index changes.
  template <typename Remap>
  void compact(Remap remap);

  // Takes every float row out of its matrix: each is passed to encode(const DenseVector&)
  // and the result stored as a new entry, a row of the matrix of its encoding when it has
  // the column's length (remap(old, new) as for compact); plain vectors of other lengths in
  // the side list are re-encoded in place. Entries already encoded are left as they are.
  template <typename Encode, typename Remap>
  void reencode(Encode encode, Remap remap);

 private:
  void set_dim(size_t dim);
  // The store v goes to: its row encoding, else kOtherStore.
  uint32_t store_for(const StoredVector& v) const;
  uint32_t push(uint32_t store, StoredVector&& v, uint32_t pos);

  std::string name_;
  size_t dim_ = 0;
  std::array<RowMatrix, kRowEncodings> rows_;
  std::vector<StoredVector> others_;
  std::vector<uint32_t> other_pos_;
  size_t dead_others_ = 0;
  uint64_t layout_version_ = 0;
};

template <typename Remap>
void RowMatrix::compact(Remap remap) {
  if (dead_ == 0) return;
  size_t out = 0;
  for (size_t r = 0; r < pos_.size(); ++r) {
    if (pos_[r] == kDead) continue;
    if (out != r) {
      std::copy(row(r), row(r) + row_bytes_, row_mut(out));
      pos_[out] = pos_[r];
      remap(r, out);
    }
    ++out;
  }
  pos_.resize(out);
  pos_.shrink_to_fit();
  const size_t keep = (out + chunk_rows_ - 1) / chunk_rows_;
  while (chunks_.size() > keep) {
    free_chunk(&chunks_.back());
    chunks_.pop_back();
  }
  dead_ = 0;
}

template <typename F>
void RowMatrix::drain(F f) {
  for (size_t r = 0; r < pos_.size(); ++r) {
    if (pos_[r] != kDead) f(r, row(r), pos_[r]);
    if ((r + 1) % chunk_rows_ == 0) free_chunk(&chunks_[r / chunk_rows_]);
  }
  clear();
}

template <typename Remap>
void VectorColumn::compact(Remap remap) {
  ++layout_version_;
  for (uint32_t e = 0; e < kRowEncodings; ++e) {
    rows_[e].compact([&](size_t from, size_t to) { remap(entry(e, from), entry(e, to)); });
  }
  if (dead_others_ == 0) return;
  size_t out = 0;
  for (size_t i = 0; i < others_.size(); ++i) {
    if (other_pos_[i] == kDead) continue;
    if (out != i) {
      others_[out] = std::move(others_[i]);
      other_pos_[out] = other_pos_[i];
      remap(entry(kOtherStore, i), entry(kOtherStore, out));
    }
    ++out;
  }
  others_.resize(out);
  other_pos_.resize(out);
  others_.shrink_to_fit();
  other_pos_.shrink_to_fit();
  dead_others_ = 0;
}

template <typename Encode, typename Remap>
void VectorColumn::reencode(Encode encode, Remap remap) {
  ++layout_version_;
  for (StoredVector& v : others_) {
    if (const auto* d = std::get_if<DenseVector>(&v)) v = encode(*d);
  }
  // The float rows leave their matrix for a fresh one, which takes any result still a float
  // row; their chunks are freed as they are passed, so the column never holds both copies
  // whole.
  RowMatrix floats = std::exchange(rows_[kRowF32], RowMatrix(rows_[kRowF32].row_bytes()));
  DenseVector values(dim_);
  floats.drain([&](size_t r, const uint8_t* row, uint32_t pos) {
    std::memcpy(values.data(), row, dim_ * sizeof(float));
    StoredVector v = encode(values);
    const uint32_t store = store_for(v);
    remap(entry(kRowF32, r), push(store, std::move(v), pos));
  });
}

}  // namespace nimb
