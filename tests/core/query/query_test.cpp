// Single-query execution at the engine level: scan plans, the allow-set from inverted
// indexes, the matrix cache under writes, quantized entries and their matrices, ties and
// radius.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/collection.h"
#include "query/scan.h"
#include "model/json_reader.h"
#include "query/scoring.h"
#include "model/quantize.h"

namespace nimb {
namespace {

// A null cat means the document gets no cat field at all, as opposed to a field holding null.
Doc vec_doc(std::string id, DenseVector v, Json cat = Json()) {
  Doc d;
  d.id = std::move(id);
  d.vectors["v"] = std::move(v);
  if (!cat.is_null()) d.fields["cat"] = std::move(cat);
  return d;
}

// The prefix is taken by value, so appending to it leaves the caller's string alone: doc_id("d",
// 12) gives "d12".
std::string doc_id(std::string prefix, uint64_t i) { return prefix.append(std::to_string(i)); }

// The query targets column v and has no parameter or filter.
Query dense_query(std::vector<double> v) {
  Query q;
  q.field_name = "v";
  q.vector = std::move(v);
  return q;
}

std::vector<std::string> ids_of(const std::vector<Doc>& docs) {
  std::vector<std::string> out;
  for (const Doc& d : docs) out.push_back(d.id);
  return out;
}

// Builds a JSON object from brace-enclosed key and value pairs, so test parameters read like JSON.
Json obj(std::initializer_list<std::pair<const std::string, Json>> kv) { return Json(Json::Object(kv)); }

TEST(ScanPlan, BudgetsFromMergedParameters) {
  Query q;
  struct Case {
    std::optional<Json> merged;
    size_t n;
    size_t budget, offset;
    bool linear, radius;
  };
  // With 50 documents: no parameter, or an unrecognised type code, leaves the budget at all 50. ef
  // 0 still yields a budget of 1. A linear scan or the refiner keeps all 50 despite ef 20. An
  // offset of 99 is clamped to 50. A radius with no documents still yields a budget of 1 and sets
  // has_radius.
  const Case cases[] = {
      {std::nullopt, 50, 50, 0, false, false},
      {obj({{"type", Json(3u)}}), 50, 50, 0, false, false},
      {obj({{"type", Json(1u)}, {"ef_construction", Json(20u)}}), 50, 20, 0, false, false},
      {obj({{"type", Json("hnsw")}, {"ef", Json(0u)}}), 50, 1, 0, false, false},
      {obj({{"type", Json("hnsw")}, {"ef", Json(20u)}, {"is_linear", Json(true)}}), 50, 50, 0, true, false},
      {obj({{"type", Json("hnsw")}, {"ef", Json(20u)}, {"is_using_refiner", Json(true)}}), 50, 50, 0, false, false},
      {obj({{"type", Json("hnsw")}, {"ef", Json(10u)}, {"prefetch_lines", Json(2u)}}), 50, 26, 0, false, false},
      {obj({{"is_linear", Json(true)}, {"prefetch_offset", Json(10u)}}), 50, 50, 10, true, false},
      {obj({{"prefetch_offset", Json(99u)}}), 50, 50, 50, false, false},
      {obj({{"radius", Json(0.0)}}), 0, 1, 0, false, true},
  };
  for (const Case& c : cases) {
    // q is a default query, so the plan depends only on the merged parameter and the document
    // count.
    ScanPlan p = compute_scan_plan(q, c.n, c.merged);
    // Each failure is labelled with the parameter serialised as JSON, or "none".
    const std::string what = c.merged ? json_to_string(*c.merged) : "none";
    EXPECT_EQ(p.candidate_budget, c.budget) << what;
    EXPECT_EQ(p.prefetch_offset, c.offset) << what;
    EXPECT_EQ(p.is_linear, c.linear) << what;
    EXPECT_EQ(p.has_radius, c.radius) << what;
  }
}

TEST(ScanPlan, MergeLaysQueryKeysOverIndexKeys) {
  Json index = obj({{"type", Json(1u)}, {"ef_construction", Json(500u)}, {"metric_type", Json(2u)}});
  // The query's "type" replaces the index's, and the keys only the index has are kept. The
  // expected string lists the keys sorted.
  std::optional<Json> merged = merge_query_param(obj({{"type", Json("hnsw")}, {"ef", Json(8u)}}), &index);
  EXPECT_EQ(json_to_string(*merged),
            R"({"ef":8,"ef_construction":500,"metric_type":2,"type":"hnsw"})");
  // A query parameter that is not an object is returned as it is, and the index object is ignored.
  EXPECT_EQ(json_to_string(*merge_query_param(Json(5u), &index)), "5");
  EXPECT_FALSE(merge_query_param(std::nullopt, nullptr));
}

TEST(Query, MatchesExhaustiveScoringWithTiesInCollectionOrder) {
  CollectionSchema schema{"c", {}, {VectorSchema{"v", DataType::kVectorFp32, 3, std::nullopt}}};
  Collection c(schema);
  std::mt19937 rng(17);
  // Three coordinates drawn from five values allow only 125 distinct vectors among 300 documents,
  // so many scores tie.
  std::uniform_int_distribution<int> small(-2, 2);  // few distinct values: many ties
  std::vector<Doc> docs;
  for (int i = 0; i < 300; ++i) {
    docs.push_back(vec_doc(doc_id("d", i),
                           {float(small(rng)), float(small(rng)), float(small(rng))}));
  }
  c.insert(docs);
  for (uint32_t metric : {kMetricL2, kMetricIp, kMetricCosine}) {
    Query q = dense_query({1.0, -1.0, 0.5});
    std::vector<std::pair<double, size_t>> all;
    for (size_t i = 0; i < docs.size(); ++i) {
      const auto& v = std::get<DenseVector>(docs[i].vectors["v"]);
      float qv[3] = {1.0f, -1.0f, 0.5f};
      all.push_back({score(qv, 3, v.data(), 3, metric), i});
    }
    // stable_sort keeps equal scores in index order. The engine must break ties the same way, by
    // collection order.
    std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first > b.first; });
    // Positions are returned instead of documents, so the comparison is against indices into docs.
    auto hits = c.query_positions(q, 25, metric);
    ASSERT_EQ(hits.size(), 25u);
    for (size_t k = 0; k < hits.size(); ++k) {
      EXPECT_EQ(hits[k].position, all[k].second) << "metric " << metric << " rank " << k;
      EXPECT_EQ(hits[k].score, all[k].first);
    }
  }
}

TEST(Query, AllowSetFromInvertedIndexAndExactEquality) {
  CollectionSchema schema{"c", {FieldSchema{"cat", DataType::kInt64, false, std::nullopt}},
                          {VectorSchema{"v", DataType::kVectorFp32, 1, std::nullopt}}};
  Collection c(schema);
  c.insert({vec_doc("a", {1}, Json(1)), vec_doc("b", {2}, Json(2)), vec_doc("c", {3}, Json(1)),
            vec_doc("d", {4}, Json(1.0))});
  Query q = dense_query({1.0});
  // The equality filter holds the integer 1. Document d stores 1.0, and by the expected ids that
  // does not count as equal.
  q.filter = StringMap<Json>{{"cat", Json(1)}};
  // 1.0 is not 1: the float-valued document is excluded with and without the index.
  EXPECT_EQ(ids_of(c.query(q, 10, kMetricIp)), (std::vector<std::string>{"c", "a"}));
  c.build_inverted_index("cat", false);
  EXPECT_EQ(ids_of(c.query(q, 10, kMetricIp)), (std::vector<std::string>{"c", "a"}));
  // The candidate count reflects the allow-set.
  EXPECT_EQ(c.telemetry->ann_candidates_scanned_max.load(), 4u);
  // The maximum of 4 was set by the first query, which scanned every document without an index.
  // With the index built, a query adds only the two allowed documents, a and c, to the total.
  auto before = c.telemetry->ann_candidates_scanned_total.load();
  c.query(q, 10, kMetricIp);
  EXPECT_EQ(c.telemetry->ann_candidates_scanned_total.load() - before, 2u);
}

// Hits with and without inverted indexes must be identical: over repeated ids, entries
// outside the matrix, deletes, windows and filter texts that only sometimes use the index.
TEST(Query, AllowSetsNeverChangeResults) {
  const unsigned seed = 4242;
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937 rng(seed);
  CollectionSchema schema{"c", {FieldSchema{"cat", DataType::kString, true, std::nullopt}},
                          {VectorSchema{"v", DataType::kVectorFp32, 0, std::nullopt}}};
  // The index is built before any write, so every insert, delete and update must keep it current
  // for the results to match.
  Collection plain(schema), indexed(schema);
  indexed.build_inverted_index("cat", false);
  const char* cats[] = {"x", "y", "z"};
  std::vector<Doc> docs;
  for (int i = 0; i < 600; ++i) {
    // Positions 0, 97, ..., 582 get three-element vectors. That makes seven rows of another
    // length, which live outside the matrix.
    DenseVector v(i % 97 == 0 ? 3 : 4);  // a few of another length live outside the matrix
    for (float& f : v) f = static_cast<float>(static_cast<int>(rng() % 7) - 3);
    // Every tenth id repeats an earlier one.
    std::string id = "d";
    // Ids ending in 9 reuse a random earlier number from 0 to i, so some inserts repeat an id.
    id += std::to_string(i % 10 == 9 ? rng() % (i + 1) : i);
    // About one document in five has no cat, which the null filter case reaches.
    docs.push_back(vec_doc(id, std::move(v), rng() % 5 == 0 ? Json() : Json(cats[rng() % 3])));
  }
  const size_t half = docs.size() / 2;
  // Both collections receive the same sequence of writes, so any difference in hits can only come
  // from the index.
  for (Collection* c : {&plain, &indexed}) {
    // The first half ends up quantized, outside the matrix; the rest are matrix rows.
    c->insert(std::vector<Doc>(docs.begin(), docs.begin() + half));
    c->quantize_field_int8("v");
    c->insert(std::vector<Doc>(docs.begin() + half, docs.end()));
    c->delete_ids({"d5", "d77", "d400"});
    c->upsert({vec_doc("d12", {1, 1, 1, 1}, Json("x"))});
    c->update({vec_doc("d419", {2, -2, 0, 1}, Json("y"))});
  }
  struct Case {
    const char* filter_expr;
    std::optional<std::string> equality;
    const char* param;  // JSON of the query parameter, or nullptr
  };
  // The cases cover an equality alone, an expression alone, an expression naming a field no
  // document has, a disjunction, null, an expression combined with an equality and a window, an
  // expression with an offset, and an expression and equality that disagree.
  const Case cases[] = {
      {nullptr, "x", nullptr},
      {"cat = 'y'", std::nullopt, nullptr},
      {"cat = 'y' and v_missing = 1", std::nullopt, nullptr},
      {"cat = 'x' or cat = 'y'", std::nullopt, nullptr},
      {"cat = null", std::nullopt, nullptr},
      {"cat = 'z'", "z", R"({"type": "hnsw", "ef": 100})"},               // window of 100
      {"cat = 'z'", std::nullopt, R"({"type": "hnsw", "ef": 300, "prefetch_offset": 50})"},
      {"cat = 'x'", "y", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.filter_expr ? k.filter_expr : "-") + " / " + k.equality.value_or("-"));
    Query q = dense_query({1.0, -1.0, 2.0, 0.5});
    if (k.filter_expr) q.filter_expr = k.filter_expr;
    if (k.equality) q.filter = StringMap<Json>{{"cat", Json(*k.equality)}};
    if (k.param) q.param = parse_json(k.param).value();
    for (uint32_t metric : {kMetricIp, kMetricL2, kMetricCosine}) {
      // topk 700 exceeds the 600 documents, so every matching hit is compared, not only the head
      // of the list.
      for (uint64_t topk : {5u, 700u}) {
        const auto want = plain.query_positions(q, topk, metric);
        const auto got = indexed.query_positions(q, topk, metric);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].position, want[i].position) << i;
          ASSERT_EQ(got[i].score, want[i].score) << i;
        }
      }
    }
  }
}

TEST(Query, MatrixFollowsWritesAndQuantizedEntriesAreDecoded) {
  CollectionSchema schema{"c", {}, {VectorSchema{"v", DataType::kVectorFp32, 2, std::nullopt}}};
  Collection c(schema);
  c.insert({vec_doc("a", {1, 0}), vec_doc("b", {0, 1})});
  Query q = dense_query({1.0, 0.0});
  EXPECT_EQ(ids_of(c.query(q, 1, kMetricIp)), (std::vector<std::string>{"a"}));
  // Document a now scores -1, so b, with score 0, takes the top place.
  c.upsert({vec_doc("a", {-1, 0})});  // replaced in place
  EXPECT_EQ(ids_of(c.query(q, 1, kMetricIp)), (std::vector<std::string>{"b"}));
  c.insert({vec_doc("e", {5, 0})});  // appended
  EXPECT_EQ(ids_of(c.query(q, 1, kMetricIp)), (std::vector<std::string>{"e"}));
  Doc patch;
  patch.id = "e";
  // 127 * (1/127) decodes to about 1, so e becomes roughly {-1, 0}.
  patch.vectors["v"] = DenseInt8{{-127, 0}, 1.0f / 127.0f};  // re-encoded by an update
  c.update({patch});
  auto hits = c.query(q, 3, kMetricIp);
  // a and e both score about -1, and a comes first. The near check confirms that e's int8 entry is
  // decoded before scoring.
  EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"b", "a", "e"}));
  EXPECT_NEAR(*hits[2].score, -1.0, 1e-6);
  c.delete_ids({"b"});  // positions shift
  // Deleting b shifts later positions down, and the matrix must follow or stale rows would be
  // scored.
  EXPECT_EQ(ids_of(c.query(q, 3, kMetricIp)), (std::vector<std::string>{"a", "e"}));
}

// Points around a few random centres, as embeddings cluster.
DenseVector clustered(std::mt19937& rng, const std::vector<DenseVector>& centres) {
  // The noise has standard deviation 0.3 around a randomly chosen centre, so neighbouring points
  // score close together.
  std::normal_distribution<float> noise(0.0f, 0.3f);
  DenseVector v = centres[rng() % centres.size()];
  for (float& x : v) x += noise(rng);
  return v;
}

// The hits of a dense query by brute force: every stored vector in the window decoded and
// scored by score(), stable by position.
std::vector<ScoredPosition> brute_force(const std::vector<Doc>& docs, const std::vector<float>& q,
                                        size_t begin, size_t end, uint64_t topk, uint32_t metric) {
  std::vector<ScoredPosition> all;
  // The window is clamped to the list's end, so a budget that reaches past it is harmless.
  for (size_t pos = begin; pos < std::min(end, docs.size()); ++pos) {
    const StoredVector* v = docs[pos].vector("v");
    std::optional<std::vector<float>> d = v ? decode_dense_f32(*v) : std::nullopt;
    // An entry without column v, or one that does not decode to floats, is skipped rather than
    // scored.
    if (!d) continue;
    const float s = score(q.data(), q.size(), d->data(), d->size(), metric);
    all.push_back({pos, static_cast<double>(s)});
  }
  // stable_sort keeps equal scores in position order, as the engine is expected to.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });
  if (all.size() > topk) all.resize(topk);
  return all;
}

// A quantized column whose rows span several scan blocks, then deletes (positions shift),
// fresh float rows, replacements across stores and a vector of another length: every query
// equals the brute force over the decoded vectors, position for position and score for score.
// Long rows make both the encoded and the float matrix span several chunks.
TEST(Query, EncodedRowsScoreAsTheirDecodedVectors) {
  const uint32_t seed = 23;
  SCOPED_TRACE("seed " + std::to_string(seed));
  struct Case {
    const char* name;
    // A pointer to the member function that re-encodes the column, so each case can pick its
    // quantizer.
    void (Collection::*quantize)(std::string_view);
    RowEncoding encoding;
    uint32_t dim;
  };
  // An odd dimension of 37 leaves a tail for any vector width. 2048 makes the rows long enough
  // that the matrices span several chunks.
  const Case cases[] = {{"int8", &Collection::quantize_field_int8, kRowInt8, 37},
                        {"fp16", &Collection::quantize_field_fp16, kRowFp16, 37},
                        {"int4", &Collection::quantize_field_int4, kRowInt4, 37},
                        {"fp16 long rows", &Collection::quantize_field_fp16, kRowFp16, 2048}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Reseeding for each case makes every case reproducible on its own, whatever ran before it.
    std::mt19937 rng(seed);
    std::normal_distribution<float> wide(0.0f, 2.0f);
    std::vector<DenseVector> centres(4, DenseVector(tc.dim));
    for (DenseVector& centre : centres) {
      for (float& x : centre) x = wide(rng);
    }
    const VectorSchema column_schema{"v", DataType::kVectorFp32, tc.dim, std::nullopt};
    Collection c(CollectionSchema{"c", {}, {column_schema}});
    std::vector<Doc> docs;
    for (int i = 0; i < 700; ++i) {
      docs.push_back(vec_doc(doc_id("d", i), clustered(rng, centres)));
    }
    c.insert(docs);
    (c.*tc.quantize)("v");
    std::vector<std::string> gone;
    // The sixty ids are random, so some repeat and some may already be gone by the time they are
    // deleted.
    for (int i = 0; i < 60; ++i) gone.push_back(doc_id("d", rng() % 700));
    c.delete_ids(gone);
    std::vector<Doc> more;
    for (int i = 0; i < 300; ++i) {
      more.push_back(vec_doc(doc_id("n", i), clustered(rng, centres)));
    }
    c.insert(more);
    // d400 is replaced by a two-element vector, the entry of another length mentioned above the
    // test.
    c.upsert({vec_doc("d3", clustered(rng, centres)), vec_doc("d400", {1.0f, 2.0f})});
    Doc quantized;
    quantized.id = "d5";
    // d5 is updated with an int8 entry encoded here rather than by the column quantizer.
    quantized.vectors["v"] = encode_int8(clustered(rng, centres));
    c.update({quantized});
    const VectorColumn& column = *c.store().column("v");
    // These guards make sure the scenario really spans several scan blocks in both the encoded and
    // the float matrix, rather than passing on a small case.
    ASSERT_GT(column.matrix(tc.encoding).size(), 512u);
    ASSERT_GT(column.row_count(), 300u);
    if (tc.dim == 2048) {
      ASSERT_GT(column.matrix(tc.encoding).size(), column.matrix(tc.encoding).chunk_rows());
      ASSERT_GT(column.row_count(), column.matrix(kRowF32).chunk_rows());
    }

    // brute_force treats an index into this list as a position, so the list must come in position
    // order.
    const std::vector<Doc> stored = c.docs();
    const size_t n = stored.size();
    struct Window {
      size_t offset, budget;
    };
    // The windows are the whole store, a prefix, a middle slice from 250 to 450, and an offset of
    // 600 whose budget reaches far past the end.
    for (const Window w : {Window{0, n}, Window{0, 300}, Window{250, 200}, Window{600, 10000}}) {
      // The shorter query, five elements short, exercises scoring over the common prefix.
      for (size_t nq : {size_t{tc.dim}, size_t{tc.dim - 5}}) {
        DenseVector qf = clustered(rng, centres);
        qf.resize(nq);
        Query q = dense_query(std::vector<double>(qf.begin(), qf.end()));
        // ef sets the budget and prefetch_offset sets the start, the same keys compute_scan_plan
        // reads.
        q.param = obj({{"type", Json("hnsw")}, {"ef", Json(uint64_t{w.budget})},
                       {"prefetch_offset", Json(uint64_t{w.offset})}});
        for (uint32_t metric : {kMetricL2, kMetricIp, kMetricCosine}) {
          for (uint64_t topk : {10u, 1000u}) {
            const auto got = c.query_positions(q, topk, metric);
            const auto want = brute_force(stored, qf, w.offset, w.offset + w.budget, topk, metric);
            const std::string what = "window " + std::to_string(w.offset) + "+" +
                                     std::to_string(w.budget) + " nq " + std::to_string(nq) +
                                     " metric " + std::to_string(metric) + " topk " +
                                     std::to_string(topk);
            ASSERT_EQ(got.size(), want.size()) << what;
            for (size_t k = 0; k < got.size(); ++k) {
              ASSERT_EQ(got[k].position, want[k].position) << what << " rank " << k;
              ASSERT_EQ(got[k].score, want[k].score) << what << " rank " << k;
            }
          }
        }
      }
    }
  }
}

TEST(Query, RadiusFiltersByMetricDirection) {
  CollectionSchema schema{"c", {}, {VectorSchema{"v", DataType::kVectorFp32, 1, std::nullopt}}};
  Collection c(schema);
  c.insert({vec_doc("pos", {2}), vec_doc("neg", {-2})});
  Query q = dense_query({1.0});
  q.param = obj({{"type", Json("hnsw")}, {"radius", Json(0.0)}});
  // With radius 0, IP keeps only pos, which scores 2, and drops neg, which scores -2.
  EXPECT_EQ(ids_of(c.query(q, 10, kMetricIp)), (std::vector<std::string>{"pos"}));
  // Under L2 both are kept although their scores, -1 and -9, lie below 0, so for L2 the radius
  // does not act as a lower bound on the score.
  EXPECT_EQ(c.query(q, 10, kMetricL2).size(), 2u);  // L2 scores are never above 0
}

}  // namespace
}  // namespace nimb
