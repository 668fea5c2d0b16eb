// The compact document store against a plain model: a seeded random sequence of writes and
// bulk operations applied to a Collection and to a std::vector<Doc> with the documented
// semantics must leave the same documents, the same id lookups, the JSON records that read back as the same documents, the
// same filter matches and the same query hits after every step.
#include "storage/doc_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>

#include "engine/collection.h"
#include "query/scoring.h"
#include "filter/filter_parser.h"
#include "model/quantize.h"

namespace nimb {
namespace {

// Length of the schema's dense column "v"; the model deliberately also makes length-2 dense
// vectors and sparse ones, and the query vector below has exactly this many entries.
constexpr uint32_t kDim = 4;

// Declares only "x", "tag" and "v"; random documents may also carry "extra" and "w", which exist
// only as orphan columns until the prune step removes them.
CollectionSchema model_schema() {
  CollectionSchema s;
  s.name = "m";
  s.fields.push_back({"x", DataType::kInt64, true, std::nullopt});
  s.fields.push_back({"tag", DataType::kString, true, std::nullopt});
  s.vectors.push_back({"v", DataType::kVectorFp32, kDim, std::nullopt});
  return s;
}

// The reference side: a plain vector of documents in position order, changed by hand-written rules
// for each operation. The same rng_ picks the operation and builds the batch, and that batch is
// handed to both the model and the Collection, so one seed fixes the whole sequence.
class Model {
 public:
  explicit Model(uint32_t seed) : rng_(seed) {}

  // Ids come from only 40 values ("d0".."d39"), so inserts create duplicates and updates, upserts
  // and deletes often hit existing documents.
  Doc random_doc() {
    Doc d;
    d.id = "d" + std::to_string(rng_() % 40);
    // The cast comes before the subtraction, so rng_() % 7 in 0..6 yields -3..3 with no unsigned
    // wrap.
    if (rng_() % 4 != 0) d.fields["x"] = Json(static_cast<int64_t>(rng_() % 7) - 3);
    if (rng_() % 3 == 0) d.fields["tag"] = Json(std::string(1, static_cast<char>('a' + rng_() % 3)));
    if (rng_() % 9 == 0) d.fields["extra"] = Json(true);  // not in the schema
    if (rng_() % 6 == 0) d.score = 0.5;
    switch (rng_() % 6) {
      case 0: break;  // no vector
      // A sparse vector stored in the dense column; the value is 1.0, 2.0 or 3.0.
      case 1: d.vectors["v"] = SparseVector{{"k", 1.0 + rng_() % 3}}; break;
      case 2: d.vectors["v"] = DenseVector{1.0f, 2.0f};  break;  // another length
      default: {
        DenseVector v(kDim);
        // Each entry is (0..8 - 4) / 2, so it lies in -2.0..2.0 in steps of 0.5, values that the
        // quantizers and the scoring see exactly.
        for (float& f : v) f = static_cast<float>(static_cast<int>(rng_() % 9) - 4) / 2.0f;
        d.vectors["v"] = std::move(v);
      }
    }
    if (rng_() % 10 == 0) d.vectors["w"] = DenseVector{1.0f};  // not in the schema
    return d;
  }

  // One to four documents, which may repeat an id within the same batch.
  std::vector<Doc> batch() {
    std::vector<Doc> out(1 + rng_() % 4);
    for (Doc& d : out) d = random_doc();
    return out;
  }

  // Lowest position holding the id, or -1; the Collection's get must return the document at
  // exactly this position, so the first copy wins when inserts left duplicates.
  int first(const std::string& id) const {
    for (size_t i = 0; i < docs.size(); ++i) {
      if (docs[i].id == id) return static_cast<int>(i);
    }
    return -1;
  }

  // One random operation on both sides; returns its name for failure messages.
  std::string step(Collection& c) {
    // Twelve cases: 0-2 insert, 3-5 upsert, 6-7 update, 8 delete, 9 sort or compact, 10 quantize,
    // 11 prune; the last two mostly do nothing.
    switch (rng_() % 12) {
      case 0:
      case 1:
      case 2: {
        auto b = batch();
        // Insert appends every document, duplicates included.
        for (const Doc& d : b) docs.push_back(d);
        c.insert(b);
        return "insert";
      }
      case 3:
      case 4:
      case 5: {
        auto b = batch();
        // Upsert replaces the first copy in place or appends; a second document with the same id
        // in one batch then overwrites the copy the first one placed.
        for (const Doc& d : b) {
          int i = first(d.id);
          if (i >= 0) {
            docs[i] = d;
          } else {
            docs.push_back(d);
          }
        }
        c.upsert(b);
        return "upsert";
      }
      case 6:
      case 7: {
        auto b = batch();
        // Update skips unknown ids and merges key by key: score only when set, fields and vectors
        // overwritten or added, never removed.
        for (const Doc& p : b) {
          int i = first(p.id);
          if (i < 0) continue;
          if (p.score) docs[i].score = p.score;
          for (const auto& [k, v] : p.fields) docs[i].fields.insert_or_assign(k, v);
          for (const auto& [k, v] : p.vectors) docs[i].vectors.insert_or_assign(k, v);
        }
        c.update(b);
        return "update";
      }
      case 8: {
        std::vector<std::string> ids{"d" + std::to_string(rng_() % 40), "d" + std::to_string(rng_() % 40)};
        // Delete drops every copy of either id; the two ids may be equal.
        std::erase_if(docs, [&](const Doc& d) { return d.id == ids[0] || d.id == ids[1]; });
        c.delete_ids(ids);
        return "delete";
      }
      case 9: {
        if (rng_() % 2) {
          // A stable sort keeps the existing relative order of duplicates, which the Collection
          // must match.
          std::stable_sort(docs.begin(), docs.end(), [](const Doc& a, const Doc& b) { return a.id < b.id; });
          c.sort_docs_by_id();
          return "sort";
        }
        std::unordered_set<std::string> seen;
        std::vector<Doc> kept;
        // Walking from the back keeps the last copy of each id; reversing restores position order.
        // Example: ids a,b,a keep a(pos 2) then b, reversed to b,a.
        for (size_t i = docs.size(); i-- > 0;) {
          if (seen.insert(docs[i].id).second) kept.push_back(docs[i]);
        }
        std::reverse(kept.begin(), kept.end());
        docs = std::move(kept);
        c.compact_keep_latest_by_id();
        return "compact";
      }
      case 10: {
        // Quantizes on one in eight of these steps.
        if (rng_() % 8 != 0) return "nothing";
        const uint32_t kind = rng_() % 3;
        for (Doc& d : docs) {
          auto it = d.vectors.find("v");
          if (it == d.vectors.end()) continue;
          // Only dense vectors are encoded, length-2 ones included; sparse ones stay as they are.
          // The model uses the same encoders, so the Collection's result must be bit-identical.
          if (auto* dense = std::get_if<DenseVector>(&it->second)) {
            it->second = kind == 0   ? StoredVector(encode_int8(*dense))
                         : kind == 1 ? StoredVector(encode_fp16(*dense))
                                     : StoredVector(encode_int4(*dense));
          }
        }
        if (kind == 0) c.quantize_field_int8("v");
        if (kind == 1) c.quantize_field_fp16("v");
        if (kind == 2) c.quantize_field_int4("v");
        return "quantize";
      }
      default: {
        // Prunes on one in four of these steps, removing the out-of-schema field and vector from
        // every document.
        if (rng_() % 4 != 0) return "nothing";
        for (Doc& d : docs) {
          d.fields.erase("extra");
          d.vectors.erase("w");
        }
        c.prune_orphan_columns();
        return "prune";
      }
    }
  }

  // Public so expect_same can compare it directly.
  std::vector<Doc> docs;

 private:
  // Shared by document generation and operation choice, so the order of rng_ calls is part of the
  // sequence.
  std::mt19937 rng_;
};

// Expected hits of a dense query over the model: every decoded vector of the column scored
// exactly, stable by position.
std::vector<ScoredPosition> expected_hits(const std::vector<Doc>& docs, const std::vector<float>& q,
                                          uint64_t topk, uint32_t metric) {
  // Documents without "v" or whose vector does not decode to dense (the sparse ones) are skipped;
  // the stored position is the model index.
  std::vector<ScoredPosition> all;
  for (size_t i = 0; i < docs.size(); ++i) {
    const StoredVector* v = docs[i].vector("v");
    if (v == nullptr) continue;
    auto dense = decode_dense_f32(*v);
    if (!dense) continue;
    // The float score is widened to double, and the Collection's hit must carry the same value
    // exactly.
    all.push_back({i, static_cast<double>(score(q.data(), q.size(), dense->data(), dense->size(), metric))});
  }
  // Descending by score; stability keeps the lower position first on ties, which the Collection
  // must reproduce.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (all.size() > topk) all.resize(topk);
  return all;
}

void expect_same(const Collection& c, const Model& m, const std::string& where) {
  ASSERT_EQ(c.docs(), m.docs) << where;
  // d0..d39 cover every id random_doc can make, so absent ids are checked too.
  for (int i = 0; i < 40; ++i) {
    const std::string id = "d" + std::to_string(i);
    const int pos = m.first(id);
    ASSERT_EQ(c.get(id).has_value(), pos >= 0) << where << " id " << id;
    if (pos >= 0) {
      ASSERT_EQ(*c.get(id), m.docs[pos]) << where << " id " << id;
    }
  }
  // Map entries may come in any order: the record must read back as the document.
  for (size_t pos = 0; pos < m.docs.size(); ++pos) {
    // Both compact and pretty output must read back as the document.
    for (bool pretty : {false, true}) {
      std::string stored;
      JsonWriter w(&stored, pretty);
      c.store().write_json(w, pos);
      ASSERT_EQ(parse_doc(stored).value(), m.docs[pos]) << where << " pos " << pos;
    }
  }
  // The third filter names "extra", which matches only until a prune removes it.
  for (const char* text : {"x >= 0 and tag = 'a'", "x is_null or id = 'd3'", "extra = true"}) {
    FilterExpr expr = parse_filter(text).value();
    std::vector<size_t> want;
    for (size_t pos = 0; pos < m.docs.size(); ++pos) {
      if (expr.matches(m.docs[pos])) want.push_back(pos);
    }
    ASSERT_EQ(c.positions_matching(expr), want) << where << " filter " << text;
  }
  const std::vector<float> q{1.0f, -0.5f, 2.0f, 0.0f};
  for (uint32_t metric : {kMetricL2, kMetricIp, kMetricCosine}) {
    Query query;
    query.field_name = "v";
    query.vector = std::vector<double>(q.begin(), q.end());
    // Top 7 hits, compared position by position and score by score against the exact model.
    auto got = c.query_positions(query, 7, metric);
    auto want = expected_hits(m.docs, q, 7, metric);
    ASSERT_EQ(got.size(), want.size()) << where << " metric " << metric;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].position, want[i].position) << where << " metric " << metric << " hit " << i;
      EXPECT_EQ(got[i].score, want[i].score) << where << " metric " << metric << " hit " << i;
    }
  }
}

TEST(DocStoreModel, RandomWritesMatchPlainModel) {
  // Four fixed seeds of 300 steps each.
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model m(seed);
    Collection c(model_schema());
    for (int i = 0; i < 300; ++i) {
      const std::string op = m.step(c);
      expect_same(c, m, "step " + std::to_string(i) + " (" + op + ")");
      // An ASSERT inside expect_same only leaves that helper, so the loop stops here on the first
      // mismatch.
      if (HasFatalFailure()) return;
    }
  }
}

// Many replacements that move documents in and out of the matrix leave released entries
// behind; once they outnumber the live ones the column is compacted and every document must
// still find its own vector.
TEST(DocStoreModel, ChurnCompactsColumnsAndKeepsReferences) {
  Collection c(model_schema());
  std::vector<Doc> docs;
  for (int i = 0; i < 50; ++i) {
    Doc d;
    d.id = "k" + std::to_string(i);
    d.vectors["v"] = DenseVector{float(i), 0, 0, 0};
    docs.push_back(d);
  }
  c.insert(docs);
  for (int round = 0; round < 120; ++round) {
    for (int i = 0; i < 50; ++i) {
      Doc& d = docs[i];
      // Parity flips every round, so each document switches between dense and sparse each time,
      // releasing its previous matrix entry every other round.
      if ((round + i) % 2 == 0) {
        d.vectors["v"] = SparseVector{{"r", double(round)}};
      } else {
        d.vectors["v"] = DenseVector{float(i), float(round), 0, 0};
      }
    }
    c.upsert(docs);
  }
  EXPECT_EQ(c.docs(), docs);
  const VectorColumn* col = c.store().column("v");
  ASSERT_NE(col, nullptr);
  // After 120 rounds, dead entries may exceed the live ones by at most 1024.
  EXPECT_LE(col->dead_count(), 1024u + col->live_count());
}

TEST(IdIndexTest, FirstPositionWinsAndGrowthKeepsEntries) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back("id" + std::to_string(i % 700));
  IdIndex index;
  // The index stores positions and reads ids back through this callback.
  auto at = [&](uint32_t p) -> std::string_view { return ids[p]; };
  // Positions 700..999 repeat id0..id299, so insert_first must keep the earlier position: "id5"
  // stays at 5, not 705.
  for (uint32_t p = 0; p < ids.size(); ++p) index.insert_first(ids[p], p, at);
  for (int i = 0; i < 700; ++i) EXPECT_EQ(index.find("id" + std::to_string(i), at), uint32_t(i));
  EXPECT_FALSE(index.find("id700", at).has_value());
  EXPECT_FALSE(index.find("", at).has_value());
  // Rebuilding over all 1000 positions must give the same first-wins result.
  index.rebuild(ids.size(), at);
  EXPECT_EQ(index.find("id5", at), 5u);
  // The batched lookup answers what find answers, for present, repeated, absent and empty ids
  // in any order and group size.
  std::vector<std::string> asked;
  // (i * 7919) % 900 asks for id0..id899 in a scattered order, repeating ids, with id700..id899
  // absent.
  for (int i = 0; i < 1500; ++i) asked.push_back("id" + std::to_string((i * 7919) % 900));
  asked.push_back("");
  std::vector<std::string_view> views(asked.begin(), asked.end());
  std::vector<uint32_t> got;
  size_t prefetched = 0;
  index.find_many(views, at, [&](uint32_t) { ++prefetched; }, &got);
  ASSERT_EQ(got.size(), views.size());
  for (size_t i = 0; i < views.size(); ++i) {
    const std::optional<uint32_t> want = index.find(views[i], at);
    EXPECT_EQ(got[i], want.value_or(IdIndex::kNotFound)) << views[i];
  }
  EXPECT_GT(prefetched, 0u);
  IdIndex empty;
  // An index with no entries answers kNotFound for every asked id.
  empty.find_many(views, at, [](uint32_t) {}, &got);
  EXPECT_EQ(got, std::vector<uint32_t>(views.size(), IdIndex::kNotFound));
}

}  // namespace
}  // namespace nimb
