// The allow-set of a query: the documents that equality conditions on fields with inverted
// indexes admit, resolved to sorted collection positions so a scan scores only those.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "storage/doc_store.h"
#include "index/inverted/inverted_index.h"
#include "filter/filter_expr.h"
#include "model/json.h"

namespace nimb {

class AllowSet {
 public:
  explicit AllowSet(std::vector<uint32_t> positions) : positions_(std::move(positions)) {}
  // Ascending, each once.
  const std::vector<uint32_t>& positions() const { return positions_; }
  bool contains(size_t pos) const {
    return std::binary_search(positions_.begin(), positions_.end(), static_cast<uint32_t>(pos));
  }
  // How many positions fall in [begin, end).
  size_t count_in(size_t begin, size_t end) const;

 private:
  std::vector<uint32_t> positions_;
};

// The allow-set of a query, or nothing when none applies.
//
// The equality map contributes when every name in it has an inverted index (one name without
// one means no allow-set at all). When expr is given (the caller passes it only when the scan
// covers every document, so the candidate window cannot change), each equality of a string,
// boolean or null literal on an indexed field that must hold for the expression to hold (the
// root, or a term of a root conjunction) contributes too: those compare exactly as the index
// files values. The result is the intersection; a repeated id admits each of its documents.
std::optional<AllowSet> compute_allow_set(const DocStore& store,
                                          const StringMap<InvertedIndex>& indexes,
                                          const StringMap<Json>* equality,
                                          const FilterExpr* expr);

}  // namespace nimb
