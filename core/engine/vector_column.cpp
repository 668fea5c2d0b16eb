// VectorColumn: chunked row storage of plain dense vectors and the side list of the rest.
#include "engine/vector_column.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace nimb {

namespace {

// 2 MiB, the huge-page size used for alignment and rounding.
constexpr size_t kHugePage = size_t{2} << 20;

// Rounds up to a whole huge page: 3 MiB becomes 4 MiB.
size_t round_to_huge(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

// Large blocks are mapped directly, aligned to a huge page: they never fragment the heap
// (a matrix chunk freed by compaction goes straight back to the operating system) and the
// kernel can back them with huge pages.
void* huge_page_alloc(size_t bytes) {
  // Small blocks come from malloc, so huge_page_free must get the same byte count to pick free
  // instead of munmap.
  if (bytes < kHugePage) return std::malloc(bytes);
  const size_t size = round_to_huge(bytes);
  // One extra huge page is mapped so that an aligned run of size bytes fits somewhere inside the
  // mapping.
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  // The unaligned head and the tail beyond aligned + size are unmapped. For example, a start 1 MiB
  // past a boundary drops 1 MiB in front and 1 MiB behind.
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + size + kHugePage;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  (void)madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void huge_page_free(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kHugePage) {
    std::free(p);
  } else {
    // Unmaps exactly the rounded region left after trimming in huge_page_alloc.
    munmap(p, round_to_huge(bytes));
  }
}

VectorColumn::~VectorColumn() { free_chunks(); }

void VectorColumn::free_chunks() {
  // The size is recomputed from the current dim_, which must equal the dim_ in effect when the
  // chunk was allocated.
  for (Chunk& c : chunks_) huge_page_free(c.data, c.capacity * dim_ * sizeof(float));
  chunks_.clear();
}

uint32_t VectorColumn::push_row(const float* values, uint32_t pos) {
  const size_t r = row_pos_.size();
  // Row r lives in chunk r / kChunkRows at slot r % kChunkRows; since only chunk 0 is ever
  // smaller, this mapping holds for every row.
  const size_t c = r / kChunkRows;
  const size_t in_chunk = r % kChunkRows;
  // A chunk is needed past the last chunk, or when chunk 0 is full below kChunkRows. Chunk 0 grows
  // 16, 32, … 4096, and row 4096 then opens chunk 1 at 4096 rows.
  if (c == chunks_.size() || in_chunk == chunks_[c].capacity) {
    // The first chunk doubles until it holds kChunkRows rows, so small columns stay small;
    // every later chunk is allocated whole, so growth never copies.
    const size_t capacity = c > 0 ? kChunkRows
                            : c == chunks_.size() ? std::min<size_t>(16, kChunkRows)
                                                  : std::min(kChunkRows, 2 * chunks_[c].capacity);
    auto* data = static_cast<float*>(huge_page_alloc(capacity * dim_ * sizeof(float)));
    if (data == nullptr) throw std::bad_alloc();
    if (c < chunks_.size()) {
      // Only chunk 0 takes this path; its in_chunk rows are copied before the old buffer is freed.
      std::memcpy(data, chunks_[c].data, in_chunk * dim_ * sizeof(float));
      huge_page_free(chunks_[c].data, chunks_[c].capacity * dim_ * sizeof(float));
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
  // The kOtherBit tag keeps side-list indexes apart from row indexes in one uint32_t.
  return static_cast<uint32_t>(others_.size() - 1) | kOtherBit;
}

uint32_t VectorColumn::add(StoredVector&& v, uint32_t pos) {
  const auto* dense = std::get_if<DenseVector>(&v);
  // The first non-empty dense vector fixes dim_ for a column created with 0; later dense vectors
  // of another length go to the side list.
  if (dense != nullptr && dim_ == 0 && !dense->empty()) dim_ = dense->size();
  if (dense != nullptr && dim_ > 0 && dense->size() == dim_) return push_row(dense->data(), pos);
  return push_other(std::move(v), pos);
}

uint32_t VectorColumn::replace(uint32_t index, StoredVector&& v, uint32_t pos) {
  const auto* dense = std::get_if<DenseVector>(&v);
  // A row stays in place for a dense vector of the same length, and a side entry stays in place
  // for anything that would not be a row. Every other case releases the entry and re-adds it,
  // which changes the index.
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
    // The slot stays, so other indexes remain valid until compact() removes it.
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
  // True for every row, and for a side entry that is dense of another length.
  return (index & kOtherBit) == 0 || std::holds_alternative<DenseVector>(others_[index & ~kOtherBit]);
}

}  // namespace nimb
