// Graph and IVF candidates at query time: against a cold copy after each write and transcribed
// walks and probes; bounds, allow-sets, routing, hand-edited metadata, overflowing scores.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <queue>
#include <set>

#include "index/ann_build.h"
#include "ann_test_util.h"
#include "index/index_builder.h"
#include "query/ann.h"
#include "query/scan.h"
#include "query/scoring.h"
#include "model/json_reader.h"
#include "model/json_writer.h"

namespace nimb {
namespace {

using namespace ann_test;

// Parses a literal the test relies on, and takes its value directly.
Json obj(const char* text) { return parse_json(text).value(); }

// Builds a dense query on the column, with its float components widened to double. A non-null cat
// adds an equality filter on the "cat" field.
Query dense_query(std::string column, const std::vector<float>& v,
                  std::optional<Json> param = std::nullopt, const char* cat = nullptr) {
  Query q;
  q.field_name = std::move(column);
  q.vector = std::vector<double>(v.begin(), v.end());
  q.param = std::move(param);
  if (cat != nullptr) q.filter = StringMap<Json>{{"cat", Json(cat)}};
  return q;
}

std::string describe(const Query& q) {
  // A label for failure messages. It shows only the filter's first entry, the only one dense_query
  // ever sets.
  std::string s = q.id ? "id " + *q.id : "vector";
  if (q.param) s += " " + json_to_string(*q.param);
  if (q.filter) s += " cat=" + q.filter->begin()->second.as_string();
  return s;
}

// A collection with its graph or IVF metadata built from param and an inverted index on cat.
Collection built(const std::vector<Doc>& docs, const char* param) {
  // Writes the graph or IVF metadata into the column's index_param, then indexes the cat field so
  // that filters can use it.
  Collection c = collection_of(docs, obj(param));
  EXPECT_TRUE(rebuild_all_ann_metadata(c).ok());
  c.build_inverted_index("cat", false);
  return c;
}

// The same schema and documents, in the same order, read afresh.
Collection cold_copy(const Collection& c) {
  // Built only from the schema, with its stored metadata, and the documents. Any state the warm
  // collection carried through its writes is absent, so equal answers show that state was kept in
  // step.
  Collection cold(c.schema, c.docs());
  cold.build_inverted_index("cat", false);
  return cold;
}

// The column's index_param as stored, metadata included.
Json stored_param(const Collection& c) { return *c.schema.vectors[0].index_param_json(); }
// Replaces the stored index_param and reports the change through ann_metadata_changed, so the
// queries that follow see the edited metadata.
void set_stored_param(Collection& c, Json param) {
  c.schema.vectors[0].set_index(std::move(param));
  c.ann_metadata_changed();
}

struct Routes {
  // Telemetry counters: queries routed to the graph, to IVF and to a linear scan, plus the total
  // number of candidates scored.
  uint64_t hnsw, ivf, linear, scanned;
};
Routes routes(const Collection& c) {
  const QueryTelemetry& t = *c.telemetry;
  return {t.ann_hnsw_query_count.load(), t.ann_ivf_query_count.load(),
          t.ann_linear_query_count.load(), t.ann_candidates_scanned_total.load()};
}
// The counters only grow, so the reading after a query minus the reading before gives what that
// query added.
Routes operator-(const Routes& a, const Routes& b) {
  return {a.hnsw - b.hnsw, a.ivf - b.ivf, a.linear - b.linear, a.scanned - b.scanned};
}
std::string route_name(const Routes& d) {
  // hnsw is named first, then ivf, then linear, and "none" when no counter moved.
  return d.hnsw ? "hnsw" : d.ivf ? "ivf" : d.linear ? "linear" : "none";
}

// The document's exact score from whatever dense entry it holds (NaN when it has none).
float exact_score(const Doc& d, const std::string& column, const std::vector<float>& q,
                  uint32_t metric) {
  // Empty when the document holds no dense entry on the column. The score is then NaN, to match a
  // query's NaN score.
  const std::optional<std::vector<float>> v = d.decode_dense_f32(column);
  if (!v) return std::numeric_limits<float>::quiet_NaN();
  return score(q.data(), q.size(), v->data(), v->size(), metric);
}

void expect_same_hits(const std::vector<ScoredPosition>& got,
                      const std::vector<ScoredPosition>& want, const std::string& what) {
  // Positions must match rank for rank. Scores must be equal, or both NaN, since NaN never equals
  // itself.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].position, want[i].position) << what << " rank " << i;
    ASSERT_TRUE(got[i].score == want[i].score ||
                (std::isnan(got[i].score) && std::isnan(want[i].score)))
        << what << " rank " << i;
  }
}

// What every answer satisfies: at most topk distinct documents, each with its exact score, best
// first and NaN last.
void expect_sane(const Collection& c, const Query& q, const std::vector<ScoredPosition>& hits,
                 uint64_t topk, uint32_t metric) {
  const std::vector<Doc> docs = c.docs();
  const std::vector<float> qv(q.vector->begin(), q.vector->end());
  EXPECT_LE(hits.size(), topk);
  std::set<size_t> seen;
  for (size_t i = 0; i < hits.size(); ++i) {
    // The position must point at a live document.
    ASSERT_LT(hits[i].position, docs.size());
    EXPECT_TRUE(seen.insert(hits[i].position).second) << "repeated " << hits[i].position;
    const float s = exact_score(docs[hits[i].position], q.field_name, qv, metric);
    // The reported score is the exact float score widened to double. NaN is checked separately,
    // for the same reason as in expect_same_hits.
    EXPECT_TRUE(static_cast<double>(s) == hits[i].score ||
                (std::isnan(s) && std::isnan(hits[i].score)));
    if (i > 0) {
      // score_key orders scores for ranking. The check requires it to be non-increasing down the
      // list, which puts NaN last.
      EXPECT_GE(score_key(static_cast<float>(hits[i - 1].score)),
                score_key(static_cast<float>(hits[i].score)));
    }
  }
}

// The documents a transcription proposes, ranked as the query ranks candidates: exact scores,
// the filter, a stable sort, the first topk.
std::vector<ScoredPosition> rank(const std::vector<Doc>& docs, const std::vector<size_t>& cands,
                                 const std::vector<float>& q, uint32_t metric, uint64_t topk,
                                 const std::function<bool(size_t)>& keep) {
  std::vector<ScoredPosition> out;
  for (size_t pos : cands) {
    // Always reads column "v". Candidates with no dense entry, or that fail keep, are dropped
    // before ranking.
    const std::optional<std::vector<float>> v = docs[pos].decode_dense_f32("v");
    if (!v || !keep(pos)) continue;
    out.push_back(
        {pos, static_cast<double>(score(q.data(), q.size(), v->data(), v->size(), metric))});
  }
  // The stable sort keeps candidate order among equal scores, so the transcription breaks ties as
  // the candidate list does.
  std::stable_sort(out.begin(), out.end(), [](const ScoredPosition& a, const ScoredPosition& b) {
    return score_key(static_cast<float>(a.score)) > score_key(static_cast<float>(b.score));
  });
  if (out.size() > topk) out.resize(topk);
  return out;
}

// The documents as a transcription sees them: each id resolves to its first document.
struct View {
  std::vector<Doc> docs;
  std::map<std::string, size_t> first;
  explicit View(const Collection& c) : docs(c.docs()) {
    // emplace never overwrites an existing key, so a repeated id keeps the position of its first
    // document.
    for (size_t i = 0; i < docs.size(); ++i) first.emplace(docs[i].id, i);
  }
  std::optional<size_t> pos(const std::string& id) const {
    auto it = first.find(id);
    return it == first.end() ? std::nullopt : std::optional<size_t>(it->second);
  }
  // The vector of a document picked at random among those with a dense entry.
  std::vector<float> any_vector(std::mt19937& rng) const {
    // Retries random positions until one has a dense entry on "v".
    for (;;) {
      if (auto v = docs[rng() % docs.size()].decode_dense_f32("v")) return *v;
    }
  }
  // Whether the document's own cat is the filter's (every document passes no filter).
  bool matches(size_t pos, const char* cat) const {
    return cat == nullptr || docs[pos].field("cat")->as_string() == cat;
  }
  // The allow-set of an equality filter holds ids: a document passes when any document with
  // its id matches.
  bool id_allowed(size_t pos, const char* cat) const {
    // Scans every document sharing the id. One match admits all positions with that id.
    for (size_t i = 0; i < docs.size(); ++i) {
      if (docs[i].id == docs[pos].id && matches(i, cat)) return true;
    }
    return false;
  }
  // The plain dense vector an id resolves to.
  const DenseVector* dense(const std::string& id) const {
    const std::optional<size_t> p = pos(id);
    // Null when the id is unknown or its first document has no plain dense vector, as happens
    // after int8 quantization or a sparse upsert.
    return p ? docs[*p].dense_vec("v") : nullptr;
  }
};

// ---------------------------------------------------------------------------------------------
// Transcriptions of the candidate generators

std::vector<size_t> walk_candidates(const View& d, const Json& graph, const std::vector<float>& q,
                                    uint32_t metric, uint64_t ef, uint64_t budget,
                                    const std::function<bool(size_t)>& allowed) {
  std::vector<std::string> seeds;
  // Only string entries that resolve to a plain dense vector become seeds. Repeats stay in the
  // list, but visited below lets each in once.
  for (const Json& e : graph.find("entry_ids")->as_array()) {
    if (e.is_string() && d.dense(e.as_string())) seeds.push_back(e.as_string());
  }
  // An ef of 0 is treated as 1. This is why EfZeroWalksAsEfOne sees the same walk.
  const uint64_t g = std::max<uint64_t>(ef, 1);
  // Up to 4 × ef pops, but never fewer pops than there are seeds. With ef 1 and one seed, that is
  // 4 pops.
  const uint64_t max_pops = std::max<uint64_t>(4 * g, seeds.size());
  // At most 8 × ef visits, at least 4 per seed. With ef 1 and one seed, the limit of 8 gives the 8
  // candidates that EfZeroWalksAsEfOne expects, and ef 2 gives 16.
  const uint64_t visit_limit = std::max<uint64_t>(8 * g, 4 * seeds.size());
  auto s = [&](const std::string& id) {
    const DenseVector* v = d.dense(id);
    return score(q.data(), q.size(), v->data(), v->size(), metric);
  };
  using Node = std::pair<float, std::string>;
  // The top is the best score; equal scores, the byte-wise greater id.
  auto lower = [](const Node& a, const Node& b) {
    if (score_key(a.first) != score_key(b.first)) return score_key(a.first) < score_key(b.first);
    return a.second < b.second;
  };
  // priority_queue pops the greatest element under lower, so the best score_key comes first. Among
  // equal scores the greater id comes first.
  std::priority_queue<Node, std::vector<Node>, decltype(lower)> heap(lower);
  std::set<std::string> visited;
  for (const std::string& id : seeds) {
    // Seeds enter the heap without the allow check. Only the neighbours they lead to are filtered.
    if (visited.insert(id).second) heap.push({s(id), id});
  }
  const Json& adj = *graph.find("adj");
  bool full = false;
  // The walk stops at the visit limit, on an empty heap, or after max_pops pops, whichever comes
  // first.
  for (uint64_t pops = 0; !full && !heap.empty() && pops < max_pops; ++pops) {
    const Node top = heap.top();
    heap.pop();
    const Json* list = adj.find(top.second);
    // A node with no adjacency array still uses up one pop.
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& x : list->as_array()) {
      // Entries that are not strings, already visited, or without a plain vector are skipped and
      // do not count toward the visit limit.
      if (!x.is_string() || visited.count(x.as_string()) || !d.dense(x.as_string())) continue;
      // A neighbour counts as visited even when it is not allowed. Only allowed ones are pushed,
      // so the walk expands through admitted nodes alone.
      visited.insert(x.as_string());
      if (allowed(*d.pos(x.as_string()))) heap.push({s(x.as_string()), x.as_string()});
      // The limit counts the seeds too. With two seeds and a limit of 8, only six neighbours can
      // join.
      if (visited.size() >= visit_limit) {
        full = true;
        break;
      }
    }
  }
  std::vector<std::pair<float, size_t>> scored;
  // Every visited node that is allowed becomes a candidate, seeds included. std::set iterates in
  // byte order of id, and the stable sort keeps that order among ties.
  for (const std::string& id : visited) {
    if (allowed(*d.pos(id))) scored.push_back({s(id), *d.pos(id)});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return score_key(a.first) > score_key(b.first);
  });
  std::vector<size_t> out;
  // The budget is at least 1, so a zero budget still proposes the best node.
  for (size_t i = 0; i < scored.size() && i < std::max<uint64_t>(budget, 1); ++i)
    out.push_back(scored[i].second);
  return out;
}

// The first count of (distance, index) pairs, nearest first, ties in index order.
std::vector<size_t> nearest_first(const Vecs& centroids, const std::vector<size_t>& indexes,
                                  const std::vector<float>& q, uint64_t count) {
  std::vector<std::pair<float, size_t>> d;
  // Distances come from l2_common, whatever the query's metric. Centroids are ranked by L2 alone.
  for (size_t i : indexes) d.push_back({l2_common(q, centroids[i]), i});
  // Indexes arrive in ascending order, and the stable sort keeps them that way among equal
  // distances.
  std::stable_sort(d.begin(), d.end(), [](const auto& a, const auto& b) {
    return dist_key(a.first) < dist_key(b.first);
  });
  std::vector<size_t> out;
  for (size_t i = 0; i < d.size() && i < count; ++i) out.push_back(d[i].second);
  return out;
}

std::vector<size_t> fast_path_candidates(const View& d, const Json& param,
                                         const std::vector<float>& q, uint64_t n_list,
                                         uint64_t nprobe, uint64_t budget,
                                         const std::function<bool(size_t)>& allowed) {
  Vecs centroids;
  for (const Json& c : param.find("coarse_centroids")->as_array()) {
    centroids.emplace_back();
    for (const Json& x : c.as_array())
      centroids.back().push_back(static_cast<float>(x.number_as_double()));
  }
  const Json::Array& postings = param.find("postings")->as_array();
  std::vector<size_t> kept;
  // Takes the first n_list centroids whose length matches the query. Centroids of another length
  // are passed over and do not count toward n_list.
  for (size_t i = 0; i < centroids.size() && kept.size() < n_list; ++i) {
    if (centroids[i].size() == q.size()) kept.push_back(i);
  }
  std::vector<size_t> out;
  std::set<size_t> proposed;
  for (size_t c : nearest_first(centroids, kept, q, nprobe)) {
    // A probed centroid with no posting list proposes nothing.
    if (c >= postings.size()) continue;
    for (const Json& id : postings[c].as_array()) {
      const std::optional<size_t> p = d.pos(id.as_string());
      // Ids that are unknown, not allowed or already proposed are skipped. The proposed set keeps
      // a document from being proposed twice across lists.
      if (!p || !allowed(*p) || !proposed.insert(*p).second) continue;
      out.push_back(*p);
      // Stops as soon as the budget is full, even in the middle of a list.
      if (out.size() >= budget) return out;
    }
  }
  return out;
}

std::vector<size_t> slow_path_candidates(const View& d, const std::vector<float>& q,
                                         uint64_t n_list, uint64_t nprobe, uint64_t prefetch_offset,
                                         uint64_t budget,
                                         const std::function<bool(size_t)>& allowed) {
  std::vector<size_t> members;
  Vecs vectors;
  // Members are allowed documents with a plain vector, taken from prefetch_offset onward. The
  // documents before that offset are not clustered.
  for (size_t pos = prefetch_offset; pos < d.docs.size(); ++pos) {
    const DenseVector* v = d.dense(d.docs[pos].id);
    if (!allowed(pos) || v == nullptr) continue;
    members.push_back(pos);
    vectors.push_back(*v);
  }
  if (members.empty()) return {};
  // Asks for n_list seeds, but never more than there are members.
  const Vecs seeds = farthest_point_seeds(vectors, std::min<uint64_t>(n_list, members.size()));
  std::vector<std::vector<size_t>> clusters(seeds.size());
  for (size_t i = 0; i < members.size(); ++i)
    clusters[nearest_index(vectors[i], seeds)].push_back(i);
  Vecs centroids;
  for (size_t c = 0; c < seeds.size(); ++c) {
    // The sum is sized by the seed, and the inner bound takes the shorter length, so members of
    // another length add only their overlapping components.
    std::vector<float> sum(seeds[c].size(), 0.0f);
    for (size_t i : clusters[c]) {
      for (size_t j = 0; j < std::min(sum.size(), vectors[i].size()); ++j) sum[j] += vectors[i][j];
    }
    // An empty cluster divides by zero here. The next line then keeps its seed instead of the
    // result.
    for (float& x : sum) x /= static_cast<float>(clusters[c].size());
    centroids.push_back(clusters[c].empty() ? seeds[c] : sum);
  }
  std::vector<size_t> all(centroids.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<size_t> out;
  // Probes up to nprobe of the new centroids and proposes their members in member order until the
  // budget is full.
  for (size_t c : nearest_first(centroids, all, q, std::min<uint64_t>(nprobe, seeds.size()))) {
    for (size_t i : clusters[c]) {
      out.push_back(members[i]);
      if (out.size() >= budget) return out;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Results against a cold copy after each write

TEST(AnnQuery, ResultsEqualAColdCopyAfterEveryWrite) {
  // A fixed seed, so the writes and the probe vectors are the same on every run.
  const uint32_t seed = 31;
  SCOPED_TRACE("seed " + std::to_string(seed));
  struct Kind {
    const char* name;
    const char* index_param;
    std::vector<const char*> query_params;  // "" for none
  };
  // "" runs the query with no param, so the stored parameters decide. The other params vary ef,
  // nprobe, prefetch_lines and prefetch_offset.
  const Kind kinds[] = {
      {"graph",
       R"({"type": 1, "m": 6, "metric_type": 1})",
       {R"({"type": "hnsw", "ef": 1})", R"({"type": "hnsw", "ef": 8})",
        R"({"type": "hnsw", "ef": 40})", R"({"type": "hnsw", "ef": 10, "prefetch_lines": 3})", ""}},
      {"ivf",
       R"({"type": 2, "n_list": 8, "metric_type": 1})",
       {R"({"type": "ivf", "nprobe": 1})", R"({"type": "ivf", "nprobe": 3})",
        R"({"type": "ivf", "nprobe": 2, "prefetch_offset": 30})", ""}},
  };
  // 300 documents of dimension 8, generated with the DocMix flags shown.
  const std::vector<Doc> docs =
      clustered_docs(seed, 300, 8, DocMix{false, true, true, false, false, false});
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 2.0f);
  auto random_vector = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = g(rng);
    return v;
  };
  const std::vector<float> back = random_vector(8);  // the vector of a deleted id inserted again
  // The last random probe has length 7, a length the index does not hold. The three document
  // vectors added below are sure to sit in the data.
  std::vector<std::vector<float>> probes = {back, random_vector(8), random_vector(8),
                                            random_vector(7)};
  for (size_t i : {3u, 100u, 200u}) probes.push_back(*docs[i].decode_dense_f32("v"));

  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    Collection warm = built(docs, kind.index_param);
    // Starts as "v". The rename step switches it to "w", so that later queries name the live
    // column.
    std::string column = "v";
    // The deleted id that comes back: an entry point of the graph, or a listed id.
    const Json& param = stored_param(warm);
    // The victim is the graph's first entry point, or the first id of the first posting list.
    // After it is deleted and inserted again, the metadata still names it.
    const std::string victim =
        param.find("graph") ? param.find("graph")->find("entry_ids")->as_array()[0].as_string()
                            : param.find("postings")->as_array()[0].as_array()[0].as_string();
    auto fresh = [&](const char* prefix, int n) {
      std::vector<Doc> out;
      for (int i = 0; i < n; ++i)
        out.push_back(vec_doc(std::string(prefix) + std::to_string(i), random_vector(8), "x"));
      return out;
    };
    // The writes are applied in order and build on each other. After each one the warm collection
    // is queried against a fresh cold copy.
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"nothing", [] {}},
        {"delete",
         [&] {
           // Deletes the victim together with a few ordinary ids.
           warm.delete_ids({victim, "d0011", "d0050", "d0051", "d0052"});
         }},
        {"insert new ids", [&] { warm.insert(fresh("n", 20)); }},
        {"upsert to sparse",
         [&] {
           // Replaces d0020's dense vector with a sparse one, so the id leaves the plain vectors
           // the index can score.
           warm.upsert({vec_doc("d0020", SparseVector{{"k", 1.0}}, "y")});
         }},
        {"upsert to int8",
         [&] { warm.upsert({vec_doc("d0021", encode_int8(random_vector(8)), "x")}); }},
        {"update to another length",
         [&] { warm.update({vec_doc("d0022", random_vector(7), "x")}); }},
        {"insert a deleted id the metadata names",
         [&] { warm.insert({vec_doc(victim, back, "x")}); }},
        {"repeat an id, then compact",
         [&] {
           // The second d0030 makes a repeated id. Compaction keeps the latest copy and must
           // remove at least one document.
           warm.insert({vec_doc("d0030", random_vector(8), "y")});
           EXPECT_GE(warm.compact_keep_latest_by_id(), 1u);
         }},
        {"sort by id", [&] { warm.sort_docs_by_id(); }},
        {"rename the column",
         [&] {
           // Renames column v to w. The change is applied to the warm collection only, and the
           // cold copy takes the renamed schema from it.
           warm.apply_schema_change(
               warm.alter_vector_column("v", std::nullopt, std::nullopt, std::string("w")).value());
           column = "w";
         }},
        {"quantize, then insert",
         [&] {
           warm.quantize_field_int8(column);
           warm.insert(fresh("q", 10));
         }},
        {"drop the index", [&] { ASSERT_TRUE(warm.drop_index(column).ok()); }},
    };
    bool serving = true;
    for (size_t step = 0; step < writes.size(); ++step) {
      SCOPED_TRACE(std::string("after: ") + writes[step].first);
      writes[step].second();
      // Rebuilt after every write, so each step is checked against state read from scratch.
      const Collection cold = cold_copy(warm);
      const Routes before = routes(warm);
      std::vector<Query> queries;
      // For every query param, each probe is queried unfiltered and filtered on cat "x", and one
      // query looks up document d0100 by id.
      for (const char* qp : kind.query_params) {
        std::optional<Json> p = *qp ? std::optional<Json>(obj(qp)) : std::nullopt;
        for (const auto& v : probes) {
          queries.push_back(dense_query(column, v, p));
          queries.push_back(dense_query(column, v, p, "x"));
        }
        Query by_id = dense_query(column, {}, p);
        // The by-id query carries no vector, so the column's vector comes from document d0100.
        by_id.vector.reset();
        by_id.id = "d0100";
        queries.push_back(by_id);
      }
      for (const Query& q : queries) {
        // Each query runs under two metrics and two topk values: four runs in all.
        for (uint32_t metric : {kMetricL2, kMetricIp}) {
          for (uint64_t topk : {5u, 1000u}) {
            const std::string what =
                describe(q) + " metric " + std::to_string(metric) + " topk " + std::to_string(topk);
            expect_same_hits(warm.query_positions(q, topk, metric),
                             cold.query_positions(q, topk, metric), what);
          }
        }
      }
      const Routes d = routes(warm) - before;
      // Until the column is quantized (the graph then has no plain vector to start from) or
      // the index dropped, its generator serves queries.
      if (std::string(writes[step].first) == "quantize, then insert")
        serving = kind.name == std::string("ivf");
      if (std::string(writes[step].first) == "drop the index") serving = false;
      if (serving) {
        // Each query runs four times. An index count above the number of queries therefore means
        // that more than a quarter of the runs went to the graph or the lists.
        EXPECT_GT(d.hnsw + d.ivf, queries.size()) << route_name(d);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The walk and the probes against their transcriptions

TEST(AnnQuery, GraphWalkEqualsTheTranscribedWalk) {
  const uint32_t seed = 41;
  SCOPED_TRACE("seed " + std::to_string(seed));
  // 400 documents of dimension 8, a graph with m 4 and stored metric_type 3.
  Collection c = built(clustered_docs(seed, 400, 8, DocMix{false, true, true, false, false, false}),
                       R"({"type": 1, "m": 4, "metric_type": 3})");
  c.delete_ids({"d0003", "d0004", "d0200"});
  // d0005 is now int8, so it has no plain vector. Both the walk and the transcription skip it as a
  // seed or a neighbour.
  c.upsert({vec_doc("d0005", encode_int8(*c.get("d0005")->decode_dense_f32("v")), "x")});
  const View view(c);
  const Json stored = stored_param(c);
  const Json& graph = *stored.find("graph");
  std::mt19937 rng(seed);
  for (int t = 0; t < 6; ++t) {
    const std::vector<float> q = view.any_vector(rng);
    // The ef values include 0 and the largest 32-bit value, to test the bounds at both ends.
    for (uint64_t ef : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{16}, uint64_t{100},
                        uint64_t{4294967295u}}) {
      // Prefetch lines widen the budget past ef, so that every visited node is a candidate.
      for (uint64_t lines : {0u, 50u}) {
        // Filtered queries are planned differently (FilteredQueriesReturnMinOfTopkAndAdmitted).
        for (const char* cat : {static_cast<const char*>(nullptr)}) {
          for (uint32_t metric : {kMetricCosine, kMetricL2}) {
            const Query query = dense_query(
                "v", q,
                Json(Json::Object{
                    {"type", Json("hnsw")}, {"ef", Json(ef)}, {"prefetch_lines", Json(lines)}}),
                cat);
            auto allowed = [&](size_t pos) { return view.id_allowed(pos, cat); };
            auto matches = [&](size_t pos) { return view.matches(pos, cat); };
            // The plan is computed from the query param merged with the stored param, exactly as
            // the query computes it. Its candidate_budget bounds the transcription.
            const ScanPlan plan = compute_scan_plan(
                query, c.size(), merge_query_param(query.param, &stored));
            const std::vector<size_t> cands =
                walk_candidates(view, graph, q, metric, ef, plan.candidate_budget, allowed);
            for (uint64_t topk : {10u, 1000u}) {
              const Routes before = routes(c);
              const auto got = c.query_positions(query, topk, metric);
              // The number of candidates scored must equal the number the transcription proposes.
              EXPECT_EQ((routes(c) - before).scanned, cands.size());
              expect_same_hits(got, rank(view.docs, cands, q, metric, topk, matches),
                               describe(query) + " metric " + std::to_string(metric) + " topk " +
                                   std::to_string(topk));
            }
          }
        }
      }
    }
  }
}

TEST(AnnQuery, IvfProbesEqualTheTranscribedProbes) {
  const uint32_t seed = 43;
  SCOPED_TRACE("seed " + std::to_string(seed));
  // 400 documents of dimension 6, eight lists.
  Collection c = built(clustered_docs(seed, 400, 6, DocMix{false, true, true, true, false, false}),
                       R"({"type": 2, "n_list": 8})");
  c.delete_ids({"d0007", "d0100"});
  // Inserted after the lists were built, so no posting list holds it.
  c.insert({vec_doc("late", DenseVector{1, 1, 1, 1, 1, 1}, "y")});  // in no posting list
  const View view(c);
  const Json stored = stored_param(c);
  // Without postings the query falls back to clustering the documents for each query. That is the
  // slow path transcribed above.
  Json without_postings = stored;
  without_postings.as_object().erase("postings");
  std::mt19937 rng(seed);
  struct Case {
    const char* param;
    uint64_t n_list, nprobe;
  };
  const Case cases[] = {
      {R"({"type": "ivf", "nprobe": 1})", 8, 1},
      {R"({"type": "ivf", "nprobe": 2})", 8, 2},
      {R"({"type": "ivf"})", 8, 3},  // ceil(sqrt(8))
      {R"({"type": "ivf", "nprobe": 8})", 8, 8},
      {R"({"type": "ivf", "nprobe": 4294967295})", 8, 4294967295u},
      {R"({"type": "ivf", "nprobe": 2, "n_list": 3})", 3, 2},  // only the first three centroids
      {R"({"type": "ivf", "nprobe": 2, "prefetch_offset": 40})", 8, 2},
  };
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "posting lists" : "clustered per query");
    // Switches the stored param between the full metadata and the copy without postings.
    set_stored_param(c, fast ? stored : without_postings);
    for (int t = 0; t < 5; ++t) {
      const std::vector<float> q = view.any_vector(rng);
      for (const Case& k : cases) {
        for (const char* cat : {static_cast<const char*>(nullptr)}) {
          const Query query = dense_query("v", q, obj(k.param), cat);
          auto allowed = [&](size_t pos) { return view.id_allowed(pos, cat); };
          auto matches = [&](size_t pos) { return view.matches(pos, cat); };
          const Json current = stored_param(c);
          const std::optional<Json> merged = merge_query_param(query.param, &current);
          const ScanPlan plan = compute_scan_plan(query, c.size(), merged);
          // The fast path reads the full stored metadata. The slow path starts at the plan's
          // prefetch_offset.
          std::vector<size_t> cands =
              fast ? fast_path_candidates(view, stored, q, k.n_list, k.nprobe,
                                          plan.candidate_budget, allowed)
                   : slow_path_candidates(view, q, k.n_list, k.nprobe, plan.prefetch_offset,
                                          plan.candidate_budget, allowed);
          // A document in no posting list is scored beside the probed lists.
          if (fast) cands.push_back(*view.pos("late"));
          if (cat == nullptr) {
            EXPECT_FALSE(cands.empty()) << k.param;
          }
          for (uint64_t topk : {10u, 1000u}) {
            const Routes before = routes(c);
            const auto got = c.query_positions(query, topk, kMetricL2);
            const Routes d = routes(c) - before;
            // Each query must go to IVF exactly once, whether it reads the posting lists or
            // clusters on the fly.
            EXPECT_EQ(d.ivf, 1u) << k.param;
            EXPECT_EQ(d.scanned, cands.size()) << k.param;
            expect_same_hits(got, rank(view.docs, cands, q, kMetricL2, topk, matches),
                             describe(query) + " topk " + std::to_string(topk));
          }
        }
      }
    }
  }
}

TEST(AnnQuery, OneProbeProposesTheNearestList) {
  // 200 documents of dimension 4 in six lists.
  Collection c = built(clustered_docs(44, 200, 4, DocMix{true, false, false, false, false, false}),
                       R"({"type": 2, "n_list": 6})");
  const Json& param = stored_param(c);
  Vecs centroids;
  for (const Json& cj : param.find("coarse_centroids")->as_array()) {
    centroids.emplace_back();
    for (const Json& x : cj.as_array())
      centroids.back().push_back(static_cast<float>(x.number_as_double()));
  }
  std::mt19937 rng(44);
  for (int t = 0; t < 10; ++t) {
    const std::vector<float> q = View(c).any_vector(rng);
    std::set<std::string> want;
    // The posting list of the centroid nearest the query, using the same nearest_index as in the
    // test helpers.
    for (const Json& id :
         param.find("postings")->as_array()[nearest_index(q, centroids)].as_array()) {
      want.insert(id.as_string());
    }
    std::set<std::string> got;
    // topk 1000 is far more than the 200 documents, so every proposed document comes back, and
    // only the nearest list's documents are proposed.
    for (const Doc& d :
         c.query(dense_query("v", q, obj(R"({"type": "ivf", "nprobe": 1})")), 1000, kMetricL2)) {
      got.insert(d.id);
    }
    EXPECT_EQ(got, want) << t;
  }
}

// ---------------------------------------------------------------------------------------------
// The walk's bounds and allow-set

// A complete graph over 30 documents with one entry point: the walk stops at its visit bound.
TEST(AnnQuery, EfZeroWalksAsEfOne) {
  std::vector<Doc> docs;
  Json::Object adj;
  for (int i = 0; i < 30; ++i) {
    // Document i has vector (i, 1).
    docs.push_back(vec_doc(doc_id(i), DenseVector{static_cast<float>(i), 1.0f}));
    Json::Array list;
    for (int j = 0; j < 30; ++j) {
      // Each document lists every other one as a neighbour, so only the walk's own bounds can stop
      // it.
      if (j != i) list.emplace_back(doc_id(j));
    }
    adj.emplace(doc_id(i), Json(std::move(list)));
  }
  Json graph(
      Json::Object{{"adj", Json(std::move(adj))}, {"entry_ids", Json(Json::Array{Json("d0000")})}});
  // The graph is written by hand into the stored param, next to type 1, with no build step.
  Collection c = collection_of(docs, Json(Json::Object{{"type", Json(1u)}, {"graph", graph}}));
  auto run = [&](const char* param) {
    const Routes before = routes(c);
    auto hits = c.query_positions(dense_query("v", {1, 0}, obj(param)), 100, kMetricL2);
    const Routes d = routes(c) - before;
    EXPECT_EQ(d.hnsw, 1u) << param;
    return std::make_pair(hits, d.scanned);
  };
  // The budget (ef plus 8 per prefetch line) leaves the walk's own bound to decide.
  const auto zero = run(R"({"type": "hnsw", "ef": 0, "prefetch_lines": 10})");
  const auto one = run(R"({"type": "hnsw", "ef": 1, "prefetch_lines": 10})");
  // ef 0 counts as 1, so the visit limit is 8 × 1 = 8. The budget of 0 + 8 × 10 = 80 leaves that
  // limit to decide.
  EXPECT_EQ(zero.second, 8u);
  EXPECT_EQ(one.second, 8u);
  expect_same_hits(zero.first, one.first, "ef 0 against ef 1");
  // ef 2 doubles the visit limit, to 16.
  EXPECT_EQ(run(R"({"type": "hnsw", "ef": 2, "prefetch_lines": 10})").second, 16u);
  // With no prefetch lines the budget is ef, which is 0, and that is raised to 1. Only one
  // candidate is scored.
  EXPECT_EQ(run(R"({"type": "hnsw", "ef": 0})").second, 1u);
}

// A filter that admits only documents the entry points reach through documents it does not
// admit: the query still returns every admitted document, up to topk.
TEST(AnnQuery, FilteredQueriesReachDocumentsBehindUnadmittedNodes) {
  // Entry points a and b reach c only through n1, n2 and n3, none of which passes the filter.
  const std::vector<Doc> docs = {
      vec_doc("a", DenseVector{1, 0}, "y"),  vec_doc("b", DenseVector{0, 1}, "y"),
      vec_doc("c", DenseVector{1, 1}, "y"),  vec_doc("n1", DenseVector{2, 0}, "x"),
      vec_doc("n2", DenseVector{0, 2}, "x"), vec_doc("n3", DenseVector{2, 2}, "x")};
  Collection c = collection_of(docs, obj(R"({"type": 1, "graph": {
      "adj": {"a": ["n1", "n2"], "b": ["n3"], "n1": ["c"], "n2": ["c"], "n3": ["c", "a"],
              "c": ["n1"]},
      "entry_id": "a", "entry_ids": ["a", "b"]}})"));
  // Every query is scored by inner product against (1, 1). The scores are a 1, b 1, c 2, n1 2, n2
  // 2, n3 4.
  auto ids = [&](const char* param, const char* cat, uint64_t topk = 10) {
    std::vector<std::string> out;
    for (const Doc& d : c.query(dense_query("v", {1, 1}, obj(param), cat), topk, kMetricIp))
      out.push_back(d.id);
    return out;
  };
  const char* graph = R"({"type": "hnsw", "ef": 10})";
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "inverted index on cat" : "no inverted index");
    if (indexed) c.build_inverted_index("cat", false);
    // Among the "y" documents, c scores 2 and leads, then a and b with 1 each.
    EXPECT_EQ(ids(graph, "y"), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(ids(graph, "y", 2), (std::vector<std::string>{"c", "a"}));
    // A filter that admits nothing gives an empty answer, not an error.
    EXPECT_EQ(ids(graph, "none"), std::vector<std::string>{});
    EXPECT_EQ(ids(R"({"type": "hnsw", "ef": 10, "is_linear": true})", "y"),
              (std::vector<std::string>{"c", "a", "b"}));
  }
  // Without a filter all six documents come back, within topk 10.
  EXPECT_EQ(ids(graph, nullptr).size(), 6u);
}

// Filters of every selectivity over a graph and IVF lists, with and without an inverted
// index: min(topk, admitted) hits, each admitted, with its exact score, best first; where the
// planner chose the exact pass, exactly the brute-force answer.
TEST(AnnQuery, FilteredQueriesReturnMinOfTopkAndAdmitted) {
  const uint32_t seed = 47;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<Doc> docs = clustered_docs(seed, 3000, 8);
  // cat: "a" for one document in 2, "b" for one in 10, "c" for one in 100, "d" for one in 1000.
  for (size_t i = 0; i < docs.size(); ++i) {
    // The checks run in order: d, then c, then b, then a. i = 7 is "d", i = 3 is "c", i = 1 is
    // "b", i = 2 is "a", and i = 13 falls to "e". Only i = 7, 1007 and 2007 are "d".
    const char* cat = i % 1000 == 7 ? "d" : i % 100 == 3 ? "c" : i % 10 == 1 ? "b" : i % 2 == 0 ? "a" : "e";
    docs[i].fields["cat"] = Json(cat);
  }
  // Small ef and nprobe, so that the planner walks or probes for the widest filter.
  const std::pair<const char*, const char*> kinds[] = {
      {R"({"type": 1, "m": 8, "ef_construction": 40})", R"({"type": "hnsw", "ef": 10})"},
      {R"({"type": 2, "n_list": 30})", R"({"type": "ivf", "nprobe": 1})"}};
  for (const auto& [param, query_param] : kinds) {
    SCOPED_TRACE(param);
    Collection c = collection_of(docs, obj(param));
    ASSERT_TRUE(rebuild_all_ann_metadata(c).ok());
    const View view(c);
    std::mt19937 rng(seed);
    for (bool indexed : {false, true}) {
      SCOPED_TRACE(indexed ? "inverted index" : "no inverted index");
      // The index is built after the unindexed pass and stays for the indexed one. The loop cannot
      // run the other way round.
      if (indexed) c.build_inverted_index("cat", false);
      for (int t = 0; t < 8; ++t) {
        const std::vector<float> q = view.any_vector(rng);
        // "none" matches no document, so it must give zero hits.
        for (const char* cat : {"a", "b", "c", "d", "none"}) {
          for (uint64_t topk : {1u, 10u, 50u}) {
            const Query query = dense_query("v", q, obj(query_param), cat);
            const Routes before = routes(c);
            const std::vector<ScoredPosition> got = c.query_positions(query, topk, kMetricL2);
            const Routes d = routes(c) - before;
            // One document in two: the index serves; one in a thousand: the exact pass.
            if (cat == std::string("a")) {
              EXPECT_EQ(d.hnsw + d.ivf, 1u) << cat;
            }
            if (cat == std::string("d")) {
              EXPECT_EQ(d.hnsw + d.ivf, 0u) << cat;
            }
            std::vector<size_t> admitted;
            for (size_t pos = 0; pos < view.docs.size(); ++pos) {
              // A document is admitted only if it matches the filter and also holds a dense entry
              // on "v".
              if (view.matches(pos, cat) && view.docs[pos].decode_dense_f32("v")) admitted.push_back(pos);
            }
            const std::string what = std::string(cat) + " topk " + std::to_string(topk);
            // The hit count must equal the smaller of topk and the number admitted, whatever path
            // the planner chose.
            ASSERT_EQ(got.size(), std::min<size_t>(topk, admitted.size())) << what;
            expect_sane(c, query, got, topk, kMetricL2);
            for (const ScoredPosition& h : got) EXPECT_TRUE(view.matches(h.position, cat)) << what;
            // The exact pass answers exactly what brute force does.
            if (d.hnsw + d.ivf == 0) {
              // For the exact pass, the answer must match brute force over every admitted
              // document.
              expect_same_hits(got, rank(view.docs, admitted, q, kMetricL2, topk, [](size_t) { return true; }),
                               what);
            }
          }
        }
      }
    }
  }
}

// Two entry points score alike; the walk has room for one of their neighbourhoods only, and
// equal scores leave the heap by the byte-wise greater id first.
TEST(AnnQuery, EqualScoresLeaveTheWalkByGreaterId) {
  std::vector<Doc> docs = {vec_doc("a", DenseVector{1, 0}), vec_doc("b", DenseVector{0, 1})};
  Json::Array near_a, near_b;
  for (int i = 0; i < 7; ++i) {
    // Seven neighbours each for a and b, all scoring 0.1 against the query.
    docs.push_back(vec_doc("a" + std::to_string(i), DenseVector{0.1f, 0}));
    docs.push_back(vec_doc("b" + std::to_string(i), DenseVector{0, 0.1f}));
    near_a.emplace_back("a" + std::to_string(i));
    near_b.emplace_back("b" + std::to_string(i));
  }
  Json graph(Json::Object{{"adj", Json(Json::Object{{"a", Json(near_a)}, {"b", Json(near_b)}})},
                          {"entry_ids", Json(Json::Array{Json("a"), Json("b")})}});
  Collection c = collection_of(docs, Json(Json::Object{{"type", Json(1u)}, {"graph", graph}}));
  std::set<std::string> got;
  // Inner product with (1, 1) gives a and b both 1, a tie. Prefetch lines set the budget to 1 + 8
  // × 4 = 33, so only the walk's limits matter.
  for (const Doc& d : c.query(dense_query("v", {1, 1}, obj(R"({"type": "hnsw", "ef": 1,
                                                              "prefetch_lines": 4})")),
                              100, kMetricIp)) {
    got.insert(d.id);
  }
  // Two seeds and eight visits at ef 1: b and six of its neighbours.
  EXPECT_EQ(got, (std::set<std::string>{"a", "b", "b0", "b1", "b2", "b3", "b4", "b5"}));
}

// ---------------------------------------------------------------------------------------------
// Routing

TEST(AnnQuery, RoutesByQueryTypeAndStoredMetadata) {
  // 120 documents of dimension 4, shared by every collection below.
  const std::vector<Doc> docs = clustered_docs(45, 120, 4);
  Collection graph = built(docs, R"({"type": 1, "m": 4, "ef_construction": 30})");
  Collection ivf = built(docs, R"({"type": 2, "n_list": 6})");
  Collection ivf_one = built(docs, R"({"type": 2, "n_list": 1})");
  // Declared as IVF but never built, so it has no centroids or postings.
  Collection unbuilt_ivf = collection_of(docs, obj(R"({"type": 2, "n_list": 6})"));
  Collection flat = collection_of(docs, obj(R"({"type": 3})"));
  // The linear route is expected to score all n documents.
  const size_t n = graph.size();
  struct Case {
    Collection* c;
    const char* what;
    const char* param;  // "" for none
    const char* route;
    size_t scanned;  // 0: not checked
  };
  // Each case gives the collection, the query param, the expected route and, for linear scans, how
  // many candidates are scored. The hnsw query on the IVF collection expects 20, matching its ef.
  const Case cases[] = {
      {&graph, "graph, stored parameters", "", "hnsw", 0},
      {&graph, "graph, vamana walks the same graph", R"({"type": "vamana", "ef": 20})", "hnsw", 0},
      {&graph, "graph, is_linear", R"({"type": "hnsw", "is_linear": true})", "linear", n},
      {&graph, "graph, ivf type", R"({"type": "ivf"})", "linear", n},
      {&graph, "graph, ivf type with n_list clusters", R"({"type": "ivf", "n_list": 4})", "ivf", 0},
      {&graph, "graph, flat type", R"({"type": 3})", "linear", n},
      {&ivf, "ivf, stored parameters", "", "ivf", 0},
      {&ivf, "ivf, hnsw type", R"({"type": "hnsw", "ef": 20})", "linear", 20},
      {&ivf, "ivf, is_linear", R"({"type": "ivf", "is_linear": true})", "linear", n},
      {&ivf, "ivf, n_list 1 in the query", R"({"type": "ivf", "n_list": 1})", "linear", n},
      {&ivf_one, "ivf built with n_list 1", R"({"type": "ivf", "nprobe": 4})", "linear", n},
      {&unbuilt_ivf, "ivf never built", "", "ivf", 0},
      {&flat, "flat, ivf type", R"({"type": "ivf", "nprobe": 2})", "linear", n},
  };
  for (const Case& k : cases) {
    std::optional<Json> p = *k.param ? std::optional<Json>(obj(k.param)) : std::nullopt;
    const Query q = dense_query("v", {0.5f, -1.0f, 0.25f, 2.0f}, p);
    const Routes before = routes(*k.c);
    const auto hits = k.c->query_positions(q, 10, kMetricL2);
    const Routes d = routes(*k.c) - before;
    EXPECT_EQ(route_name(d), k.route) << k.what;
    if (k.scanned) {
      EXPECT_EQ(d.scanned, k.scanned) << k.what;
    }
    // Every route must still return a full ten hits with exact scores.
    EXPECT_EQ(hits.size(), 10u) << k.what;
    expect_sane(*k.c, q, hits, 10, kMetricL2);
  }
  // A sparse query never walks the graph.
  Query sparse;
  // Same column, but the query carries a sparse vector and asks for the graph.
  sparse.field_name = "v";
  sparse.param = obj(R"({"type": "hnsw", "ef": 200})");
  sparse.sparse_vector = StringMap<double>{{"k", 1.0}};
  const Routes before = routes(graph);
  EXPECT_EQ(graph.query_positions(sparse, 10, kMetricIp).size(), 2u);  // the gaps' sparse entries
  // The sparse query is counted as linear, never as hnsw.
  EXPECT_EQ(route_name(routes(graph) - before), "linear");
}

// ---------------------------------------------------------------------------------------------
// Hand-edited metadata

TEST(AnnQuery, HandEditedMetadataNeverReadsOutOfRange) {
  // d0005 is deleted and d0006 quantized: neither is in the graph's or the lists' reach as a
  // plain vector.
  std::vector<Doc> docs;
  std::mt19937 rng(46);
  std::normal_distribution<float> g(0.0f, 1.0f);
  // 20 documents of dimension 3, all in cat "x".
  for (int i = 0; i < 20; ++i)
    docs.push_back(vec_doc(doc_id(i), DenseVector{g(rng), g(rng), g(rng)}, "x"));
  struct Case {
    const char* what;
    const char* param;  // the index's keys; type is added as stored (number) or queried (string)
    bool graph;
    const char* route;
    std::vector<std::string> ids;  // the exact answer when not empty
  };
  // Each case edits the metadata by hand. It gives the route expected and the ids that must be
  // among the hits. Those ids come from the proposals or from the documents scored beside them.
  const Case cases[] = {
      {"graph not an object", R"({"graph": 5})", true, "linear", {}},
      {"adj an array", R"({"graph": {"adj": [1, 2]}})", true, "linear", {}},
      {"mistyped and unresolved entries",
       R"({"graph": {"adj": {"d0000": "d0001",
                             "d0001": [7, null, "d0002", {"x": 1}, "d0005", "d0006"],
                             "d0005": ["d0003"], "d0002": ["d0005", "d0004"]},
                     "entry_ids": [3, "d0005", "d0001"], "entry_id": 9}})",
       true,
       "hnsw",
       {"d0001", "d0002", "d0004"}},
      {"no entry point: one arbitrary seed",
       R"({"graph": {"adj": {}, "entry_ids": "d0000"}})",
       true,
       "hnsw",
       {}},
      {"only deleted ids",
       R"({"graph": {"adj": {"d0005": ["d0001"]}, "entry_ids": ["d0005"], "entry_id": "d0005"}})",
       true,
       "hnsw",
       {}},
      {"entry_id quantized",
       R"({"graph": {"adj": {"d0000": ["d0001"]}, "entry_ids": [], "entry_id": "d0006"}})",
       true,
       "hnsw",
       {}},
      {"huge ef_construction, repeated entry",
       R"({"ef_construction": 4294967295,
           "graph": {"adj": {"d0000": ["d0001", "d0002"], "d0001": ["d0000"]},
           "entry_ids": ["d0000", "d0000"], "entry_id": "d0000"}})",
       true,
       "hnsw",
       {"d0000", "d0001", "d0002"}},
      {"largest ef",
       R"({"ef": 18446744073709551615,
           "graph": {"adj": {"d0000": ["d0001"]}, "entry_ids": ["d0000"]}})",
       true,
       "hnsw",
       {"d0000", "d0001"}},
      {"postings shorter than centroids",
       R"({"n_list": 4, "nprobe": 2, "coarse_centroids": [[0, 0, 0], [9, 9, 9]],
           "postings": [["d0000", "d0001"]]})",
       false,
       "ivf",
       {"d0000", "d0001"}},
      {"a posting id not a string",
       R"({"n_list": 4, "coarse_centroids": [[0, 0, 0], [9, 9, 9]],
           "postings": [["d0000", 1], []]})",
       false,
       "ivf",
       {}},
      {"postings an object",
       R"({"n_list": 4, "coarse_centroids": [[0, 0, 0]], "postings": {"a": 1}})",
       false,
       "ivf",
       {}},
      {"a component not a number",
       R"({"n_list": 4, "coarse_centroids": [[0, "0", 0]], "postings": [[]]})",
       false,
       "ivf",
       {}},
      {"no centroids",
       R"({"n_list": 4, "coarse_centroids": [], "postings": []})",
       false,
       "ivf",
       {}},
      {"centroids of another length",
       R"({"n_list": 4, "coarse_centroids": [[0, 0]], "postings": [["d0000"]]})",
       false,
       "linear",
       {}},
      {"deleted, unknown, quantized and repeated ids",
       R"({"n_list": 4, "nprobe": 2, "coarse_centroids": [[0, 0, 0], [1, 1, 1]],
           "postings": [["d0005", "zz", "d0006", "d0000"], ["d0000", "d0001"]]})",
       false,
       "ivf",
       {"d0000", "d0001", "d0006"}},
      {"huge n_list and nprobe",
       R"({"n_list": 4294967295, "nprobe": 4294967295, "coarse_centroids": [[0, 0, 0], [1, 1, 1]],
           "postings": [["d0000"], ["d0001"]]})",
       false,
       "ivf",
       {"d0000", "d0001"}},
      {"largest n_list",
       R"({"n_list": 18446744073709551615, "coarse_centroids": [[0, 0, 0]],
           "postings": [["d0002"]]})",
       false,
       "ivf",
       {"d0002"}},
      {"centroid beyond the float range",
       R"({"n_list": 4, "nprobe": 1, "coarse_centroids": [[1e300, 0, 0], [0, 0, 0]],
           "postings": [["d0000"], ["d0001"]]})",
       false,
       "ivf",
       {"d0001"}},
      {"n_list a string",
       R"({"n_list": "4", "coarse_centroids": [[0, 0, 0]], "postings": [["d0000"]]})",
       false,
       "linear",
       {}},
      {"n_list 1",
       R"({"n_list": 1, "coarse_centroids": [[0, 0, 0]], "postings": [["d0000"]]})",
       false,
       "linear",
       {}},
      {"nprobe 0 defaults",
       R"({"n_list": 4, "nprobe": 0, "coarse_centroids": [[0, 0, 0]], "postings": [["d0003"]]})",
       false,
       "ivf",
       {"d0003"}},
  };
  // The same edits run twice. They are stored as the index's param with a numeric type, or carried
  // by the query, with the column stored as flat type 3.
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored with the index" : "carried by the query");
    // A fresh collection for each mode. The deleted d0005 and the int8 d0006 match what the cases
    // assume.
    Collection c = collection_of(docs);
    c.delete_ids({"d0005"});
    c.upsert({vec_doc("d0006", encode_int8({0.1f, 0.2f, 0.3f}), "x")});
    for (const Case& k : cases) {
      Json param = obj(k.param);
      Json::Object& o = param.as_object();
      if (stored) {
        // The edited params never contain "type", so emplace always adds it.
        o.emplace("type", k.graph ? Json(1u) : Json(2u));
        set_stored_param(c, param);
      } else {
        o.emplace("type", Json(k.graph ? "hnsw" : "ivf"));
        set_stored_param(c, obj(R"({"type": 3})"));
      }
      for (uint32_t metric : {kMetricL2, kMetricIp}) {
        // topk 20 is more than the 19 live documents, so any document the query scores can appear.
        const Query q = dense_query("v", {0.5f, 0.5f, 0.5f},
                                    stored ? std::nullopt : std::optional<Json>(param));
        const Routes before = routes(c);
        const auto hits = c.query_positions(q, 20, metric);
        EXPECT_EQ(route_name(routes(c) - before), k.route) << k.what;
        expect_sane(c, q, hits, 20, metric);
        // Documents the edited metadata does not hold are scored beside what it proposes.
        std::set<std::string> got;
        for (const ScoredPosition& h : hits) got.insert(c.store().doc(h.position).id);
        // Every id listed for the case must be among the hits, even when the metadata names it in
        // a mistyped or repeated entry.
        for (const std::string& id : k.ids) EXPECT_EQ(got.count(id), 1u) << k.what << " " << id;
      }
    }
  }
}

TEST(AnnQuery, RepeatedIdsAreProposedOnce) {
  std::vector<Doc> docs;
  // Five documents, the i-th at (i, 0, 0).
  for (int i = 0; i < 5; ++i) docs.push_back(vec_doc(doc_id(i), DenseVector{float(i), 0, 0}, "x"));
  // Both posting lists and the graph repeat ids, in adjacency lists and in entry_ids alike.
  Collection c = collection_of(docs, obj(R"({"type": 2, "n_list": 2, "nprobe": 2,
      "coarse_centroids": [[0, 0, 0], [9, 9, 9]],
      "postings": [["d0000", "d0001", "d0000"], ["d0001", "d0002"]],
      "graph": {"adj": {"d0000": ["d0001", "d0001"], "d0001": ["d0000"]},
                "entry_ids": ["d0001", "d0001", "d0000"]}})"));
  // What the lists or the walk propose, plus the documents they do not hold (d0003 and
  // d0004; the walk also d0002).
  const std::pair<const char*, size_t> cases[] = {{R"({"type": "ivf"})", 3 + 2},
                                                  {R"({"type": "hnsw", "ef": 5})", 2 + 3}};
  // IVF proposes d0000, d0001 and d0002 once each, plus the two documents no list holds: 3 + 2.
  // The walk reaches d0000 and d0001, plus the three it never touches: 2 + 3.
  for (const auto& [type, proposed] : cases) {
    const Query q = dense_query("v", {1, 0, 0}, obj(type));
    const Routes before = routes(c);
    const auto hits = c.query_positions(q, 10, kMetricIp);
    const Routes d = routes(c) - before;
    EXPECT_EQ(d.hnsw + d.ivf, 1u) << type;
    // The scanned count matches, so a repeated id is scored only once.
    EXPECT_EQ(d.scanned, proposed) << type;
    expect_sane(c, q, hits, 10, kMetricIp);
  }
}

// ---------------------------------------------------------------------------------------------
// Overflowing scores

TEST(AnnQuery, OverflowingScoresRankNaNLast) {
  // With this query, alternating huge components score NaN, positive ones +inf, negative -inf.
  std::vector<Doc> docs =
      clustered_docs(47, 80, 4, DocMix{false, false, false, false, false, false});
  // Four documents whose inner product with the query adds +inf and -inf terms. In float the sum
  // is NaN.
  for (int i = 0; i < 4; ++i)
    docs.push_back(
        vec_doc(std::string("nan") + std::to_string(i), DenseVector{3e38f, -3e38f, 2e38f, -1e38f}));
  // The only document with all-positive products, so its score is +inf.
  docs.push_back(vec_doc("inf", DenseVector{3e38f, 3e38f, 1, 1}));
  // Its score is -inf, which ranks with NaN at the bottom.
  docs.push_back(vec_doc("-inf", DenseVector{-3e38f, -3e38f, 1, 1}));
  // Rotating by 40 moves the six added documents from the end to positions 40 to 45.
  std::rotate(docs.begin(), docs.begin() + 40, docs.end());  // the huge ones mid-collection
  const std::vector<float> q = {1e30f, 1e30f, 1e30f, 1e30f};
  for (const char* index :
       {R"({"type": 1, "m": 4, "metric_type": 2})", R"({"type": 2, "n_list": 4})"}) {
    SCOPED_TRACE(index);
    Collection c = built(docs, index);
    for (const char* param : {R"({"type": "hnsw", "ef": 200})", R"({"type": "ivf", "nprobe": 4})",
                              R"({"type": "hnsw", "is_linear": true})"}) {
      const Query query = dense_query("v", q, obj(param));
      const auto hits = c.query_positions(query, 1000, kMetricIp);
      expect_sane(c, query, hits, 1000, kMetricIp);
      // NaN ranks with -inf, below every other score.
      if (std::string(param).find("is_linear") != std::string::npos) {
        // The linear scan scores every document, so all of them come back.
        ASSERT_EQ(hits.size(), docs.size());
        EXPECT_EQ(c.store().doc(hits.front().position).id, "inf");
        std::set<std::string> tail;
        for (size_t i = hits.size() - 5; i < hits.size(); ++i)
          tail.insert(c.store().doc(hits[i].position).id);
        // The last five hits are the four NaN documents and -inf, in some order.
        EXPECT_EQ(tail, (std::set<std::string>{"nan0", "nan1", "nan2", "nan3", "-inf"}));
      }
    }
  }
}

TEST(AnnQuery, CentroidProbesRankNaNLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  AnnMetadata m;
  // Four centroids of two components each, with offsets into centroid_data.
  m.centroid_off = {0, 2, 4, 6, 8};
  // The centroids are c0 = (NaN, 0), c1 = (1, 0), c2 = (0, 1) and c3 = (0, 0).
  m.centroid_data = {nan, 0, 1, 0, 0, 1, 0, 0};
  const std::vector<float> q = {0, 0};
  // Their distances from the origin are NaN, 1, 1 and 0. c3 comes first, c1 and c2 tie, and NaN
  // goes last.
  const auto probes = sorted_centroid_probes(m, {0, 1, 2, 3}, q.data(), q.size(), 4);
  std::vector<uint32_t> order;
  for (const auto& p : probes) order.push_back(p.second);
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 1, 2, 0}));  // equal distances in index order
  // The last argument caps how many probes are returned.
  EXPECT_EQ(sorted_centroid_probes(m, {0, 1, 2, 3}, q.data(), q.size(), 2).size(), 2u);
  // Only c0 and c2 are offered. c2's finite distance beats c0's NaN, and asking for 9 still
  // returns only these.
  EXPECT_EQ(sorted_centroid_probes(m, {0, 2}, q.data(), q.size(), 9).front().second, 2u);
}

}  // namespace
}  // namespace nimb
