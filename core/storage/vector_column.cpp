// VectorColumn: chunked row matrices of full-length dense vectors, one per encoding, and the
// side list of the rest.
#include "storage/vector_column.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace nimb {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Smaller blocks come from the heap.
constexpr size_t kMappedMin = kHugePage / 32 * 31;

// Rounds up to whole huge pages: 2 MiB plus 1 byte becomes 4 MiB.
size_t round_to_huge(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

// Large blocks are mapped directly, aligned to a huge page: they never fragment the heap
// (a matrix chunk freed by compaction goes straight back to the operating system) and the
// kernel can back them with huge pages.
void* huge_page_alloc(size_t bytes) {
  // Below 31/32 of a page (2,031,616 bytes), rounding up to one huge page would waste more than
  // 1/32 of it.
  if (bytes < kMappedMin) return std::malloc(bytes);
  const size_t size = round_to_huge(bytes);
  // Maps one huge page more than needed, so a 2 MiB-aligned span of size bytes lies inside
  // whatever address the kernel picks.
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  // Unmaps the unaligned head and the surplus tail, which together are exactly the extra page,
  // leaving only [aligned, aligned + size) mapped.
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + size + kHugePage;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  (void)madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// bytes must be what huge_page_alloc was given, so the same branch is taken and munmap covers the
// same rounded size.
void huge_page_free(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kMappedMin) {
    std::free(p);
  } else {
    munmap(p, round_to_huge(bytes));
  }
}

// o keeps its row_bytes_ and chunk_rows_. Its vectors are cleared explicitly because a moved-from
// vector need not be empty, and o's destructor must not free chunks now held here.
RowMatrix& RowMatrix::operator=(RowMatrix&& o) noexcept {
  if (this != &o) {
    clear();
    row_bytes_ = o.row_bytes_;
    chunk_rows_ = o.chunk_rows_;
    chunks_ = std::move(o.chunks_);
    pos_ = std::move(o.pos_);
    dead_ = std::exchange(o.dead_, 0);
    o.chunks_.clear();
    o.pos_.clear();
  }
  return *this;
}

// For dim-128 float rows (512 bytes) a block is 128 KiB, and 16 blocks are exactly 2 MiB, giving
// 4096 rows. For dim 100 (400 bytes), 20 blocks are 2,048,000 bytes with 49,152 left over, within
// 1/32, giving 5120 rows.
size_t RowMatrix::chunk_rows_for(size_t row_bytes) {
  if (row_bytes == 0) return kBlockRows;
  const size_t block = kBlockRows * row_bytes;
  // Ends: once a chunk spans 32 huge pages, less than one of them is left over.
  for (size_t blocks = std::max<size_t>(1, (kMappedMin + block - 1) / block);; ++blocks) {
    const size_t bytes = blocks * block;
    const size_t mapped = round_to_huge(bytes);
    if ((mapped - bytes) * 32 <= mapped) return blocks * kBlockRows;
  }
}

// Frees with the allocated size and nulls data, so the clear() after drain passes null and does
// nothing for chunks already freed.
void RowMatrix::free_chunk(Chunk* c) {
  huge_page_free(c->data, c->capacity * row_bytes_);
  c->data = nullptr;
}

void RowMatrix::clear() {
  for (Chunk& c : chunks_) free_chunk(&c);
  chunks_.clear();
  chunks_.shrink_to_fit();
  pos_.clear();
  pos_.shrink_to_fit();
  dead_ = 0;
}

size_t RowMatrix::push(uint32_t pos) {
  const size_t r = pos_.size();
  const size_t c = r / chunk_rows_;
  const size_t in_chunk = r % chunk_rows_;
  // With chunk_rows_ 4096, rows 0 .. 15 fill a first chunk of 16, and row 16 moves them to 32, and
  // so on up to 4096. Row 4096 then opens chunk 1 at full size, and later chunks never reach
  // capacity here.
  if (c == chunks_.size() || in_chunk == chunks_[c].capacity) {
    // The first chunk doubles until it holds chunk_rows_ rows, so small matrices stay small;
    // every later chunk is allocated whole, so growth never copies.
    const size_t capacity = c > 0 ? chunk_rows_
                            : c == chunks_.size() ? std::min<size_t>(16, chunk_rows_)
                                                  : std::min(chunk_rows_, 2 * chunks_[c].capacity);
    // Allocates before changing anything, so a bad_alloc leaves the matrix as it was.
    auto* data = static_cast<uint8_t*>(huge_page_alloc(capacity * row_bytes_));
    if (data == nullptr) throw std::bad_alloc();
    if (c < chunks_.size()) {
      std::memcpy(data, chunks_[c].data, in_chunk * row_bytes_);
      free_chunk(&chunks_[c]);
      chunks_[c] = Chunk{data, capacity};
    } else {
      chunks_.push_back(Chunk{data, capacity});
    }
  }
  // The position is appended last, so size() counts the row only once its storage exists.
  pos_.push_back(pos);
  return r;
}

// Replaces every matrix with an empty one of the new row size, dropping their rows. The
// constructor, adopt_dim and add with dim_ 0 all call it while the matrices are empty.
void VectorColumn::set_dim(size_t dim) {
  ++layout_version_;
  dim_ = dim;
  for (uint32_t e = 0; e < kRowEncodings; ++e) {
    rows_[e] = RowMatrix(row_bytes(static_cast<RowEncoding>(e), dim));
  }
}

uint32_t VectorColumn::store_for(const StoredVector& v) const {
  RowEncoding e;
  return row_encoding(v, dim_, &e) ? e : kOtherStore;
}

// The size check precedes the push, so a slot never exceeds kSlotMask (536,870,911) and fits below
// the three store bits.
uint32_t VectorColumn::push(uint32_t store, StoredVector&& v, uint32_t pos) {
  if (store == kOtherStore) {
    if (others_.size() > kSlotMask) throw std::length_error("vector column " + name_ + " is full");
    ++layout_version_;
    others_.push_back(std::move(v));
    other_pos_.push_back(pos);
    return entry(kOtherStore, others_.size() - 1);
  }
  RowMatrix& m = rows_[store];
  if (m.size() > kSlotMask) throw std::length_error("vector column " + name_ + " is full");
  // Until the first chunk is full, growing it moves its rows.
  if (m.size() < m.chunk_rows()) ++layout_version_;
  const size_t r = m.push(pos);
  encode_row(v, static_cast<RowEncoding>(store), dim_, m.row_mut(r));
  return entry(store, r);
}

// A column created with dim 0 takes the length of the first vector that can be a row. For example,
// a 3-value DenseInt8 sets dim 3 and becomes a 7-byte int8 row.
uint32_t VectorColumn::add(StoredVector&& v, uint32_t pos) {
  if (dim_ == 0) {
    if (const size_t n = row_length(v); n > 0) set_dim(n);
  }
  const uint32_t store = store_for(v);
  return push(store, std::move(v), pos);
}

// When the store changes, the old entry is released and a new index returned. Otherwise the entry
// is overwritten in place, keeps its index and existing position, and pos goes unused.
uint32_t VectorColumn::replace(uint32_t index, StoredVector&& v, uint32_t pos) {
  const uint32_t store = store_for(v);
  if (store != store_of(index)) {
    release(index);
    return add(std::move(v), pos);
  }
  if (store == kOtherStore) {
    ++layout_version_;  // the new vector has its own buffer
    others_[slot_of(index)] = std::move(v);
  } else {
    encode_row(v, static_cast<RowEncoding>(store), dim_, rows_[store].row_mut(slot_of(index)));
  }
  return index;
}

// A matrix row is only marked kDead and its bytes stay until compact. Both kinds of entry count
// toward dead_count().
void VectorColumn::release(uint32_t index) {
  ++layout_version_;
  const size_t i = slot_of(index);
  if (store_of(index) == kOtherStore) {
    other_pos_[i] = kDead;
    others_[i] = StoredVector{};  // frees the encoding now
    ++dead_others_;
  } else {
    rows_[store_of(index)].release(i);
  }
}

void VectorColumn::set_position(uint32_t index, uint32_t pos) {
  ++layout_version_;
  if (store_of(index) == kOtherStore) {
    other_pos_[slot_of(index)] = pos;
  } else {
    rows_[store_of(index)].set_position(slot_of(index), pos);
  }
}

uint32_t VectorColumn::position(uint32_t index) const {
  if (store_of(index) == kOtherStore) return other_pos_[slot_of(index)];
  return rows_[store_of(index)].position(slot_of(index));
}

StoredVector VectorColumn::get(uint32_t index) const {
  const uint32_t store = store_of(index);
  if (store == kOtherStore) return others_[slot_of(index)];
  const uint8_t* row = rows_[store].row(slot_of(index));
  return stored_vector_of_row(static_cast<RowEncoding>(store), row, dim_);
}

// Float rows are written straight from the row with no StoredVector built, while other encoded
// rows are rebuilt through get first.
void VectorColumn::write_json(JsonWriter& w, uint32_t index) const {
  switch (store_of(index)) {
    case kRowF32: w.f32_array(row(slot_of(index)), dim_); return;
    case kOtherStore: write_stored_vector(w, others_[slot_of(index)]); return;
    default: write_stored_vector(w, get(index));
  }
}

bool VectorColumn::is_plain(uint32_t index) const {
  switch (store_of(index)) {
    case kRowF32: return true;
    case kOtherStore: return std::holds_alternative<DenseVector>(others_[slot_of(index)]);
    default: return false;
  }
}

size_t VectorColumn::dead_count() const {
  size_t dead = dead_others_;
  for (const RowMatrix& m : rows_) dead += m.dead_count();
  return dead;
}

size_t VectorColumn::live_count() const {
  size_t all = others_.size();
  for (const RowMatrix& m : rows_) all += m.size();
  return all - dead_count();
}

// Side-list entries count only their slot and position, not the buffers their vectors own.
size_t VectorColumn::approximate_bytes() const {
  size_t bytes = others_.size() * (sizeof(StoredVector) + sizeof(uint32_t));
  for (const RowMatrix& m : rows_) bytes += m.bytes();
  return bytes;
}

}  // namespace nimb
