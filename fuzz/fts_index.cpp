// Fuzz target of the full-text index file (fts_indexes.json, read as on load): what reads
// must survive queries and document updates, and write back to a text that reads again.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/fts_index.h"
#include "fuzz_util.h"
#include "model/json_reader.h"

namespace {

std::string written(const nimb::FtsIndex& index) {
  std::string out;
  nimb::JsonWriter w(&out, false);
  index.write_json(w);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto dom = nimb::parse_json_text(nimb::fuzz::as_text(data, size));
  if (!dom.ok()) return 0;
  simdjson::dom::object fields;
  if (dom->root().get_object().get(fields)) return 0;
  for (auto field : fields) {
    auto index = nimb::FtsIndex::from_element(field.value);
    if (!index.ok()) continue;
    const std::string text = written(*index);
    auto dom2 = nimb::parse_json_text(text);
    nimb::fuzz::require_ok(dom2, "a written index is JSON");
    auto again = nimb::FtsIndex::from_element(dom2->root());
    nimb::fuzz::require_ok(again, "a written index reads back");
    nimb::fuzz::require(written(*again) == text, "an index reads back unchanged");

    // The terms the index holds and one it does not, as a query would give them.
    std::vector<std::string> terms = {"zz-absent"};
    for (auto posting : field.value["post_idx"].get_object().value_unsafe()) {
      terms.emplace_back(posting.key);
      if (terms.size() == 4) break;
    }
    for (bool all : {false, true}) {
      auto scorer = index->scorer(terms, all);
      for (const auto& c : index->candidates(terms, all)) {
        (void)index->bm25_score(*c.id, terms, all);
        (void)scorer.score(c.seq);
      }
    }
    const nimb::Json text_value(std::string("fuzz words ") + terms.back());
    for (auto seq_id : field.value["seq_to_id"].get_object().value_unsafe()) {
      std::string_view id = seq_id.value.get_string().value_unsafe();
      index->remove_doc(id, &text_value);
      index->add_doc(id, &text_value);
      break;
    }
    index->add_doc("fuzz-new", &text_value);
    index->remove_doc("fuzz-new", &text_value);
    (void)index->posting_candidates(terms, false);
  }
  return 0;
}
