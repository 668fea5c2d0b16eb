// IdIndex: linear probing over a power-of-two table kept at most half full.
#include "storage/id_index.h"

#include <algorithm>

namespace nimb {
namespace {

constexpr uint64_t kPosMask = 0xFFFFFFFFull;

uint64_t tag_of(uint64_t h) { return h & ~kPosMask; }
// The probe starts at the tag's bits, so a growing table re-places every slot from the slot
// alone, without reading (and missing the cache on) the documents' ids.
size_t home_of(uint64_t tagged, size_t mask) { return static_cast<size_t>(tagged >> 32) & mask; }

}  // namespace

void IdIndex::insert_first(std::string_view id, uint32_t pos, const IdAt& id_at) {
  if (2 * (used_ + 1) > slots_.size()) grow();
  const uint64_t h = hash(id);
  const size_t mask = slots_.size() - 1;
  for (size_t i = home_of(h, mask);; i = (i + 1) & mask) {
    const uint64_t s = slots_[i];
    if (s == 0) {
      slots_[i] = tag_of(h) | (uint64_t{pos} + 1);
      ++used_;
      return;
    }
    if (tag_of(s) == tag_of(h) && id_at(static_cast<uint32_t>((s & kPosMask) - 1)) == id) return;
  }
}

std::optional<uint32_t> IdIndex::find(std::string_view id, const IdAt& id_at) const {
  if (slots_.empty()) return std::nullopt;
  const uint64_t h = hash(id);
  const size_t mask = slots_.size() - 1;
  for (size_t i = home_of(h, mask);; i = (i + 1) & mask) {
    const uint64_t s = slots_[i];
    if (s == 0) return std::nullopt;
    const auto pos = static_cast<uint32_t>((s & kPosMask) - 1);
    if (tag_of(s) == tag_of(h) && id_at(pos) == id) return pos;
  }
}

void IdIndex::find_many(const std::vector<std::string_view>& ids, const IdAt& id_at,
                        const std::function<void(uint32_t)>& prefetch,
                        std::vector<uint32_t>* out) const {
  out->assign(ids.size(), kNotFound);
  if (slots_.empty()) return;
  constexpr size_t kGroup = 16;
  const size_t mask = slots_.size() - 1;
  uint64_t h[kGroup];
  uint32_t first[kGroup];
  for (size_t g = 0; g < ids.size(); g += kGroup) {
    const size_t n = std::min(kGroup, ids.size() - g);
    for (size_t k = 0; k < n; ++k) {
      h[k] = hash(ids[g + k]);
      __builtin_prefetch(&slots_[home_of(h[k], mask)]);
    }
    // The first slot with the id's tag is almost always the id's: its document is requested
    // before any id is compared.
    for (size_t k = 0; k < n; ++k) {
      first[k] = kNotFound;
      for (size_t i = home_of(h[k], mask);; i = (i + 1) & mask) {
        const uint64_t s = slots_[i];
        if (s == 0) break;
        if (tag_of(s) == tag_of(h[k])) {
          first[k] = static_cast<uint32_t>((s & kPosMask) - 1);
          prefetch(first[k]);
          break;
        }
      }
    }
    for (size_t k = 0; k < n; ++k) {
      if (first[k] == kNotFound) continue;
      if (id_at(first[k]) == ids[g + k]) {
        (*out)[g + k] = first[k];
      } else if (const std::optional<uint32_t> pos = find(ids[g + k], id_at)) {
        (*out)[g + k] = *pos;
      }
    }
  }
}

void IdIndex::rebuild(size_t n, const IdAt& id_at) {
  size_t size = 16;
  while (size < 2 * n + 2) size *= 2;
  slots_.assign(size, 0);
  slots_.shrink_to_fit();
  used_ = 0;
  for (size_t pos = 0; pos < n; ++pos) insert_first(id_at(static_cast<uint32_t>(pos)), static_cast<uint32_t>(pos), id_at);
}

void IdIndex::rehash(size_t slots) {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(slots, 0);
  const size_t mask = slots_.size() - 1;
  for (uint64_t s : old) {
    if (s == 0) continue;
    size_t i = home_of(s, mask);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace nimb
