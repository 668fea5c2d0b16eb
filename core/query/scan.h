// Scan planning of a single query: the column's stored index parameters merged with the
// query's own, the scan plan derived from them, and the compiled filter every candidate
// must pass.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "filter/filter_expr.h"
#include "model/doc.h"
#include "model/index_metadata.h"
#include "model/json.h"
#include "model/query.h"

namespace nimb {

struct ScanPlan {
  bool has_radius = false;
  double radius = 0.0;
  size_t candidate_budget = 1;  // between 1 and max(document count, 1)
  size_t prefetch_offset = 0;   // leading documents the linear pass skips, <= document count
  bool is_linear = false;
  bool has_filter = false;
  bool is_using_refiner = false;
  bool prefetch = false;
};

// Both objects: the index object with the query's keys laid over it; one of them: a copy of
// it; neither: nothing. When both are present but not both objects, the query's. The index
// object's metadata keys are left out: the candidate generators read them where they are
// (decoded once per column), so no query copies a graph.
std::optional<Json> merge_query_param(const std::optional<Json>& query_param,
                                      const Json* index_param);

ScanPlan compute_scan_plan(const Query& query, size_t document_count,
                           const std::optional<Json>& merged);

struct CompiledFilter {
  enum class State { kNone, kInvalid, kParsed };
  State state = State::kNone;
  FilterExpr expr;
};

// No text: no filter; text that does not parse: a filter no document passes.
CompiledFilter compile_filter(const std::optional<std::string>& filter_expr);

// The equality conditions (each must find an equal JSON value of the same kind) and the
// compiled filter.
bool matches_filter(const Doc& doc, const StringMap<Json>* equality, const CompiledFilter& filter);

}  // namespace nimb
