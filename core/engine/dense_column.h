// DenseColumn: one vector column's plain dense float vectors as a contiguous row-major
// matrix in collection order, so a linear pass streams memory instead of walking each
// document's vector map. DenseColumnCache keeps one per queried column, built on first use
// and kept in step with writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/doc.h"

namespace nimb {

struct DenseColumn {
  size_t dim = 0;                 // row length; 0 until the first plain dense vector
  std::vector<float> rows;        // positions.size() * dim floats
  std::vector<size_t> positions;  // document position of each row, ascending
  // Positions of documents whose entry is dense but not a row: quantized encodings and
  // plain vectors of another length. Scored through the document. Ascending.
  std::vector<size_t> others;

  const float* row(size_t r) const { return rows.data() + r * dim; }
};

class DenseColumnCache {
 public:
  // The column built from docs, building it on first use. Safe to call from concurrent
  // readers; the pointer stays valid until the next write to the collection.
  const DenseColumn& get(std::string_view name, size_t schema_dim,
                         const std::vector<Doc>& docs) const;

  // Write hooks, called with exclusive access to the collection.
  void on_append(const Doc& doc, size_t position);
  // The document at position was replaced or patched.
  void on_change(const Doc& doc, size_t position);
  // Positions shifted or encodings changed: everything is rebuilt on next use.
  void clear();

 private:
  static void add(DenseColumn* c, const StoredVector* v, size_t position);

  mutable std::mutex mu_;
  mutable StringMap<std::unique_ptr<DenseColumn>> columns_;
};

}  // namespace nimb
