// Column changes of the document store: backfill, rename and drop over every document. Field
// names and vector columns are interned, so a rename to an unused name relabels the name
// once instead of touching each document.
#include "storage/doc_store.h"

namespace nimb {

void DocStore::backfill_field(std::string_view name, const Json& value) {
  changed_all();
  const uint32_t slot = intern_field(name);
  for (StoredDoc& d : docs_) {
    if (d.fields.find(slot) == nullptr) d.fields.set(slot, Json(value));
  }
}

void DocStore::backfill_vector(std::string_view name, const StoredVector& vector,
                               const CollectionSchema& schema) {
  changed_all();
  const uint32_t c = intern_column(name, schema);
  for (size_t pos = 0; pos < docs_.size(); ++pos) {
    StoredDoc& d = docs_[pos];
    if (d.vector(c) != nullptr) continue;
    d.vectors.push_back(VectorRef{c, columns_[c].add(StoredVector(vector), static_cast<uint32_t>(pos))});
  }
}

void DocStore::rename_field(std::string_view from, std::string_view to) {
  const uint32_t f = field_slot(from);
  if (f == kNoSlot || from == to) return;
  changed_all();
  const uint32_t t = field_slot(to);
  if (t == kNoSlot) {
    auto node = field_slots_.extract(field_slots_.find(from));
    node.key() = std::string(to);
    field_slots_.insert(std::move(node));
    field_names_[f] = std::string(to);
    return;
  }
  // Some documents already hold a field of the new name: those values are replaced. The old
  // name's slot stays interned for later writes of that name.
  for (StoredDoc& d : docs_) {
    if (d.fields.find(f) == nullptr) continue;
    d.fields.erase_if([&](uint32_t slot) { return slot == t; });
    d.fields.rename_slot(f, t);
  }
}

void DocStore::rename_vector(std::string_view from, std::string_view to,
                             const CollectionSchema& schema) {
  const uint32_t f = column_index(from);
  if (f == kNoSlot || from == to) return;
  changed_all();
  if (column_index(to) == kNoSlot) {
    auto node = column_slots_.extract(column_slots_.find(from));
    node.key() = std::string(to);
    column_slots_.insert(std::move(node));
    columns_[f].rename(std::string(to));
    return;
  }
  // Another column already holds entries of the new name: entries move one by one.
  const uint32_t t = intern_column(to, schema);
  for (size_t pos = 0; pos < docs_.size(); ++pos) {
    StoredDoc& d = docs_[pos];
    const VectorRef* old = d.vector(f);
    if (old == nullptr) continue;
    StoredVector v = columns_[f].get(old->index);
    d.vectors.erase_if([&](const VectorRef& r) {
      if (r.column != f && r.column != t) return false;
      columns_[r.column].release(r.index);
      return true;
    });
    d.vectors.push_back(VectorRef{t, columns_[t].add(std::move(v), static_cast<uint32_t>(pos))});
  }
  compact(f);
  compact(t);
}

size_t DocStore::drop_name(std::string_view name) {
  return prune([&](const std::string& n) { return n != name; },
               [&](const std::string& n) { return n != name; });
}

void DocStore::resize_column(std::string_view name, size_t dim) {
  const uint32_t c = column_index(name);
  if (c == kNoSlot || columns_[c].dim() == dim) return;
  compact(c);
  columns_[c].adopt_dim(dim);
}

}  // namespace nimb
