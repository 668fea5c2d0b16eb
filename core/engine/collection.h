// The engine collection: the complete in-memory state of one open collection (schema,
// documents in collection order, options, secondary indexes, query telemetry). It does no
// locking; the Python handle serialises access with a reader/writer lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fts_index.h"
#include "engine/inverted_index.h"
#include "engine/telemetry.h"
#include "model/doc.h"
#include "model/error.h"
#include "model/schema.h"

namespace nimb {

struct WalRecord;

class Collection {
 public:
  // A collection with that schema and no documents; segment_num 0, writable, mmap enabled.
  explicit Collection(CollectionSchema schema);
  // Same, with documents already in collection order (used by the loader).
  Collection(CollectionSchema schema, std::vector<Doc> docs);

  Collection(Collection&&) = default;
  Collection& operator=(Collection&&) = default;

  CollectionSchema schema;
  uint32_t segment_num = 0;  // snapshot files per checkpoint; < 2 means one docs.json
  bool read_only = false;    // every document write is a no-op when set
  bool enable_mmap = true;
  std::shared_ptr<QueryTelemetry> telemetry;
  StringMap<InvertedIndex> inverted_indexes;
  StringMap<FtsIndex> fts_indexes;

  // All documents in collection order: insertion order, replaced in place by upsert.
  const std::vector<Doc>& docs() const { return docs_; }

  // Document writes. None fails; unknown ids are ignored, duplicate ids accepted.
  void insert(std::vector<Doc> docs);
  // Replaces the first document with each id in place, or appends.
  void upsert(std::vector<Doc> docs);
  // Patches the first document with each id: score if given, fields and vectors merged.
  void update(std::vector<Doc> patches);
  // Removes every document whose id is listed.
  void delete_ids(const std::vector<std::string>& ids);
  void apply_wal_record(WalRecord record);

  // The first document with this id, or nullptr. Valid until the next write.
  const Doc* find(std::string_view id) const;
  // A copy of the first document with this id.
  std::optional<Doc> get(std::string_view id) const;

  // Dimension of plain dense vectors against the schema, and finite values in every vector,
  // so that every accepted document can be written to JSON and read back.
  Status validate_doc_vectors(const std::vector<Doc>& docs) const;
  // Ids of the matching documents in collection order (duplicates repeat).
  Result<std::vector<std::string>> ids_matching_filter(std::string_view filter_text) const;

  // Bulk maintenance used by optimize.
  void sort_docs_by_id();
  size_t compact_keep_latest_by_id();
  size_t prune_orphan_columns();

  void build_inverted_index(std::string_view field, bool range_enabled);
  Status build_fts_index(std::string_view field, std::string_view tokenizer_name);
  // Rebuilds the secondary indexes that the schema marks as built.
  void rebuild_in_memory_indexes();

  void record_diskann_query(uint64_t candidates);

 private:
  void index_insert_doc(const Doc& doc);
  void index_remove_doc(const Doc& doc);
  // Position of the first document with this id, if any.
  std::optional<size_t> position_of(std::string_view id) const;
  void rebuild_id_index();

  std::vector<Doc> docs_;
  // id -> position of its first document in collection order; exact after every write.
  StringMap<size_t> id_index_;
};

}  // namespace nimb
