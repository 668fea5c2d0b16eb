// Shared fixtures of the graph and IVF tests: seeded clustered documents with the awkward
// entries real columns hold (duplicates, repeated ids, quantized, sparse, other lengths).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "index/ann_build.h"
#include "engine/collection.h"
#include "index/index_builder.h"
#include "query/simd.h"
#include "model/quantize.h"

namespace nimb::ann_test {

inline constexpr float kInf = std::numeric_limits<float>::infinity();


// Squared distance over the common length.
inline float l2_common(const std::vector<float>& a, const std::vector<float>& b) {
  return simd::l2sq(a.data(), b.data(), std::min(a.size(), b.size()));
}

using Vecs = std::vector<std::vector<float>>;

// The index of the nearest of centroids by squared distance over the common length; the
// earliest wins a tie.
inline size_t nearest_index(const std::vector<float>& x, const Vecs& centroids) {
  size_t best = 0;
  for (size_t c = 1; c < centroids.size(); ++c) {
    if (l2_common(x, centroids[c]) < l2_common(x, centroids[best])) best = c;
  }
  return best;
}

// Farthest-point seeds: vector 0, then repeatedly the untaken vector whose smallest squared
// distance to the seeds is largest (the earliest wins a tie), min(k, size) in all.
inline Vecs farthest_point_seeds(const Vecs& v, size_t k) {
  Vecs seeds;
  if (v.empty() || k == 0) return seeds;
  std::vector<bool> taken(v.size(), false);
  seeds.push_back(v[0]);
  taken[0] = true;
  while (seeds.size() < std::min(k, v.size())) {
    std::optional<size_t> best;
    float best_d = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      if (taken[i]) continue;
      float d = kInf;
      for (const auto& s : seeds) d = std::min(d, l2_common(v[i], s));
      if (!best || d > best_d) {
        best = i;
        best_d = d;
      }
    }
    taken[*best] = true;
    seeds.push_back(v[*best]);
  }
  return seeds;
}

inline Doc vec_doc(std::string id, std::optional<StoredVector> v, const char* cat = nullptr) {
  Doc d;
  d.id = std::move(id);
  if (v) d.vectors["v"] = std::move(*v);
  if (cat != nullptr) d.fields["cat"] = Json(cat);
  return d;
}

inline std::string doc_id(uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "d%04llu", static_cast<unsigned long long>(i));
  return buf;
}

// Which awkward entries clustered_docs mixes in, each at a fixed stride.
struct DocMix {
  bool duplicates = true;      // exact copies and near copies (squared distance < 1e-4) of
                               // earlier vectors, and copies just beyond that distance
  bool repeated_ids = true;    // a later document carrying an earlier id
  bool gaps = true;            // documents without a vector in the column, or with a sparse one
  bool quantized = false;      // int8 entries
  bool other_lengths = false;  // vectors two components shorter
  bool huge = false;           // components near the float limit: scores overflow to inf or NaN
};

// n documents d0000.. around 12 Gaussian centres, with field cat in {"x", "y", "z"}.
inline std::vector<Doc> clustered_docs(uint32_t seed, size_t n, uint32_t dim,
                                       const DocMix& mix = {}) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> wide(0.0f, 2.0f), noise(0.0f, 0.3f);
  std::vector<std::vector<float>> centres(12, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = wide(rng);
  }
  static const char* kCats[] = {"x", "y", "z"};
  std::vector<Doc> docs;
  std::vector<std::vector<float>> made;  // every vector so far, for copies
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v = centres[rng() % centres.size()];
    for (float& x : v) x += noise(rng);
    if (mix.duplicates && !made.empty()) {
      const std::vector<float>& earlier = made[rng() % made.size()];
      if (i % 23 == 7) v = earlier;  // exact copy
      if (i % 23 == 15) {            // within squared distance 1e-4
        v = earlier;
        v[rng() % dim] += 0.006f;
      }
      if (i % 29 == 3) {  // just outside it
        v = earlier;
        v[rng() % dim] += 0.0102f;
      }
    }
    if (mix.huge && i % 19 == 5) {
      for (size_t j = 0; j < dim; ++j)
        v[j] = (j % 2 == 0 ? 3e38f : -3e38f) * (0.5f + 0.25f * static_cast<float>(i % 3));
    }
    made.push_back(v);
    std::string id = doc_id(i);
    if (mix.repeated_ids && i % 41 == 40) id = doc_id(rng() % i);
    std::optional<StoredVector> entry = v;
    if (mix.gaps && i % 37 == 36) entry = std::nullopt;
    if (mix.gaps && i % 43 == 42) entry = SparseVector{{"k", 1.0}};
    if (mix.quantized && i % 13 == 6) entry = encode_int8(v);
    if (mix.other_lengths && i % 31 == 30) {
      v.resize(dim - 2);
      entry = v;
    }
    docs.push_back(vec_doc(id, std::move(entry), kCats[rng() % 3]));
  }
  return docs;
}

// A collection with scalar field cat and vector column v (any length) holding docs.
inline Collection collection_of(const std::vector<Doc>& docs,
                                std::optional<Json> param = std::nullopt) {
  Collection c(CollectionSchema{"c",
                                {FieldSchema{"cat", DataType::kString, true, std::nullopt}},
                                {VectorSchema{"v", DataType::kVectorFp32, 0, std::move(param)}}});
  c.insert(docs);
  return c;
}

// The builders as a caller of the stored form sees them: the parameter object gets the
// metadata keys that the schema file would hold.
inline Status stored_build(Json* obj, const std::function<Status(IndexMetadata*)>& build) {
  IndexMetadata meta;
  const Status s = build(&meta);
  if (s.ok()) *obj = *index_param_as_json(*obj, meta);
  return s;
}
inline Status build_hnsw_metadata(const Collection& c, std::string_view column, Json* obj) {
  return stored_build(obj, [&](IndexMetadata* m) { return nimb::build_hnsw_metadata(c, column, *obj, m); });
}
inline Status build_vamana_metadata(const Collection& c, std::string_view column, Json* obj) {
  return stored_build(obj, [&](IndexMetadata* m) { return nimb::build_vamana_metadata(c, column, *obj, m); });
}
inline Status build_ivf_metadata(const Collection& c, std::string_view column, Json* obj) {
  return stored_build(obj, [&](IndexMetadata* m) { return nimb::build_ivf_metadata(c, column, *obj, m); });
}
inline Status populate_ann_metadata(Collection& c, std::string_view column, Json* obj) {
  return stored_build(obj, [&](IndexMetadata* m) { return nimb::populate_ann_metadata(c, column, *obj, m); });
}
inline Status build_index_for_type(Collection& c, std::string_view column, Json* obj) {
  return stored_build(obj, [&](IndexMetadata* m) { return nimb::build_index_for_type(c, column, obj, m); });
}

}  // namespace nimb::ann_test
