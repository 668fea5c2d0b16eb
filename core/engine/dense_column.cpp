/*
 * Builds and keeps up to date the row matrices of DenseColumnCache. get builds a column by name
 * once, under the mutex, from the documents. on_append adds a new document's entry to every built
 * column. on_change either overwrites that document's row in place or drops the column so that the
 * next get rebuilds it. add files each entry as a row, as one of the others, or skips it when it
 * is absent or sparse.
 */
#include "engine/dense_column.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

namespace nimb {

void* huge_page_alloc(size_t bytes) {
  constexpr size_t kAlign = size_t{2} << 20;
  // aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up,
  // e.g. 5 MiB becomes 6 MiB.
  const size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
  void* p = std::aligned_alloc(kAlign, rounded);
  // The madvise result is ignored because huge pages are only a hint; the memory works without
  // them.
  if (p != nullptr) (void)madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

void huge_page_free(void* p) { std::free(p); }

void DenseColumnCache::add(DenseColumn* c, const StoredVector* v, size_t position) {
  if (v == nullptr || std::holds_alternative<SparseVector>(*v)) return;
  const auto* dense = std::get_if<DenseVector>(v);
  // A dim of 0 takes the length of the first non-empty plain dense vector; later vectors of
  // another length go to others.
  if (dense != nullptr && c->dim == 0 && !dense->empty()) c->dim = dense->size();
  if (dense != nullptr && dense->size() == c->dim && c->dim > 0) {
    c->rows.insert(c->rows.end(), dense->begin(), dense->end());
    c->positions.push_back(position);
  } else {
    c->others.push_back(position);
  }
}

const DenseColumn& DenseColumnCache::get(std::string_view name, size_t schema_dim,
                                         const std::vector<Doc>& docs) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = columns_.find(name);
  if (it != columns_.end()) return *it->second;
  auto column = std::make_unique<DenseColumn>();
  column->dim = schema_dim;
  if (column->dim == 0) {
    for (const Doc& d : docs) {
      const DenseVector* v = d.dense_vec(name);
      if (v != nullptr && !v->empty()) {
        column->dim = v->size();
        break;
      }
    }
  }
  column->rows.reserve(docs.size() * column->dim);
  for (size_t i = 0; i < docs.size(); ++i) add(column.get(), docs[i].vector(name), i);
  column->rows.shrink_to_fit();
  const DenseColumn& ref = *column;
  columns_.emplace(std::string(name), std::move(column));
  return ref;
}

void DenseColumnCache::on_append(const Doc& doc, size_t position) {
  for (auto& [name, column] : columns_) add(column.get(), doc.vector(name), position);
}

void DenseColumnCache::on_change(const Doc& doc, size_t position) {
  for (auto it = columns_.begin(); it != columns_.end();) {
    DenseColumn& c = *it->second;
    const DenseVector* v = doc.dense_vec(it->first);
    // positions is ascending, so a binary search finds the document's row, if it has one.
    auto row = std::lower_bound(c.positions.begin(), c.positions.end(), position);
    const bool was_row = row != c.positions.end() && *row == position;
    if (was_row && v != nullptr && v->size() == c.dim) {
      std::copy(v->begin(), v->end(), c.rows.begin() + (row - c.positions.begin()) * c.dim);
      ++it;
      continue;
    }
    // The entry changed shape (added, removed, re-encoded): rebuild this column lazily.
    bool unchanged_shape = !was_row && v == nullptr &&
                           !std::binary_search(c.others.begin(), c.others.end(), position) &&
                           doc.vector(it->first) == nullptr;
    // The column survives only if the document had neither a row nor an others entry and still has
    // no entry at all.
    if (unchanged_shape) {
      ++it;
    } else {
      // erase returns the next iterator, so the loop continues safely.
      it = columns_.erase(it);
    }
  }
}

void DenseColumnCache::clear() { columns_.clear(); }

}  // namespace nimb
