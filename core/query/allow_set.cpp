// Allow-sets: posting lists of the conditions an index can answer, intersected by id, then
// resolved to positions through the id index.
#include "query/allow_set.h"

#include <string_view>
#include <unordered_set>

namespace nimb {
namespace {

using IdList = InvertedIndex::IdList;

// Appends the lists of the equalities of expr's node that must hold for it to hold.
void required_equalities(const FilterExpr& expr, uint32_t node,
                         const StringMap<InvertedIndex>& indexes,
                         std::vector<const IdList*>* lists) {
  const FilterNode& n = expr.node(node);
  if (n.kind == FilterKind::kAnd) {
    for (uint32_t c : n.children) required_equalities(expr, c, indexes, lists);
    return;
  }
  if (n.kind != FilterKind::kCompare || n.op != CompareOp::kEq || n.is_id) return;
  const Literal& lit = n.literals[0];
  Json value;
  switch (lit.kind) {
    case Literal::Kind::kStr: value = Json(lit.str); break;
    case Literal::Kind::kBool: value = Json(lit.boolean); break;
    case Literal::Kind::kNull: break;
    // A number literal equals stored numbers of every form (5 and 5.0), which the index
    // files under different keys.
    case Literal::Kind::kNum: return;
  }
  auto it = indexes.find(n.field);
  if (it != indexes.end()) lists->push_back(&it->second.lookup_eq(value));
}

// Ids present in every list, each once, in id order.
std::vector<std::string_view> intersect(std::vector<const IdList*> lists) {
  std::sort(lists.begin(), lists.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
  std::vector<std::string_view> ids;
  ids.reserve(lists[0]->size());
  for (const std::string& id : *lists[0]) {
    if (ids.empty() || ids.back() != id) ids.push_back(id);
  }
  for (size_t i = 1; i < lists.size() && !ids.empty(); ++i) {
    // Both sides ascend: one merge pass.
    std::vector<std::string_view> kept;
    auto other = lists[i]->begin();
    const auto other_end = lists[i]->end();
    for (std::string_view id : ids) {
      while (other != other_end && std::string_view(*other) < id) ++other;
      if (other == other_end) break;
      if (std::string_view(*other) == id) kept.push_back(id);
    }
    ids = std::move(kept);
  }
  return ids;
}

std::vector<uint32_t> positions_of(const DocStore& store, const std::vector<std::string_view>& ids) {
  std::vector<uint32_t> out;
  out.reserve(ids.size());
  const bool repeats = std::any_of(ids.begin(), ids.end(),
                                   [&](std::string_view id) { return store.is_repeated_id(id); });
  if (!repeats) {
    for (uint32_t pos : store.positions_of(ids)) {
      if (pos != IdIndex::kNotFound) out.push_back(pos);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every document of a repeated id is admitted, which the id index (first position only)
  // cannot list: one pass over the documents, only when an admitted id repeats.
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  for (size_t pos = 0; pos < store.size(); ++pos) {
    if (wanted.count(store.doc(pos).id)) out.push_back(static_cast<uint32_t>(pos));
  }
  return out;
}

}  // namespace

size_t AllowSet::count_in(size_t begin, size_t end) const {
  auto lo = std::lower_bound(positions_.begin(), positions_.end(), begin);
  auto hi = std::lower_bound(lo, positions_.end(), end);
  return static_cast<size_t>(hi - lo);
}

std::optional<AllowSet> compute_allow_set(const DocStore& store,
                                          const StringMap<InvertedIndex>& indexes,
                                          const StringMap<Json>* equality,
                                          const FilterExpr* expr) {
  if (indexes.empty()) return std::nullopt;
  std::vector<const IdList*> lists;
  if (equality != nullptr && !equality->empty()) {
    for (const auto& [name, value] : *equality) {
      auto it = indexes.find(name);
      if (it == indexes.end()) {
        lists.clear();
        break;
      }
      lists.push_back(&it->second.lookup_eq(value));
    }
  }
  if (expr != nullptr && !expr->empty()) {
    required_equalities(*expr, expr->root_index(), indexes, &lists);
  }
  if (lists.empty()) return std::nullopt;
  return AllowSet(positions_of(store, intersect(std::move(lists))));
}

}  // namespace nimb
