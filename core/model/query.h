// Query records built by the extension module and consumed by the query engine: a single
// vector or full-text query, sub-queries fused into one ranking, and grouped queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/doc.h"
#include "model/json.h"

namespace nimb {

struct Fts {
  std::optional<std::string> query_string;
  std::optional<std::string> match_string;
};

struct Query {
  std::string field_name;
  std::optional<std::string> id;
  std::optional<std::vector<double>> vector;
  std::optional<StringMap<double>> sparse_vector;
  std::optional<Json> param;
  std::optional<Fts> fts;
  std::optional<StringMap<Json>> filter;
  std::optional<std::string> filter_expr;
  // BM25 corpus figures to score with instead of the field index's own (see FtsCorpus):
  // {"doc_count": n, "avg_doc_len": x, "df": {term: n, ...}}. Set by callers that split a
  // collection; ignored unless it has that shape.
  std::optional<Json> fts_corpus;

  // True when fts is present with at least one non-empty text.
  bool has_fts() const {
    if (!fts) return false;
    auto non_empty = [](const std::optional<std::string>& s) { return s && !s->empty(); };
    return non_empty(fts->query_string) || non_empty(fts->match_string);
  }
};

struct SubQuery {
  Query query;
  double weight = 1.0;
  uint64_t topk = 0;  // 0 acts as 1
};

struct MultiQuery {
  std::optional<double> rank_constant;  // 60.0 when absent
  std::vector<SubQuery> queries;
  std::optional<std::string> filter_expr;
  std::optional<StringMap<Json>> filter;
  std::optional<std::string> normalization;  // "none" when absent, or "minmax"
  std::optional<std::string> fusion;         // "rrf" or "weighted"
  uint64_t topk = 0;
};

struct GroupByQuery {
  Query query;
  std::string group_field;
  uint64_t group_topk = 0;
  uint64_t max_groups = 0;
};

}  // namespace nimb
