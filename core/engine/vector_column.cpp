// VectorColumn: chunked row storage of plain dense vectors and the side list of the rest.
#include "engine/vector_column.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace nimb {

void* huge_page_alloc(size_t bytes) {
  constexpr size_t kAlign = size_t{2} << 20;
  if (bytes < kAlign) return std::malloc(bytes);
  const size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
  void* p = std::aligned_alloc(kAlign, rounded);
  if (p != nullptr) (void)madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

void huge_page_free(void* p) { std::free(p); }

VectorColumn::~VectorColumn() { free_chunks(); }

void VectorColumn::free_chunks() {
  for (Chunk& c : chunks_) huge_page_free(c.data);
  chunks_.clear();
}

uint32_t VectorColumn::push_row(const float* values, uint32_t pos) {
  const size_t r = row_pos_.size();
  const size_t c = r / kChunkRows;
  const size_t in_chunk = r % kChunkRows;
  if (c == chunks_.size() || in_chunk == chunks_[c].capacity) {
    // The last chunk doubles until it holds kChunkRows rows; then a new chunk starts.
    const size_t capacity = c == chunks_.size() ? std::min<size_t>(16, kChunkRows)
                                                 : std::min(kChunkRows, 2 * chunks_[c].capacity);
    auto* data = static_cast<float*>(huge_page_alloc(std::max<size_t>(capacity * dim_, 1) * sizeof(float)));
    if (data == nullptr) throw std::bad_alloc();
    if (c < chunks_.size()) {
      std::memcpy(data, chunks_[c].data, in_chunk * dim_ * sizeof(float));
      huge_page_free(chunks_[c].data);
      chunks_[c] = Chunk{data, capacity};
    } else {
      chunks_.push_back(Chunk{data, capacity});
    }
  }
  std::memcpy(row_mut(r), values, dim_ * sizeof(float));
  row_pos_.push_back(pos);
  return static_cast<uint32_t>(r);
}

uint32_t VectorColumn::push_other(StoredVector&& v, uint32_t pos) {
  others_.push_back(std::move(v));
  other_pos_.push_back(pos);
  return static_cast<uint32_t>(others_.size() - 1) | kOtherBit;
}

uint32_t VectorColumn::add(StoredVector&& v, uint32_t pos) {
  const auto* dense = std::get_if<DenseVector>(&v);
  if (dense != nullptr && dim_ == 0 && !dense->empty()) dim_ = dense->size();
  if (dense != nullptr && dim_ > 0 && dense->size() == dim_) return push_row(dense->data(), pos);
  return push_other(std::move(v), pos);
}

uint32_t VectorColumn::replace(uint32_t index, StoredVector&& v, uint32_t pos) {
  const auto* dense = std::get_if<DenseVector>(&v);
  if ((index & kOtherBit) == 0 && dense != nullptr && dense->size() == dim_) {
    std::memcpy(row_mut(index), dense->data(), dim_ * sizeof(float));
    return index;
  }
  if ((index & kOtherBit) != 0 && (dense == nullptr || dense->size() != dim_)) {
    others_[index & ~kOtherBit] = std::move(v);
    return index;
  }
  release(index);
  return add(std::move(v), pos);
}

void VectorColumn::release(uint32_t index) {
  if (index & kOtherBit) {
    const size_t i = index & ~kOtherBit;
    other_pos_[i] = kDead;
    others_[i] = StoredVector{};  // frees the encoding now
    ++dead_others_;
  } else {
    row_pos_[index] = kDead;
    ++dead_rows_;
  }
}

void VectorColumn::set_position(uint32_t index, uint32_t pos) {
  if (index & kOtherBit) {
    other_pos_[index & ~kOtherBit] = pos;
  } else {
    row_pos_[index] = pos;
  }
}

StoredVector VectorColumn::get(uint32_t index) const {
  if (index & kOtherBit) return others_[index & ~kOtherBit];
  const float* r = row(index);
  return DenseVector(r, r + dim_);
}

void VectorColumn::write_json(JsonWriter& w, uint32_t index) const {
  if (index & kOtherBit) {
    write_stored_vector(w, others_[index & ~kOtherBit]);
  } else {
    w.f32_array(row(index), dim_);
  }
}

bool VectorColumn::is_plain(uint32_t index) const {
  return (index & kOtherBit) == 0 || std::holds_alternative<DenseVector>(others_[index & ~kOtherBit]);
}

}  // namespace nimb
