// Tests of the Vamana graph build: the worked examples, the same graph as a plain
// transcription of the two passes, thread independence and the builder's errors.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "index/ann_build.h"
#include "ann_test_util.h"
#include "index/index_builder.h"
#include "query/scoring.h"
#include "model/json_reader.h"
#include "util/worker_pool.h"

namespace nimb {
namespace {

using ann_test::clustered_docs;
using ann_test::collection_of;
using ann_test::build_vamana_metadata;
using ann_test::populate_ann_metadata;

Json obj(const char* text) { return parse_json(text).value(); }

// The documented construction, written as plainly as possible: every candidate ranked by a
// full stable sort, distances recomputed by vamana_dist each time they are needed.
std::vector<std::vector<uint32_t>> plain_vamana(const DenseNodes& nodes, uint64_t r, uint64_t l,
                                                double alpha, bool saturate, uint32_t metric,
                                                std::vector<bool>* has_list) {
  const VectorSet& v = nodes.vectors;
  auto d = [&](uint32_t a, uint32_t b) { return vamana_dist(v.data[a], v.len[a], v.data[b], v.len[b], metric); };
  auto rank = [&](uint32_t p, const std::vector<uint32_t>& xs) {
    std::vector<std::pair<uint32_t, float>> c;
    for (uint32_t x : xs) c.emplace_back(x, d(p, x));
    std::stable_sort(c.begin(), c.end(), [](const auto& a, const auto& b) {
      return dist_key(a.second) < dist_key(b.second);
    });
    return c;
  };
  std::vector<std::vector<uint32_t>> adj(v.size());
  has_list->assign(v.size(), false);
  std::vector<uint32_t> eligible;
  for (uint32_t i = 0; i < v.size(); ++i) {
    if (v.len[i] == v.len[0]) eligible.push_back(i);
  }
  for (uint32_t p : eligible) {
    std::vector<uint32_t> others;
    for (uint32_t x : eligible) {
      if (x != p) others.push_back(x);
    }
    const auto cands = rank(p, others);
    adj[p] = robust_prune(p, cands, std::min<uint64_t>(l, cands.size()), v, alpha, r, 750, saturate, metric);
    (*has_list)[p] = true;
  }
  for (uint32_t p : eligible) {
    const std::vector<uint32_t> list = adj[p];
    for (uint32_t x : list) {
      if (std::find(adj[x].begin(), adj[x].end(), p) == adj[x].end()) adj[x].push_back(p);
      if (adj[x].size() > r) {
        const auto cands = rank(x, adj[x]);
        adj[x] = robust_prune(x, cands, cands.size(), v, alpha, r, 750, saturate, metric);
      }
    }
  }
  return adj;
}

Collection points(std::initializer_list<std::vector<float>> vs) {
  std::vector<Doc> docs;
  char id = 'a';
  for (const auto& v : vs) docs.push_back(ann_test::vec_doc(std::string(1, id++), StoredVector(v)));
  return collection_of(docs);
}

TEST(Vamana, ThreePointsOnALine) {
  Collection c = points({{0.0f}, {1.0f}, {2.0f}});
  const DenseNodes nodes = collect_dense_nodes(c.store(), "v");
  const NodeGraph g = build_vamana_graph(nodes, 2, 100, 1.0, false, kMetricL2);
  EXPECT_EQ(g.adj, (std::vector<std::vector<uint32_t>>{{1}, {0, 2}, {1}}));
}

TEST(Vamana, AlphaBelowOneLeavesEveryListEmptyAndSaturationFillsToR) {
  std::vector<Doc> docs = clustered_docs(5, 60, 6, ann_test::DocMix{false, false, false});
  Collection c = collection_of(docs);
  const DenseNodes nodes = collect_dense_nodes(c.store(), "v");
  for (bool saturate : {false, true}) {
    const NodeGraph g = build_vamana_graph(nodes, 4, 100, 0.9, saturate, kMetricL2);
    for (const auto& list : g.adj) EXPECT_TRUE(list.empty()) << "saturate=" << saturate;
  }
  const NodeGraph full = build_vamana_graph(nodes, 4, 10, 1.2, true, kMetricL2);
  for (const auto& list : full.adj) EXPECT_EQ(list.size(), 4u);
}

TEST(Vamana, ZeroCosineDistanceOccludes) {
  // [1, 0] and [2, 0] point the same way: once one is a neighbour of [0, 1], pruning excludes
  // the other (reverse edges of the second pass may still add it).
  Collection c = points({{0.0f, 1.0f}, {1.0f, 0.0f}, {2.0f, 0.0f}});
  const DenseNodes nodes = collect_dense_nodes(c.store(), "v");
  const std::vector<std::pair<uint32_t, float>> cands{{1, 1.0f}, {2, 1.0f}};
  EXPECT_EQ(robust_prune(0, cands, 2, nodes.vectors, 1.2, 4, 750, false, kMetricIp),
            (std::vector<uint32_t>{1}));
  EXPECT_EQ(robust_prune(0, cands, 2, nodes.vectors, 1.2, 4, 750, true, kMetricIp),
            (std::vector<uint32_t>{1, 2}));
}

TEST(Vamana, PruningPicksEachCandidateOnceWhateverAlpha) {
  // With an unbounded alpha the pruning threshold reaches infinity, where an occluded
  // candidate's mark would pass the threshold again.
  Collection c = points({{0.0f, 1.0f}, {1.0f, 0.0f}, {2.0f, 1.0f}});
  const DenseNodes nodes = collect_dense_nodes(c.store(), "v");
  const std::vector<std::pair<uint32_t, float>> cands{{1, 1.0f}, {2, 2.0f}};
  for (double alpha : {1.2, 1e300, std::numeric_limits<double>::infinity()}) {
    const std::vector<uint32_t> got =
        robust_prune(0, cands, 2, nodes.vectors, alpha, 8, 750, false, kMetricL2);
    EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()).size(), got.size()) << alpha;
    EXPECT_LE(got.size(), 2u) << alpha;
  }
}

TEST(Vamana, EqualsThePlainTranscription) {
  struct Case {
    uint32_t metric;
    uint64_t r, l;
    double alpha;
    bool saturate;
  };
  const Case cases[] = {{kMetricL2, 8, 1000, 1.2, false}, {kMetricIp, 6, 20, 1.2, true},
                        {kMetricCosine, 4, 1000, 1.0, false}, {kMetricL2, 5, 30, 2.0, true},
                        {kMetricMipsL2, 3, 1000, 0.9, true}, {kMetricL2, 8, 1000, -1.0, false}};
  // 700 nodes span several distance tiles of the first pass, the last one partial.
  for (const auto& [seed, n] : {std::pair{3u, 180u}, std::pair{4u, 700u}}) {
    ann_test::DocMix mix;
    mix.other_lengths = true;
    Collection c = collection_of(clustered_docs(seed, n, 8, mix));
    const DenseNodes nodes = collect_dense_nodes(c.store(), "v");
    for (const Case& k : cases) {
      const double alpha = k.alpha > 0 ? k.alpha : 1.2;
      std::vector<bool> has_list;
      const auto want = plain_vamana(nodes, k.r, k.l, alpha, k.saturate, k.metric, &has_list);
      const NodeGraph got = build_vamana_graph(nodes, k.r, k.l, k.alpha, k.saturate, k.metric);
      SCOPED_TRACE("seed=" + std::to_string(seed) + " metric=" + std::to_string(k.metric) +
                   " r=" + std::to_string(k.r) + " l=" + std::to_string(k.l));
      EXPECT_EQ(got.adj, want);
      EXPECT_EQ(got.has_list, has_list);
      EXPECT_EQ(got.entries, choose_hnsw_entry_ids(nodes));
    }
  }
}

// Candidate lists as nodes and the bits of their distances, so that NaN equals NaN. A NaN's
// sign and payload depend on which operand the processor propagates, which the compiler may
// swap for a commutative add; every NaN ranks the same, so all are compared as one.
std::vector<std::vector<std::pair<uint32_t, uint32_t>>> bits_of(
    const std::vector<std::vector<std::pair<uint32_t, float>>>& lists) {
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> out(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    for (const auto& [node, d] : lists[i]) {
      out[i].emplace_back(node, std::isnan(d) ? 0x7FC00000u : std::bit_cast<uint32_t>(d));
    }
  }
  return out;
}

// The grouped first pass skips whole groups of candidates by bounds; its lists must be the
// exhaustive pass's on every kind of node set, for every metric and number of groups.
TEST(Vamana, GroupedFirstPassEqualsExhaustive) {
  const uint32_t seed = 20261214;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  auto docs_of = [](const std::vector<std::vector<float>>& vs) {
    std::vector<Doc> docs;
    for (size_t i = 0; i < vs.size(); ++i) docs.push_back(ann_test::vec_doc("n" + std::to_string(i), StoredVector(vs[i])));
    return docs;
  };
  std::vector<std::vector<float>> uniform_set(700, std::vector<float>(6));
  for (auto& v : uniform_set) {
    for (float& x : v) x = uniform(rng);
  }
  std::vector<std::vector<float>> same(300, std::vector<float>{0.5f, -1.0f, 2.0f});
  // Zero vectors, non-finite and huge components, tiny ones, among ordinary ones.
  std::vector<std::vector<float>> odd;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (int i = 0; i < 400; ++i) {
    std::vector<float> v{uniform(rng), uniform(rng), uniform(rng), uniform(rng)};
    if (i % 17 == 3) v = {0, 0, 0, 0};
    if (i % 19 == 4) v[1] = nan;
    if (i % 23 == 5) v[2] = inf;
    if (i % 29 == 6) v[0] = 3e37f;
    if (i % 31 == 7) v = {1e-30f, -1e-30f, 0, 1e-30f};
    if (i % 37 == 8) v = {1e-20f * uniform(rng), 1e-20f, -2e-20f, 1e-19f};  // products underflow
    if (i % 41 == 9) v = {v[0], v[1], v[2], 1e-40f};  // a subnormal component
    odd.push_back(v);
  }
  ann_test::DocMix awkward;
  awkward.other_lengths = true;
  awkward.huge = true;
  const std::vector<std::pair<const char*, std::vector<Doc>>> fixtures = {
      {"clustered", clustered_docs(11, 900, 8, ann_test::DocMix{false, false, false, false, false, false})},
      {"clustered, duplicates, gaps, other lengths, huge", clustered_docs(12, 900, 8, awkward)},
      {"uniform", docs_of(uniform_set)},
      {"all one vector", docs_of(same)},
      {"zero, non-finite, huge and tiny components", docs_of(odd)},
  };
  for (const auto& [name, docs] : fixtures) {
    Collection c = collection_of(docs);
    const DenseNodes nodes = collect_dense_nodes(c.store(), "v");
    for (uint32_t metric : {kMetricL2, kMetricIp, kMetricCosine, kMetricMipsL2}) {
      for (uint64_t l : {uint64_t{12}, uint64_t{1000}}) {
        const NodeGraph want = build_vamana_graph(nodes, 6, l, 1.2, false, metric,
                                                  {CandidateSearch::kExhaustive, 0});
        const auto want_lists = bits_of(vamana_candidates(nodes, l, metric, {CandidateSearch::kExhaustive, 0}));
        for (size_t groups : {size_t{1}, size_t{7}, size_t{60}, size_t{5000}}) {
          SCOPED_TRACE(std::string(name) + " metric=" + std::to_string(metric) +
                       " l=" + std::to_string(l) + " groups=" + std::to_string(groups));
          const NodeGraph got = build_vamana_graph(nodes, 6, l, 1.2, false, metric,
                                                   {CandidateSearch::kGrouped, groups});
          ASSERT_EQ(got.adj, want.adj);
          ASSERT_EQ(got.has_list, want.has_list);
          ASSERT_EQ(bits_of(vamana_candidates(nodes, l, metric, {CandidateSearch::kGrouped, groups})),
                    want_lists);
        }
      }
    }
  }
  // A larger run, where most groups are skipped.
  Collection big = collection_of(clustered_docs(seed, 20000, 16, ann_test::DocMix{true, false, false, false, false, false}));
  const DenseNodes nodes = collect_dense_nodes(big.store(), "v");
  for (uint32_t metric : {kMetricL2, kMetricCosine}) {
    SCOPED_TRACE("20,000 nodes, metric " + std::to_string(metric));
    ASSERT_EQ(bits_of(vamana_candidates(nodes, 60, metric, {CandidateSearch::kGrouped, 0})),
              bits_of(vamana_candidates(nodes, 60, metric, {CandidateSearch::kExhaustive, 0})));
    if (metric != kMetricL2) continue;  // the lists decide the graph; one build shows it
    EXPECT_EQ(build_vamana_graph(nodes, 16, 60, 1.2, false, metric, {CandidateSearch::kGrouped, 0}).adj,
              build_vamana_graph(nodes, 16, 60, 1.2, false, metric, {CandidateSearch::kExhaustive, 0}).adj);
  }
}

TEST(Vamana, SameJsonOnOneAndTwoThreads) {
  Collection c = collection_of(clustered_docs(9, 700, 8));
  auto build = [&](unsigned threads) {
    WorkerPool pool(threads);
    UsePool use(pool);
    Json o = obj(R"({"type": 6, "max_degree": 6, "search_list_size": 40})");
    EXPECT_TRUE(build_vamana_metadata(c, "v", &o).ok());
    return o;
  };
  EXPECT_EQ(build(1), build(2));
}

// The second pass's reverse edges run on owner threads, each list changed only by its owner
// in node order: the graph must be the one-thread graph for any number of threads, also with
// a small R (a prune at almost every edge) and with saturation.
TEST(Vamana, ReverseEdgesGiveTheSameGraphOnAnyThreadCount) {
  const uint32_t seed = 31;
  SCOPED_TRACE("seed " + std::to_string(seed));
  Collection c = collection_of(clustered_docs(seed, 3000, 16, ann_test::DocMix{true, false, false, false, false, false}));
  const DenseNodes nodes = collect_dense_nodes(c.store(), "v");
  for (uint32_t metric : {kMetricL2, kMetricCosine}) {
    for (uint64_t r : {uint64_t{4}, uint64_t{24}}) {
      for (bool saturate : {false, true}) {
        SCOPED_TRACE("metric " + std::to_string(metric) + " r " + std::to_string(r) +
                     (saturate ? " saturated" : ""));
        VamanaFirstPass one{CandidateSearch::kAuto, 0, 1};
        const NodeGraph want = build_vamana_graph(nodes, r, 40, 1.2, saturate, metric, one);
        for (unsigned threads : {2u, 3u, 7u}) {
          VamanaFirstPass many{CandidateSearch::kAuto, 0, threads};
          const NodeGraph got = build_vamana_graph(nodes, r, 40, 1.2, saturate, metric, many);
          ASSERT_EQ(got.adj, want.adj) << threads << " threads";
          ASSERT_EQ(got.has_list, want.has_list) << threads << " threads";
        }
      }
    }
  }
}

TEST(Vamana, MetadataErrorsChangeNothingAndOtherLengthsGetNoList) {
  Collection c = points({{0.0f, 0.0f}, {1.0f, 0.0f}, {5.0f}});
  for (const char* text : {R"({"type": 6, "max_degree": 0})", R"({"type": 6, "metric_type": 5})"}) {
    Json o = obj(text);
    const Status s = populate_ann_metadata(c, "v", &o);
    EXPECT_EQ(s.error().kind, ErrorKind::kInvalidArgument) << text;
    EXPECT_EQ(o, obj(text));
  }
  for (double alpha : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    Json o = obj(R"({"type": 6})");
    o.as_object().insert_or_assign("alpha", Json(alpha));
    const Status s = populate_ann_metadata(c, "v", &o);
    EXPECT_EQ(s.error().kind, ErrorKind::kInvalidArgument) << alpha;
    EXPECT_EQ(o.find("graph"), nullptr);
  }
  Json o = obj(R"({"type": 6, "metric_type": 1})");
  ASSERT_TRUE(populate_ann_metadata(c, "v", &o).ok());
  EXPECT_EQ(o.find("graph")->find("adj")->as_object().count("c"), 0u);
  EXPECT_EQ(*o.find("graph")->find("adj"), obj(R"({"a": ["b"], "b": ["a"]})"));
}

}  // namespace
}  // namespace nimb
