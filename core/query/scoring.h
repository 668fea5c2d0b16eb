// Scores (larger is better) and graph distances (smaller is closer) by metric.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "model/doc.h"
#include "model/query.h"

namespace nimb {

// Metric codes as stored under index_param.metric_type.
inline constexpr uint32_t kMetricL2 = 1;
inline constexpr uint32_t kMetricIp = 2;
inline constexpr uint32_t kMetricCosine = 3;
inline constexpr uint32_t kMetricMipsL2 = 4;

// L2: minus the squared distance over the common prefix; COSINE: dot over the common prefix
// divided by both full-length norms (0 when either is zero); IP, MIPSL2 and any other code:
// dot over the common prefix.
float score(const float* q, size_t nq, const float* d, size_t nd, uint32_t metric);

// Sum over the query's keys that the stored vector also holds of q[k]*d[k].
double sparse_score(const SparseVector& q, const SparseVector& d);

// L2 and MIPSL2: squared distance over the common prefix; any other code: 1 - cosine
// similarity (1.0 when either norm is zero).
float vamana_dist(const float* a, size_t na, const float* b, size_t nb, uint32_t metric);

// Rescales one ranked list's scores in place before fusion: "minmax" to (s - min) / range with
// range floored at 1e-12 (a single score becomes 0); "zscore" to (s - mean) / deviation, the
// population deviation floored at 1e-12; "none" or any other text changes nothing.
void normalize_scores(std::vector<double>* scores, std::string_view mode);
// The same over documents; a missing score counts as 0 and every document has one after.
void normalize_scores(std::vector<Doc>* docs, std::string_view mode);

// Splits a search-engine style query string into tokens. White space outside double quotes
// ends a token; a quoted run is one token, spaces kept, and an unclosed quote runs to the
// end; "+" or "-" at the start of a token marks it required or excluded and stays on it
// (a sign followed by white space or the end is dropped); inside a word they are ordinary
// characters. So `+apple -pear "exact phrase" x+y` gives +apple, -pear, exact phrase, x+y.
std::vector<std::string> parse_query_string_tokens(std::string_view text);

// Whether a document with these "standard" tokens (and their set) holds the term: its
// "standard" pieces, one as a member of the set, several as a contiguous run in order.
// A term without pieces is never present.
bool term_present(const std::vector<std::string>& tokens,
                  const std::unordered_set<std::string_view>& token_set, std::string_view term);

// A full-text query read once for scoring many texts without an index (see fts_score).
class FtsMatcher {
 public:
  // Nothing when the query has no full-text part.
  static std::optional<FtsMatcher> compile(const Query& q);
  // match_string: the number of its terms (repeats counting) the text holds, 0 under the
  // "and" operator unless it holds all. Otherwise query_string: 0 when a required term is
  // missing or an excluded one present, else required terms plus optional terms present.
  double score(std::string_view text) const;

 private:
  enum class Mode { kNone, kMatch, kQueryString };
  Mode mode_ = Mode::kNone;
  bool all_ = false;                                 // match_string under "and"
  std::vector<std::string> match_terms_;             // match_string's pieces
  std::vector<std::vector<std::string>> required_;   // each term's pieces
  std::vector<std::vector<std::string>> excluded_;
  std::vector<std::vector<std::string>> optional_;
};

// The index-free score of a text against a query: nothing when the query has no full-text
// part, else FtsMatcher's score (0 meaning no match).
std::optional<double> fts_score(std::string_view text, const Query& q);

// Whether the query's own parameter object asks for every word ("operator": "and").
bool fts_operator_is_and(const Query& q);

}  // namespace nimb
