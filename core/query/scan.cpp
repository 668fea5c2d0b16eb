/*
 * Turns a query's options into a plan for scanning one column. merge_query_param lays the query's
 * parameter object over the column's index object minus its metadata keys. compute_scan_plan reads
 * that merged object once for the index kind, radius, refiner and prefetch flags, and a candidate
 * budget clamped to the document count. compile_filter parses the filter text once per query, and
 * matches_filter then applies the equality map and that compiled filter to each candidate.
 */
#include "query/scan.h"

#include "model/index_type.h"

#include <algorithm>
#include <limits>

#include "filter/filter_parser.h"

namespace nimb {

namespace {

// The index object without its built metadata, which is never copied per query.
Json index_settings(const Json& index_param) {
  if (!index_param.is_object()) return index_param;
  Json out{Json::Object{}};
  for (const auto& [key, value] : index_param.as_object()) {
    if (!is_index_metadata_key(key)) out.as_object().emplace(key, value);
  }
  return out;
}

}  // namespace

std::optional<Json> merge_query_param(const std::optional<Json>& query_param,
                                      const Json* index_param) {
  if (!query_param) return index_param ? std::optional<Json>(index_settings(*index_param)) : std::nullopt;
  if (index_param == nullptr || !index_param->is_object() || !query_param->is_object()) {
    return query_param;
  }
  Json merged = index_settings(*index_param);
  for (const auto& [key, value] : query_param->as_object()) {
    // insert_or_assign lets each query key replace the index's: index {ef: 64, metric_type: 1}
    // with query {ef: 200} gives {ef: 200, metric_type: 1}.
    merged.as_object().insert_or_assign(key, value);
  }
  return merged;
}

namespace {

// Keeps a key only when the kind predicate, a Json member function, accepts it, so a value of the
// wrong kind reads as absent: "is_linear": 1 counts as false.
const Json* typed(const Json& obj, std::string_view key, bool (Json::*is)() const) {
  const Json* v = obj.find(key);
  return v != nullptr && (v->*is)() ? v : nullptr;
}

uint64_t unsigned_or(const Json& obj, std::string_view key, uint64_t fallback) {
  const Json* v = typed(obj, key, &Json::is_unsigned);
  return v ? v->as_unsigned() : fallback;
}

bool flag(const Json& obj, std::string_view key) {
  const Json* v = typed(obj, key, &Json::is_bool);
  return v != nullptr && v->as_bool();
}

}  // namespace

ScanPlan compute_scan_plan(const Query& query, size_t n, const std::optional<Json>& merged) {
  ScanPlan plan;
  // s is the ceiling of every clamp below; taking at least 1 keeps the budget positive even for an
  // empty column.
  const size_t s = std::max<size_t>(n, 1);
  plan.has_filter = (query.filter && !query.filter->empty()) ||
                    (query.filter_expr && !query.filter_expr->empty());
  if (!merged || !merged->is_object()) {
    plan.candidate_budget = s;
    return plan;
  }
  const Json& m = *merged;

  uint64_t base = n;
  // For HNSW the search width sets the base: "ef", else "ef_construction", with 0 raised to 1 and
  // the value capped at s, so ef 64 over 1000 documents gives 64; without either key, base stays
  // n.
  const bool graph = index_type_code(m) == IndexTypeCode::kHnsw;
  if (graph) {
    const Json* ef = m.find("ef");
    if (ef == nullptr) ef = m.find("ef_construction");
    if (ef != nullptr && ef->is_unsigned()) {
      const uint64_t e = ef->as_unsigned();
      base = e == 0 ? 1 : std::min<uint64_t>(e, s);
    }
  } else if (n == 0) {
    base = 1;
  }

  plan.is_linear = flag(m, "is_linear");
  if (const Json* r = m.find("radius"); r != nullptr && r->is_number()) {
    plan.has_radius = true;
    plan.radius = r->number_as_double();
  }
  const uint64_t offset_raw = unsigned_or(m, "prefetch_offset", 0);
  const uint64_t lines = unsigned_or(m, "prefetch_lines", 0);
  plan.is_using_refiner = flag(m, "is_using_refiner");

  uint64_t budget;
  if (plan.is_using_refiner) {
    budget = n;
  } else {
    // Linear scans start from n whatever the graph width. Each prefetch line adds 8 candidates,
    // and both the multiply and the add saturate at the uint64 maximum instead of wrapping: base
    // 64 with prefetch_lines 4 gives 96.
    const uint64_t start = plan.is_linear ? n : base;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const uint64_t extra = lines > kMax / 8 ? kMax : 8 * lines;
    budget = start > kMax - extra ? kMax : start + extra;
  }
  // Final clamp to [1, s]: a zero budget (the refiner over an empty column) becomes 1, and 96 over
  // 50 documents becomes 50.
  plan.candidate_budget = budget == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(budget, s));
  plan.prefetch_offset = static_cast<size_t>(std::min<uint64_t>(offset_raw, n));
  plan.prefetch = offset_raw != 0 || lines != 0;
  return plan;
}

CompiledFilter compile_filter(const std::optional<std::string>& filter_expr) {
  CompiledFilter f;
  if (!filter_expr) return f;
  Result<FilterExpr> parsed = parse_filter(*filter_expr);
  if (!parsed.ok()) {
    f.state = CompiledFilter::State::kInvalid;
    return f;
  }
  f.state = CompiledFilter::State::kParsed;
  f.expr = std::move(parsed).value();
  return f;
}

bool matches_filter(const Doc& doc, const StringMap<Json>* equality, const CompiledFilter& filter) {
  if (equality != nullptr && !equality->empty()) {
    // A document with no fields fails any non-empty equality map at once.
    if (doc.fields.empty()) return false;
    for (const auto& [name, value] : *equality) {
      const Json* v = doc.field(name);
      // Json equality is kind-strict: 1 and 1.0 differ, NaN equals nothing.
      if (v == nullptr || !(*v == value)) return false;
    }
  }
  switch (filter.state) {
    case CompiledFilter::State::kNone: return true;
    case CompiledFilter::State::kInvalid: return false;
    case CompiledFilter::State::kParsed: return filter.expr.matches(doc);
  }
  return false;
}

}  // namespace nimb
