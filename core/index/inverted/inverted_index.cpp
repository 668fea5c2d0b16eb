// Build, maintenance, range-map reconstruction and the JSON form of inverted indexes.
// Lists stay sorted by byte-wise id so maintenance is a binary search.
#include "index/inverted/inverted_index.h"

#include <algorithm>

namespace nimb {
namespace {

// Each scalar key starts with a byte tagging its kind, so the string "true" and the boolean true
// get different keys.
constexpr char kNullPrefix = '\x00';
constexpr char kBoolPrefix = '\x01';
constexpr char kNumberPrefix = '\x02';
constexpr char kStringPrefix = '\x03';

// Rank of a value's kind in the OrdValue order.
int ord_rank(const Json& v) {
  // Kinds rank null, bool, number, then everything else, with strings, arrays and objects all at
  // rank 3.
  if (v.is_null()) return 0;
  if (v.is_bool()) return 1;
  if (v.is_number()) return 2;
  return 3;
}

// The JSON value of a text, or null when it does not parse. Uses its own parser so that a
// DOM the caller still reads from the thread's shared parser stays valid.
Json parse_or_null(simdjson::dom::parser& parser, std::string_view text) {
  JsonElement e;
  // A text that fails to parse, or to convert, yields null rather than an error.
  if (parser.parse(text.data(), text.size()).get(e)) return Json();
  Result<Json> v = json_from_element(e);
  return v.ok() ? std::move(v).value() : Json();
}

// The value a key was made from (numbers written as 5 and 5.0 decode to equal values).
Json decode_value_key(simdjson::dom::parser& parser, std::string_view key) {
  // An empty key has no tag byte to read, so it goes to the parser as it stands.
  if (key.empty()) return parse_or_null(parser, key);
  std::string_view rest = key.substr(1);
  switch (key[0]) {
    case kNullPrefix: return Json();
    case kBoolPrefix: return Json(rest == "true");
    case kNumberPrefix: return parse_or_null(parser, rest);
    case kStringPrefix: return Json(rest);
    // Untagged keys come from arrays and objects, whose JSON text never starts with a tag byte, so
    // they parse back whole.
    default: return parse_or_null(parser, key);
  }
}

}  // namespace

std::string value_key(const Json& value) {
  std::string key;
  switch (value.kind()) {
    case Json::Kind::kNull:
      key.push_back(kNullPrefix);
      key += "null";
      break;
    case Json::Kind::kBool:
      key.push_back(kBoolPrefix);
      key += value.as_bool() ? "true" : "false";
      break;
    case Json::Kind::kUnsigned:
    case Json::Kind::kSigned:
    case Json::Kind::kFloat:
      // The number's JSON text, so 5 and 5.0 file under different keys.
      key.push_back(kNumberPrefix);
      JsonWriter(&key, false).value(value);
      break;
    case Json::Kind::kString:
      key.push_back(kStringPrefix);
      key += value.as_string();
      break;
    case Json::Kind::kArray:
    case Json::Kind::kObject:
      key = json_to_string(value);
      break;
  }
  return key;
}

// Numbers compare as doubles, so 5 and 5.0 are one range key although value_key gives them two eq
// keys; false sorts before true.
bool OrdValue::operator<(const OrdValue& other) const {
  const Json& a = value_;
  const Json& b = other.value_;
  int ra = ord_rank(a), rb = ord_rank(b);
  if (ra != rb) return ra < rb;
  switch (ra) {
    case 1: return !a.as_bool() && b.as_bool();
    case 2: return a.number_as_double() < b.number_as_double();
    // Only two strings compare, byte-wise; an array or object is neither less nor greater than any
    // other rank-3 value.
    case 3: return a.is_string() && b.is_string() && a.as_string() < b.as_string();
    default: return false;
  }
}

InvertedIndex InvertedIndex::build(const DocStore& docs, std::string_view field,
                                   bool range_enabled) {
  InvertedIndex index;
  index.range_enabled_ = range_enabled;
  // The range map exists only when enabled, and every later use checks for it.
  if (range_enabled) index.range_map_.emplace();
  StringMap<std::vector<std::string>> eq;
  std::map<OrdValue, std::vector<std::string>> range;
  // A field unknown to the store gives kNoSlot, so the loop never runs and both maps stay empty.
  const uint32_t slot = docs.field_slot(field);
  for (size_t pos = 0; slot != kNoSlot && pos < docs.size(); ++pos) {
    const StoredDoc& doc = docs.doc(pos);
    const Json* value = doc.field(slot);
    if (value == nullptr) continue;
    // Ids are appended in document order; a document without the field joins no list.
    eq[value_key(*value)].push_back(doc.id);
    if (range_enabled) range[OrdValue(*value)].push_back(doc.id);
  }
  for (auto& [key, ids] : eq) index.eq_map_.emplace(key, SortedIdList(std::move(ids)));
  for (auto& [value, ids] : range) index.range_map_->emplace(value, SortedIdList(std::move(ids)));
  return index;
}

InvertedIndex InvertedIndex::build(const std::vector<Doc>& docs, std::string_view field,
                                   bool range_enabled) {
  // Copies every document into a temporary store with an empty schema so the one store-based build
  // serves both inputs.
  DocStore store;
  for (const Doc& d : docs) store.append(Doc(d), CollectionSchema{});
  return build(store, field, range_enabled);
}

void InvertedIndex::insert_doc(const Json& value, std::string_view id) {
  eq_map_[value_key(value)].insert(id);
  if (range_map_) (*range_map_)[OrdValue(value)].insert(id);
}

void InvertedIndex::remove_doc(const Json& value, std::string_view id) {
  auto it = eq_map_.find(value_key(value));
  // A value never indexed is ignored, and a list emptied here stays in the map under its key.
  if (it != eq_map_.end()) it->second.erase(id);
  if (range_map_) {
    auto r = range_map_->find(OrdValue(value));
    if (r != range_map_->end()) r->second.erase(id);
  }
}

const InvertedIndex::IdList& InvertedIndex::lookup_eq(const Json& value) const {
  // A missing value gets a shared static empty list, so the returned reference stays valid.
  static const IdList kEmpty;
  auto it = eq_map_.find(value_key(value));
  return it == eq_map_.end() ? kEmpty : it->second;
}

void InvertedIndex::reconstruct_range_map() {
  // Reset first, so a disabled index ends with no range map even if it had one.
  range_map_.reset();
  if (!range_enabled_) return;
  range_map_.emplace();
  std::map<OrdValue, std::vector<std::string>> merged;
  simdjson::dom::parser parser;
  for (const auto& [key, ids] : eq_map_) {
    // Several eq keys can decode to one range entry: keys made from 5 and 5.0 decode to numbers
    // that compare equal, so their ids land in one list, sorted and deduplicated below.
    std::vector<std::string>& list = merged[OrdValue(decode_value_key(parser, key))];
    list.insert(list.end(), ids.begin(), ids.end());
  }
  for (auto& [value, ids] : merged) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    range_map_->emplace(value, SortedIdList(std::move(ids)));
  }
}

void InvertedIndex::write_json(JsonWriter& w) const {
  w.begin_object();
  w.key("eq_map");
  w.begin_object();
  // Keys are written as stored, tag byte included, so from_element keeps them unchanged; the range
  // map is not written.
  for (const auto& [key, ids] : eq_map_) {
    w.key(key);
    w.begin_array();
    for (const std::string& id : ids) w.string(id);
    w.end_array();
  }
  w.end_object();
  w.key("range_enabled");
  w.boolean(range_enabled_);
  w.end_object();
}

Result<InvertedIndex> InvertedIndex::from_element(JsonElement e) {
  NIMB_ASSIGN_OR_RETURN(RecordFields record, RecordFields::read(e, {"eq_map", "range_enabled"}));
  NIMB_ASSIGN_OR_RETURN(JsonElement eq_map, record.required(0));
  NIMB_ASSIGN_OR_RETURN(JsonElement range_enabled, record.required(1));
  InvertedIndex index;
  // Only the flag is restored: the range map stays unset until reconstruct_range_map rebuilds it
  // from eq_map.
  NIMB_ASSIGN_OR_RETURN(index.range_enabled_, read_bool(range_enabled, "range_enabled"));
  simdjson::dom::object entries;
  if (eq_map.get_object().get(entries)) {
    return NimbError::internal("invalid type: expected an object for eq_map");
  }
  for (auto entry : entries) {
    simdjson::dom::array ids;
    if (entry.value.get_array().get(ids)) {
      return NimbError::internal("invalid type: expected an array of ids in eq_map");
    }
    std::vector<std::string> list;
    list.reserve(ids.size());
    for (JsonElement id : ids) {
      NIMB_ASSIGN_OR_RETURN(std::string_view s, read_string(id, "document id"));
      list.emplace_back(s);
    }
    // A key repeated in the input keeps its last list.
    index.eq_map_.insert_or_assign(std::string(entry.key), SortedIdList(std::move(list)));
  }
  return index;
}

void write_inverted_indexes(JsonWriter& w, const StringMap<InvertedIndex>& indexes) {
  w.begin_object();
  for (const auto& [field, index] : indexes) {
    w.key(field);
    index.write_json(w);
  }
  w.end_object();
}

Result<StringMap<InvertedIndex>> inverted_indexes_from_element(JsonElement e) {
  simdjson::dom::object fields;
  if (e.get_object().get(fields)) {
    return NimbError::internal("invalid type: expected an object of inverted indexes");
  }
  StringMap<InvertedIndex> out;
  for (auto field : fields) {
    NIMB_ASSIGN_OR_RETURN(InvertedIndex index, InvertedIndex::from_element(field.value));
    // Any field's failure aborts the whole load; a repeated field name keeps the last index.
    out.insert_or_assign(std::string(field.key), std::move(index));
  }
  return out;
}

}  // namespace nimb
