// Blocked sorted id lists: a binary search over the blocks' last ids, then one within the
// block; blocks split when they double and disappear when emptied.
#include "index/inverted/sorted_id_list.h"

#include <algorithm>

namespace nimb {

// The input is sorted once. Up to 2 * kBlock ids (512) stay in a single block; more are cut into
// blocks of kBlock, with the last block shorter. For example, 600 ids become blocks of 256, 256
// and 88. An empty input creates no block at all, which keeps every block non-empty.
SortedIdList::SortedIdList(std::vector<std::string> ids) {
  std::stable_sort(ids.begin(), ids.end());
  size_ = ids.size();
  if (ids.size() <= 2 * kBlock) {
    if (!ids.empty()) blocks_.push_back(std::move(ids));
    return;
  }
  blocks_.reserve((ids.size() + kBlock - 1) / kBlock);
  for (size_t i = 0; i < ids.size(); i += kBlock) {
    const size_t end = std::min(ids.size(), i + kBlock);
    blocks_.emplace_back(std::make_move_iterator(ids.begin() + i),
                         std::make_move_iterator(ids.begin() + end));
  }
}

size_t SortedIdList::block_for(std::string_view id) const {
  // The first block whose last id is not below id; past the end, the last block.
  auto it = std::lower_bound(blocks_.begin(), blocks_.end(), id,
                             [](const std::vector<std::string>& b, std::string_view v) {
                               return std::string_view(b.back()) < v;
                             });
  // Here id sorts after every block's last id, so it is sent to the last block, where an insert
  // appends to that block. The empty case returns 0, but every caller checks for no blocks before
  // indexing.
  if (it == blocks_.end()) return blocks_.empty() ? 0 : blocks_.size() - 1;
  return static_cast<size_t>(it - blocks_.begin());
}

bool SortedIdList::insert(std::string_view id) {
  if (blocks_.empty()) {
    blocks_.push_back({std::string(id)});
    size_ = 1;
    return true;
  }
  const size_t b = block_for(id);
  std::vector<std::string>& block = blocks_[b];
  auto it = std::lower_bound(block.begin(), block.end(), id);
  // A repeat is refused here, but repeats passed to the constructor are kept.
  if (it != block.end() && *it == id) return false;
  block.insert(it, std::string(id));
  ++size_;
  // A block that reaches 513 ids splits into 256 and 257. The upper half goes right after it, so
  // the blocks stay in order. `block` is not used after the outer insert, which may move it.
  if (block.size() > 2 * kBlock) {
    std::vector<std::string> upper(std::make_move_iterator(block.begin() + kBlock),
                                   std::make_move_iterator(block.end()));
    block.resize(kBlock);
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(upper));
  }
  return true;
}

bool SortedIdList::erase(std::string_view id) {
  if (blocks_.empty()) return false;
  const size_t b = block_for(id);
  std::vector<std::string>& block = blocks_[b];
  auto it = std::lower_bound(block.begin(), block.end(), id);
  // Only one occurrence of a repeated id is removed per call.
  if (it == block.end() || *it != id) return false;
  block.erase(it);
  --size_;
  // An emptied block is dropped, so block_for never calls back() on an empty block.
  if (block.empty()) blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
  return true;
}

bool SortedIdList::contains(std::string_view id) const {
  if (blocks_.empty()) return false;
  const std::vector<std::string>& block = blocks_[block_for(id)];
  auto it = std::lower_bound(block.begin(), block.end(), id);
  return it != block.end() && *it == id;
}

std::vector<std::string> SortedIdList::to_vector() const {
  std::vector<std::string> out;
  out.reserve(size_);
  for (const auto& block : blocks_) out.insert(out.end(), block.begin(), block.end());
  return out;
}

bool SortedIdList::operator==(const SortedIdList& other) const {
  // Sizes are compared first, so the three-iterator std::equal never walks past other's end.
  return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

}  // namespace nimb
