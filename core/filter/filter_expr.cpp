// Evaluation of filter expressions against documents. Predicates read the field through a
// FieldView so the `id` pseudo-field needs no JSON value built per document.
#include "filter/filter_expr.h"

#include <type_traits>

#include "model/json_writer.h"

namespace nimb {
namespace {

// The stored value of the node's field. With libstdc++, whose buckets are the hash modulo
// the bucket count, the name's hash is computed once at parse time instead of per document.
const Json* find_field(const StringMap<Json>& fields, const FilterNode& n) {
#if defined(__GLIBCXX__)
  static_assert(std::is_same_v<StringMap<Json>::hasher, StringHash>);
  if (fields.empty()) return nullptr;
  const size_t bucket = n.field_hash % fields.bucket_count();
  for (auto it = fields.begin(bucket), end = fields.end(bucket); it != end; ++it) {
    if (it->first == n.field) return &it->second;
  }
  return nullptr;
#else
  auto it = fields.find(n.field);
  return it == fields.end() ? nullptr : &it->second;
#endif
}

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
bool literal_equals(const Literal& lit, const FieldView& v) {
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
bool ordered(CompareOp op, const T& a, const T& b) {
  switch (op) {
    case CompareOp::kGt: return a > b;
    case CompareOp::kGe: return a >= b;
    case CompareOp::kLt: return a < b;
    case CompareOp::kLe: return a <= b;
    default: return false;
  }
}

bool compare(const FilterNode& n, const FieldView& v) {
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

bool is_member(const FilterNode& n, const FieldView& v) {
  Json::Kind k = v.kind();
  if (k == Json::Kind::kArray || k == Json::Kind::kObject) return false;
  for (const Literal& lit : n.literals) {
    if (literal_equals(lit, v)) return true;
  }
  return false;
}

bool contains_all(const FilterNode& n, const FieldView& v) {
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
bool string_test(const FilterNode& n, const FieldView& v) {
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

void render_literal(const Literal& lit, std::string* out) {
  switch (lit.kind) {
    case Literal::Kind::kStr: append_json_string(out, lit.str); break;
    case Literal::Kind::kNum: append_f64(out, lit.num); break;
    case Literal::Kind::kBool: *out += lit.boolean ? "true" : "false"; break;
    case Literal::Kind::kNull: *out += "null"; break;
  }
}

std::string_view op_symbol(CompareOp op) {
  constexpr std::string_view kSymbols[] = {"=", "!=", ">", ">=", "<", "<="};
  return kSymbols[static_cast<size_t>(op)];
}

std::string_view predicate_word(FilterKind kind) {
  switch (kind) {
    case FilterKind::kIn: return "in";
    case FilterKind::kLike: return "like";
    case FilterKind::kIsNull: return "is_null";
    case FilterKind::kContainAll: return "contain_all";
    case FilterKind::kHasPrefix: return "has_prefix";
    case FilterKind::kHasSuffix: return "has_suffix";
    default: return "";
  }
}

}  // namespace

uint32_t FilterExpr::add(FilterNode node) {
  nodes_.push_back(std::move(node));
  return static_cast<uint32_t>(nodes_.size() - 1);
}

bool eval_predicate(const FilterNode& n, const Json* value, const std::string* id) {
  const FieldView v(value, id);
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

namespace {

// A Doc as a filter source: fields found by the name hash the parser computed.
struct DocSource {
  const Doc& doc;
  const FilterExpr& expr;
  const std::string& id() const { return doc.id; }
  const Json* field(uint32_t node) const { return find_field(doc.fields, expr.node(node)); }
};

}  // namespace

bool FilterExpr::matches(const Doc& doc) const {
  return nodes_.empty() || eval(root_, DocSource{doc, *this});
}

std::string FilterExpr::to_string() const {
  std::string out;
  if (!nodes_.empty()) render(root_, &out);
  return out;
}

void FilterExpr::render(uint32_t index, std::string* out) const {
  const FilterNode& n = nodes_[index];
  if (n.kind == FilterKind::kAnd || n.kind == FilterKind::kOr || n.kind == FilterKind::kNot) {
    *out += n.kind == FilterKind::kAnd ? "And(" : n.kind == FilterKind::kOr ? "Or(" : "Not(";
    for (size_t i = 0; i < n.children.size(); ++i) {
      if (i > 0) *out += ", ";
      render(n.children[i], out);
    }
    *out += ')';
    return;
  }
  *out += n.field;
  if (n.kind == FilterKind::kCompare) {
    *out += ' ';
    *out += op_symbol(n.op);
    *out += ' ';
    render_literal(n.literals[0], out);
    return;
  }
  *out += n.negated ? " not " : " ";
  *out += predicate_word(n.kind);
  if (n.kind == FilterKind::kIn || n.kind == FilterKind::kContainAll) {
    *out += " [";
    for (size_t i = 0; i < n.literals.size(); ++i) {
      if (i > 0) *out += ", ";
      render_literal(n.literals[i], out);
    }
    *out += ']';
  } else if (n.kind != FilterKind::kIsNull) {
    *out += ' ';
    append_json_string(out, n.text);
  }
}

std::optional<Json> field_value(const Doc& doc, std::string_view name) {
  if (name == "id") return Json(doc.id);
  const Json* v = doc.field(name);
  if (v == nullptr) return std::nullopt;
  return *v;
}

}  // namespace nimb
