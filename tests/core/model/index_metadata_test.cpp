// The compact graph and IVF metadata of index_param: the text it streams is the text the value
// writer gives for the same metadata, it reads back compact and the same, and stored forms
// that the compact form cannot give back exactly stay as they were read.
#include "model/index_metadata.h"

#include <gtest/gtest.h>

#include "index/ann_build.h"
#include "ann_test_util.h"
#include "model/schema.h"

namespace nimb {
namespace {

using ann_test::clustered_docs;
using ann_test::collection_of;

Json obj(const char* text) { return parse_json(text).value(); }

std::string stream(const std::optional<Json>& settings, const IndexMetadata& meta, bool pretty) {
  std::string out;
  JsonWriter w(&out, pretty);
  write_index_param_with_metadata(w, settings, meta);
  return out;
}

struct Read {
  Json settings;
  IndexMetadata meta;
};

Read read(std::string_view text) {
  auto dom = parse_json_text(text);
  EXPECT_TRUE(dom.ok()) << text;
  Read r;
  auto settings = read_index_param_with_metadata(dom->root(), &r.meta);
  EXPECT_TRUE(settings.ok()) << text;
  r.settings = *settings;
  return r;
}

TEST(IndexMetadata, BuiltMetadataStreamsAsTheValueWriterWritesIt) {
  // Repeated ids and vectors of another length make lists that are shared or missing.
  const uint32_t seed = 31;
  SCOPED_TRACE("seed " + std::to_string(seed));
  ann_test::DocMix mix;
  mix.repeated_ids = true;
  mix.other_lengths = true;
  Collection c = collection_of(clustered_docs(seed, 600, 6, mix));
  for (const char* settings_text :
       {R"({"type": 1, "m": 6, "metric_type": 1, "built": true, "a": 1, "h": 2, "z": 3})",
        R"({"type": 6, "max_degree": 8, "search_list_size": 20})",
        R"({"type": 2, "n_list": 9, "n_iters": 2, "filters": []})"}) {
    SCOPED_TRACE(settings_text);
    const Json settings = obj(settings_text);
    IndexMetadata meta;
    ASSERT_TRUE(populate_ann_metadata(c, "v", settings, &meta).ok());
    ASSERT_FALSE(meta.empty());
    const std::optional<Json> whole = index_param_as_json(settings, meta);
    for (bool pretty : {false, true}) {
      const std::string text = stream(settings, meta, pretty);
      EXPECT_EQ(text, json_to_string(*whole, pretty));
      const Read back = read(text);
      EXPECT_EQ(back.settings, settings) << "the metadata keys went to the compact form";
      EXPECT_TRUE(back.meta == meta);
      EXPECT_EQ(stream(back.settings, back.meta, pretty), text);
    }
  }
}

TEST(IndexMetadata, FormsTheCompactFormCannotGiveBackStayAsRead) {
  const char* cases[] = {
      // graph: a key too many or missing, keys out of order, lists or entries of other kinds
      R"({"graph": {"adj": {"a": ["b"]}, "entry_id": "a", "entry_ids": ["a"], "x": 1}})",
      R"({"graph": {"adj": {"a": ["b"]}, "entry_id": "a"}})",
      R"({"graph": {"entry_id": "a", "adj": {"a": ["b"]}, "entry_ids": []}})",
      R"({"graph": {"adj": {"b": ["a"], "a": ["b"]}, "entry_id": "a", "entry_ids": []}})",
      R"({"graph": {"adj": {"a": 3}, "entry_id": "a", "entry_ids": []}})",
      R"({"graph": {"adj": {"a": ["b", 7]}, "entry_id": "a", "entry_ids": []}})",
      R"({"graph": {"adj": {"a": []}, "entry_id": null, "entry_ids": []}})",
      R"({"graph": {"adj": {"a": []}, "entry_id": "a", "entry_ids": [1]}})",
      R"({"graph": [], "type": 1})",
      // IVF: integer or non-numeric components, postings that are not ids, a key alone
      R"({"coarse_centroids": [[1, 2.5]], "postings": [["a"]]})",
      R"({"coarse_centroids": [[1.5, "x"]], "postings": [["a"]]})",
      R"({"coarse_centroids": [[1.5]], "postings": [["a", 2]]})",
      R"({"coarse_centroids": [], "postings": []})",
      R"({"coarse_centroids": [[1.5]]})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const Read r = read(text);
    EXPECT_TRUE(r.meta.empty());
    EXPECT_EQ(r.settings, obj(text));
    EXPECT_EQ(stream(r.settings, r.meta, false), json_to_string(obj(text)));
  }
  // The two kinds are judged apart: a well-formed graph goes compact beside odd IVF keys.
  const Read mixed = read(
      R"({"coarse_centroids": [[1]], "graph": {"adj": {"a": ["a"]}, "entry_id": "a",)"
      R"( "entry_ids": ["a"]}, "postings": [["a"]]})");
  EXPECT_NE(mixed.meta.graph, nullptr);
  EXPECT_EQ(mixed.meta.ivf, nullptr);
  EXPECT_EQ(mixed.settings, obj(R"({"coarse_centroids": [[1]], "postings": [["a"]]})"));
}

TEST(IndexMetadata, RepeatedKeysAreRefusedLikeAnyStoredObject) {
  for (const char* text :
       {R"({"graph": {"adj": {}, "entry_id": "", "entry_ids": []}, "graph": 1})",
        R"({"postings": [], "coarse_centroids": [[1.5]], "postings": []})",
        R"({"type": 1, "type": 2})"}) {
    SCOPED_TRACE(text);
    auto dom = parse_json_text(text);
    ASSERT_TRUE(dom.ok());
    IndexMetadata meta;
    auto settings = read_index_param_with_metadata(dom->root(), &meta);
    ASSERT_FALSE(settings.ok());
    EXPECT_NE(settings.error().message.find("duplicate key"), std::string::npos);
  }
}

TEST(IndexMetadata, SchemaRecordsCanLeaveTheMetadataOut) {
  Collection c = collection_of(clustered_docs(3, 50, 4));
  IndexMetadata meta;
  ASSERT_TRUE(populate_ann_metadata(c, "v", obj(R"({"type": 1, "m": 4})"), &meta).ok());
  CollectionSchema s{"c", {}, {{"v", DataType::kVectorFp32, 4, obj(R"({"type": 1, "m": 4})")}}};
  s.vectors[0].index_metadata = meta;
  const auto full = parse_collection_schema(collection_schema_to_json(s, true));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, s);
  std::string bare;
  JsonWriter w(&bare, false);
  write_collection_schema(w, s, false);
  EXPECT_EQ(bare.find("graph"), std::string::npos);
}

}  // namespace
}  // namespace nimb
