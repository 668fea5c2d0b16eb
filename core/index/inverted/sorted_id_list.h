// SortedIdList: document ids in byte-wise order, held in blocks of a few hundred so that an
// insert or a remove shifts one block instead of half the list. The posting list of one
// value of an inverted index.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimb {

class SortedIdList {
 public:
  // Blocks split above twice this many ids.
  static constexpr size_t kBlock = 256;

  class const_iterator {
   public:
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using reference = const std::string&;
    using pointer = const std::string*;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const { return (*blocks_)[block_][i_]; }
    pointer operator->() const { return &(*blocks_)[block_][i_]; }
    const_iterator& operator++() {
      if (++i_ == (*blocks_)[block_].size()) {
        ++block_;
        i_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return block_ == o.block_ && i_ == o.i_; }

   private:
    friend class SortedIdList;
    const_iterator(const std::vector<std::vector<std::string>>* b, size_t block, size_t i)
        : blocks_(b), block_(block), i_(i) {}
    const std::vector<std::vector<std::string>>* blocks_ = nullptr;
    size_t block_ = 0;
    size_t i_ = 0;
  };

  SortedIdList() = default;
  // Takes ids in any order (repeats kept) and sorts them, stably.
  explicit SortedIdList(std::vector<std::string> ids);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return {&blocks_, 0, 0}; }
  const_iterator end() const { return {&blocks_, blocks_.size(), 0}; }

  // Adds id at its sorted position unless it is already there; true when added.
  bool insert(std::string_view id);
  // Removes one occurrence of id if present; true when removed.
  bool erase(std::string_view id);
  bool contains(std::string_view id) const;
  // A plain copy, in order.
  std::vector<std::string> to_vector() const;
  // Same ids in the same order, however they are blocked.
  bool operator==(const SortedIdList& other) const;

 private:
  // The block that holds id or would receive it.
  size_t block_for(std::string_view id) const;

  // Every block is non-empty and sorted, and each block's ids sort at or after the previous
  // block's last id.
  std::vector<std::vector<std::string>> blocks_;
  size_t size_ = 0;
};

}  // namespace nimb
