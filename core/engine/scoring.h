// Scores (larger is better) and graph distances (smaller is closer) by metric.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/doc.h"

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

}  // namespace nimb
