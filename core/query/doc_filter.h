// DocFilter: equality conditions and a filter expression resolved against a DocStore's field
// names once, so that evaluating a document finds each field by its slot in a short list
// instead of hashing names.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "storage/doc_store.h"
#include "filter/filter_expr.h"

namespace nimb {

class DocFilter {
 public:
  // equality: name -> value pairs that must all be present and equal (kind-strict), or
  // nullptr; expr: the expression, or nullptr; reject_all: a filter no document passes.
  DocFilter(const DocStore& store, const StringMap<Json>* equality, const FilterExpr* expr,
            bool reject_all = false);

  // Positions of every matching document, in collection order.
  std::vector<size_t> matching_positions(const DocStore& store) const {
    std::vector<size_t> out;
    for (size_t pos = 0; pos < store.size(); ++pos) {
      // Field blocks are separate allocations: asking for one well ahead hides its latency.
      store.prefetch_fields(pos + 32);
      if (matches(store.doc(pos))) out.push_back(pos);
    }
    return out;
  }

  bool matches(const StoredDoc& d) const {
    if (reject_all_) return false;
    for (const auto& [slot, value] : equality_) {
      const Json* v = d.field(slot);
      // Json equality is kind-strict: 1 and 1.0 differ, NaN equals nothing.
      if (v == nullptr || !(*v == *value)) return false;
    }
    return expr_ == nullptr || expr_->matches_source(Source{d, node_slots_.data()});
  }

 private:
  struct Source {
    const StoredDoc& d;
    const uint32_t* slots;
    const std::string& id() const { return d.id; }
    const Json* field(uint32_t node) const {
      return slots[node] == kNoSlot ? nullptr : d.field(slots[node]);
    }
  };

  bool reject_all_ = false;
  std::vector<std::pair<uint32_t, const Json*>> equality_;
  const FilterExpr* expr_ = nullptr;
  std::vector<uint32_t> node_slots_;  // field slot of each node, kNoSlot when none
};

}  // namespace nimb
