// The exact pass split over the worker pool answers what one thread answers: the same
// documents, scores and order, for every pool size, with ties across the split points, over
// every row and over the rows an inverted index admits.
#include <gtest/gtest.h>

#include <random>

#include "ann_test_util.h"
#include "model/json_reader.h"
#include "query/scoring.h"
#include "util/worker_pool.h"

namespace nimb {
namespace {

using namespace ann_test;

TEST(ExactScan, AnySplitGivesTheOneThreadAnswer) {
  const uint32_t seed = 53;
  SCOPED_TRACE("seed " + std::to_string(seed));
  // 30,000 x 128 floats is past the size that splits, and so are the 20,000 documents the
  // filter admits; every 97th document repeats the first vector, so equal scores straddle
  // the parts and must keep collection order.
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> first(128);
  for (float& x : first) x = g(rng);
  std::vector<Doc> docs;
  for (int i = 0; i < 30000; ++i) {
    DenseVector v(128);
    if (i % 97 == 0) {
      v = first;
    } else {
      for (float& x : v) x = g(rng);
    }
    docs.push_back(vec_doc(doc_id(i), std::move(v), i % 3 == 0 ? "y" : "x"));
  }
  // With an inverted index on the filtered field, the pass scores only the admitted rows.
  Collection plain = collection_of(docs);
  Collection indexed = collection_of(docs);
  indexed.build_inverted_index("cat", false);
  std::vector<Query> queries;
  for (const char* filter : {"", "cat = 'x'"}) {
    for (bool same_as_first : {false, true}) {
      Query q;
      q.field_name = "v";
      std::vector<double> v(128);
      for (size_t k = 0; k < v.size(); ++k) v[k] = same_as_first ? first[k] : g(rng);
      q.vector = v;
      q.param = parse_json(R"({"type": "hnsw", "is_linear": true})").value();
      if (*filter) q.filter_expr = std::string(filter);
      queries.push_back(q);
    }
  }
  auto run = [&](unsigned threads) {
    WorkerPool pool(threads);
    UsePool use(pool);
    std::vector<std::vector<ScoredPosition>> out;
    for (const Collection* c : {&plain, &indexed}) {
      for (const Query& q : queries) {
        for (uint32_t metric : {kMetricL2, kMetricIp, kMetricCosine}) {
          for (uint64_t topk : {1u, 10u, 300u}) out.push_back(c->query_positions(q, topk, metric));
        }
      }
    }
    return out;
  };
  const auto one = run(1);
  for (unsigned threads : {2u, 3u, 8u}) {
    const auto many = run(threads);
    ASSERT_EQ(many.size(), one.size());
    for (size_t i = 0; i < one.size(); ++i) {
      ASSERT_EQ(many[i].size(), one[i].size()) << threads << " threads, case " << i;
      for (size_t r = 0; r < one[i].size(); ++r) {
        EXPECT_EQ(many[i][r].position, one[i][r].position) << threads << " threads, case " << i;
        EXPECT_EQ(many[i][r].score, one[i][r].score) << threads << " threads, case " << i;
      }
    }
  }
}

}  // namespace
}  // namespace nimb
