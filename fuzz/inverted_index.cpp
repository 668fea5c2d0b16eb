// Fuzz target of the inverted-index file (inverted_indexes.json): what reads must survive the
// steps that follow a load (range map, lookups, updates) and write back unchanged.
#include <cstdint>
#include <string>

#include "index/inverted/inverted_index.h"
#include "fuzz_util.h"
#include "model/json_reader.h"

namespace {

// The eq maps of two sets of indexes hold the same lists.
bool same_postings(const nimb::StringMap<nimb::InvertedIndex>& a,
                   const nimb::StringMap<nimb::InvertedIndex>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [field, index] : a) {
    auto it = b.find(field);
    if (it == b.end() || it->second.range_enabled() != index.range_enabled() ||
        it->second.eq_map() != index.eq_map()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto dom = nimb::parse_json_text(nimb::fuzz::as_text(data, size));
  if (!dom.ok()) return 0;
  auto indexes = nimb::inverted_indexes_from_element(dom->root());
  if (!indexes.ok()) return 0;
  std::string out;
  nimb::JsonWriter w(&out, false);
  nimb::write_inverted_indexes(w, *indexes);
  auto dom2 = nimb::parse_json_text(out);
  nimb::fuzz::require_ok(dom2, "a written index file is JSON");
  auto again = nimb::inverted_indexes_from_element(dom2->root());
  nimb::fuzz::require_ok(again, "a written index file reads back");
  nimb::fuzz::require(same_postings(*again, *indexes), "an index file reads back unchanged");

  const nimb::Json probes[] = {nimb::Json(), nimb::Json(true), nimb::Json(int64_t{1}),
                               nimb::Json(1.5), nimb::Json("a")};
  for (auto& [field, index] : *indexes) {
    index.reconstruct_range_map();
    for (const nimb::Json& v : probes) {
      (void)index.lookup_eq(v);
      index.insert_doc(v, "fuzz");
      nimb::fuzz::require(index.lookup_eq(v).contains("fuzz"), "an inserted id is found");
      index.remove_doc(v, "fuzz");
    }
  }
  return 0;
}
