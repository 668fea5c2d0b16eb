// The reranker classes (ReRanker, RrfReRanker, WeightedReRanker, CallbackReRanker) and the
// fusion they perform, shared with the query bindings that merge several sub-query results.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "model/doc.h"

namespace nimb::py {

namespace nb = nanobind;

void register_reranker_classes(nb::module_& m);

// True when `reranker` is an initialised RrfReRanker (a Python subclass instance counts);
// *out then holds its rank constant. False otherwise, *out untouched.
bool rrf_rank_constant(nb::handle reranker, double* out);
// The same for WeightedReRanker and its weights (the list it was built with).
bool weighted_weights(nb::handle reranker, std::vector<double>* out);

// Reciprocal Rank Fusion of several ranked lists: an id at 0-based position r of a list
// gains 1 / (r + rank_constant + 1) per occurrence. Returns at most `topn` documents, each a
// copy of the id's first occurrence (earliest list, earliest position) with the fused score,
// ordered by fused score descending, then id ascending (byte-wise), NaN last.
std::vector<Doc> fuse_rrf(const std::vector<std::vector<Doc>>& lists, double rank_constant,
                          uint64_t topn);
// Weighted sum of per-list min-max normalised scores (a missing score counts 0). List i
// weighs weights[i], or 1 past the end of `weights`; a list whose scores span no more than
// the double epsilon normalises every entry to 1. Same result form and order as fuse_rrf.
std::vector<Doc> fuse_weighted(const std::vector<std::vector<Doc>>& lists,
                               const std::vector<double>& weights, uint64_t topn);

}  // namespace nimb::py
