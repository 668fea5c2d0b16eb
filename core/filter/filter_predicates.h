// The predicates of filter expressions, inline so that evaluation loops over many documents
// compile into straight-line code: one node (anything but And, Or and Not) tested against
// its field's value.
#pragma once

#include <string>
#include <string_view>

#include "filter/filter_node.h"
#include "model/json.h"

namespace nimb {

namespace filter_detail {

// A field value as the predicates see it: absent, the document id (a string), or a stored
// JSON value.
class FieldView {
 public:
  FieldView(const Json* json, const std::string* id) : json_(json), id_(id) {}
  static FieldView of(const Json& v) { return FieldView(&v, nullptr); }

  bool present() const { return json_ != nullptr || id_ != nullptr; }
  // Requires present().
  Json::Kind kind() const { return id_ != nullptr ? Json::Kind::kString : json_->kind(); }
  bool is_string() const { return kind() == Json::Kind::kString; }
  bool is_number() const { return id_ == nullptr && json_->is_number(); }
  std::string_view str() const { return id_ != nullptr ? *id_ : json_->as_string(); }
  const Json& json() const { return *json_; }

 private:
  const Json* json_;
  const std::string* id_;
};

// The equality rule shared by =, !=, in and contain_all. v must be present.
inline bool literal_equals(const Literal& lit, const FieldView& v) {
  switch (lit.kind) {
    case Literal::Kind::kStr: return v.is_string() && v.str() == lit.str;
    case Literal::Kind::kNum: return v.is_number() && v.json().number_as_double() == lit.num;
    case Literal::Kind::kBool:
      return v.kind() == Json::Kind::kBool && v.json().as_bool() == lit.boolean;
    case Literal::Kind::kNull: return v.kind() == Json::Kind::kNull;
  }
  return false;
}

template <typename T>
inline bool ordered(CompareOp op, const T& a, const T& b) {
  switch (op) {
    case CompareOp::kGt: return a > b;
    case CompareOp::kGe: return a >= b;
    case CompareOp::kLt: return a < b;
    case CompareOp::kLe: return a <= b;
    default: return false;
  }
}

inline bool compare(const FilterNode& n, const FieldView& v) {
  if (!v.present()) return false;
  const Literal& lit = n.literals[0];
  if (n.op == CompareOp::kEq) return literal_equals(lit, v);
  if (n.op == CompareOp::kNe) return !literal_equals(lit, v);
  if (lit.kind == Literal::Kind::kNum && v.is_number()) {
    return ordered(n.op, v.json().number_as_double(), lit.num);
  }
  if (lit.kind == Literal::Kind::kStr && v.is_string()) {
    return ordered(n.op, v.str(), std::string_view(lit.str));
  }
  return false;
}

inline bool is_member(const FilterNode& n, const FieldView& v) {
  Json::Kind k = v.kind();
  if (k == Json::Kind::kArray || k == Json::Kind::kObject) return false;
  for (const Literal& lit : n.literals) {
    if (literal_equals(lit, v)) return true;
  }
  return false;
}

inline bool contains_all(const FilterNode& n, const FieldView& v) {
  if (!v.present() || v.kind() != Json::Kind::kArray) return false;
  const Json::Array& items = v.json().as_array();
  for (const Literal& lit : n.literals) {
    bool found = false;
    for (const Json& item : items) {
      if (literal_equals(lit, FieldView::of(item))) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Like, HasPrefix and HasSuffix: absent and non-string values give the negated flag.
inline bool string_test(const FilterNode& n, const FieldView& v) {
  if (!v.present() || !v.is_string()) return n.negated;
  std::string_view s = v.str();
  bool hit;
  if (n.kind == FilterKind::kLike) {
    hit = n.pattern.matches(s);
  } else if (n.kind == FilterKind::kHasPrefix) {
    hit = s.starts_with(n.text);
  } else {
    hit = s.ends_with(n.text);
  }
  return hit != n.negated;
}

}  // namespace filter_detail

// One predicate node (anything but And, Or and Not) on its field's value: the document id when
// id is non-null (the `id` pseudo-field), else the stored value, nullptr when absent.
inline bool eval_predicate(const FilterNode& n, const Json* value, const std::string* id) {
  const filter_detail::FieldView v(value, id);
  using namespace filter_detail;
  switch (n.kind) {
    case FilterKind::kCompare: return compare(n, v);
    case FilterKind::kIn: return v.present() ? is_member(n, v) != n.negated : n.negated;
    case FilterKind::kIsNull: return (!v.present() || v.kind() == Json::Kind::kNull) != n.negated;
    case FilterKind::kContainAll: return contains_all(n, v) != n.negated;
    case FilterKind::kLike:
    case FilterKind::kHasPrefix:
    case FilterKind::kHasSuffix: return string_test(n, v);
    default: return false;
  }
}

}  // namespace nimb
