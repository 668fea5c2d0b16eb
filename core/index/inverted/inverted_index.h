// InvertedIndex: the scalar index of one field, mapping each value (by its value key) to the
// sorted ids of the documents holding it; with its persisted JSON form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/doc_store.h"
#include "index/inverted/sorted_id_list.h"
#include "model/doc.h"
#include "model/error.h"
#include "model/json.h"
#include "model/json_reader.h"
#include "model/json_writer.h"

namespace nimb {

// The string a field value is filed under. The first byte tells the kind apart (0x00 null,
// 0x01 boolean, 0x02 number followed by its JSON text, 0x03 string followed by its bytes);
// arrays and objects are filed under their compact JSON text with no prefix, whole.
std::string value_key(const Json& value);

// A JSON value under a total order: null < booleans < numbers < everything else. Numbers
// compare as doubles, strings byte-wise; any other pair of the last group compares equal.
class OrdValue {
 public:
  explicit OrdValue(Json value) : value_(std::move(value)) {}
  const Json& value() const { return value_; }
  bool operator<(const OrdValue& other) const;

 private:
  Json value_;
};

class InvertedIndex {
 public:
  using IdList = SortedIdList;
  using RangeMap = std::map<OrdValue, IdList>;

  InvertedIndex() = default;

  // Files every document that has `field` (a JSON null counts) in storage order, then sorts
  // every list by id. Repeated ids are kept: two documents with the same id and value give
  // that id twice. The range map exists only when range_enabled.
  static InvertedIndex build(const DocStore& docs, std::string_view field,
                             bool range_enabled);
  // The same over documents given as records.
  static InvertedIndex build(const std::vector<Doc>& docs, std::string_view field,
                             bool range_enabled);

  // Adds id to the list of value, at its sorted position, unless it is already there.
  void insert_doc(const Json& value, std::string_view id);
  // Removes id from the list of value if present; an emptied list stays in the map.
  void remove_doc(const Json& value, std::string_view id);
  // The sorted ids filed under exactly this value (5 and 5.0 differ), or an empty list.
  // The reference is valid until the index is next modified.
  const IdList& lookup_eq(const Json& value) const;

  // Rebuilds the range map from the equality postings when range_enabled, by decoding every
  // value key; drops it otherwise. Called after loading, since the range map is not saved.
  void reconstruct_range_map();

  bool range_enabled() const { return range_enabled_; }
  const StringMap<IdList>& eq_map() const { return eq_map_; }
  // The range map, or nullptr when there is none.
  const RangeMap* range_map() const { return range_map_ ? &*range_map_ : nullptr; }

  // Writes {"eq_map": {key: [ids...], ...}, "range_enabled": b}.
  void write_json(JsonWriter& w) const;
  // Reads the form written by write_json; the range map is left absent.
  static Result<InvertedIndex> from_element(JsonElement e);

 private:
  StringMap<IdList> eq_map_;
  std::optional<RangeMap> range_map_;
  bool range_enabled_ = false;
};

// The content of the inverted index file: one JSON object from field name to index.
void write_inverted_indexes(JsonWriter& w, const StringMap<InvertedIndex>& indexes);
Result<StringMap<InvertedIndex>> inverted_indexes_from_element(JsonElement e);

}  // namespace nimb
