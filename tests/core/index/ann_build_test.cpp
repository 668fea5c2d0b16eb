// Graph and IVF builds against plain transcriptions of their loops, on one and two threads, and
// the edge cases of node counts, parameters, seeding, near duplicates and the medoid.
#include "index/ann_build.h"

#include <gtest/gtest.h>

#include <map>
#include <queue>
#include <set>

#include "ann_test_util.h"
#include "index/index_builder.h"
#include "query/scoring.h"
#include "model/json_reader.h"
#include "model/json_writer.h"
#include "util/worker_pool.h"

namespace nimb {
namespace {

using namespace ann_test;

// Parses fixed JSON text. `value()` assumes the text is well formed.
Json obj(const char* text) { return parse_json(text).value(); }

// The plain dense vectors of the column and their ids, in storage order: the graph's nodes.
struct Nodes {
  Vecs v;
  std::vector<std::string> ids;
};
// Keeps only documents whose `dense_vec("v")` is non-null. A node's number is its position here,
// which is what the adjacency lists index.
Nodes dense_nodes(const std::vector<Doc>& docs) {
  Nodes out;
  for (const Doc& d : docs) {
    if (const DenseVector* v = d.dense_vec("v")) {
      out.v.push_back(*v);
      out.ids.push_back(d.id);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The graph build, transcribed loop by loop.

double level_uniform(uint64_t i) {
  // Derives a deterministic value in [0, 1) from the node number alone. It mixes i + 1 with
  // multiply and xor-shift steps, applies three more xor-shifts, then keeps the top 53 bits times
  // 2^-53.
  uint64_t z = 0x9E3779B97F4A7C15ull * (i + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  z ^= z << 13;
  z ^= z >> 7;
  z ^= z << 17;
  return static_cast<double>(z >> 11) * std::ldexp(1.0, -53);
}

// A direct multi-level graph build with one map per level, full sorts and pairwise duplicate
// tests. `GraphEqualsTheTranscribedBuild` compares it node by node with `build_hnsw_graph`.
class NaiveGraphBuild {
 public:
  // Without the duplicate rule, selection keeps the first limit candidates: only to show that
  // a fixture exercises the rule.
  NaiveGraphBuild(const Vecs& v, uint64_t m, uint32_t metric, bool duplicate_rule = true)
      : v_(v), m_(m), metric_(metric), duplicate_rule_(duplicate_rule) {}

  // Adjacency of level 0 by node.
  std::vector<std::vector<uint32_t>> run() {
    const size_t n = v_.size();
    // No nodes gives an empty adjacency.
    if (n == 0) return {};
    // mult is 1 / ln m, with the divisor floored at 1e-10 so that m = 1 does not divide by zero.
    // For m = 4, mult is about 0.721. A uniform draw of 0.1 then gives floor(2.303 * 0.721) =
    // floor(1.66) = level 1.
    const double mult = 1.0 / std::max(std::log(static_cast<double>(m_)), 1e-10);
    std::vector<int> level(n);
    int top = 0;
    for (size_t i = 0; i < n; ++i) {
      // The draw is floored at 1e-10 so the logarithm stays finite.
      const double l = std::floor(-std::log(std::max(level_uniform(i), 1e-10)) * mult);
      level[i] = l < 0 ? 0 : static_cast<int>(l);
      top = std::max(top, level[i]);
    }
    layers_.assign(static_cast<size_t>(top) + 1, {});
    // The build search width is m but at least 16, so m of 2, 4 and 16 all search 16 wide.
    const uint64_t ef_c = std::max<uint64_t>(m_, 16);
    // Node 0 enters the graph by searching from itself and finding only itself. It selects that
    // one candidate and then gains itself as a back link, so a one-node graph lists the node as
    // its own neighbour.
    uint32_t ep = 0;
    for (uint32_t f = 0; f < n; ++f) {
      uint32_t e = ep;
      // Above the new node's own level, only a greedy walk runs, to carry a good entry downward.
      for (int lev = top; lev > level[f]; --lev) e = greedy(lev, e, f);
      for (int g = std::min(top, level[f]); g >= 0; --g) {
        // Level 0 allows 2m neighbours and the higher levels m.
        const uint64_t limit = g == 0 ? 2 * m_ : m_;
        const std::vector<uint32_t> cands = search(g, e, f, ef_c);
        const std::vector<uint32_t> chosen = select(cands, limit);
        auto& layer = layers_[static_cast<size_t>(g)];
        layer[f] = chosen;
        // Each chosen node gains a back link to f. A list pushed past the limit is ranked by
        // `vamana_dist` to its owner, nearest first, with `stable_sort` keeping list order on
        // ties. It is then reselected with the same duplicate rule.
        for (uint32_t x : chosen) {
          std::vector<uint32_t>& list = layer[x];
          if (std::find(list.begin(), list.end(), f) == list.end()) list.push_back(f);
          if (list.size() <= limit) continue;
          std::vector<uint32_t> ranked = list;
          std::stable_sort(ranked.begin(), ranked.end(), [&](uint32_t a, uint32_t b) {
            return dist_key(graph_dist(x, a)) < dist_key(graph_dist(x, b));
          });
          list = select(ranked, limit);
        }
        // The next lower level starts from the best candidate found on this one.
        if (!cands.empty()) e = cands[0];
      }
      // The entry point moves only to a strictly higher-level node, so among equal levels the
      // earliest node keeps it.
      if (level[ep] < level[f]) ep = f;
    }
    // Only level 0 is returned. Every node has level 0 or more, so each node has a list there.
    std::vector<std::vector<uint32_t>> adj(n);
    for (const auto& [node, list] : layers_[0]) adj[node] = list;
    return adj;
  }

  // Neighbour selection with every pair tested.
  std::vector<uint32_t> select(const std::vector<uint32_t>& cands, uint64_t limit) const {
    // When the limit reaches the candidate count, every candidate returns untested, near
    // duplicates included. Otherwise a candidate is skipped when `l2_common` to any already taken
    // node is below 1e-4. Skipped candidates do not count toward the limit.
    if (limit >= cands.size()) return cands;
    std::vector<uint32_t> taken;
    for (uint32_t c : cands) {
      if (taken.size() >= limit) break;
      bool duplicate = false;
      for (uint32_t t : taken)
        duplicate = duplicate || (duplicate_rule_ && l2_common(v_[c], v_[t]) < 1e-4f);
      if (!duplicate) taken.push_back(c);
    }
    return taken;
  }

 private:
  // Similarity under the chosen metric. The walk and the search prefer the larger `score_key`.
  float s(uint32_t q, uint32_t x) const {
    return score(v_[q].data(), v_[q].size(), v_[x].data(), v_[x].size(), metric_);
  }
  // Distance used only to rank an overfull list for pruning, smaller first.
  float graph_dist(uint32_t a, uint32_t b) const {
    return vamana_dist(v_[a].data(), v_[a].size(), v_[b].data(), v_[b].size(), metric_);
  }
  // Returns nullptr when the node has no list on that level.
  const std::vector<uint32_t>* list(int level, uint32_t x) const {
    const auto& layer = layers_[static_cast<size_t>(level)];
    auto it = layer.find(x);
    return it == layer.end() ? nullptr : &it->second;
  }

  // Hill-climbs from e: in each pass, it moves to any neighbour whose key beats the best so far.
  // It stops after a pass with no move, or at a node without a list.
  uint32_t greedy(int level, uint32_t e, uint32_t f) const {
    float best = score_key(s(f, e));
    for (bool changed = true; changed;) {
      changed = false;
      const std::vector<uint32_t>* l = list(level, e);
      if (l == nullptr) break;
      for (uint32_t x : std::vector<uint32_t>(*l)) {
        if (score_key(s(f, x)) > best) {
          best = score_key(s(f, x));
          e = x;
          changed = true;
        }
      }
    }
    return e;
  }

  // Best-first expansion from the entry, which is itself a result. Every newly seen neighbour is
  // scored and queued. The results are then sorted by descending key, with ties kept in discovery
  // order, and cut to ef.
  std::vector<uint32_t> search(int level, uint32_t entry, uint32_t f, uint64_t ef) const {
    struct Hit {
      float s;
      uint32_t node;
    };
    // The top is the highest score; equal scores, the lower node.
    auto lower_priority = [](const Hit& a, const Hit& b) {
      if (score_key(a.s) != score_key(b.s)) return score_key(a.s) < score_key(b.s);
      return a.node > b.node;
    };
    std::priority_queue<Hit, std::vector<Hit>, decltype(lower_priority)> heap(lower_priority);
    // Visited nodes are never rescored or queued twice.
    std::set<uint32_t> visited{entry};
    std::vector<Hit> results{{s(f, entry), entry}};
    heap.push(results[0]);
    // Expansion stops after 4 * ef pops, which is 64 for ef of 16, even if the queue still holds
    // nodes. No distance bound ends it sooner.
    for (uint64_t popped = 0; !heap.empty() && popped < 4 * ef; ++popped) {
      const Hit top = heap.top();
      heap.pop();
      const std::vector<uint32_t>* l = list(level, top.node);
      for (uint32_t x : l ? *l : std::vector<uint32_t>{}) {
        if (!visited.insert(x).second) continue;
        results.push_back({s(f, x), x});
        heap.push(results.back());
      }
    }
    std::stable_sort(results.begin(), results.end(),
                     [](const Hit& a, const Hit& b) { return score_key(a.s) > score_key(b.s); });
    std::vector<uint32_t> out;
    for (size_t i = 0; i < results.size() && i < ef; ++i) out.push_back(results[i].node);
    return out;
  }

  // Held by reference: the vectors must outlive the builder.
  const Vecs& v_;
  uint64_t m_;
  uint32_t metric_;
  bool duplicate_rule_;
  // Per level, each node's neighbour list. The map lets a node with no list on a level be told
  // apart from one with an empty list.
  std::vector<std::map<uint32_t, std::vector<uint32_t>>> layers_;
};

// The medoid by direct sums over every eligible node: a float squared distance per pair,
// summed in double in node order; the earliest wins a tie.
uint32_t naive_medoid(const Vecs& v, const std::vector<uint32_t>& eligible) {
  // eligible must not be empty. The first flag makes the first node the starting choice even when
  // its sum is not finite.
  uint32_t best = eligible[0];
  double best_sum = std::numeric_limits<double>::infinity();
  bool first = true;
  for (uint32_t i : eligible) {
    double sum = 0.0;
    for (uint32_t j : eligible) sum += l2_common(v[i], v[j]);
    if (first || sum < best_sum) {
      best = i;
      best_sum = sum;
      first = false;
    }
  }
  return best;
}

// Eligible nodes share node 0's length. The count is k = min(n, max(8, ceil(sqrt n))): 100 gives
// 10, 30 gives 8, 64 gives 8, 65 gives 9 and 5 gives 5.
std::vector<uint32_t> naive_entries(const Nodes& nodes) {
  const Vecs& v = nodes.v;
  if (v.empty()) return {};
  std::vector<uint32_t> eligible;
  for (uint32_t i = 0; i < v.size(); ++i) {
    if (v[i].size() == v[0].size()) eligible.push_back(i);
  }
  size_t root = 0;
  while (root * root < eligible.size()) ++root;
  const size_t k = std::min(eligible.size(), std::max<size_t>(8, root));
  uint32_t medoid = naive_medoid(v, eligible);
  // The medoid moves to the first eligible node with its id, so a repeated id resolves to its
  // earliest node.
  for (uint32_t i : eligible) {
    if (nodes.ids[i] == nodes.ids[medoid]) {
      medoid = i;
      break;
    }
  }
  // Farthest-point order: each step adds the unchosen node whose nearest chosen node is farthest
  // away. Strict > keeps the earliest on ties. The `!best` test still takes a node at distance
  // zero.
  std::vector<uint32_t> chosen{medoid};
  while (chosen.size() < k) {
    std::optional<uint32_t> best;
    float best_d = 0;
    for (uint32_t i : eligible) {
      if (std::find(chosen.begin(), chosen.end(), i) != chosen.end()) continue;
      float d = kInf;
      for (uint32_t c : chosen) d = std::min(d, l2_common(v[i], v[c]));
      if (!best || d > best_d) {
        best = i;
        best_d = d;
      }
    }
    // Stops early once every eligible node is chosen.
    if (!best) break;
    chosen.push_back(*best);
  }
  return chosen;
}

// The stored form: adjacency by id (a repeated id keeps its first node's list), entry ids.
Json graph_json(const Nodes& nodes, const std::vector<std::vector<uint32_t>>& adj,
                const std::vector<uint32_t>& entries) {
  Json::Object a;
  for (size_t i = 0; i < adj.size(); ++i) {
    // A repeated id keeps the list written first, which belongs to its earliest node.
    if (a.count(nodes.ids[i])) continue;
    Json::Array list;
    for (uint32_t x : adj[i]) list.emplace_back(nodes.ids[x]);
    a.emplace(nodes.ids[i], Json(std::move(list)));
  }
  Json::Array e;
  for (uint32_t x : entries) e.emplace_back(nodes.ids[x]);
  Json::Object g;
  g.emplace("adj", Json(std::move(a)));
  // `entry_id` is the first entry, or the empty string when there is none.
  g.emplace("entry_id", e.empty() ? Json("") : e.front());
  g.emplace("entry_ids", Json(std::move(e)));
  return Json(std::move(g));
}

// ---------------------------------------------------------------------------------------------
// IVF training and posting lists, transcribed.

struct NaiveIvf {
  Vecs centroids;
  std::vector<std::vector<std::string>> postings;
};

// Training takes every vector `decode_dense_f32` yields, quantized ones included. It seeds
// min(n_list, count) centroids by farthest points and runs n_iters rounds, or 3 when n_iters is 0.
// A round assigns every vector, then replaces each centroid by its members' mean.
NaiveIvf naive_ivf(const std::vector<Doc>& docs, uint64_t n_list, uint64_t n_iters) {
  Vecs train;
  for (const Doc& d : docs) {
    if (auto v = d.decode_dense_f32("v")) train.push_back(*v);
  }
  NaiveIvf out;
  out.centroids = farthest_point_seeds(train, std::min<uint64_t>(n_list, train.size()));
  for (uint64_t round = 0; round < (n_iters == 0 ? 3 : n_iters); ++round) {
    std::vector<size_t> assigned;
    for (const auto& x : train) assigned.push_back(nearest_index(x, out.centroids));
    for (size_t c = 0; c < out.centroids.size(); ++c) {
      std::vector<float> sum(out.centroids[c].size(), 0.0f);
      size_t count = 0;
      for (size_t i = 0; i < train.size(); ++i) {
        if (assigned[i] != c) continue;
        ++count;
        // Sums run over the shorter of centroid and vector, in document order. Any other order
        // would change float rounding and break the bitwise comparison.
        for (size_t j = 0; j < std::min(sum.size(), train[i].size()); ++j) sum[j] += train[i][j];
      }
      // A centroid with no members keeps its previous value.
      if (count == 0) continue;
      for (float& x : sum) x /= static_cast<float>(count);
      out.centroids[c] = sum;
    }
  }
  out.postings.resize(out.centroids.size());
  for (const Doc& d : docs) {
    const DenseVector* v = d.dense_vec("v");
    // Posting lists take only plain dense vectors of the first centroid's length, so decoded
    // quantized vectors train but are never listed.
    if (v == nullptr || v->size() != out.centroids[0].size()) continue;
    out.postings[nearest_index(*v, out.centroids)].push_back(d.id);
  }
  return out;
}

// Reads the stored centroids back as floats. The key must be present.
Vecs centroids_of(const Json& param) {
  Vecs out;
  for (const Json& c : param.find("coarse_centroids")->as_array()) {
    out.emplace_back();
    for (const Json& x : c.as_array())
      out.back().push_back(static_cast<float>(x.number_as_double()));
  }
  return out;
}

// Reads the stored posting lists back as id strings. The key must be present.
std::vector<std::vector<std::string>> postings_of(const Json& param) {
  std::vector<std::vector<std::string>> out;
  for (const Json& list : param.find("postings")->as_array()) {
    out.emplace_back();
    for (const Json& id : list.as_array()) out.back().push_back(id.as_string());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Builds against the transcriptions.

struct Fixture {
  const char* name;
  uint32_t seed;
  size_t n;
  uint32_t dim;
  DocMix mix;
};

const Fixture kFixtures[] = {
    {"clustered with duplicates, repeated ids and gaps", 7, 400, 8, {}},
    {"other lengths, quantized entries and overflowing components", 8, 300, 6,
     DocMix{true, true, true, true, true, true}},
};

// For every metric and m, this checks each node's list, the entry points and the stored JSON
// against the transcription. It also checks that turning the duplicate rule off changes the graph.
TEST(AnnBuild, GraphEqualsTheTranscribedBuild) {
  for (const Fixture& fx : kFixtures) {
    SCOPED_TRACE(std::string(fx.name) + " seed " + std::to_string(fx.seed));
    const std::vector<Doc> docs = clustered_docs(fx.seed, fx.n, fx.dim, fx.mix);
    const Collection c = collection_of(docs);
    const Nodes nodes = dense_nodes(c.docs());
    const DenseNodes built_nodes = collect_dense_nodes(c.store(), "v");
    // Both sides must count the same documents as nodes before lists can be compared by index.
    ASSERT_EQ(built_nodes.size(), nodes.v.size());
    const std::vector<uint32_t> entries = naive_entries(nodes);
    for (uint32_t metric : {kMetricL2, kMetricIp, kMetricCosine}) {
      // Level 0 limits are 4, 8 and 32. With m = 2, lists are pruned often.
      for (uint64_t m : {2u, 4u, 16u}) {
        SCOPED_TRACE("metric " + std::to_string(metric) + " m " + std::to_string(m));
        NaiveGraphBuild naive(nodes.v, m, metric);
        const std::vector<std::vector<uint32_t>> want = naive.run();
        const NodeGraph got = build_hnsw_graph(built_nodes, m, metric);
        ASSERT_EQ(got.adj.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got.adj[i], want[i]) << "node " << i;
        EXPECT_EQ(got.entries, entries);
        // The stored form, through the metadata step that reads m and the metric.
        Json param(Json::Object{
            {"type", Json(1u)}, {"m", Json(m)}, {"metric_type", Json(uint64_t{metric})}});
        ASSERT_TRUE(build_hnsw_metadata(c, "v", &param).ok());
        EXPECT_EQ(*param.find("graph"), graph_json(nodes, want, entries));
        EXPECT_NE(NaiveGraphBuild(nodes.v, m, metric, false).run(), want)
            << "the duplicate rule never mattered";
      }
    }
  }
}

// The cases cover the n_iters default (0), a single list, and an n_list of 1000 that is capped by
// the vector count.
TEST(AnnBuild, IvfEqualsTheTranscribedTraining) {
  struct Case {
    uint64_t n_list, n_iters;
  };
  const Case cases[] = {{16, 0}, {7, 1}, {1, 2}, {5, 6}, {1000, 3}};
  for (const Fixture& fx : kFixtures) {
    SCOPED_TRACE(std::string(fx.name) + " seed " + std::to_string(fx.seed));
    DocMix mix = fx.mix;
    mix.quantized = true;  // training decodes them; the posting lists leave them out
    const Collection c = collection_of(clustered_docs(fx.seed, fx.n, fx.dim, mix));
    for (const Case& k : cases) {
      SCOPED_TRACE("n_list " + std::to_string(k.n_list) + " n_iters " + std::to_string(k.n_iters));
      const NaiveIvf want = naive_ivf(c.docs(), k.n_list, k.n_iters);
      Json param(Json::Object{
          {"type", Json(2u)}, {"n_list", Json(k.n_list)}, {"n_iters", Json(k.n_iters)}});
      ASSERT_TRUE(build_ivf_metadata(c, "v", &param).ok());
      const Vecs got = centroids_of(param);
      ASSERT_EQ(got.size(), want.centroids.size());
      for (size_t i = 0; i < got.size(); ++i) {
        // Bitwise, NaN included: the stored numbers are the floats widened.
        ASSERT_EQ(got[i].size(), want.centroids[i].size()) << i;
        for (size_t j = 0; j < got[i].size(); ++j) {
          ASSERT_TRUE(got[i][j] == want.centroids[i][j] ||
                      (std::isnan(got[i][j]) && std::isnan(want.centroids[i][j])))
              << "centroid " << i << " component " << j;
        }
      }
      EXPECT_EQ(postings_of(param), want.postings);
    }
  }
}

// The metadata is serialized to text so that one string comparison covers every field and number.
TEST(AnnBuild, OneAndTwoThreadsBuildTheSameMetadata) {
  // Large enough that every parallel step (near duplicates, medoid, farthest points, IVF
  // assignment and seeding) splits its work.
  const uint32_t seed = 99;
  SCOPED_TRACE("seed " + std::to_string(seed));
  const Collection c =
      collection_of(clustered_docs(seed, 9000, 12, DocMix{true, true, true, false, false, false}));
  auto build = [&](unsigned threads) {
    WorkerPool pool(threads);
    UsePool use(pool);
    Json graph = obj(R"({"type": 1, "m": 8, "metric_type": 2})");
    Json ivf = obj(R"({"type": 2, "n_list": 64, "n_iters": 2})");
    EXPECT_TRUE(build_hnsw_metadata(c, "v", &graph).ok());
    EXPECT_TRUE(build_ivf_metadata(c, "v", &ivf).ok());
    return json_to_string(graph) + "\n" + json_to_string(ivf);
  };
  EXPECT_EQ(build(2), build(1));
}

// ---------------------------------------------------------------------------------------------
// Edge cases of the graph build

TEST(AnnBuild, GraphOfNoneAndOfOneDocument) {
  // An absent vector, a sparse one and an int8 one give no nodes: an empty adjacency, an empty
  // `entry_id` and no entries.
  Collection none =
      collection_of({vec_doc("a", std::nullopt), vec_doc("b", SparseVector{{"k", 1.0}}),
                     vec_doc("c", encode_int8({1, 2}))});
  Json param = obj(R"({"type": 1, "m": 4})");
  ASSERT_TRUE(build_index_for_type(none, "v", &param).ok());
  EXPECT_EQ(*param.find("graph"), obj(R"({"adj": {}, "entry_id": "", "entry_ids": []})"));

  // A single node lists itself, as the first-node trace in the builder shows. This holds with m
  // left to its default.
  Collection one = collection_of({vec_doc("a", std::nullopt), vec_doc("solo", DenseVector{1, 2})});
  param = obj(R"({"type": 1})");
  ASSERT_TRUE(build_index_for_type(one, "v", &param).ok());
  EXPECT_EQ(*param.find("graph"),
            obj(R"({"adj": {"solo": ["solo"]}, "entry_id": "solo", "entry_ids": ["solo"]})"));
}

TEST(AnnBuild, EntryPointCounts) {
  // Pairs of node count and expected entry count, following max(8, ceil(sqrt n)) capped at n.
  const std::pair<size_t, size_t> cases[] = {{100, 10}, {30, 8}, {5, 5}, {1, 1}, {64, 8}, {65, 9}};
  for (const auto& [n, want] : cases) {
    const Collection c =
        collection_of(clustered_docs(3, n, 4, DocMix{false, false, false, false, false, false}));
    EXPECT_EQ(choose_hnsw_entry_ids(collect_dense_nodes(c.store(), "v")).size(), want) << n;
  }
  // Only vectors of node 0's length are eligible: 30 of them among 100.
  std::vector<Doc> docs =
      clustered_docs(4, 100, 4, DocMix{false, false, false, false, false, false});
  for (size_t i = 0; i < docs.size(); ++i) {
    // Documents with i % 10 >= 3 shrink to length 3, which is 70 of 100. Node 0 keeps length 4, so
    // 30 are eligible, and ceil(sqrt 30) = 6 is raised to 8.
    if (i % 10 >= 3) std::get<DenseVector>(docs[i].vectors["v"]).resize(3);
  }
  const Collection mixed = collection_of(docs);
  const DenseNodes nodes = collect_dense_nodes(mixed.store(), "v");
  const std::vector<uint32_t> entries = choose_hnsw_entry_ids(nodes);
  EXPECT_EQ(entries.size(), 8u);
  for (uint32_t e : entries) EXPECT_EQ(nodes.vectors.len[e], 4u) << e;
}

// Each bad parameter must fail with `kInvalidArgument` and leave the parameter object exactly as
// given. `max_degree` is checked with the same message as m.
TEST(AnnBuild, ParameterErrorsChangeNothing) {
  struct Case {
    const char* param;
    const char* message;  // a prefix of the message
  };
  const Case cases[] = {
      {R"({"type": 1, "m": 0})", "hnsw m must be > 0"},
      {R"({"type": 1, "max_degree": 0})", "hnsw m must be > 0"},
      {R"({"type": 1, "m": 1})", "hnsw m must be > 1"},
      {R"({"type": 1, "m": 8, "metric_type": 5})", "invalid argument: unsupported MetricType value: 5"},
      {R"({"type": 1, "metric_type": 18446744073709551615})",
       "invalid argument: unsupported MetricType value: 18446744073709551615"},
      {R"({"type": 2, "n_list": 0})", "ivf n_list must be > 0"},
  };
  Collection c = collection_of(clustered_docs(5, 20, 4));
  for (const Case& k : cases) {
    Json param = obj(k.param);
    const Status s = build_index_for_type(c, "v", &param);
    ASSERT_FALSE(s.ok()) << k.param;
    EXPECT_EQ(s.error().kind, ErrorKind::kInvalidArgument) << k.param;
    // `rfind` at position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(s.error().message.rfind(k.message, 0), 0u) << k.param << ": " << s.error().message;
    EXPECT_EQ(param, obj(k.param));
  }
  // An m of 1 is refused in words that name m.
  Json one = obj(R"({"type": 1, "m": 1})");
  EXPECT_NE(build_index_for_type(c, "v", &one).error().message.find("m=1"), std::string::npos);
}

TEST(AnnBuild, HugeDegreesAreBoundedByTheNodeCount) {
  const Collection c = collection_of(clustered_docs(6, 60, 4));
  const DenseNodes nodes = collect_dense_nodes(c.store(), "v");
  // Both values of m exceed the node count, so every selection limit and search width does too.
  // Selection then returns all candidates and no list is cut.
  for (uint64_t m : {uint64_t{4294967295u}, std::numeric_limits<uint64_t>::max()}) {
    const NodeGraph g = build_hnsw_graph(nodes, m, kMetricL2);
    ASSERT_EQ(g.adj.size(), nodes.size());
    for (const auto& list : g.adj) EXPECT_LE(list.size(), nodes.size());
    // Nothing is ever pruned: the last node lists every earlier node it found.
    EXPECT_EQ(g.adj.back().size(), nodes.size() - 1);
  }
}

// Points 0, 1 and 2 lie within 1e-4 of each other: 0 and 1 coincide, and 2 is at 2.5e-5. Point 5
// is 1.0201e-4 from point 3, just outside. With a limit of 2: 0 is taken, 1 and 2 are skipped, and
// 3 is taken. A limit of 5 finds only four acceptable points. A limit of 6 equals the candidate
// count, so all return untested.
TEST(AnnBuild, NeighbourSelectionSkipsNearDuplicates) {
  VectorSet v;
  const Vecs points = {{0, 0}, {0, 0}, {0.005f, 0}, {1, 0}, {2, 0}, {1.0101f, 0}};
  for (const auto& p : points) v.push(p.data(), p.size());
  const std::vector<bool> near = near_duplicate_flags(v);
  EXPECT_EQ(near, (std::vector<bool>{true, true, true, false, false, false}));
  const std::vector<uint32_t> cands = {0, 1, 2, 3, 5, 4};
  struct Case {
    uint64_t limit;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {{0, {}},           {1, {0}},          {2, {0, 3}}, {3, {0, 3, 5}},
                        {4, {0, 3, 5, 4}}, {5, {0, 3, 5, 4}}, {6, cands},  {1000, cands}};
  for (const Case& k : cases) {
    EXPECT_EQ(select_neighbors_heuristic(v, cands, k.limit, nullptr), k.want) << k.limit;
    // Passing the flags must give the same choices as testing every pair.
    EXPECT_EQ(select_neighbors_heuristic(v, cands, k.limit, &near), k.want) << k.limit;
  }
}

// Pairs placed just inside and just outside squared distance 1e-4, far from and near the
// origin, must be flagged exactly as comparing every pair flags them.
TEST(AnnBuild, NearDuplicateFlagsEqualThePairwiseTest) {
  // Offsets of 30 and 1000 test float rounding far from the origin. Each third point gets a
  // partner at squared distance 1e-4 times 1 plus or minus 2^-5 through 2^-14, on either side of
  // the cutoff.
  for (float offset : {0.0f, 30.0f, 1000.0f}) {
    for (size_t dim : {2u, 16u}) {
      const uint32_t seed = static_cast<uint32_t>(dim);
      SCOPED_TRACE("offset " + std::to_string(offset) + " dim " + std::to_string(dim) + " seed " +
                   std::to_string(seed));
      std::mt19937 rng(seed);
      std::normal_distribution<float> g(0.0f, 1.0f);
      Vecs pts;
      for (int i = 0; i < 400; ++i) {
        std::vector<float> p(dim);
        for (float& x : p) x = offset + 0.05f * g(rng);
        pts.push_back(p);
        if (i % 3 == 0) {  // a partner at squared distance 1e-4 times (1 +- 1e-3 .. 5e-2)
          std::vector<float> dir(dim);
          float norm = 0;
          for (float& x : dir) {
            x = g(rng);
            norm += x * x;
          }
          const float scale =
              1.0f + (i % 2 ? 1.0f : -1.0f) * std::ldexp(1.0f, -static_cast<int>(rng() % 10) - 5);
          const float len = std::sqrt(1e-4f * scale) / std::sqrt(norm);
          for (size_t j = 0; j < dim; ++j) p[j] += dir[j] * len;
          pts.push_back(p);
        }
      }
      VectorSet v;
      for (const auto& p : pts) v.push(p.data(), p.size());
      std::vector<bool> want(pts.size(), false);
      for (size_t i = 0; i < pts.size(); ++i) {
        for (size_t j = i + 1; j < pts.size(); ++j) {
          if (l2_common(pts[i], pts[j]) < 1e-4f) want[i] = want[j] = true;
        }
      }
      // Both flagged and unflagged points must be plentiful, so neither a constant false nor a
      // constant true would pass.
      ASSERT_GT(std::count(want.begin(), want.end(), true), 20);
      ASSERT_LT(std::count(want.begin(), want.end(), true), static_cast<long>(pts.size()) - 20);
      EXPECT_EQ(near_duplicate_flags(v), want);
    }
  }
}

// Points mirrored about a centre have equal sums of squared distances in exact arithmetic; the
// rounding of the points and of the float distances leaves near-ties that a fast estimate of
// the sums cannot settle. The direct sums decide.
TEST(AnnBuild, MedoidOfNearTiesIsTheDirectSumsOne) {
  for (float offset : {0.0f, 0.5f, 3.0f, 7.0f, 100.0f, 1e4f}) {
    for (uint32_t seed : {11u, 12u, 13u, 14u}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      std::normal_distribution<float> g(0.0f, 1.0f);
      const size_t dim = 8;
      std::vector<Doc> docs;
      for (int i = 0; i < 150; ++i) {
        std::vector<float> p(dim), mirror(dim);
        for (size_t j = 0; j < dim; ++j) {
          const float d = g(rng);
          p[j] = offset + d;
          mirror[j] = offset - d;
        }
        docs.push_back(vec_doc(doc_id(2 * i), p));
        docs.push_back(vec_doc(doc_id(2 * i + 1), mirror));
      }
      const Collection c = collection_of(docs);
      const Nodes nodes = dense_nodes(c.docs());
      // All nodes are eligible, since every vector has length 8.
      std::vector<uint32_t> all(nodes.v.size());
      for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
      EXPECT_EQ(choose_hnsw_entry_ids(collect_dense_nodes(c.store(), "v")).front(),
                naive_medoid(nodes.v, all));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Edge cases of IVF

TEST(AnnBuild, IvfShapes) {
  // n_list 4 on ten vectors: four lists that hold each id once.
  Collection ten =
      collection_of(clustered_docs(21, 10, 4, DocMix{false, false, false, false, false, false}));
  // Ten vectors and four lists: every id must appear exactly once across the lists.
  Json param = obj(R"({"type": 2, "n_list": 4})");
  ASSERT_TRUE(build_index_for_type(ten, "v", &param).ok());
  EXPECT_EQ(centroids_of(param).size(), 4u);
  std::vector<std::string> ids;
  for (const auto& list : postings_of(param)) ids.insert(ids.end(), list.begin(), list.end());
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(doc_id(i));
  EXPECT_EQ(ids, want);
  EXPECT_EQ(postings_of(param).size(), 4u);

  // Three vectors: three centroids.
  const Collection three = collection_of(clustered_docs(22, 3, 4));
  // With no n_list given, the centroid count is capped at the three available vectors.
  param = obj(R"({"type": 2})");
  ASSERT_TRUE(build_ivf_metadata(three, "v", &param).ok());
  EXPECT_EQ(centroids_of(param).size(), 3u);

  // All int8: trained, but no list holds anything.
  std::vector<Doc> quantized =
      clustered_docs(23, 12, 4, DocMix{false, false, false, false, false, false});
  // All vectors are int8: they train after decoding, but none enter a posting list.
  for (Doc& d : quantized) d.vectors["v"] = encode_int8(std::get<DenseVector>(d.vectors["v"]));
  const Collection int8 = collection_of(quantized);
  param = obj(R"({"type": 2, "n_list": 3})");
  ASSERT_TRUE(build_ivf_metadata(int8, "v", &param).ok());
  EXPECT_EQ(centroids_of(param).size(), 3u);
  EXPECT_EQ(postings_of(param), (std::vector<std::vector<std::string>>(3)));

  // No vector at all, and no centroid to assign to.
  const Collection none =
      collection_of({vec_doc("a", std::nullopt), vec_doc("b", SparseVector{{"k", 1.0}})});
  param = obj(R"({"type": 2, "n_list": 3})");
  // The failure must leave the parameter object untouched.
  EXPECT_EQ(build_ivf_metadata(none, "v", &param).error().message,
            "no dense vectors found for field: v");
  EXPECT_EQ(param, obj(R"({"type": 2, "n_list": 3})"));
  EXPECT_EQ(build_ivf_coarse_centroids(none, "w", 3, 0).error().message,
            "no dense vectors found for field: w");
  // Assigning to an empty centroid set is refused, not defaulted.
  const auto empty = build_ivf_postings(ten, "v", {});
  EXPECT_EQ(empty.error().kind, ErrorKind::kInvalidArgument);
  EXPECT_EQ(empty.error().message, "ivf centroids must not be empty");
}

TEST(AnnBuild, IvfRoundsDefaultToThree) {
  const Collection c = collection_of(clustered_docs(24, 300, 6));
  auto centroids = [&](uint64_t n_iters) {
    return build_ivf_coarse_centroids(c, "v", 9, n_iters).value();
  };
  // An n_iters of 0 must equal three rounds. The second check shows that rounds change the result
  // here.
  EXPECT_EQ(centroids(0), centroids(3));
  EXPECT_NE(centroids(0), centroids(1));  // the rounds matter on this data
}

TEST(AnnBuild, FarthestPointSeeds) {
  struct Case {
    Vecs points;
    size_t k;
    Vecs want;
  };
  // Seeding starts from the first point and then takes the farthest. k = 5 is capped at three
  // points. In the last case, (3, 0) is 9 from (0, 0, 7) over their two shared components, and (0,
  // 2, 9) is 8 over three, so (3, 0) wins.
  const Case cases[] = {
      {{{0, 0}, {1, 0}, {10, 0}}, 2, {{0, 0}, {10, 0}}},
      {{{0, 0}, {1, 0}, {10, 0}}, 5, {{0, 0}, {10, 0}, {1, 0}}},
      {{{0, 0}, {1, 0}, {10, 0}}, 0, {}},
      {{}, 3, {}},
      {{{0, 0}, {1, 0}, {-1, 0}}, 2, {{0, 0}, {1, 0}}},          // a tie: the earliest
      {{{0, 0, 7}, {3, 0}, {0, 2, 9}}, 2, {{0, 0, 7}, {3, 0}}},  // over the common length
  };
  for (const Case& k : cases) {
    VectorSet v;
    for (const auto& p : k.points) v.push(p.data(), p.size());
    EXPECT_EQ(choose_diverse_dense_seeds(v, k.k), k.want)
        << k.points.size() << " points, k " << k.k;
  }
}

TEST(AnnBuild, NearestCentroid) {
  struct Case {
    std::vector<float> x;
    Vecs centroids;
    size_t want;
  };
  // No centroids gives index 0. In the tie, (1, 0) and (-1, 0) are both at distance 1, and index 1
  // is earlier. In the last case, (0, 0, 50) compared over two components is at 0, so it beats (1,
  // 0).
  const Case cases[] = {
      {{5, 5}, {}, 0},
      {{5, 5}, {{-9, -9}}, 0},
      {{0, 0}, {{3, 0}, {1, 0}, {-1, 0}}, 1},  // a tie: the earliest
      {{0, 0}, {{0, 0, 50}, {1, 0}}, 0},       // over the common length
  };
  for (const Case& k : cases) {
    EXPECT_EQ(nearest_centroid_idx(k.x.data(), k.x.size(), k.centroids), k.want)
        << k.centroids.size();
  }
}

}  // namespace
}  // namespace nimb
