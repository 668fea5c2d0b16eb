// Document writes of the engine collection with secondary-index maintenance, id lookups
// through the id index, and the bulk maintenance operations.
#include "engine/collection.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "engine/wal.h"
#include "model/quantize.h"
#include "filter/filter_parser.h"

namespace nimb {
namespace {

// True when every value of the vector has a JSON form (no NaN or infinity).
bool all_finite(const StoredVector& v) {
  struct Visitor {
    bool operator()(const DenseVector& d) const {
      return std::all_of(d.begin(), d.end(), [](float f) { return std::isfinite(f); });
    }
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
  if (!f.index_param || !f.index_param->is_object()) return nullptr;
  const Json* type = f.index_param->find("type");
  const Json* built = f.index_param->find("built");
  if (!type || !built || !built->is_bool() || !built->as_bool()) return nullptr;
  bool match = (type->is_string() && type->as_string() == type_name) ||
               (type->is_unsigned() && type->as_unsigned() == code);
  return match ? &*f.index_param : nullptr;
}

}  // namespace

Collection::Collection(CollectionSchema s)
    : schema(std::move(s)), telemetry(std::make_shared<QueryTelemetry>()) {}

Collection::~Collection() = default;

Collection::Collection(CollectionSchema s, std::vector<Doc> docs) : Collection(std::move(s)) {
  docs_ = std::move(docs);
  rebuild_id_index();
}

void Collection::rebuild_id_index() {
  id_index_.clear();
  id_index_.reserve(docs_.size());
  for (size_t i = 0; i < docs_.size(); ++i) id_index_.try_emplace(docs_[i].id, i);
}

std::optional<size_t> Collection::position_of(std::string_view id) const {
  auto it = id_index_.find(id);
  if (it == id_index_.end()) return std::nullopt;
  return it->second;
}

std::optional<Doc> Collection::get(std::string_view id) const {
  auto pos = position_of(id);
  if (!pos) return std::nullopt;
  return docs_[*pos];
}

std::optional<Doc> Collection::get_projected(std::string_view id,
                                             const DocProjection& projection) const {
  auto pos = position_of(id);
  if (!pos) return std::nullopt;
  return projected_copy(docs_[*pos], projection.output_fields, projection.include_vector);
}

void Collection::index_insert_doc(const Doc& doc) {
  for (auto& [name, index] : inverted_indexes) {
    if (const Json* v = doc.field(name)) index.insert_doc(*v, doc.id);
  }
  for (auto& [name, index] : fts_indexes) index.add_doc(doc, name);
}

void Collection::index_remove_doc(const Doc& doc) {
  for (auto& [name, index] : inverted_indexes) {
    if (const Json* v = doc.field(name)) index.remove_doc(*v, doc.id);
  }
  for (auto& [name, index] : fts_indexes) index.remove_doc(doc, name);
}

void Collection::insert(std::vector<Doc> docs) {
  if (read_only) return;
  for (const Doc& d : docs) index_insert_doc(d);
  // Geometric growth: reserving the exact size on every batch would move every stored
  // document on every insert.
  const size_t needed = docs_.size() + docs.size();
  if (needed > docs_.capacity()) docs_.reserve(std::max(needed, 2 * docs_.capacity()));
  for (Doc& d : docs) {
    id_index_.try_emplace(d.id, docs_.size());
    docs_.push_back(std::move(d));
    dense_cache_->on_append(docs_.back(), docs_.size() - 1);
  }
}

void Collection::upsert(std::vector<Doc> docs) {
  if (read_only) return;
  for (Doc& d : docs) {
    if (auto pos = position_of(d.id)) {
      index_remove_doc(docs_[*pos]);
      docs_[*pos] = std::move(d);
      index_insert_doc(docs_[*pos]);
      dense_cache_->on_change(docs_[*pos], *pos);
    } else {
      id_index_.try_emplace(d.id, docs_.size());
      docs_.push_back(std::move(d));
      index_insert_doc(docs_.back());
      dense_cache_->on_append(docs_.back(), docs_.size() - 1);
    }
  }
}

void Collection::update(std::vector<Doc> patches) {
  if (read_only) return;
  for (Doc& patch : patches) {
    auto pos = position_of(patch.id);
    if (!pos) continue;
    Doc& doc = docs_[*pos];
    index_remove_doc(doc);
    if (patch.score) doc.score = patch.score;
    for (auto& [name, value] : patch.fields) doc.fields.insert_or_assign(name, std::move(value));
    for (auto& [name, v] : patch.vectors) doc.vectors.insert_or_assign(name, std::move(v));
    index_insert_doc(doc);
    dense_cache_->on_change(doc, *pos);
  }
}

void Collection::delete_ids(const std::vector<std::string>& ids) {
  if (read_only) return;
  std::unordered_set<std::string_view> doomed(ids.begin(), ids.end());
  bool any = false;
  for (const Doc& d : docs_) {
    if (doomed.count(d.id)) {
      index_remove_doc(d);
      any = true;
    }
  }
  if (!any) return;
  std::erase_if(docs_, [&](const Doc& d) { return doomed.count(d.id) > 0; });
  rebuild_id_index();
  dense_cache_->clear();
}

void Collection::apply_wal_record(WalRecord record) {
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
    if (column.dimension == 0) continue;
    for (const Doc& d : docs) {
      const DenseVector* v = d.dense_vec(column.name);
      if (v == nullptr || v->size() == column.dimension) continue;
      return NimbError::invalid_argument(
          "vector dimension mismatch for doc '" + d.id + "' field '" + column.name +
          "': expected " + std::to_string(column.dimension) + ", got " +
          std::to_string(v->size()));
    }
  }
  for (const Doc& d : docs) {
    for (const auto& [name, v] : d.vectors) {
      if (!all_finite(v)) {
        return NimbError::invalid_argument("non-finite value in vector for doc '" + d.id +
                                           "' field '" + name + "'");
      }
    }
  }
  return Status::OK();
}

Result<std::vector<std::string>> Collection::ids_matching_filter(
    std::string_view filter_text) const {
  NIMB_ASSIGN_OR_RETURN(FilterExpr expr, parse_filter(filter_text));
  std::vector<std::string> ids;
  for (const Doc& d : docs_) {
    if (expr.matches(d)) ids.push_back(d.id);
  }
  return ids;
}

void Collection::sort_docs_by_id() {
  if (read_only) return;
  std::stable_sort(docs_.begin(), docs_.end(),
                   [](const Doc& a, const Doc& b) { return a.id < b.id; });
  rebuild_id_index();
  dense_cache_->clear();
}

size_t Collection::compact_keep_latest_by_id() {
  if (read_only) return 0;
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(docs_.size(), false);
  for (size_t i = docs_.size(); i-- > 0;) keep[i] = seen.insert(docs_[i].id).second;
  size_t before = docs_.size();
  size_t out = 0;
  for (size_t i = 0; i < docs_.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) docs_[out] = std::move(docs_[i]);
    ++out;
  }
  docs_.resize(out);
  rebuild_id_index();
  dense_cache_->clear();
  return before - out;
}

size_t Collection::prune_orphan_columns() {
  if (read_only) return 0;
  std::unordered_set<std::string_view> fields, vectors;
  for (const auto& f : schema.fields) fields.insert(f.name);
  for (const auto& v : schema.vectors) vectors.insert(v.name);
  size_t dropped = 0;
  for (Doc& d : docs_) {
    dropped += std::erase_if(d.fields, [&](const auto& kv) { return !fields.count(kv.first); });
    dropped += std::erase_if(d.vectors, [&](const auto& kv) { return !vectors.count(kv.first); });
  }
  dense_cache_->clear();
  return dropped;
}

void Collection::build_inverted_index(std::string_view field, bool range_enabled) {
  inverted_indexes.insert_or_assign(std::string(field),
                                    InvertedIndex::build(docs_, field, range_enabled));
}

Status Collection::build_fts_index(std::string_view field, std::string_view tokenizer_name) {
  (void)tokenizer_name;
  return NimbError::not_supported("full-text index on field '" + std::string(field) +
                                  "' is not available yet");
}

void Collection::rebuild_in_memory_indexes() {
  for (const FieldSchema& f : schema.fields) {
    if (const Json* p = built_index_param(f, "invert", 10)) {
      const Json* range = p->find("enable_range_optimization");
      build_inverted_index(f.name, range && range->is_bool() && range->as_bool());
    }
  }
  for (const FieldSchema& f : schema.fields) {
    if (const Json* p = built_index_param(f, "fts", 11)) {
      const Json* tok = p->find("tokenizer_name");
      // Full-text indexes cannot be built yet; the collection opens without them.
      (void)build_fts_index(f.name, tok && tok->is_string() ? tok->as_string() : "standard");
    }
  }
}

void Collection::record_diskann_query(uint64_t candidates) {
  QueryTelemetry& t = *telemetry;
  t.query_count.fetch_add(1, std::memory_order_relaxed);
  t.ann_diskann_query_count.fetch_add(1, std::memory_order_relaxed);
  t.ann_candidates_scanned_total.fetch_add(candidates, std::memory_order_relaxed);
  t.raise_candidates_max(candidates);
  push_recent(t.recent_all, candidates);
  push_recent(t.recent_diskann, candidates);
}

namespace {

template <typename Encode>
void reencode_column(std::vector<Doc>& docs, std::string_view column, Encode encode) {
  for (Doc& d : docs) {
    auto it = d.vectors.find(column);
    if (it == d.vectors.end()) continue;
    if (const auto* dense = std::get_if<DenseVector>(&it->second)) it->second = encode(*dense);
  }
}

}  // namespace

void Collection::quantize_field_fp16(std::string_view column) {
  reencode_column(docs_, column, encode_fp16);
  dense_cache_->clear();
}

void Collection::quantize_field_int8(std::string_view column) {
  reencode_column(docs_, column, encode_int8);
  dense_cache_->clear();
}

void Collection::quantize_field_int4(std::string_view column) {
  reencode_column(docs_, column, encode_int4);
  dense_cache_->clear();
}

const DenseColumn& Collection::dense_column(std::string_view column) const {
  const VectorSchema* v = schema.find_vector(column);
  return dense_cache_->get(column, v != nullptr ? v->dimension : 0, docs_);
}

}  // namespace nimb
