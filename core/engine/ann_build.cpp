// The metadata steps of the graph and IVF builders: node collection, parameters read from the
// column's parameter object, and the JSON forms written into it.
#include "engine/ann_build.h"

#include <cmath>
#include <string>

namespace nimb {

// Yields nullopt when obj is not an object, when the key is missing, or when the value is not an
// unsigned integer. So a negative, fractional or string value falls back to the caller's default
// instead of failing.
std::optional<uint64_t> unsigned_param(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? obj.find(key) : nullptr;
  if (v == nullptr || !v->is_unsigned()) return std::nullopt;
  return v->as_unsigned();
}

// Node i stands for store position positions[i]. Only documents for which plain_dense yields a
// vector in the column become nodes, and an unknown column gives no nodes at all.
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

Json graph_to_json(const DenseNodes& nodes, const NodeGraph& graph) {
  Json::Object adj;
  for (size_t i = 0; i < graph.adj.size(); ++i) {
    // An empty has_list means every node has a list; otherwise nodes without one are left out.
    if (!graph.has_list.empty() && !graph.has_list[i]) continue;
    // Adjacency is keyed by document id, so when ids repeat, the first node with that id keeps its
    // list.
    if (adj.find(nodes.id(i)) != adj.end()) continue;
    Json::Array list;
    list.reserve(graph.adj[i].size());
    for (uint32_t x : graph.adj[i]) list.emplace_back(nodes.id(x));
    adj.emplace(nodes.id(i), Json(std::move(list)));
  }
  Json::Array entries;
  for (uint32_t e : graph.entries) entries.emplace_back(nodes.id(e));
  Json::Object g;
  g.emplace("adj", Json(std::move(adj)));
  // entry_id holds the first entry, or an empty string when the graph has no entries.
  g.emplace("entry_id", entries.empty() ? Json(std::string()) : entries.front());
  g.emplace("entry_ids", Json(std::move(entries)));
  return Json(std::move(g));
}

Status build_hnsw_metadata(const Collection& c, std::string_view column, Json* obj) {
  // A missing or non-unsigned metric_type defaults to 2. Only values 0 to 4 are accepted.
  const uint64_t metric = unsigned_param(*obj, "metric_type").value_or(2);
  if (metric > 4) {
    return NimbError::invalid_argument("unsupported MetricType value: " + std::to_string(metric));
  }
  // m wins over max_degree, and 16 applies only when both are absent. For example,
  // {"max_degree":32} gives 32, while {"m":8,"max_degree":32} gives 8.
  const uint64_t m = unsigned_param(*obj, "m").value_or(unsigned_param(*obj, "max_degree").value_or(16));
  if (m == 0) return NimbError::invalid_argument("hnsw m must be > 0");
  // With m = 1 the level multiplier divides by ln 1 = 0: levels would reach about 10^11.
  if (m == 1) return NimbError::invalid_argument("hnsw m must be > 1, got m=1");
  const DenseNodes nodes = collect_dense_nodes(c.store(), column);
  const NodeGraph graph = build_hnsw_graph(nodes, m, static_cast<uint32_t>(metric));
  // insert_or_assign replaces any graph a previous build wrote.
  obj->as_object().insert_or_assign("graph", graph_to_json(nodes, graph));
  return Status::OK();
}

Status build_vamana_metadata(const Collection& c, std::string_view column, Json* obj) {
  const uint64_t metric = unsigned_param(*obj, "metric_type").value_or(2);
  if (metric > 4) {
    return NimbError::invalid_argument("unsupported MetricType value: " + std::to_string(metric));
  }
  const uint64_t r = unsigned_param(*obj, "max_degree").value_or(64);
  if (r == 0) return NimbError::invalid_argument("vamana max_degree must be > 0");
  // The presence of search_list_size alone decides which key is read. With
  // {"search_list_size":"x","list_size":50}, l becomes 100 and list_size is ignored.
  const uint64_t l = obj->find("search_list_size") != nullptr
                         ? unsigned_param(*obj, "search_list_size").value_or(100)
                         : unsigned_param(*obj, "list_size").value_or(100);
  const Json* a = obj->find("alpha");
  // Any JSON number is accepted, integers included; any other value or no key gives 1.2.
  const double alpha = a != nullptr && a->is_number() ? a->number_as_double() : 1.2;
  // A schema file cannot hold a non-finite number, so such an alpha would not survive a reopen.
  if (!std::isfinite(alpha)) return NimbError::invalid_argument("vamana alpha must be finite");
  const Json* sat = obj->find("saturate_graph");
  // Only a boolean true turns saturation on.
  const bool saturate = sat != nullptr && sat->is_bool() && sat->as_bool();
  const DenseNodes nodes = collect_dense_nodes(c.store(), column);
  const NodeGraph graph = build_vamana_graph(nodes, r, l, alpha, saturate, static_cast<uint32_t>(metric));
  obj->as_object().insert_or_assign("graph", graph_to_json(nodes, graph));
  return Status::OK();
}

Status build_ivf_metadata(const Collection& c, std::string_view column, Json* obj) {
  const uint64_t n_list = unsigned_param(*obj, "n_list").value_or(16);
  // The default 0 is passed as it is to the centroid builder.
  const uint64_t n_iters = unsigned_param(*obj, "n_iters").value_or(0);
  NIMB_ASSIGN_OR_RETURN(std::vector<std::vector<float>> centroids,
                        build_ivf_coarse_centroids(c, column, n_list, n_iters));
  NIMB_ASSIGN_OR_RETURN(std::vector<std::vector<std::string>> postings,
                        build_ivf_postings(c, column, centroids));
  Json::Array cj, pj;
  cj.reserve(centroids.size());
  for (const std::vector<float>& v : centroids) {
    Json::Array a;
    a.reserve(v.size());
    // Each float is widened to double for its JSON form.
    for (float x : v) a.emplace_back(static_cast<double>(x));
    cj.emplace_back(std::move(a));
  }
  pj.reserve(postings.size());
  for (std::vector<std::string>& list : postings) {
    Json::Array a;
    a.reserve(list.size());
    // The ids are moved out, since postings is not used after this.
    for (std::string& id : list) a.emplace_back(std::move(id));
    pj.emplace_back(std::move(a));
  }
  obj->as_object().insert_or_assign("coarse_centroids", Json(std::move(cj)));
  obj->as_object().insert_or_assign("postings", Json(std::move(pj)));
  return Status::OK();
}

}  // namespace nimb
