// FieldList: a stored document's scalar fields in one allocation, the interned name slots
// first and the values after them, so that finding a field reads one short run of slots
// before touching a single value (a scan over many documents misses the cache once or twice
// per document instead of once per field).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "model/json.h"

namespace nimb {

class FieldList {
 public:
  FieldList() = default;
  FieldList(FieldList&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  FieldList& operator=(FieldList&& o) noexcept {
    if (this != &o) {
      clear();
      block_ = std::exchange(o.block_, nullptr);
    }
    return *this;
  }
  FieldList(const FieldList&) = delete;
  FieldList& operator=(const FieldList&) = delete;
  ~FieldList() { clear(); }

  size_t size() const { return block_ == nullptr ? 0 : header()->size; }
  uint32_t slot(size_t i) const { return slots()[i]; }
  const Json& value(size_t i) const { return values()[i]; }

  // The value stored under slot, or nullptr.
  const Json* find(uint32_t slot) const {
    const size_t n = size();
    const uint32_t* s = slots();
    for (size_t i = 0; i < n; ++i) {
      if (s[i] == slot) return &values()[i];
    }
    return nullptr;
  }
  // Makes room for n fields in all without moving them again.
  void reserve(size_t n);
  // Replaces the value under slot, or adds it at the end.
  void set(uint32_t slot, Json&& value);
  // Removes the fields whose slot the predicate selects, keeping the order of the rest;
  // returns how many.
  template <typename Pred>
  size_t erase_if(Pred pred);
  // Files the value under slot `from` under slot `to` instead; the list must not hold `to`.
  void rename_slot(uint32_t from, uint32_t to) {
    const size_t n = size();
    for (size_t i = 0; i < n; ++i) {
      if (slots()[i] == from) slots()[i] = to;
    }
  }
  // Frees everything.
  void clear();
  // Heap bytes held.
  size_t bytes() const { return block_ == nullptr ? 0 : block_bytes(header()->capacity); }

  // Data pointer for cache hints.
  const void* data() const { return block_; }

 private:
  struct Header {
    uint32_t size;
    uint32_t capacity;
  };
  static size_t values_offset(uint32_t capacity) {
    return (sizeof(Header) + capacity * sizeof(uint32_t) + alignof(Json) - 1) / alignof(Json) * alignof(Json);
  }
  static size_t block_bytes(uint32_t capacity) { return values_offset(capacity) + capacity * sizeof(Json); }
  Header* header() const { return static_cast<Header*>(block_); }
  uint32_t* slots() const { return reinterpret_cast<uint32_t*>(static_cast<char*>(block_) + sizeof(Header)); }
  Json* values() const {
    return reinterpret_cast<Json*>(static_cast<char*>(block_) + values_offset(header()->capacity));
  }

  void* block_ = nullptr;
};

template <typename Pred>
size_t FieldList::erase_if(Pred pred) {
  const size_t n = size();
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (pred(slots()[i])) continue;
    if (out != i) {
      slots()[out] = slots()[i];
      values()[out] = std::move(values()[i]);
    }
    ++out;
  }
  for (size_t i = out; i < n; ++i) values()[i].~Json();
  if (block_ != nullptr) header()->size = static_cast<uint32_t>(out);
  return n - out;
}

}  // namespace nimb
