// Tests of the inverted scalar index: value keys, the range order, build and maintenance of
// the sorted id lists, lookups, and the saved form with range-map reconstruction.
#include "index/inverted/inverted_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimb {
namespace {

using Ids = std::vector<std::string>;

// Builds a document with a single field set, so tests can give some documents the indexed field
// and others a different one.
Doc doc_with(std::string id, std::string_view field, Json value) {
  Doc doc;
  doc.id = std::move(id);
  doc.fields[std::string(field)] = std::move(value);
  return doc;
}

// A two-string array, used where arrays must be told apart from strings and objects.
Json array_ab() { return Json(Json::Array{Json("a"), Json("b")}); }

TEST(InvertedIndex, ValueKeysSeparateKindsAndNumberForms) {
  // Keys begin with a kind byte: 0 for null, 1 for booleans, 2 for numbers and 3 for strings.
  // Arrays and objects get no prefix and are written as compact JSON with sorted object keys.
  // Numbers keep their written form, so 5 and 5.0 get different keys. The null key is built with
  // an explicit length because its literal begins with a zero byte.
  const std::pair<Json, std::string> cases[] = {
      {Json(), std::string("\x00null", 5)},
      {Json(true), "\x01true"},
      {Json(false), "\x01" "false"},
      {Json(5), "\x02" "5"},
      {Json(5.0), "\x02" "5.0"},
      {Json(-2), "\x02-2"},
      {Json(0.25), "\x02" "0.25"},
      {Json("5"), "\x03" "5"},
      {Json(""), "\x03"},
      {array_ab(), R"(["a","b"])"},
      {Json(Json::Object{{"b", Json(1)}, {"a", Json(nullptr)}}), R"({"a":null,"b":1})"},
  };
  for (const auto& [value, key] : cases) {
    SCOPED_TRACE(json_to_string(value));
    EXPECT_EQ(value_key(value), key);
  }
}

TEST(InvertedIndex, OrdValueOrdersKindsThenValues) {
  // Each value sorts strictly before the next.
  const Json ascending[] = {Json(), Json(false), Json(true), Json(-1), Json(0.5), Json(2),
                            Json(""), Json("a"), Json("ab"), Json("b")};
  // Both directions are checked, so a pair that compared equal fails as surely as one sorted
  // backwards.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(json_to_string(ascending[i]));
    EXPECT_TRUE(OrdValue(ascending[i]) < OrdValue(ascending[i + 1]));
    EXPECT_FALSE(OrdValue(ascending[i + 1]) < OrdValue(ascending[i]));
  }
  // Equal under the order: 5 and 5.0; strings, arrays and objects across kinds.
  const std::pair<Json, Json> equal[] = {
      {Json(5), Json(5.0)}, {Json("a"), array_ab()}, {array_ab(), Json(Json::Object{})}};
  // Neither direction may hold, which is how the strict order shows that two values are equal.
  for (const auto& [a, b] : equal) {
    EXPECT_FALSE(OrdValue(a) < OrdValue(b));
    EXPECT_FALSE(OrdValue(b) < OrdValue(a));
  }
}

TEST(InvertedIndex, BuildSortsIdsAndInsertKeepsThemSorted) {
  std::vector<Doc> docs = {doc_with("b", "f", Json("v")), doc_with("a", "f", Json("v")),
                           doc_with("c", "g", Json("v"))};
  // Only documents holding the field are indexed, so c with only g is skipped. Ids are sorted on
  // build even though b came first.
  InvertedIndex index = InvertedIndex::build(docs, "f", false);
  EXPECT_EQ(index.lookup_eq(Json("v")).to_vector(), (Ids{"a", "b"}));
  // Inserting the same id twice keeps one copy, and ab lands in sorted place between a and b.
  index.insert_doc(Json("v"), "ab");
  index.insert_doc(Json("v"), "ab");
  EXPECT_EQ(index.lookup_eq(Json("v")).to_vector(), (Ids{"a", "ab", "b"}));
  // Built with range off, so no range map exists at all.
  EXPECT_EQ(index.range_map(), nullptr);
}

TEST(InvertedIndex, BuildKeepsRepeatedIds) {
  std::vector<Doc> docs = {doc_with("x", "f", Json(1)), doc_with("x", "f", Json(1))};
  // Unlike insert_doc, build keeps repeated ids: two documents with id x give a list of two.
  EXPECT_EQ(InvertedIndex::build(docs, "f", true).lookup_eq(Json(1)).to_vector(), (Ids{"x", "x"}));
}

TEST(InvertedIndex, LookupIsExactOnTheJsonForm) {
  std::vector<Doc> docs = {doc_with("n", "f", Json(nullptr)), doc_with("i", "f", Json(5)),
                           doc_with("s", "f", Json("5")), doc_with("t", "f", array_ab()),
                           doc_with("none", "g", Json(nullptr))};
  // The document holding null under g is not indexed under f, so a lookup of null finds only n.
  InvertedIndex index = InvertedIndex::build(docs, "f", false);
  // Lookup goes by the exact key. So 5.0 misses the integer 5, and an array matches neither its
  // element nor a shorter array.
  const std::pair<Json, Ids> cases[] = {
      {Json(nullptr), {"n"}}, {Json(5), {"i"}},   {Json(5.0), {}},   {Json("5"), {"s"}},
      {array_ab(), {"t"}},    {Json("a"), {}},    {Json(Json::Array{Json("a")}), {}},
  };
  for (const auto& [value, ids] : cases) {
    SCOPED_TRACE(json_to_string(value));
    EXPECT_EQ(index.lookup_eq(value).to_vector(), ids);
  }
}

TEST(InvertedIndex, RemoveLeavesEmptiedListThatIsSaved) {
  InvertedIndex index = InvertedIndex::build({doc_with("a", "f", Json("v"))}, "f", false);
  // Removing an absent id, or removing from an absent value, changes nothing.
  index.remove_doc(Json("v"), "missing");
  index.remove_doc(Json("w"), "a");
  EXPECT_EQ(index.lookup_eq(Json("v")).to_vector(), (Ids{"a"}));
  // Removing the last id empties the list but keeps its entry, and the saved form then writes an
  // empty array under that key.
  index.remove_doc(Json("v"), "a");
  EXPECT_TRUE(index.lookup_eq(Json("v")).empty());
  ASSERT_EQ(index.eq_map().size(), 1u);

  std::string out;
  JsonWriter w(&out, false);
  index.write_json(w);
  EXPECT_EQ(out, R"({"eq_map":{"\u0003v":[]},"range_enabled":false})");
}

TEST(InvertedIndex, MaintainsRangeMapAlongsideEqualityLists) {
  InvertedIndex index = InvertedIndex::build({doc_with("b", "f", Json(5))}, "f", true);
  // 5.0 and 5 share one range entry because the order treats them as equal, while the equality map
  // keeps them under separate keys.
  index.insert_doc(Json(5.0), "a");
  index.insert_doc(Json(1), "c");
  // As with the equality lists, emptying the value 1 leaves its entry in the range map.
  index.remove_doc(Json(1), "c");
  ASSERT_NE(index.range_map(), nullptr);
  const InvertedIndex::RangeMap& range = *index.range_map();
  ASSERT_EQ(range.size(), 2u);
  EXPECT_EQ(range.begin()->second.to_vector(), Ids{});  // the value 1, emptied
  EXPECT_EQ(range.rbegin()->second.to_vector(), (Ids{"a", "b"}));  // 5 and 5.0 share one entry
}

// Writes the indexes pretty-printed, parses the text into a DOM and reads it back; a parse error
// returns early through the macro.
Result<StringMap<InvertedIndex>> reload(const StringMap<InvertedIndex>& indexes) {
  std::string text;
  JsonWriter w(&text, true);
  write_inverted_indexes(w, indexes);
  NIMB_ASSIGN_OR_RETURN(JsonElement e, parse_json_dom(std::string_view(text)));
  return inverted_indexes_from_element(e);
}

TEST(InvertedIndex, SavedFormRoundTripsAndRebuildsRangeMap) {
  std::vector<Doc> docs = {
      doc_with("d1", "f", Json(5)),       doc_with("d2", "f", Json(5.0)),
      doc_with("d0", "f", Json(5)),       doc_with("d3", "f", Json(nullptr)),
      doc_with("d4", "f", Json(true)),    doc_with("d5", "f", Json("s")),
      doc_with("d6", "f", Json(false)),   doc_with("d7", "f", array_ab()),
  };
  StringMap<InvertedIndex> indexes;
  // f has range on, while g has range off and no document holds g, so g's saved map is empty.
  indexes["f"] = InvertedIndex::build(docs, "f", true);
  indexes["g"] = InvertedIndex::build(docs, "g", false);

  Result<StringMap<InvertedIndex>> loaded = reload(indexes);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 2u);
  InvertedIndex& f = loaded->at("f");
  EXPECT_TRUE(f.range_enabled());
  EXPECT_EQ(f.eq_map(), indexes["f"].eq_map());
  // The saved form holds only the equality map and the flag, so a loaded index has no range map
  // until it is reconstructed.
  EXPECT_EQ(f.range_map(), nullptr);
  EXPECT_FALSE(loaded->at("g").range_enabled());
  EXPECT_TRUE(loaded->at("g").eq_map().empty());

  f.reconstruct_range_map();
  ASSERT_NE(f.range_map(), nullptr);
  std::vector<std::pair<Json, Ids>> range;
  for (const auto& [value, ids] : *f.range_map()) range.emplace_back(value.value(), ids.to_vector());
  const std::vector<std::pair<Json, Ids>> expected = {
      {Json(nullptr), {"d3"}}, {Json(false), {"d6"}}, {Json(true), {"d4"}},
      {Json(5), {"d0", "d1", "d2"}}};
  // Entries follow the order: null, false, true, then one entry for 5 and 5.0 holding d0, d1 and
  // d2, and last the single class shared by the string and the array.
  ASSERT_EQ(range.size(), expected.size() + 1);  // plus one entry for the string and array
  for (size_t i = 0; i < expected.size(); ++i) {
    // Compared by number_as_double and null-ness, because the entry for 5 may come back in either
    // integer or float form.
    EXPECT_EQ(range[i].first.number_as_double(), expected[i].first.number_as_double());
    EXPECT_EQ(range[i].first.kind() == Json::Kind::kNull, expected[i].first.is_null());
    EXPECT_EQ(range[i].second, expected[i].second);
  }
  EXPECT_EQ(range.back().second, (Ids{"d5", "d7"}));

  // With range off, reconstruction still builds no range map.
  loaded->at("g").reconstruct_range_map();
  EXPECT_EQ(loaded->at("g").range_map(), nullptr);
}

TEST(InvertedIndex, RejectsMalformedSavedForms) {
  // Each text must be refused: a non-object top level, either key missing, an eq_map that is not
  // an object, lists that are not arrays of strings, and a flag that is not a boolean.
  const char* cases[] = {
      R"([])",
      R"({"f": {"eq_map": {}}})",
      R"({"f": {"range_enabled": true}})",
      R"({"f": {"eq_map": [], "range_enabled": true}})",
      R"({"f": {"eq_map": {"k": "a"}, "range_enabled": true}})",
      R"({"f": {"eq_map": {"k": [1]}, "range_enabled": true}})",
      R"({"f": {"eq_map": {}, "range_enabled": 1}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Result<JsonElement> e = parse_json_dom(text);
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(inverted_indexes_from_element(*e).ok());
  }
}

}  // namespace
}  // namespace nimb
