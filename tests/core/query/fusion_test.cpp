// Tests of multi-query fusion and score normalisation at the engine level: reciprocal rank
// and weighted fusion, per-list normalisation, filters filled from the record, sub-query
// sizes, ties and NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/collection.h"
#include "query/scoring.h"

namespace nimb {
namespace {

Doc vec_doc(std::string id, DenseVector a, DenseVector b, Json cat = Json()) {
  Doc d;
  d.id = std::move(id);
  d.vectors["a"] = std::move(a);
  d.vectors["b"] = std::move(b);
  if (!cat.is_null()) d.fields["cat"] = std::move(cat);
  return d;
}

SubQuery sub(std::string column, std::vector<double> v, uint64_t topk = 10, double weight = 1.0) {
  SubQuery s;
  s.query.field_name = std::move(column);
  s.query.vector = std::move(v);
  // A linear pass over every document: the default parameter would bound the window.
  s.query.param = Json(Json::Object{{"type", Json("hnsw")}, {"is_linear", Json(true)}});
  s.topk = topk;
  s.weight = weight;
  return s;
}

// Column a ranks x, y, z; column b ranks y, z, x (inner product).
Collection sample() {
  CollectionSchema schema{"c", {FieldSchema{"cat", DataType::kString, true, std::nullopt}},
                          {VectorSchema{"a", DataType::kVectorFp32, 1, std::nullopt},
                           VectorSchema{"b", DataType::kVectorFp32, 1, std::nullopt}}};
  Collection c(schema);
  c.insert({vec_doc("x", {3}, {1}, Json("k")), vec_doc("y", {2}, {3}, Json("k")),
            vec_doc("z", {1}, {2})});
  return c;
}

std::vector<std::pair<std::string, double>> ranked(const std::vector<Doc>& docs) {
  std::vector<std::pair<std::string, double>> out;
  for (const Doc& d : docs) out.emplace_back(d.id, *d.score);
  return out;
}

TEST(Fusion, ReciprocalRank) {
  Collection c = sample();
  MultiQuery m;
  m.fusion = "rrf";
  m.queries = {sub("a", {1}), sub("b", {1})};
  m.topk = 10;
  const auto got = ranked(c.multi_query(m, kMetricIp));
  ASSERT_EQ(got.size(), 3u);
  // y: 2nd and 1st; x: 1st and 3rd; z: 3rd and 2nd.
  EXPECT_EQ(got[0], std::make_pair(std::string("y"), 1.0 / 62 + 1.0 / 61));
  EXPECT_EQ(got[1], std::make_pair(std::string("x"), 1.0 / 61 + 1.0 / 63));
  EXPECT_EQ(got[2], std::make_pair(std::string("z"), 1.0 / 63 + 1.0 / 62));
  m.topk = 1;
  m.rank_constant = 0.0;
  EXPECT_EQ(ranked(c.multi_query(m, kMetricIp)), (std::vector<std::pair<std::string, double>>{{"y", 1.5}}));
}

TEST(Fusion, WeightedWithNormalisationAndFilters) {
  Collection c = sample();
  MultiQuery m;
  m.normalization = "minmax";
  m.queries = {sub("a", {1}, 10, 2.0), sub("b", {1})};
  m.topk = 10;
  // a: x 1, y 0.5, z 0 (x2); b: y 1, z 0.5, x 0.
  auto got = ranked(c.multi_query(m, kMetricIp));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"x", 2.0}, {"y", 2.0}, {"z", 0.5}}));
  // The record's filter fills a sub-query without one; a sub-query's own filter stays.
  m.filter_expr = "cat = 'k'";
  got = ranked(c.multi_query(m, kMetricIp));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "x");
  m.queries[1].query.filter_expr = "cat = 'nothing'";
  got = ranked(c.multi_query(m, kMetricIp));
  // Sub-query a alone, normalised over its two hits x and y.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"x", 2.0}, {"y", 0.0}}));
}

TEST(Fusion, SubQueryTopkAndDefaultParameter) {
  Collection c = sample();
  MultiQuery m;
  m.fusion = "rrf";
  SubQuery only = sub("b", {1}, 0);  // 0 acts as 1
  m.queries = {only};
  m.topk = 10;
  EXPECT_EQ(ranked(c.multi_query(m, kMetricIp)).size(), 1u);
  // Without a parameter, the window is the first max(topk, 1) documents: z is never seen.
  m.queries[0].query.param.reset();
  m.queries[0].topk = 2;
  const auto got = ranked(c.multi_query(m, kMetricIp));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "y");
  EXPECT_EQ(got[1].first, "x");
}

TEST(Fusion, NaNRanksLastAndTiesKeepFirstSight) {
  Collection c = sample();
  MultiQuery m;  // weighted, no normalisation: overflowing sums give NaN
  const double big = std::numeric_limits<double>::max();
  // x gets 3 x big (infinite) and then 3 x -big: NaN; y and z only the scores of column b.
  m.queries = {sub("a", {1}, 1, big), sub("a", {1}, 1, -big), sub("b", {1})};
  m.topk = 10;
  const auto got = ranked(c.multi_query(m, kMetricIp));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(std::string("y"), 3.0));
  EXPECT_EQ(got[1], std::make_pair(std::string("z"), 2.0));
  EXPECT_EQ(got[2].first, "x");
  EXPECT_TRUE(std::isnan(got[2].second));
  // Equal fused scores: the order in which the documents were first seen.
  MultiQuery ties;
  ties.fusion = "rrf";
  ties.queries = {sub("a", {1}, 1), sub("b", {1}, 1)};  // x first in a, y first in b
  ties.topk = 10;
  const auto tied = ranked(c.multi_query(ties, kMetricIp));
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_EQ(tied[0].first, "x");
  EXPECT_EQ(tied[1].first, "y");
  EXPECT_EQ(tied[0].second, tied[1].second);
}

TEST(Scores, Normalisation) {
  struct Case {
    const char* mode;
    std::vector<double> in, out;
  };
  const Case cases[] = {
      {"minmax", {2, 4, 6}, {0, 0.5, 1}},
      {"minmax", {5}, {0}},
      {"zscore", {1, 3}, {-1, 1}},
      {"none", {2, 4}, {2, 4}},
      {"other", {2, 4}, {2, 4}},
  };
  for (const Case& k : cases) {
    std::vector<double> s = k.in;
    normalize_scores(&s, k.mode);
    EXPECT_EQ(s, k.out) << k.mode;
  }
  std::vector<Doc> docs(2);
  docs[0].score = 1.0;  // the other has none: counts as 0
  normalize_scores(&docs, "minmax");
  EXPECT_EQ(docs[0].score, 1.0);
  EXPECT_EQ(docs[1].score, 0.0);
}

}  // namespace
}  // namespace nimb
