// CollectionStats: a snapshot of one collection's size, index shapes and query telemetry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/json.h"

namespace nimb {

class Collection;

struct CollectionStats {
  std::string collection_name;
  uint64_t doc_count = 0;
  bool read_only = false;
  // Filled by the handle: the manifest's sequence numbers and its own log counters.
  uint64_t wal_active_seq = 0;
  uint64_t wal_checkpoint_seq = 0;
  uint64_t wal_ops_since_checkpoint = 0;
  uint64_t wal_bytes_since_checkpoint = 0;

  uint64_t indexed_field_count = 0;
  uint64_t ivf_index_count = 0;
  uint64_t hnsw_index_count = 0;
  uint64_t diskann_index_count = 0;
  uint64_t ivf_centroid_count = 0;
  uint64_t ivf_posting_count = 0;
  uint64_t hnsw_graph_node_count = 0;
  uint64_t hnsw_graph_edge_count = 0;

  uint64_t query_count = 0;
  uint64_t fts_query_count = 0;
  uint64_t ann_hnsw_query_count = 0;
  uint64_t ann_ivf_query_count = 0;
  uint64_t ann_linear_query_count = 0;
  uint64_t ann_queries_with_filter_count = 0;
  uint64_t ann_queries_with_radius_count = 0;
  uint64_t ann_queries_with_refiner_count = 0;
  uint64_t ann_prefetch_query_count = 0;
  uint64_t ann_candidates_scanned_total = 0;
  uint64_t ann_candidates_scanned_max = 0;
  uint64_t ann_diskann_query_count = 0;

  uint64_t ann_recent_window_size = 0;
  uint64_t ann_recent_candidates_avg = 0;
  uint64_t ann_recent_candidates_max = 0;
  uint64_t ann_hnsw_recent_candidates_avg = 0;
  uint64_t ann_hnsw_recent_candidates_max = 0;
  uint64_t ann_ivf_recent_candidates_avg = 0;
  uint64_t ann_ivf_recent_candidates_max = 0;
  uint64_t ann_linear_recent_candidates_avg = 0;
  uint64_t ann_linear_recent_candidates_max = 0;
  uint64_t ann_diskann_recent_candidates_avg = 0;
  uint64_t ann_diskann_recent_candidates_max = 0;
};

enum class IndexKind { kHnsw, kIvf, kDiskann };

// The kind of candidate generator a vector column's index_param describes, from its `type`
// (a name or an IndexType code); nothing for flat, RaBitQ-graph and unknown types.
std::optional<IndexKind> index_kind_from_meta(const Json& index_param);

// Everything but the four log fields, which are 0.
CollectionStats collection_stats(const Collection& collection);

}  // namespace nimb
