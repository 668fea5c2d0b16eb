// FilterExpr: a parsed filter expression, compiled once and evaluated per document.
// Nodes live in one flat array, so neither destruction nor a long and/or chain recurses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/filter_token.h"
#include "filter/like_pattern.h"
#include "model/doc.h"
#include "model/json.h"

namespace nimb {

struct Literal {
  enum class Kind : uint8_t { kStr, kNum, kBool, kNull };
  Kind kind = Kind::kNull;
  std::string str;  // kStr
  double num = 0;   // kNum
  bool boolean = false;  // kBool

  static Literal string(std::string s) { return {Kind::kStr, std::move(s)}; }
  static Literal number(double d) { return {Kind::kNum, {}, d}; }
  static Literal boolean_value(bool b) { return {Kind::kBool, {}, 0, b}; }
  static Literal null() { return {}; }
};

enum class FilterKind : uint8_t {
  kAnd,
  kOr,
  kNot,
  kCompare,
  kIn,
  kLike,
  kIsNull,
  kContainAll,
  kHasPrefix,
  kHasSuffix,
};

// One node of the tree. And/Or hold two or more children evaluated left to right with
// short-circuit: a chain a or b or c, which associates to the left, is one Or node with
// three children, which evaluates exactly like the nested binary form.
struct FilterNode {
  FilterNode() = default;
  explicit FilterNode(FilterKind k) : kind(k) {}

  FilterKind kind = FilterKind::kCompare;
  bool negated = false;            // In, Like, IsNull, ContainAll, HasPrefix, HasSuffix
  bool is_id = false;              // the field is the pseudo-field `id`
  CompareOp op = CompareOp::kEq;   // Compare
  std::vector<uint32_t> children;  // And, Or (>= 2), Not (exactly 1): node indices
  std::string field;               // predicates
  size_t field_hash = 0;           // StringHash of field
  std::vector<Literal> literals;   // Compare (exactly 1), In, ContainAll
  std::string text;                // HasPrefix prefix, HasSuffix suffix, Like pattern
  LikePattern pattern;             // Like, compiled from text
};

class FilterExpr {
 public:
  // Appends a node whose children were added before it; returns its index.
  uint32_t add(FilterNode node);
  void set_root(uint32_t index) { root_ = index; }

  bool empty() const { return nodes_.empty(); }
  // Require !empty().
  const FilterNode& root() const { return nodes_[root_]; }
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

// One predicate node (anything but And, Or and Not) on its field's value: the document id when
// id is non-null (the `id` pseudo-field), else the stored value, nullptr when absent.
bool eval_predicate(const FilterNode& n, const Json* value, const std::string* id);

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
