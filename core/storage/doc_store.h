// DocStore: a collection's documents in collection order, held compactly. Each document keeps
// its id, its scalar fields as a short list keyed by interned field names and, per vector,
// a reference into its column's storage (VectorColumn), where full-length dense vectors live
// once as rows of a matrix per encoding. Doc records are built from it on demand; the id
// index finds positions.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/field_list.h"
#include "storage/id_index.h"
#include "storage/vector_column.h"
#include "model/doc.h"
#include "model/json_writer.h"
#include "model/schema.h"

namespace nimb {

// What a read keeps of a document: the named fields only (all when output_fields is null,
// none when it is empty) and the vectors only when include_vector.
struct DocProjection {
  const std::vector<std::string>* output_fields = nullptr;
  bool include_vector = true;
};

inline constexpr uint32_t kNoSlot = UINT32_MAX;

struct VectorRef {
  uint32_t column;  // index of the column in the store
  uint32_t index;   // entry in that column
};

// A document's vector references: one inline (most documents have a single vector), more
// on the heap.
class VectorRefs {
 public:
  VectorRefs() : one_{} {}
  VectorRefs(VectorRefs&& o) noexcept : one_(o.one_), size_(o.size_), cap_(o.cap_) {
    o.size_ = 0;
    o.cap_ = 1;
  }
  VectorRefs& operator=(VectorRefs&& o) noexcept {
    if (this != &o) {
      release();
      one_ = o.one_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.size_ = 0;
      o.cap_ = 1;
    }
    return *this;
  }
  VectorRefs(const VectorRefs&) = delete;
  VectorRefs& operator=(const VectorRefs&) = delete;
  ~VectorRefs() { release(); }

  size_t size() const { return size_; }
  VectorRef* begin() { return data(); }
  VectorRef* end() { return data() + size_; }
  const VectorRef* begin() const { return data(); }
  const VectorRef* end() const { return data() + size_; }
  size_t heap_bytes() const { return cap_ > 1 ? cap_ * sizeof(VectorRef) : 0; }

  void push_back(VectorRef r) {
    if (size_ == cap_) {
      auto* grown = new VectorRef[2 * cap_];
      std::copy(begin(), end(), grown);
      release();
      heap_ = grown;
      cap_ *= 2;
    }
    data()[size_++] = r;
  }
  // Removes the references the predicate selects, keeping the order of the rest.
  template <typename Pred>
  size_t erase_if(Pred pred) {
    VectorRef* out = std::remove_if(begin(), end(), pred);
    const size_t removed = static_cast<size_t>(end() - out);
    size_ -= static_cast<uint32_t>(removed);
    return removed;
  }

 private:
  VectorRef* data() { return cap_ > 1 ? heap_ : &one_; }
  const VectorRef* data() const { return cap_ > 1 ? heap_ : &one_; }
  void release() {
    if (cap_ > 1) delete[] heap_;
  }

  // The moves copy the union through one_, so both members must span the same bytes.
  static_assert(sizeof(VectorRef) == sizeof(VectorRef*));
  union {
    VectorRef one_;
    VectorRef* heap_;
  };
  uint32_t size_ = 0;
  uint32_t cap_ = 1;
};

struct StoredDoc {
  std::string id;
  std::optional<double> score;
  FieldList fields;  // by interned field name
  VectorRefs vectors;

  const Json* field(uint32_t slot) const { return fields.find(slot); }
  const VectorRef* vector(uint32_t column) const {
    for (const VectorRef& v : vectors) {
      if (v.column == column) return &v;
    }
    return nullptr;
  }
};

class DocStore {
 public:
  DocStore() = default;
  DocStore(DocStore&&) noexcept = default;
  DocStore& operator=(DocStore&&) noexcept = default;
  // Returns freed memory to the operating system when the store was large.
  ~DocStore();

  size_t size() const { return docs_.size(); }
  const StoredDoc& doc(size_t pos) const { return docs_[pos]; }
  // Hints the cache to load the document's field list ahead of a scan reaching it.
  void prefetch_fields(size_t pos) const {
    if (pos >= docs_.size()) return;
    // The slots and the first values share the block's first cache lines.
    const char* block = static_cast<const char*>(docs_[pos].fields.data());
    if (block == nullptr) return;
    __builtin_prefetch(block);
    __builtin_prefetch(block + 64);
    __builtin_prefetch(block + 128);
  }
  // Hints the cache to load the document's record ahead of a scan reaching it.
  void prefetch_doc(size_t pos) const { __builtin_prefetch(&docs_[pos]); }
  std::optional<size_t> position_of(std::string_view id) const;
  // position_of of many ids at once (IdIndex::kNotFound for an absent one), in order.
  std::vector<uint32_t> positions_of(const std::vector<std::string_view>& ids) const;
  // Whether some id is held by more than one document.
  bool has_repeated_ids() const { return ids_.distinct() != docs_.size(); }
  // Whether this id is held by more than one document.
  bool is_repeated_id(std::string_view id) const {
    return !repeated_ids_.empty() && repeated_ids_.count(id) > 0;
  }

  // Interned names; kNoSlot for a name no document ever had.
  uint32_t field_slot(std::string_view name) const;
  const std::string& field_name(uint32_t slot) const { return field_names_[slot]; }
  // The column of that name, or nullptr.
  const VectorColumn* column(std::string_view name) const;
  const VectorColumn& column(uint32_t index) const { return columns_[index]; }
  uint32_t column_index(std::string_view name) const;

  const Json* field(size_t pos, std::string_view name) const;
  // The document's entry in a column (by index) when it is a plain dense vector: a float row
  // or an unquantized vector of another length; nullptr otherwise. Valid until the next write.
  const float* plain_dense(size_t pos, uint32_t column, size_t* size) const;
  // A copy of the document's vector in that column.
  std::optional<StoredVector> vector(size_t pos, std::string_view column) const;

  // Appends at the end of collection order.
  void append(Doc&& doc, const CollectionSchema& schema);
  // Makes room for n documents in all, so that appending up to them moves no stored
  // document (a load that knows how many are coming). Growth stays geometric, so a load of
  // several files that each say how many they hold moves the documents a few times at most.
  void reserve(size_t n) {
    if (n > docs_.capacity()) docs_.reserve(std::max(n, 2 * docs_.capacity()));
  }
  // Replaces the document at pos, keeping its position.
  void replace(size_t pos, Doc&& doc, const CollectionSchema& schema);
  // Merges a patch into the document at pos: score if given, fields and vectors by name.
  void patch(size_t pos, Doc&& patch, const CollectionSchema& schema);
  // Removes the documents whose keep flag is false, keeping the order of the rest.
  void retain(const std::vector<bool>& keep);
  void stable_sort_by_id();
  // Drops field and vector entries whose names the predicates reject; returns how many.
  template <typename KeepField, typename KeepVector>
  size_t prune(KeepField keep_field, KeepVector keep_vector);
  // Column changes over every document (doc_store_columns.cpp), each one pass with no
  // document moved. Backfills give a copy of the value to each document without an entry of
  // that name; renames move entries (replacing an entry already under the new name); drop
  // removes the field and vector entries of the name and returns how many.
  void backfill_field(std::string_view name, const Json& value);
  void backfill_vector(std::string_view name, const StoredVector& vector,
                       const CollectionSchema& schema);
  void rename_field(std::string_view from, std::string_view to);
  void rename_vector(std::string_view from, std::string_view to, const CollectionSchema& schema);
  size_t drop_name(std::string_view name);
  // After a vector column's dimension changed: its matrices take the new row length when
  // they hold nothing (a dimension change is refused while dense vectors of another length
  // exist, but released rows may wait for compaction).
  void resize_column(std::string_view name, size_t dim);
  // Re-encodes every plain dense vector of a column with encode(const DenseVector&).
  template <typename Encode>
  void reencode(std::string_view column, Encode encode);

  Doc materialize(size_t pos, const DocProjection& projection = {}) const;
  // The document's JSON record, as write_doc writes the materialised document.
  void write_json(JsonWriter& w, size_t pos) const;

  // Heap bytes held (approximate), for statistics and the release decision.
  size_t approximate_bytes() const;

  // How many leading documents have not changed since mark_unchanged() (appends after them
  // do not count as changes). Lets a checkpoint reuse the text it wrote for them.
  size_t unchanged_prefix() const { return std::min(unchanged_prefix_, docs_.size()); }
  // The ids of the documents replaced, updated or removed since mark_unchanged(), one entry
  // per change; nullptr after an operation that changed every document, or when the changes
  // are too many to list. Lets a segmented checkpoint rewrite only the segments they are in.
  const std::vector<std::string>* changed_ids() const {
    return changed_ids_listed_ ? &changed_ids_ : nullptr;
  }
  // How many documents at the end of the collection were appended since mark_unchanged()
  // (and are still there).
  size_t appended() const { return std::min(appended_, docs_.size()); }
  // Called by a checkpoint that wrote every document; needs only shared access, as no
  // writer runs beside a checkpoint.
  void mark_unchanged() const {
    unchanged_prefix_ = docs_.size();
    changed_ids_.clear();
    changed_ids_listed_ = true;
    appended_ = 0;
  }

 private:
  uint32_t intern_field(std::string_view name);
  uint32_t intern_column(std::string_view name, const CollectionSchema& schema);
  void store_fields(StoredDoc* d, StringMap<Json>&& fields);
  // existing: d was stored before this call (a replacement or a patch).
  void store_vectors(StoredDoc* d, StringMap<StoredVector>&& vectors, uint32_t pos,
                     const CollectionSchema& schema, bool existing);
  void release_vectors(const StoredDoc& d);
  // After positions changed: column entries learn their new positions, released entries
  // are dropped, and the id index is rebuilt.
  void reindex();
  // Drops released entries of a column when they outnumber the live ones.
  void maybe_compact(uint32_t column);
  void compact(uint32_t column);
  IdIndex::IdAt id_at() const;

  std::vector<StoredDoc> docs_;
  std::vector<std::string> field_names_;
  StringMap<uint32_t> field_slots_;
  std::vector<VectorColumn> columns_;
  StringMap<uint32_t> column_slots_;
  IdIndex ids_;
  // The ids held by more than one document (usually none).
  StringSet repeated_ids_;
  // Every operation that changes a stored document (not an append) lowers this to the
  // document's position and lists the document's id; bulk operations call changed_all().
  mutable size_t unchanged_prefix_ = 0;
  mutable std::vector<std::string> changed_ids_;
  mutable bool changed_ids_listed_ = false;  // false: every document may have changed
  mutable size_t appended_ = 0;
  void changed_at(size_t pos) {
    unchanged_prefix_ = std::min(unchanged_prefix_, pos);
    note_changed_id(docs_[pos].id);
  }
  void note_changed_id(const std::string& id) {
    if (!changed_ids_listed_) return;
    // Past an eighth of the collection a list saves nothing over rewriting every segment.
    if (changed_ids_.size() >= std::max<size_t>(1024, docs_.size() / 8)) {
      changed_ids_listed_ = false;
      changed_ids_ = {};
      return;
    }
    changed_ids_.push_back(id);
  }
  void changed_all() {
    unchanged_prefix_ = 0;
    changed_ids_listed_ = false;
    changed_ids_ = {};
  }
};

template <typename KeepField, typename KeepVector>
size_t DocStore::prune(KeepField keep_field, KeepVector keep_vector) {
  size_t dropped = 0;
  changed_all();
  for (StoredDoc& d : docs_) {
    dropped += d.fields.erase_if([&](uint32_t slot) { return !keep_field(field_names_[slot]); });
    dropped += d.vectors.erase_if([&](const VectorRef& v) {
      if (keep_vector(columns_[v.column].name())) return false;
      columns_[v.column].release(v.index);
      return true;
    });
  }
  for (uint32_t c = 0; c < columns_.size(); ++c) compact(c);
  return dropped;
}

template <typename Encode>
void DocStore::reencode(std::string_view name, Encode encode) {
  const uint32_t c = column_index(name);
  if (c == kNoSlot) return;
  changed_all();
  compact(c);
  // Entries move out of the float matrix: each document's reference follows its entry.
  columns_[c].reencode(encode, [&](uint32_t from, uint32_t to) {
    StoredDoc& d = docs_[columns_[c].position(to)];
    for (VectorRef& v : d.vectors) {
      if (v.column == c && v.index == from) v.index = to;
    }
  });
}

}  // namespace nimb
