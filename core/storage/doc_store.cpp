// DocStore: document writes into the compact representation, positions after bulk changes,
// and Doc records built on demand.
#include "storage/doc_store.h"

#include <malloc.h>

#include <algorithm>
#include <numeric>

namespace nimb {
namespace {

// Stores larger than this hand freed memory back to the operating system when dropped.
constexpr size_t kTrimBytes = size_t{64} << 20;

}  // namespace

// The size is taken before clearing, since cleared vectors would no longer count; malloc_trim(0)
// then asks the allocator to hand freed heap pages back to the operating system, but only for
// stores of 64 MiB or more.
DocStore::~DocStore() {
  const bool large = approximate_bytes() >= kTrimBytes;
  docs_.clear();
  columns_.clear();
  if (large) malloc_trim(0);
}

// The index holds only positions and reads ids back through this accessor, so it stays right only
// while docs_ keeps those positions; every operation that moves documents ends in reindex(), which
// rebuilds it.
IdIndex::IdAt DocStore::id_at() const {
  return [this](uint32_t pos) -> std::string_view { return docs_[pos].id; };
}

std::optional<size_t> DocStore::position_of(std::string_view id) const {
  auto pos = ids_.find(id, id_at());
  if (!pos) return std::nullopt;
  return *pos;
}

std::vector<uint32_t> DocStore::positions_of(const std::vector<std::string_view>& ids) const {
  std::vector<uint32_t> out;
  // prefetch_doc is passed as a hook, so the index can warm a candidate's record before id_at
  // reads its id.
  ids_.find_many(ids, id_at(), [this](uint32_t pos) { prefetch_doc(pos); }, &out);
  return out;
}

uint32_t DocStore::field_slot(std::string_view name) const {
  auto it = field_slots_.find(name);
  return it == field_slots_.end() ? kNoSlot : it->second;
}

uint32_t DocStore::column_index(std::string_view name) const {
  auto it = column_slots_.find(name);
  return it == column_slots_.end() ? kNoSlot : it->second;
}

const VectorColumn* DocStore::column(std::string_view name) const {
  const uint32_t c = column_index(name);
  return c == kNoSlot ? nullptr : &columns_[c];
}

const Json* DocStore::field(size_t pos, std::string_view name) const {
  const uint32_t slot = field_slot(name);
  return slot == kNoSlot ? nullptr : docs_[pos].field(slot);
}

std::optional<StoredVector> DocStore::vector(size_t pos, std::string_view name) const {
  const uint32_t c = column_index(name);
  const VectorRef* ref = c == kNoSlot ? nullptr : docs_[pos].vector(c);
  if (ref == nullptr) return std::nullopt;
  return columns_[c].get(ref->index);
}

// The entry's index encodes both its store and its slot: a float-matrix row has the column's
// dimension, and the other store yields a DenseVector of its own length. Any other store, or a
// non-dense variant, gives nullptr, and *size is written only when a pointer is returned.
const float* DocStore::plain_dense(size_t pos, uint32_t column, size_t* size) const {
  const VectorRef* ref = column == kNoSlot ? nullptr : docs_[pos].vector(column);
  if (ref == nullptr) return nullptr;
  const VectorColumn& col = columns_[column];
  switch (VectorColumn::store_of(ref->index)) {
    case kRowF32:
      *size = col.dim();
      return col.row(VectorColumn::slot_of(ref->index));
    case VectorColumn::kOtherStore:
      if (const auto* d = std::get_if<DenseVector>(&col.other(VectorColumn::slot_of(ref->index)))) {
        *size = d->size();
        return d->data();
      }
      return nullptr;
    default: return nullptr;
  }
}

// Names are looked up before a key is built: nearly every call finds one.
uint32_t DocStore::intern_field(std::string_view name) {
  // Slots are dense and given in first-seen order, and field_names_ is indexed by slot; no slot is
  // ever removed, so a slot stays valid for the life of the store.
  if (auto it = field_slots_.find(name); it != field_slots_.end()) return it->second;
  const auto slot = static_cast<uint32_t>(field_names_.size());
  field_slots_.emplace(std::string(name), slot);
  field_names_.emplace_back(name);
  return slot;
}

// The column's row length comes from the schema, or 0 when the schema has no vector of that name.
uint32_t DocStore::intern_column(std::string_view name, const CollectionSchema& schema) {
  if (auto it = column_slots_.find(name); it != column_slots_.end()) return it->second;
  const auto slot = static_cast<uint32_t>(columns_.size());
  column_slots_.emplace(std::string(name), slot);
  const VectorSchema* v = schema.find_vector(name);
  columns_.emplace_back(std::string(name), v != nullptr ? v->dimension : 0);
  return slot;
}

void DocStore::store_fields(StoredDoc* d, StringMap<Json>&& fields) {
  // Reserving only for an empty list keeps a patch from sizing an existing list to the patch's
  // count.
  if (d->fields.size() == 0) d->fields.reserve(fields.size());
  for (auto& [name, value] : fields) d->fields.set(intern_field(name), std::move(value));
}

void DocStore::store_vectors(StoredDoc* d, StringMap<StoredVector>&& vectors, uint32_t pos,
                             const CollectionSchema& schema, bool existing) {
  for (auto& [name, v] : vectors) {
    const uint32_t c = intern_column(name, schema);
    auto it = std::find_if(d->vectors.begin(), d->vectors.end(), [&](const VectorRef& r) { return r.column == c; });
    if (it != d->vectors.end()) {
      // replace may move the entry to another store or slot, so the reference takes the returned
      // index; the old entry may be left released, hence the compaction check.
      it->index = columns_[c].replace(it->index, std::move(v), pos);
      maybe_compact(c);
    } else {
      d->vectors.push_back(VectorRef{c, columns_[c].add(std::move(v), pos)});
      // A stored document gaining an entry changes what its position resolves to.
      if (existing) columns_[c].touch();
    }
  }
}

void DocStore::release_vectors(const StoredDoc& d) {
  for (const VectorRef& v : d.vectors) columns_[v.column].release(v.index);
}

// The new document's position is its index before emplace_back, so a column entry is told its
// owner at the moment it is added.
void DocStore::append(Doc&& doc, const CollectionSchema& schema) {
  // Geometric growth: an exact reserve per batch would move every stored document.
  if (docs_.size() == docs_.capacity()) docs_.reserve(std::max<size_t>(16, docs_.size() * 2));
  const auto pos = static_cast<uint32_t>(docs_.size());
  StoredDoc& d = docs_.emplace_back();
  ++appended_;
  d.id = std::move(doc.id);
  d.score = doc.score;
  store_fields(&d, std::move(doc.fields));
  store_vectors(&d, std::move(doc.vectors), pos, schema, /*existing=*/false);
  const size_t distinct = ids_.distinct();
  ids_.insert_first(d.id, pos, id_at());
  // An unchanged distinct count means the id was already present. For example, ids "a","b" and
  // then "a" leave distinct at 2, so "a" is recorded as repeated.
  if (ids_.distinct() == distinct) repeated_ids_.insert(d.id);
}

// changed_at runs first, while the document still holds the id that the change list records.
void DocStore::replace(size_t pos, Doc&& doc, const CollectionSchema& schema) {
  changed_at(pos);
  StoredDoc& d = docs_[pos];
  // The id is the one looked up, so the id index is unchanged.
  d.score = doc.score;
  d.fields.clear();
  store_fields(&d, std::move(doc.fields));
  // Vectors the new document also has are replaced in place; the others are released.
  std::vector<uint32_t> released;
  // Released column indexes are gathered and not compacted here: compaction finds the owning
  // document through the column's positions and rewrites its references, which are not all in
  // place until store_vectors has run.
  d.vectors.erase_if([&](const VectorRef& r) {
    if (doc.vectors.count(columns_[r.column].name()) > 0) return false;
    columns_[r.column].release(r.index);
    released.push_back(r.column);
    return true;
  });
  store_vectors(&d, std::move(doc.vectors), static_cast<uint32_t>(pos), schema, /*existing=*/true);
  // Only now is every reference of the document where compaction looks for it.
  for (uint32_t c : released) maybe_compact(c);
}

// A patch only overwrites or adds; fields and vectors missing from the patch stay as they were.
void DocStore::patch(size_t pos, Doc&& patch, const CollectionSchema& schema) {
  changed_at(pos);
  StoredDoc& d = docs_[pos];
  if (patch.score) d.score = patch.score;
  store_fields(&d, std::move(patch.fields));
  store_vectors(&d, std::move(patch.vectors), static_cast<uint32_t>(pos), schema, /*existing=*/true);
}

void DocStore::retain(const std::vector<bool>& keep) {
  // keep needs one flag per document. The prefix drops to the first removed position; for keep =
  // {1,1,0,1} it becomes at most 2, and with no false flag it is left as is.
  unchanged_prefix_ = std::min<size_t>(unchanged_prefix_, std::find(keep.begin(), keep.end(), false) - keep.begin());
  const size_t first_appended = docs_.size() - appended();
  size_t out = 0;
  for (size_t i = 0; i < docs_.size(); ++i) {
    if (!keep[i]) {
      note_changed_id(docs_[i].id);
      // Appended documents form the tail, so a removal at or past first_appended shrinks the
      // appended count.
      if (i >= first_appended) --appended_;
      release_vectors(docs_[i]);
      continue;
    }
    if (out != i) docs_[out] = std::move(docs_[i]);
    ++out;
  }
  docs_.resize(out);
  reindex();
}

void DocStore::stable_sort_by_id() {
  changed_all();
  // The sort is stable, so documents sharing an id keep their relative order.
  std::stable_sort(docs_.begin(), docs_.end(), [](const StoredDoc& a, const StoredDoc& b) { return a.id < b.id; });
  reindex();
}

// Positions are set before compaction because compaction's callback locates each moved entry's
// document through column.position(to).
void DocStore::reindex() {
  for (size_t pos = 0; pos < docs_.size(); ++pos) {
    for (const VectorRef& v : docs_[pos].vectors) columns_[v.column].set_position(v.index, static_cast<uint32_t>(pos));
  }
  for (uint32_t c = 0; c < columns_.size(); ++c) compact(c);
  ids_.rebuild(docs_.size(), id_at());
  repeated_ids_.clear();
  if (!has_repeated_ids()) return;
  for (size_t pos = 0; pos < docs_.size(); ++pos) {
    // Any document whose id resolves to a different position is one of a repeated group, so its id
    // is added to the set.
    if (position_of(docs_[pos].id) != pos) repeated_ids_.insert(docs_[pos].id);
  }
}

void DocStore::maybe_compact(uint32_t c) {
  const VectorColumn& column = columns_[c];
  // Compaction needs both more than 1024 dead entries and more dead than live. For example, 2000
  // dead against 1500 live compacts, while 1000 dead against 10 live waits.
  if (column.dead_count() > 1024 && column.dead_count() > column.live_count()) compact(c);
}

void DocStore::compact(uint32_t c) {
  VectorColumn& column = columns_[c];
  if (column.dead_count() == 0) return;
  column.compact([&](uint32_t from, uint32_t to) {
    // The entry now at to belongs to the document at column.position(to), and that document's
    // reference to from is rewritten.
    for (VectorRef& v : docs_[column.position(to)].vectors) {
      if (v.column == c && v.index == from) v.index = to;
    }
  });
}

Doc DocStore::materialize(size_t pos, const DocProjection& projection) const {
  const StoredDoc& s = docs_[pos];
  Doc d;
  d.id = s.id;
  d.score = s.score;
  if (projection.include_vector) {
    d.vectors.reserve(s.vectors.size());
    for (const VectorRef& v : s.vectors) d.vectors.emplace(columns_[v.column].name(), columns_[v.column].get(v.index));
  }
  // With no field list, every stored field is copied in stored order; otherwise the fields follow
  // the requested order, and names that were never interned or are absent from this document are
  // skipped.
  if (projection.output_fields == nullptr) {
    d.fields.reserve(s.fields.size());
    for (size_t i = 0; i < s.fields.size(); ++i) d.fields.emplace(field_names_[s.fields.slot(i)], s.fields.value(i));
    return d;
  }
  for (const std::string& name : *projection.output_fields) {
    const uint32_t slot = field_slot(name);
    if (const Json* v = slot == kNoSlot ? nullptr : s.field(slot)) d.fields.insert_or_assign(name, *v);
  }
  return d;
}

void DocStore::write_json(JsonWriter& w, size_t pos) const {
  const StoredDoc& s = docs_[pos];
  write_doc_record(
      w, s.id, s.score,
      [&] {
        for (const VectorRef& v : s.vectors) {
          w.key(columns_[v.column].name());
          columns_[v.column].write_json(w, v.index);
        }
      },
      [&] {
        for (size_t i = 0; i < s.fields.size(); ++i) {
          w.key(field_names_[s.fields.slot(i)]);
          w.value(s.fields.value(i));
        }
      });
}

size_t DocStore::approximate_bytes() const {
  // The count is approximate: it covers the record array's capacity, the id index, each document's
  // field and reference heap, and each column's own estimate.
  size_t bytes = docs_.capacity() * sizeof(StoredDoc) + ids_.bytes();
  for (const StoredDoc& d : docs_) {
    bytes += d.fields.bytes() + d.vectors.heap_bytes();
  }
  for (const VectorColumn& c : columns_) bytes += c.approximate_bytes();
  return bytes;
}

}  // namespace nimb
