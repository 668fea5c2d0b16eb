/*
 * Builds a CollectionStats snapshot of one collection. index_kind_from_meta classifies a vector
 * column's index_param. add_index_shape counts each column's index kind and its centroid, posting,
 * graph node and edge totals. collection_stats runs that over the schema, then copies the
 * telemetry counters, the recent-window summaries, the name, the size and the read-only flag.
 * Index shapes come from decoded metadata when a column holds it, and otherwise from the JSON
 * inside index_param. Each counter is loaded on its own with relaxed order, so under concurrent
 * queries the fields need not describe one single instant.
 */
#include "engine/stats.h"

#include "engine/collection.h"
#include "model/index_type.h"

namespace nimb {

std::optional<IndexKind> index_kind_from_meta(const Json& index_param) {
  const std::optional<IndexTypeCode> code = index_type_code(index_param);
  // Graphs with RaBitQ codes are counted with no kind.
  if (!code || code == IndexTypeCode::kHnswRabitq || code == IndexTypeCode::kHnswRabitqAlt) {
    return std::nullopt;
  }
  // Vamana and DiskAnn both count as kDiskann; kNone, like an unreadable type code, yields no
  // kind.
  switch (queried_index_kind(index_param)) {
    case VectorIndexKind::kHnsw: return IndexKind::kHnsw;
    case VectorIndexKind::kIvf: return IndexKind::kIvf;
    case VectorIndexKind::kVamana:
    case VectorIndexKind::kDiskAnn: return IndexKind::kDiskann;
    case VectorIndexKind::kNone: break;
  }
  return std::nullopt;
}

namespace {

void add_index_shape(const VectorSchema& v, CollectionStats* s) {
  const Json& meta = *v.index_param;
  // Counted before the kind check, so flat, RaBitQ-graph and unknown indexes add to
  // indexed_field_count but to no per-kind count.
  ++s->indexed_field_count;
  std::optional<IndexKind> kind = index_kind_from_meta(meta);
  if (!kind) return;
  switch (*kind) {
    case IndexKind::kDiskann: ++s->diskann_index_count; break;
    case IndexKind::kIvf: {
      ++s->ivf_index_count;
      // Decoded metadata wins, and the break skips the JSON fallback, so one index is never
      // counted from both sources.
      if (const IvfMetadata* ivf = v.index_metadata.ivf.get()) {
        s->ivf_centroid_count += ivf->centroid_count();
        s->ivf_posting_count += ivf->ids.size();
        break;
      }
      if (const Json* c = meta.find("coarse_centroids"); c != nullptr && c->is_array()) {
        s->ivf_centroid_count += c->as_array().size();
      }
      // postings is an array of lists, and each list adds its length; non-array entries are
      // skipped. For example, [[1,2],[3],"x"] adds 3.
      if (const Json* p = meta.find("postings"); p != nullptr && p->is_array()) {
        for (const Json& list : p->as_array()) {
          if (list.is_array()) s->ivf_posting_count += list.as_array().size();
        }
      }
      break;
    }
    case IndexKind::kHnsw: {
      ++s->hnsw_index_count;
      // Nodes come from list_count() and edges from the flat neighbour array's size.
      if (const GraphMetadata* g = v.index_metadata.graph.get()) {
        s->hnsw_graph_node_count += g->list_count();
        s->hnsw_graph_edge_count += g->nbr.size();
        break;
      }
      const Json* graph = meta.find("graph");
      const Json* adj = graph != nullptr ? graph->find("adj") : nullptr;
      // adj has one key per node, each holding an edge array. For example, {"0":[1,2],"1":[0]}
      // adds 2 nodes and 3 edges.
      if (adj != nullptr && adj->is_object()) {
        s->hnsw_graph_node_count += adj->as_object().size();
        for (const auto& [node, edges] : adj->as_object()) {
          if (edges.is_array()) s->hnsw_graph_edge_count += edges.as_array().size();
        }
      }
      break;
    }
  }
}

}  // namespace

CollectionStats collection_stats(const Collection& c) {
  CollectionStats s;
  for (const VectorSchema& v : c.schema.vectors) {
    // add_index_shape dereferences index_param, so columns without one, or with a non-object one,
    // are skipped and are not counted as indexed.
    if (v.index_param && v.index_param->is_object()) add_index_shape(v, &s);
  }
  // Dereferenced without a check, so the collection must have telemetry attached.
  const QueryTelemetry& t = *c.telemetry;
  auto load = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  s.query_count = load(t.query_count);
  s.fts_query_count = load(t.fts_query_count);
  s.ann_hnsw_query_count = load(t.ann_hnsw_query_count);
  s.ann_ivf_query_count = load(t.ann_ivf_query_count);
  s.ann_linear_query_count = load(t.ann_linear_query_count);
  s.ann_queries_with_filter_count = load(t.ann_queries_with_filter_count);
  s.ann_queries_with_radius_count = load(t.ann_queries_with_radius_count);
  s.ann_queries_with_refiner_count = load(t.ann_queries_with_refiner_count);
  s.ann_prefetch_query_count = load(t.ann_prefetch_query_count);
  s.ann_candidates_scanned_total = load(t.ann_candidates_scanned_total);
  s.ann_candidates_scanned_max = load(t.ann_candidates_scanned_max);
  s.ann_diskann_query_count = load(t.ann_diskann_query_count);

  // Only the all-methods window supplies the window size; the per-method windows give just the
  // average and the maximum.
  WindowStats all = window_stats(t.recent_all);
  s.ann_recent_window_size = all.count;
  s.ann_recent_candidates_avg = all.average;
  s.ann_recent_candidates_max = all.maximum;
  WindowStats w = window_stats(t.recent_hnsw);
  s.ann_hnsw_recent_candidates_avg = w.average;
  s.ann_hnsw_recent_candidates_max = w.maximum;
  w = window_stats(t.recent_ivf);
  s.ann_ivf_recent_candidates_avg = w.average;
  s.ann_ivf_recent_candidates_max = w.maximum;
  w = window_stats(t.recent_linear);
  s.ann_linear_recent_candidates_avg = w.average;
  s.ann_linear_recent_candidates_max = w.maximum;
  w = window_stats(t.recent_diskann);
  s.ann_diskann_recent_candidates_avg = w.average;
  s.ann_diskann_recent_candidates_max = w.maximum;

  s.collection_name = c.schema.name;
  s.doc_count = c.size();
  s.read_only = c.read_only;
  return s;
}

}  // namespace nimb
