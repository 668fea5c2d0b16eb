// The engine collection: the complete in-memory state of one open collection (schema,
// documents in collection order, options, secondary indexes, query telemetry). It does no
// locking; the durable collection (core/db) serialises access with a reader/writer lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/doc_store.h"
#include "index/fulltext/fts_index.h"
#include "index/inverted/inverted_index.h"
#include "engine/schema_change.h"
#include "engine/telemetry.h"
#include "filter/filter_expr.h"
#include "model/doc.h"
#include "model/error.h"
#include "model/query.h"
#include "model/schema.h"

namespace nimb {

struct WalRecord;
class AnnCache;
struct AnnMetadata;

// A query hit: the document's position in collection order and its score.
struct ScoredPosition {
  size_t position;
  double score;
};

// What a query noticed that its caller may want to tell the user: the column asks for a graph
// or IVF search that its index cannot serve (not built, or a graph without a node stored at
// full precision), so the query saw only `seen` of `total` documents.
struct QueryNotes {
  const char* unbuilt_kind = nullptr;  // "HNSW", "IVF", ...; nullptr: nothing to tell
  size_t seen = 0;
  size_t total = 0;
  bool built = false;  // a graph exists but no node of it has a full-precision vector
  // Documents the column's index does not hold, when they are more than a fifth of the
  // collection (each query scores them exactly); 0 otherwise.
  size_t unindexed = 0;
};

// What the last single-file snapshot written from a collection holds, so that the next
// checkpoint can copy the text of the leading documents that did not change instead of
// formatting them again. Belongs to checkpoint(), which runs one at a time per directory.
struct SnapshotTrail {
  std::string path;  // empty: nothing to reuse
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  size_t docs = 0;                  // documents in the file
  std::vector<uint64_t> part_ends;  // file offset just after each part of kDocsPerPart
};

// What the last segmented snapshot written or read by a collection holds: one trail per
// segment file (part_ends unused), and the number of documents the collection had then.
struct SegmentsTrail {
  std::vector<SnapshotTrail> files;  // empty: nothing known
  size_t docs = 0;
};

// What the fts_indexes.json last written or read by this collection holds: the generation of
// each index, and the file it is, so that a checkpoint can keep a file that is still current.
struct FtsFileTrail {
  std::string path;  // empty: nothing known
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::vector<std::pair<std::string, uint64_t>> generations;  // by field name
};

// What the schema.json last written or read by this collection holds, so that a checkpoint
// rewrites it only when the schema changed. Belongs to checkpoint().
struct SchemaFileTrail {
  std::string path;  // empty: nothing known
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  CollectionSchema schema;  // shares the columns' index metadata: a copy costs the settings
};

// The tokens of the latest writes that carried one, oldest first: a write retried with its
// token after an unknown outcome is recognised and not applied twice. At most kMax are kept;
// beyond that the oldest are forgotten.
class WriteTokens {
 public:
  static constexpr size_t kMax = size_t{1} << 16;

  bool contains(std::string_view token) const { return set_.find(token) != set_.end(); }
  void add(std::string token) {
    if (!set_.insert(token).second) return;
    order_.push_back(std::move(token));
    if (order_.size() > kMax) {
      set_.erase(order_.front());
      order_.pop_front();
    }
  }
  const std::deque<std::string>& in_order() const { return order_; }
  bool empty() const { return order_.empty(); }
  bool operator==(const WriteTokens& o) const { return order_ == o.order_; }

 private:
  std::deque<std::string> order_;
  StringSet set_;
};

class Collection {
 public:
  // A collection with that schema and no documents; segment_num 0, writable, mmap enabled.
  explicit Collection(CollectionSchema schema);
  // Same, with documents already in collection order (used by the loader).
  Collection(CollectionSchema schema, std::vector<Doc> docs);

  Collection(Collection&&) noexcept;
  Collection& operator=(Collection&&) noexcept;
  ~Collection();

  CollectionSchema schema;
  uint32_t segment_num = 0;  // snapshot files per checkpoint; < 2 means one docs.json
  bool read_only = false;    // every document write is a no-op when set
  bool enable_mmap = true;
  std::shared_ptr<QueryTelemetry> telemetry;
  StringMap<InvertedIndex> inverted_indexes;
  StringMap<FtsIndex> fts_indexes;
  // The tokens of the latest writes that carried one (see WriteTokens).
  WriteTokens write_tokens;
  mutable SnapshotTrail snapshot_trail;
  mutable SegmentsTrail segments_trail;
  mutable FtsFileTrail fts_trail;
  mutable SchemaFileTrail schema_trail;

  // All documents in collection order (insertion order, replaced in place by upsert), in
  // their compact stored form.
  const DocStore& store() const { return store_; }
  // Copies of all documents in collection order (for tests and tools: it copies everything).
  std::vector<Doc> docs() const;

  // Document writes. None fails; unknown ids are ignored, duplicate ids accepted.
  void insert(std::vector<Doc> docs);
  // Room for n more documents (see DocStore::reserve); a hint, dropped when memory is short.
  void reserve_more(size_t n) {
    try {
      store_.reserve(store_.size() + n);
    } catch (const std::exception&) {
    }
  }
  // Replaces the first document with each id in place, or appends.
  void upsert(std::vector<Doc> docs);
  // Patches the first document with each id: score if given, fields and vectors merged.
  void update(std::vector<Doc> patches);
  // Removes every document whose id is listed.
  void delete_ids(const std::vector<std::string>& ids);
  // Applies a logged write as a replay does (an insert as an upsert). A record carrying a
  // token already in write_tokens is skipped; otherwise its token is added.
  void apply_wal_record(WalRecord record);

  // Number of documents.
  size_t size() const { return store_.size(); }
  // A copy of the first document with this id.
  std::optional<Doc> get(std::string_view id) const;
  // The same, keeping only what the projection keeps (copies nothing else).
  std::optional<Doc> get_projected(std::string_view id, const DocProjection& projection) const;

  // Dimension of plain dense vectors against the schema, finite values in every vector and
  // a finite score, so that every accepted document can be written to JSON and read back.
  Status validate_doc_vectors(const std::vector<Doc>& docs) const;
  // Ids of the matching documents in collection order (duplicates repeat).
  Result<std::vector<std::string>> ids_matching_filter(std::string_view filter_text) const;

  // Bulk maintenance used by optimize.
  void sort_docs_by_id();
  size_t compact_keep_latest_by_id();
  size_t prune_orphan_columns();

  void build_inverted_index(std::string_view field, bool range_enabled);
  // Clears the index_param of the vector column of that name, else of the field; NotFound
  // when neither exists. Secondary indexes built for the column stay.
  Status drop_index(std::string_view name);
  // Builds the full-text index of a field over every document, replacing any earlier one.
  void build_fts_index(std::string_view field, std::string_view tokenizer_name);
  // Rebuilds the secondary indexes that the schema marks as built: both kinds, or one kind
  // (its map is cleared first).
  void rebuild_in_memory_indexes();
  void rebuild_inverted_indexes();
  void rebuild_fts_indexes();

  void record_diskann_query(uint64_t candidates) const;
  // DiskANN files written for this collection so far: a file opened before the last one was
  // written may have been replaced.
  uint64_t diskann_files_written = 0;
  // Changes whenever documents may have moved or a column's index parameters changed (each
  // ann_metadata_changed); no two collections of the process share a value. Appends leave it.
  uint64_t layout_epoch() const { return layout_epoch_; }

  // Drops the decoded graph and IVF metadata of every column. Called by whatever replaces a
  // column's index_param (writes that move documents clear it themselves).
  void ann_metadata_changed();
  // Decodes the built graph and IVF metadata of every column now (loading calls it), so that
  // the first query does not pay for it.
  void warm_ann_metadata() const;

  // Column changes (schema_change.cpp). The planning members check a change against the
  // collection and return it without changing anything; apply_schema_change applies it, and
  // may be applied again to a collection that already holds all or part of it (recovery).
  Status ensure_column_absent(std::string_view name) const;
  Status ensure_rename_target_absent(std::string_view name) const;
  Result<SchemaChange> add_field_column(FieldSchema column, std::optional<Json> backfill) const;
  Result<SchemaChange> add_vector_column(VectorSchema column,
                                         std::optional<StoredVector> backfill) const;
  // Type, nullability and name of a field; values must fit a new type (none is converted).
  Result<SchemaChange> alter_field_column(std::string_view name, std::optional<DataType> type,
                                          std::optional<bool> nullable,
                                          std::optional<std::string> new_name) const;
  // Type, dimension and name of a vector column; dense vectors must have a new dimension.
  Result<SchemaChange> alter_vector_column(std::string_view name, std::optional<DataType> type,
                                           std::optional<uint32_t> dimension,
                                           std::optional<std::string> new_name) const;
  Result<SchemaChange> drop_column(std::string_view name) const;
  void apply_schema_change(const SchemaChange& change);
  // Index files written after a rename name the column by its new name, while logged writes
  // from before it use the old one: loading puts such indexes back under the old name for
  // the replay, and applying the change moves them again.
  void name_indexes_as_before(const SchemaChange& change);
  // Set by loading when the directory held a change that was not finished: the collection
  // holds it, and a writable opener finishes it on disk (finish_schema_change).
  bool schema_change_pending = false;

  // Re-encodes the plain dense vectors of one column in place; other entries are untouched.
  void quantize_field_fp16(std::string_view column);
  void quantize_field_int8(std::string_view column);
  void quantize_field_int4(std::string_view column);

  // Single-query execution: at most topk hits, best first, ties in collection order. Never
  // fails; unusable input gives no hits. metric is the column's MetricType code. Counts the
  // query in the telemetry. The caller holds the collection for reading.
  std::vector<ScoredPosition> query_positions(const Query& query, uint64_t topk,
                                              uint32_t metric, QueryNotes* notes = nullptr) const;
  // The same hits as copies of the documents with their score, projected.
  std::vector<Doc> query(const Query& query, uint64_t topk, uint32_t metric,
                         const DocProjection& projection = {}, QueryNotes* notes = nullptr) const;
  // Several queries fused into one ranking (fusion.cpp): each sub-query's hits (its own top
  // k, at least 1) add weight x 1 / (rank + rank_constant + 1) for "rrf", else weight x its
  // normalised score, to their document id's fused score; at most multi.topk documents, best
  // first, equal fused scores in first-sight order. One metric serves every sub-query.
  std::vector<Doc> multi_query(const MultiQuery& multi, uint32_t metric,
                               const DocProjection& projection = {}) const;
  // Runs the query with a large result size and buckets the hits by the value of
  // group_field: at most group_topk per group, and the max_groups best groups when non-zero.
  std::vector<std::pair<std::string, std::vector<Doc>>> group_by_query(
      const GroupByQuery& group, uint32_t metric, const DocProjection& projection = {},
      QueryNotes* notes = nullptr) const;

  // The BM25 corpus figures of the query's field index for the query's terms, in the shape of
  // Query::fts_corpus; nothing when the field has no full-text index or the query no text.
  // Adding several parts' figures (counts and df summed, lengths weighted by count) gives the
  // figures each part scores with to rank like one collection.
  std::optional<Json> fts_corpus_stats(const Query& q) const;

  // Documents whose fields satisfy a compiled filter expression, in collection order.
  std::vector<size_t> positions_matching(const FilterExpr& expr) const;

  // Positions of the documents with an entry in the column that its graph (else its IVF
  // lists) does not hold because their id is not in it (inserted after the build); meta is
  // the column's decoding. Derived from the stored state only, so a reopened collection
  // answers as the live one did.
  std::vector<uint32_t> unheld_positions(const VectorSchema& column, const AnnMetadata& meta,
                                         bool graph) const;
  // Their ids, in collection order (duplicates repeat).
  std::vector<std::string> ids_matching(const FilterExpr& expr) const;

 private:
  // Secondary-index maintenance for the document at a position, before it changes and
  // after it changed. `whole_id` says every document with that id is going away (delete);
  // otherwise an inverted-index entry stays while another document of the id holds the value.
  void index_insert_doc(size_t pos);
  void index_remove_doc(size_t pos, bool whole_id = false);
  // Whether a document other than the one at pos has that id and that value in the field.
  bool id_holds_value_elsewhere(size_t pos, std::string_view field, const Json& value) const;
  std::optional<size_t> position_of(std::string_view id) const { return store_.position_of(id); }
  void append_doc(Doc&& doc);
  DocStore store_;
  // Decoded graph and IVF metadata per column, shared by queries.
  std::unique_ptr<AnnCache> ann_cache_;
  uint64_t layout_epoch_;
};

}  // namespace nimb
