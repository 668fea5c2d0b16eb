// IdIndex: id -> position of the first document with that id, as an open-addressing table of
// positions. The ids themselves stay in the documents, so the index costs a few bytes per
// document instead of a second copy of every id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace nimb {

class IdIndex {
 public:
  // id_at(pos) gives the id of the document at a position; the index never owns ids.
  using IdAt = std::function<std::string_view(uint32_t)>;

  // Records pos for id unless the id is already present (an earlier position wins).
  void insert_first(std::string_view id, uint32_t pos, const IdAt& id_at);
  std::optional<uint32_t> find(std::string_view id, const IdAt& id_at) const;
  // find() of many ids at once, out[i] for ids[i] (kNotFound when absent), in groups whose
  // table slots, and then whose documents, are requested together so their loads overlap.
  // prefetch(pos) asks for the document at a position.
  static constexpr uint32_t kNotFound = 0xFFFFFFFFu;
  void find_many(const std::vector<std::string_view>& ids, const IdAt& id_at,
                 const std::function<void(uint32_t)>& prefetch, std::vector<uint32_t>* out) const;
  // Rebuilds from positions 0..n-1, the first position of each id winning.
  void rebuild(size_t n, const IdAt& id_at);
  // How many distinct ids are recorded.
  size_t distinct() const { return used_; }
  size_t bytes() const { return slots_.capacity() * sizeof(uint64_t); }

 private:
  static uint64_t hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
  void grow() { rehash(slots_.empty() ? 16 : 2 * slots_.size()); }
  void rehash(size_t slots);  // a power of two above twice used_
  // Each slot: the high 32 bits of the id's hash, then position + 1; 0 is an empty slot.
  std::vector<uint64_t> slots_;
  size_t used_ = 0;
};

}  // namespace nimb
