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
