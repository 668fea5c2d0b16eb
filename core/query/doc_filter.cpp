// DocFilter: name resolution against the store.
#include "query/doc_filter.h"

namespace nimb {

DocFilter::DocFilter(const DocStore& store, const StringMap<Json>* equality,
                     const FilterExpr* expr, bool reject_all)
    : reject_all_(reject_all), expr_(expr != nullptr && !expr->empty() ? expr : nullptr) {
  if (equality != nullptr) {
    for (const auto& [name, value] : *equality) {
      const uint32_t slot = store.field_slot(name);
      // A name no document has ever carried cannot be equal to anything.
      if (slot == kNoSlot) reject_all_ = true;
      equality_.emplace_back(slot, &value);
    }
  }
  if (expr_ != nullptr) {
    node_slots_.resize(expr_->node_count(), kNoSlot);
    for (uint32_t i = 0; i < node_slots_.size(); ++i) {
      const FilterNode& n = expr_->node(i);
      if (!n.field.empty() && !n.is_id) node_slots_[i] = store.field_slot(n.field);
    }
  }
}

}  // namespace nimb
