// FilterExpr: a parsed filter expression, compiled once and evaluated per document.
// Nodes live in one flat array, so neither destruction nor a long and/or chain recurses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/filter_node.h"
#include "filter/filter_predicates.h"
#include "model/doc.h"
#include "model/json.h"

namespace nimb {

class FilterExpr {
 public:
  // Appends a node whose children were added before it; returns its index.
  uint32_t add(FilterNode node);
  void set_root(uint32_t index) { root_ = index; }

  bool empty() const { return nodes_.empty(); }
  // Require !empty().
  const FilterNode& root() const { return nodes_[root_]; }
  uint32_t root_index() const { return root_; }
  const FilterNode& node(uint32_t index) const { return nodes_[index]; }

  // Whether the document satisfies the expression. Never fails, never allocates. A
  // default-constructed (empty) expression matches every document.
  bool matches(const Doc& doc) const;
  // The same over any document form. Source provides `const std::string& id() const` and
  // `const Json* field(uint32_t node) const`, the value of node's field or nullptr.
  template <typename Source>
  bool matches_source(const Source& source) const {
    return nodes_.empty() || eval(root_, source);
  }
  size_t node_count() const { return nodes_.size(); }

  // A readable rendering of the tree, e.g. Or(a = 1.0, And(Not(b = 2.0), c in ["x"])).
  std::string to_string() const;

 private:
  template <typename Source>
  bool eval(uint32_t index, const Source& source) const;
  void render(uint32_t index, std::string* out) const;

  std::vector<FilterNode> nodes_;
  uint32_t root_ = 0;
};

template <typename Source>
bool FilterExpr::eval(uint32_t index, const Source& source) const {
  const FilterNode& n = nodes_[index];
  switch (n.kind) {
    case FilterKind::kAnd:
      for (uint32_t c : n.children) {
        if (!eval(c, source)) return false;
      }
      return true;
    case FilterKind::kOr:
      for (uint32_t c : n.children) {
        if (eval(c, source)) return true;
      }
      return false;
    case FilterKind::kNot: return !eval(n.children[0], source);
    default:
      if (n.is_id) return eval_predicate(n, nullptr, &source.id());
      return eval_predicate(n, source.field(index), nullptr);
  }
}

// The value a filter reads for a field name: the document id as a JSON string for `id`
// (which wins over a stored field of that name), otherwise the stored value, if any.
// Names are not split on '.'.
std::optional<Json> field_value(const Doc& doc, std::string_view name);

}  // namespace nimb
