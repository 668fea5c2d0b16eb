// The nodes of a parsed filter expression: literals, node kinds and the node record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter/filter_token.h"
#include "filter/like_pattern.h"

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

}  // namespace nimb
