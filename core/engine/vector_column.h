// VectorColumn: the storage of one vector column. Plain dense vectors of the column's length
// are rows of a chunked row-major matrix, the only copy of those vectors, which a linear pass
// streams through the kernels; every other encoding (quantized, sparse, other lengths) is
// kept as is in a side list. Each entry knows the collection position of its document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/doc.h"
#include "model/json_writer.h"

namespace nimb {

// Memory for bytes > 0, aligned to 2 MiB and advised for huge pages when that large, so a
// scan does not miss the TLB every 4 KiB; nullptr when out of memory. Freed with the size.
void* huge_page_alloc(size_t bytes);
void huge_page_free(void* p, size_t bytes);

class VectorColumn {
 public:
  // An entry index with this bit set names an element of others(); otherwise a row.
  static constexpr uint32_t kOtherBit = 0x80000000u;
  // The position of a released entry.
  static constexpr uint32_t kDead = UINT32_MAX;
  // Rows per matrix chunk (a multiple of every kernel block); only the last chunk may be
  // smaller, so growth never copies more than one chunk.
  static constexpr size_t kChunkRows = 4096;

  // dim is the row length; 0 takes the length of the first plain vector stored.
  VectorColumn(std::string name, size_t dim) : name_(std::move(name)), dim_(dim) {}
  VectorColumn(VectorColumn&&) noexcept = default;
  VectorColumn& operator=(VectorColumn&&) noexcept = default;
  ~VectorColumn();

  const std::string& name() const { return name_; }
  void rename(std::string name) { name_ = std::move(name); }
  size_t dim() const { return dim_; }

  // Stores v for the document at position pos; returns the entry index.
  uint32_t add(StoredVector&& v, uint32_t pos);
  // Stores v in place of the entry at index (in place when both are rows); returns the new
  // entry index.
  uint32_t replace(uint32_t index, StoredVector&& v, uint32_t pos);
  // The entry is no longer used; its storage is reclaimed by compaction.
  void release(uint32_t index);
  void set_position(uint32_t index, uint32_t pos);

  // A copy of the entry as the document's vector.
  StoredVector get(uint32_t index) const;
  // The entry's JSON form, as write_stored_vector writes the vector.
  void write_json(JsonWriter& w, uint32_t index) const;
  // The entry as a plain dense vector: a row, or an unquantized vector of another length.
  bool is_plain(uint32_t index) const;

  // Matrix rows, chunk by chunk.
  size_t row_count() const { return row_pos_.size(); }
  size_t chunk_count() const { return chunks_.size(); }
  const float* chunk(size_t c) const { return chunks_[c].data; }
  const float* row(size_t r) const { return chunks_[r / kChunkRows].data + (r % kChunkRows) * dim_; }
  // kDead for a released row.
  uint32_t row_position(size_t r) const { return row_pos_[r]; }

  // Entries outside the matrix.
  size_t other_count() const { return others_.size(); }
  const StoredVector& other(size_t i) const { return others_[i]; }
  uint32_t other_position(size_t i) const { return other_pos_[i]; }

  size_t dead_count() const { return dead_rows_ + dead_others_; }
  size_t live_count() const { return row_count() + other_count() - dead_count(); }

  // Drops released entries, keeping the order of the rest; remap(old, new) is called for
  // every live entry whose index changes.
  template <typename Remap>
  void compact(Remap remap);

  // Takes every row out of the matrix: each is passed to encode(values) and the result
  // stored as an entry outside the matrix (remap(old, new) as for compact); plain vectors
  // of other lengths outside the matrix are re-encoded in place.
  template <typename Encode, typename Remap>
  void reencode(Encode encode, Remap remap);

 private:
  struct Chunk {
    float* data = nullptr;
    size_t capacity = 0;  // rows
  };
  float* row_mut(size_t r) { return chunks_[r / kChunkRows].data + (r % kChunkRows) * dim_; }
  uint32_t push_row(const float* values, uint32_t pos);
  uint32_t push_other(StoredVector&& v, uint32_t pos);
  void free_chunks();

  std::string name_;
  size_t dim_ = 0;
  std::vector<Chunk> chunks_;
  std::vector<uint32_t> row_pos_;
  std::vector<StoredVector> others_;
  std::vector<uint32_t> other_pos_;
  size_t dead_rows_ = 0;
  size_t dead_others_ = 0;
};

template <typename Remap>
void VectorColumn::compact(Remap remap) {
  if (dead_rows_ > 0) {
    size_t out = 0;
    for (size_t r = 0; r < row_pos_.size(); ++r) {
      if (row_pos_[r] == kDead) continue;
      if (out != r) {
        std::copy(row(r), row(r) + dim_, row_mut(out));
        row_pos_[out] = row_pos_[r];
        remap(static_cast<uint32_t>(r), static_cast<uint32_t>(out));
      }
      ++out;
    }
    row_pos_.resize(out);
    row_pos_.shrink_to_fit();
    const size_t keep = (out + kChunkRows - 1) / kChunkRows;
    while (chunks_.size() > keep) {
      huge_page_free(chunks_.back().data, chunks_.back().capacity * dim_ * sizeof(float));
      chunks_.pop_back();
    }
    dead_rows_ = 0;
  }
  if (dead_others_ > 0) {
    size_t out = 0;
    for (size_t i = 0; i < others_.size(); ++i) {
      if (other_pos_[i] == kDead) continue;
      if (out != i) {
        others_[out] = std::move(others_[i]);
        other_pos_[out] = other_pos_[i];
        remap(static_cast<uint32_t>(i) | kOtherBit, static_cast<uint32_t>(out) | kOtherBit);
      }
      ++out;
    }
    others_.resize(out);
    other_pos_.resize(out);
    others_.shrink_to_fit();
    other_pos_.shrink_to_fit();
    dead_others_ = 0;
  }
}

template <typename Encode, typename Remap>
void VectorColumn::reencode(Encode encode, Remap remap) {
  for (StoredVector& v : others_) {
    if (const auto* d = std::get_if<DenseVector>(&v)) v = encode(*d);
  }
  DenseVector values(dim_);
  for (size_t r = 0; r < row_pos_.size(); ++r) {
    if (row_pos_[r] == kDead) continue;
    std::copy(row(r), row(r) + dim_, values.begin());
    remap(static_cast<uint32_t>(r), push_other(encode(values), row_pos_[r]));
  }
  free_chunks();
  row_pos_.clear();
  row_pos_.shrink_to_fit();
  dead_rows_ = 0;
}

}  // namespace nimb
