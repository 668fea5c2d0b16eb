// DenseColumn: one vector column's plain dense float vectors as a contiguous row-major
// matrix in collection order, so a linear pass streams memory instead of walking each
// document's vector map. DenseColumnCache keeps one per queried column, built on first use
// and kept in step with writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "model/doc.h"

namespace nimb {

// Large matrices are backed by transparent huge pages where the kernel offers them on
// request, so a scan does not miss the TLB every 4 KiB.
template <typename T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr size_t kHuge = size_t{2} << 20;
  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}
  T* allocate(size_t n);
  void deallocate(T* p, size_t n);
  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const { return true; }
};

// Memory aligned to 2 MiB and advised for huge pages; nullptr when out of memory.
void* huge_page_alloc(size_t bytes);
void huge_page_free(void* p);

struct DenseColumn {
  size_t dim = 0;  // row length; 0 until the first plain dense vector
  std::vector<float, HugePageAllocator<float>> rows;  // positions.size() * dim floats
  std::vector<size_t> positions;  // document position of each row, ascending
  // Positions of documents whose entry is dense but not a row: quantized encodings and
  // plain vectors of another length. Scored through the document. Ascending.
  std::vector<size_t> others;

  const float* row(size_t r) const { return rows.data() + r * dim; }
};

template <typename T>
T* HugePageAllocator<T>::allocate(size_t n) {
  const size_t bytes = n * sizeof(T);
  if (bytes < 2 * kHuge) return static_cast<T*>(::operator new(bytes));
  void* p = huge_page_alloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}

template <typename T>
void HugePageAllocator<T>::deallocate(T* p, size_t n) {
  const size_t bytes = n * sizeof(T);
  if (bytes < 2 * kHuge) {
    ::operator delete(p);
  } else {
    huge_page_free(p);
  }
}

class DenseColumnCache {
 public:
  // The column built from docs, building it on first use. Safe to call from concurrent
  // readers; the pointer stays valid until the next write to the collection.
  const DenseColumn& get(std::string_view name, size_t schema_dim,
                         const std::vector<Doc>& docs) const;

  // Write hooks, called with exclusive access to the collection.
  void on_append(const Doc& doc, size_t position);
  // The document at position was replaced or patched.
  void on_change(const Doc& doc, size_t position);
  // Positions shifted or encodings changed: everything is rebuilt on next use.
  void clear();

 private:
  static void add(DenseColumn* c, const StoredVector* v, size_t position);

  mutable std::mutex mu_;
  mutable StringMap<std::unique_ptr<DenseColumn>> columns_;
};

}  // namespace nimb
