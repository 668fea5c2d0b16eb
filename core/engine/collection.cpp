// Document writes of the engine collection with secondary-index maintenance, id lookups
// through the id index, and the bulk maintenance operations.
#include "engine/collection.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_set>

#include "query/doc_filter.h"
#include "query/ann.h"
#include "storage/wal.h"
#include "model/quantize.h"
#include "filter/filter_parser.h"

namespace nimb {
namespace {

// True when every value of the vector has a JSON form (no NaN or infinity).
bool all_finite(const StoredVector& v) {
  // There is one overload per StoredVector alternative; std::visit does not compile if an
  // alternative lacks one.
  struct Visitor {
    bool operator()(const DenseVector& d) const {
      return std::all_of(d.begin(), d.end(), [](float f) { return std::isfinite(f); });
    }
    // Integer codes are always finite, so only the scale can make a quantized vector non-finite.
    bool operator()(const DenseInt8& q) const { return std::isfinite(q.scale); }
    bool operator()(const DenseFp16& h) const {
      // Exponent bits all set encode infinity or NaN.
      return std::none_of(h.data.begin(), h.data.end(),
                          [](uint16_t b) { return (b & 0x7C00u) == 0x7C00u; });
    }
    bool operator()(const DenseInt4& q) const { return std::isfinite(q.scale); }
    bool operator()(const SparseVector& s) const {
      return std::all_of(s.begin(), s.end(), [](const auto& kv) { return std::isfinite(kv.second); });
    }
  };
  return std::visit(Visitor{}, v);
}

// The index_param object of a field whose index of this type (by name or code) is marked
// built, or nullptr.
const Json* built_index_param(const FieldSchema& f, std::string_view type_name, uint64_t code) {
  // Yields nullptr when the param is absent or not an object, when type or built is missing, or
  // when built is not a true boolean.
  if (!f.index_param || !f.index_param->is_object()) return nullptr;
  const Json* type = f.index_param->find("type");
  const Json* built = f.index_param->find("built");
  if (!type || !built || !built->is_bool() || !built->as_bool()) return nullptr;
  // type may be given either by name or by its numeric code.
  bool match = (type->is_string() && type->as_string() == type_name) ||
               (type->is_unsigned() && type->as_unsigned() == code);
  return match ? &*f.index_param : nullptr;
}

// The counter is shared by every collection of the process and starts at 1, so no epoch is ever 0
// or reused. Relaxed order is enough because only uniqueness matters.
uint64_t next_layout_epoch() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Collection::Collection(CollectionSchema s)
    : schema(std::move(s)),
      telemetry(std::make_shared<QueryTelemetry>()),
      ann_cache_(std::make_unique<AnnCache>()),
      layout_epoch_(next_layout_epoch()) {}

Collection::~Collection() = default;
Collection::Collection(Collection&&) noexcept = default;
Collection& Collection::operator=(Collection&&) noexcept = default;

// Documents are appended straight to the store, so the in-memory indexes stay empty until they are
// rebuilt.
Collection::Collection(CollectionSchema s, std::vector<Doc> docs) : Collection(std::move(s)) {
  for (Doc& d : docs) store_.append(std::move(d), schema);
}

// Every position is materialised in store order, repeated ids included.
std::vector<Doc> Collection::docs() const {
  std::vector<Doc> out;
  out.reserve(store_.size());
  for (size_t pos = 0; pos < store_.size(); ++pos) out.push_back(store_.materialize(pos));
  return out;
}

std::optional<Doc> Collection::get(std::string_view id) const {
  auto pos = position_of(id);
  if (!pos) return std::nullopt;
  return store_.materialize(*pos);
}

std::optional<Doc> Collection::get_projected(std::string_view id,
                                             const DocProjection& projection) const {
  auto pos = position_of(id);
  if (!pos) return std::nullopt;
  return store_.materialize(*pos, projection);
}

// The inverted indexes receive only the fields a document has. Each full-text index gets add_doc
// even when the field lookup yields nullptr.
void Collection::index_insert_doc(size_t pos) {
  const StoredDoc& d = store_.doc(pos);
  for (auto& [name, index] : inverted_indexes) {
    if (const Json* v = store_.field(pos, name)) index.insert_doc(*v, d.id);
  }
  for (auto& [name, index] : fts_indexes) index.add_doc(d.id, store_.field(pos, name));
}

// Inverted indexes file values by id, so removing a value for one copy would also drop it for
// other copies that still hold it. For example, if id "a" sits at positions 2 and 5 with tag "x"
// in both, updating position 5 keeps "x" filed under "a".
bool Collection::id_holds_value_elsewhere(size_t pos, std::string_view field,
                                          const Json& value) const {
  // Repeated ids are rare; only a write to one of them pays for the scan.
  const std::string& id = store_.doc(pos).id;
  if (!store_.is_repeated_id(id)) return false;
  const uint32_t slot = store_.field_slot(field);
  const std::string key = value_key(value);
  for (size_t other = 0; other < store_.size(); ++other) {
    if (other == pos || store_.doc(other).id != id) continue;
    const Json* v = store_.doc(other).field(slot);
    if (v != nullptr && value_key(*v) == key) return true;
  }
  return false;
}

// whole_id means every copy of the id goes, so the scan for other copies is skipped.
void Collection::index_remove_doc(size_t pos, bool whole_id) {
  const StoredDoc& d = store_.doc(pos);
  for (auto& [name, index] : inverted_indexes) {
    const Json* v = store_.field(pos, name);
    if (v == nullptr || (!whole_id && id_holds_value_elsewhere(pos, name, *v))) continue;
    index.remove_doc(*v, d.id);
  }
  for (auto& [name, index] : fts_indexes) index.remove_doc(d.id, store_.field(pos, name));
}

// Cached ANN decodings are dropped and a fresh epoch is taken, so anything keyed on the old epoch
// sees the change.
void Collection::ann_metadata_changed() {
  if (ann_cache_) ann_cache_->clear();
  layout_epoch_ = next_layout_epoch();
}

void Collection::warm_ann_metadata() const {
  for (const VectorSchema& v : schema.vectors) {
    // The result of get is discarded; the call only fills the cache for each column with index
    // metadata.
    if (!v.index_metadata.empty()) ann_cache_->get(v, store_);
  }
}

void Collection::append_doc(Doc&& doc) {
  // A new id the built metadata names but could not resolve now resolves.
  if (ann_cache_ && ann_cache_->watches(doc.id) && !position_of(doc.id)) ann_cache_->clear();
  store_.append(std::move(doc), schema);
  index_insert_doc(store_.size() - 1);
}

void Collection::insert(std::vector<Doc> docs) {
  // While read_only is set, every write method returns without changing anything.
  if (read_only) return;
  for (Doc& d : docs) append_doc(std::move(d));
}

// graph selects the graph list or the IVF list. The result is the unheld positions recorded at
// decode time, plus every later position past decoded_size that has a plain dense vector the
// metadata does not hold.
std::vector<uint32_t> Collection::unheld_positions(const VectorSchema& column,
                                                   const AnnMetadata& meta, bool graph) const {
  const uint32_t c = store_.column_index(column.name);
  if (c == kNoSlot) return {};
  std::vector<uint32_t> out = graph ? meta.graph_unheld : meta.ivf_unheld;
  for (size_t pos = meta.decoded_size; pos < store_.size(); ++pos) {
    size_t len = 0;
    if (store_.plain_dense(pos, c, &len) != nullptr && !meta.holds(store_, graph, pos)) {
      out.push_back(static_cast<uint32_t>(pos));
    }
  }
  return out;
}

void Collection::upsert(std::vector<Doc> docs) {
  if (read_only) return;
  for (Doc& d : docs) {
    if (auto pos = position_of(d.id)) {
      // The old document's values leave the indexes before the replace, and the new ones are filed
      // after it, so the indexes never keep stale values.
      index_remove_doc(*pos);
      store_.replace(*pos, std::move(d), schema);
      index_insert_doc(*pos);
    } else {
      append_doc(std::move(d));
    }
  }
}

void Collection::update(std::vector<Doc> patches) {
  if (read_only) return;
  for (Doc& patch : patches) {
    auto pos = position_of(patch.id);
    // A patch for an unknown id is skipped without error; upsert, by contrast, would append it.
    if (!pos) continue;
    index_remove_doc(*pos);
    store_.patch(*pos, std::move(patch), schema);
    index_insert_doc(*pos);
  }
}

void Collection::delete_ids(const std::vector<std::string>& ids) {
  if (read_only) return;
  // The set holds views into ids, which outlives it. An id listed twice counts once.
  std::unordered_set<std::string_view> doomed(ids.begin(), ids.end());
  std::vector<bool> keep(store_.size(), true);
  bool any = false;
  for (size_t pos = 0; pos < store_.size(); ++pos) {
    if (doomed.count(store_.doc(pos).id)) {
      // Every copy of a doomed id goes, so no copy can still hold a removed value.
      index_remove_doc(pos, /*whole_id=*/true);
      keep[pos] = false;
      any = true;
    }
  }
  // When nothing matched, the store and the ANN cache are left as they are.
  if (any) {
    store_.retain(keep);
    ann_metadata_changed();
  }
}

void Collection::apply_wal_record(WalRecord record) {
  // A record whose token was already applied is skipped whole. A record with an empty token is
  // never checked against the seen tokens.
  if (!record.token.empty()) {
    if (write_tokens.contains(record.token)) return;
    write_tokens.add(std::move(record.token));
  }
  // An insert replays as an upsert, so a record applied twice does not duplicate documents.
  switch (record.op) {
    case WalOp::kInsert:
    case WalOp::kUpsert: upsert(std::move(record.docs)); break;
    case WalOp::kUpdate: update(std::move(record.docs)); break;
    case WalOp::kDelete: delete_ids(record.ids); break;
  }
}

Status Collection::validate_doc_vectors(const std::vector<Doc>& docs) const {
  for (const VectorSchema& column : schema.vectors) {
    // A dimension of 0 means that column's sizes are not checked.
    if (column.dimension == 0) continue;
    for (const Doc& d : docs) {
      const DenseVector* v = d.dense_vec(column.name);
      // Only dense vectors are size-checked; documents without one in the column pass.
      if (v == nullptr || v->size() == column.dimension) continue;
      return NimbError::invalid_argument(
          "vector dimension mismatch for doc '" + d.id + "' field '" + column.name +
          "': expected " + std::to_string(column.dimension) + ", got " +
          std::to_string(v->size()));
    }
  }
  // This loop starts only after every dimension check passed, so in a batch a dimension error is
  // reported before any non-finite value.
  for (const Doc& d : docs) {
    if (d.score && !std::isfinite(*d.score)) {
      return NimbError::invalid_argument("non-finite score for doc '" + d.id + "'");
    }
    for (const auto& [name, v] : d.vectors) {
      if (!all_finite(v)) {
        return NimbError::invalid_argument("non-finite value in vector for doc '" + d.id +
                                           "' field '" + name + "'");
      }
    }
  }
  return Status::OK();
}

std::vector<size_t> Collection::positions_matching(const FilterExpr& expr) const {
  return DocFilter(store_, nullptr, &expr).matching_positions(store_);
}

std::vector<std::string> Collection::ids_matching(const FilterExpr& expr) const {
  std::vector<std::string> ids;
  for (size_t pos : positions_matching(expr)) ids.push_back(store_.doc(pos).id);
  return ids;
}

Result<std::vector<std::string>> Collection::ids_matching_filter(
    std::string_view filter_text) const {
  // A parse failure is returned as the error.
  NIMB_ASSIGN_OR_RETURN(FilterExpr expr, parse_filter(filter_text));
  return ids_matching(expr);
}

void Collection::sort_docs_by_id() {
  if (read_only) return;
  // A stable sort keeps the copies of one id in their old relative order. Positions change, so the
  // ANN metadata is invalidated.
  store_.stable_sort_by_id();
  ann_metadata_changed();
}

size_t Collection::compact_keep_latest_by_id() {
  if (read_only) return 0;
  const size_t n = store_.size();
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(n, false);
  size_t kept = 0;
  // Scanning from the end keeps the last copy of each id. With ids [a, b, a], i=2 keeps a, i=1
  // keeps b, i=0 drops a, and the method returns 1.
  for (size_t i = n; i-- > 0;) {
    keep[i] = seen.insert(store_.doc(i).id).second;
    kept += keep[i] ? 1 : 0;
  }
  // seen holds views into the stored ids, so it is emptied before retain changes the store.
  seen.clear();
  if (kept != n) {
    // Full-text entries are per document, not per id: the dropped copies take theirs along.
    for (size_t pos = 0; pos < n; ++pos) {
      if (keep[pos]) continue;
      for (auto& [name, index] : fts_indexes) {
        index.remove_doc(store_.doc(pos).id, store_.field(pos, name));
      }
    }
    store_.retain(keep);
    // Inverted indexes file values by id, so the dropped documents' values would stay filed
    // under the surviving id; allow-sets built from them steer graph walks and IVF probes.
    for (auto& [name, index] : inverted_indexes) {
      // Each index is rebuilt with the range option it had before.
      index = InvertedIndex::build(store_, name, index.range_enabled());
    }
    ann_metadata_changed();
  }
  return n - kept;
}

size_t Collection::prune_orphan_columns() {
  if (read_only) return 0;
  std::unordered_set<std::string_view> fields, vectors;
  for (const auto& f : schema.fields) fields.insert(f.name);
  for (const auto& v : schema.vectors) vectors.insert(v.name);
  // The ANN metadata is invalidated even when nothing ends up pruned.
  ann_metadata_changed();
  // Columns named in the schema are kept, and the method returns what the store's prune reports.
  return store_.prune([&](const std::string& name) { return fields.count(name) > 0; },
                      [&](const std::string& name) { return vectors.count(name) > 0; });
}

void Collection::build_inverted_index(std::string_view field, bool range_enabled) {
  // This replaces any existing index on the field.
  inverted_indexes.insert_or_assign(std::string(field),
                                    InvertedIndex::build(store_, field, range_enabled));
}

Status Collection::drop_index(std::string_view name) {
  for (VectorSchema& v : schema.vectors) {
    if (v.name == name) {
      // Vector columns are searched first, so a vector column wins over a scalar field of the same
      // name.
      v.set_index(std::nullopt);
      ann_metadata_changed();
      return Status::OK();
    }
  }
  for (FieldSchema& f : schema.fields) {
    if (f.name == name) {
      f.index_param.reset();
      return Status::OK();
    }
  }
  return NimbError::not_found("column not found for drop_index: " + std::string(name));
}

void Collection::build_fts_index(std::string_view field, std::string_view tokenizer_name) {
  fts_indexes.insert_or_assign(std::string(field), FtsIndex::build(store_, field, tokenizer_name));
}

void Collection::rebuild_inverted_indexes() {
  inverted_indexes.clear();
  for (const FieldSchema& f : schema.fields) {
    // A field counts when its param names this index by name or by code and is marked built.
    if (const Json* p = built_index_param(f, "invert", 10)) {
      const Json* range = p->find("enable_range_optimization");
      // Range optimisation is on only when the flag is a true boolean.
      build_inverted_index(f.name, range && range->is_bool() && range->as_bool());
    }
  }
}

void Collection::rebuild_fts_indexes() {
  fts_indexes.clear();
  for (const FieldSchema& f : schema.fields) {
    if (const Json* p = built_index_param(f, "fts", 11)) {
      const Json* tok = p->find("tokenizer_name");
      // A missing or non-string tokenizer_name falls back to "standard".
      build_fts_index(f.name, tok && tok->is_string() ? tok->as_string() : "standard");
    }
  }
}

void Collection::rebuild_in_memory_indexes() {
  rebuild_inverted_indexes();
  rebuild_fts_indexes();
}

// The counters are independent totals, so relaxed increments are enough; a reader may see them
// from slightly different moments.
void Collection::record_diskann_query(uint64_t candidates) const {
  QueryTelemetry& t = *telemetry;
  t.query_count.fetch_add(1, std::memory_order_relaxed);
  t.ann_diskann_query_count.fetch_add(1, std::memory_order_relaxed);
  t.ann_candidates_scanned_total.fetch_add(candidates, std::memory_order_relaxed);
  t.raise_candidates_max(candidates);
  push_recent(t.recent_all, candidates);
  push_recent(t.recent_diskann, candidates);
}

void Collection::quantize_field_fp16(std::string_view column) {
  // Re-encoding changes the stored vectors that the cached ANN decodings were built from, so the
  // ANN metadata is invalidated.
  store_.reencode(column, encode_fp16);
  ann_metadata_changed();
}

void Collection::quantize_field_int8(std::string_view column) {
  store_.reencode(column, encode_int8);
  ann_metadata_changed();
}

void Collection::quantize_field_int4(std::string_view column) {
  store_.reencode(column, encode_int4);
  ann_metadata_changed();
}

}  // namespace nimb
