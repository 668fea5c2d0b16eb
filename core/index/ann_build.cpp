// The metadata steps of the graph and IVF builders: node collection, parameters read from the
// column's parameter object, and the JSON forms written into it.
#include "index/ann_build.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace nimb {

// Absent when obj is not an object, lacks key, or holds anything but an unsigned integer, so a
// negative or fractional setting falls back to the caller's default.
std::optional<uint64_t> unsigned_param(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? obj.find(key) : nullptr;
  if (v == nullptr || !v->is_unsigned()) return std::nullopt;
  return v->as_unsigned();
}

Result<uint32_t> build_metric(const Json& settings) {
  // A missing metric_type defaults to 2; values 0 through 4 are returned unchanged.
  const uint64_t metric = unsigned_param(settings, "metric_type").value_or(2);
  if (metric > 4) {
    return NimbError::invalid_argument(
        NimbError::invalid_argument("unsupported MetricType value: " + std::to_string(metric))
            .display());
  }
  return static_cast<uint32_t>(metric);
}

// Gathers each store position that has a plain dense vector in column, in store order, so node i's
// vector and store position share index i. An unknown column gives no nodes, with store still set.
DenseNodes collect_dense_nodes(const DocStore& store, std::string_view column) {
  DenseNodes nodes;
  nodes.store = &store;
  const uint32_t c = store.column_index(column);
  if (c == kNoSlot) return nodes;
  for (size_t pos = 0; pos < store.size(); ++pos) {
    size_t n = 0;
    if (const float* p = store.plain_dense(pos, c, &n)) {
      nodes.vectors.push(p, n);
      nodes.positions.push_back(static_cast<uint32_t>(pos));
    }
  }
  return nodes;
}

// Collapses graph nodes to distinct ids and flattens the adjacency: list_node names the id indices
// owning a list, and list j spans nbr from list_end[j-1] (0 for j = 0) to list_end[j].
GraphMetadata graph_metadata(const DenseNodes& nodes, const NodeGraph& graph) {
  GraphMetadata g;
  // Nodes sharing an id are one graph node: the first one's list stands for them all.
  StringMap<uint32_t> index_of;
  std::vector<uint32_t> node_index(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Ids get indices in first-seen order; nodes with ids a, b, a map to 0, 1, 0.
    const auto [it, added] = index_of.try_emplace(nodes.id(i), g.ids.size());
    if (added) g.ids.add(nodes.id(i));
    node_index[i] = it->second;
  }
  std::vector<uint32_t> first(g.ids.size(), kNoSlot);  // id index -> its first node with a list
  for (size_t i = 0; i < graph.adj.size(); ++i) {
    // An empty has_list means every node has a list.
    if (!graph.has_list.empty() && !graph.has_list[i]) continue;
    // Scanning upward keeps the lowest-numbered node with a list for each id.
    if (first[node_index[i]] == kNoSlot) first[node_index[i]] = static_cast<uint32_t>(i);
  }
  for (uint32_t k = 0; k < g.ids.size(); ++k) {
    if (first[k] != kNoSlot) g.list_node.push_back(k);
  }
  // Sorted by id text, not by index, so list order does not follow store order.
  std::sort(g.list_node.begin(), g.list_node.end(),
            [&](uint32_t a, uint32_t b) { return g.ids[a] < g.ids[b]; });
  // Sized exactly: growing by doubling would hold up to three times the edges at its peak.
  size_t edges = 0;
  for (uint32_t k : g.list_node) edges += graph.adj[first[k]].size();
  g.nbr.reserve(edges);
  g.list_end.reserve(g.list_node.size());
  for (uint32_t k : g.list_node) {
    // Neighbours are written as id indices, so an edge to any duplicate of an id points to that
    // one id.
    for (uint32_t x : graph.adj[first[k]]) g.nbr.push_back(node_index[x]);
    g.list_end.push_back(g.nbr.size());
  }
  // Entry nodes are translated the same way, and the first of them becomes entry_id.
  for (uint32_t e : graph.entries) g.entry_ids.push_back(node_index[e]);
  g.entry_id = g.entry_ids.empty() ? g.ids.add("") : g.entry_ids.front();
  return g;
}

Status build_hnsw_metadata(const Collection& c, std::string_view column, const Json& settings,
                           IndexMetadata* meta) {
  NIMB_ASSIGN_OR_RETURN(const uint32_t metric, build_metric(settings));
  // m takes precedence over max_degree, which takes precedence over the default 16.
  const uint64_t m = unsigned_param(settings, "m").value_or(unsigned_param(settings, "max_degree").value_or(16));
  if (m == 0) return NimbError::invalid_argument("hnsw m must be > 0");
  // With m = 1 the level multiplier divides by ln 1 = 0: levels would reach about 10^11.
  if (m == 1) return NimbError::invalid_argument("hnsw m must be > 1, got m=1");
  const DenseNodes nodes = collect_dense_nodes(c.store(), column);
  const NodeGraph graph = build_hnsw_graph(nodes, m, metric);
  meta->graph = std::make_shared<const GraphMetadata>(graph_metadata(nodes, graph));
  return Status::OK();
}

Status build_vamana_metadata(const Collection& c, std::string_view column, const Json& settings,
                             IndexMetadata* meta) {
  NIMB_ASSIGN_OR_RETURN(const uint32_t metric, build_metric(settings));
  // The degree bound comes only from max_degree, default 64.
  const uint64_t r = unsigned_param(settings, "max_degree").value_or(64);
  if (r == 0) return NimbError::invalid_argument("vamana max_degree must be > 0");
  // Once search_list_size is present it alone decides: a non-unsigned value there gives 100 even
  // if list_size is set.
  const uint64_t l = settings.find("search_list_size") != nullptr
                         ? unsigned_param(settings, "search_list_size").value_or(100)
                         : unsigned_param(settings, "list_size").value_or(100);
  const Json* a = settings.find("alpha");
  // alpha defaults to 1.2 when missing or not a number; any JSON number, integral or not, is
  // accepted.
  const double alpha = a != nullptr && a->is_number() ? a->number_as_double() : 1.2;
  // A schema file cannot hold a non-finite number, so such an alpha would not survive a reopen.
  if (!std::isfinite(alpha)) return NimbError::invalid_argument("vamana alpha must be finite");
  const Json* sat = settings.find("saturate_graph");
  // Only a JSON true enables saturation.
  const bool saturate = sat != nullptr && sat->is_bool() && sat->as_bool();
  const DenseNodes nodes = collect_dense_nodes(c.store(), column);
  const NodeGraph graph = build_vamana_graph(nodes, r, l, alpha, saturate, metric);
  meta->graph = std::make_shared<const GraphMetadata>(graph_metadata(nodes, graph));
  return Status::OK();
}

Status build_ivf_metadata(const Collection& c, std::string_view column, const Json& settings,
                          IndexMetadata* meta) {
  // No metric is read here; n_list defaults to 16 and n_iters to 0, both passed on unchanged.
  const uint64_t n_list = unsigned_param(settings, "n_list").value_or(16);
  const uint64_t n_iters = unsigned_param(settings, "n_iters").value_or(0);
  NIMB_ASSIGN_OR_RETURN(std::vector<std::vector<float>> centroids,
                        build_ivf_coarse_centroids(c, column, n_list, n_iters));
  NIMB_ASSIGN_OR_RETURN(std::vector<std::vector<std::string>> postings,
                        build_ivf_postings(c, column, centroids));
  // Flattens centroids and postings into contiguous arrays with end offsets: centroid j occupies
  // centroid_data up to centroid_end[j], and posting list j occupies ids up to list_end[j].
  IvfMetadata ivf;
  for (const std::vector<float>& v : centroids) {
    for (float x : v) ivf.centroid_data.push_back(x);
    ivf.centroid_end.push_back(ivf.centroid_data.size());
  }
  for (const std::vector<std::string>& list : postings) {
    for (const std::string& id : list) ivf.ids.add(id);
    // An empty posting list still records an end offset, so list_end has one entry per posting
    // list.
    ivf.list_end.push_back(ivf.ids.size());
  }
  meta->ivf = std::make_shared<const IvfMetadata>(std::move(ivf));
  return Status::OK();
}

}  // namespace nimb
