// FieldList: growth and release of the single block.
#include "storage/field_list.h"

#include <cstdlib>
#include <new>

namespace nimb {

// Builds a new block of exactly n fields, copies the slots and move-constructs the values into it,
// then frees the old block. Asking for n at or below the current capacity does nothing, so it
// never shrinks. Example: 3 fields at capacity 3, reserve(5) gives capacity 5 with size still 3.
void FieldList::reserve(size_t n) {
  const uint32_t capacity = block_ == nullptr ? 0 : header()->capacity;
  if (n <= capacity) return;
  void* fresh = std::malloc(block_bytes(static_cast<uint32_t>(n)));
  if (fresh == nullptr) throw std::bad_alloc();
  const size_t count = size();
  auto* h = static_cast<Header*>(fresh);
  h->size = static_cast<uint32_t>(count);
  h->capacity = static_cast<uint32_t>(n);
  auto* new_slots = reinterpret_cast<uint32_t*>(static_cast<char*>(fresh) + sizeof(Header));
  auto* new_values = reinterpret_cast<Json*>(static_cast<char*>(fresh) + values_offset(h->capacity));
  for (size_t i = 0; i < count; ++i) {
    new_slots[i] = slots()[i];
    new (&new_values[i]) Json(std::move(values()[i]));
  }
  // Destroys the moved-from values and frees the old block; it must run before block_ takes the
  // new block, since clear works on whatever block_ points to.
  clear();
  block_ = fresh;
}

void FieldList::set(uint32_t slot, Json&& value) {
  const size_t n = size();
  // A slot already present is overwritten in place, so a slot never appears twice.
  for (size_t i = 0; i < n; ++i) {
    if (slots()[i] == slot) {
      values()[i] = std::move(value);
      return;
    }
  }
  // Documents rarely gain fields after they are stored, so growth is exact.
  if (block_ == nullptr || n == header()->capacity) reserve(n + 1);
  slots()[n] = slot;
  new (&values()[n]) Json(std::move(value));
  header()->size = static_cast<uint32_t>(n + 1);
}

// Leaves block_ null, which size(), bytes() and set() all read as an empty list.
void FieldList::clear() {
  if (block_ == nullptr) return;
  const size_t n = size();
  for (size_t i = 0; i < n; ++i) values()[i].~Json();
  std::free(block_);
  block_ = nullptr;
}

}  // namespace nimb
