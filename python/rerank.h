// The reranker classes (ReRanker, RrfReRanker, WeightedReRanker, CallbackReRanker), and how
// the query bindings recognise the built-in ones to fuse in the engine instead.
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

}  // namespace nimb::py
