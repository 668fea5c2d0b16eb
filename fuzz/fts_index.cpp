// Fuzz target of the full-text index file (fts_indexes.json, read as on load): what reads
// must survive queries and document updates, and write back to a text that reads again.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/fulltext/fts_index.h"
#include "fuzz_util.h"
#include "model/json_reader.h"

namespace {

std::string written(const nimb::FtsIndex& index) {
  std::string out;
  nimb::JsonWriter w(&out, false);
  index.write_json(w);
  return out;
}

// One index that read, with what the probes need from its text.
struct Loaded {
  nimb::FtsIndex index;
  std::vector<std::string> terms;  // a few of its terms and one it does not hold
  std::optional<std::string> id;   // one of its documents
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Loaded> loaded;
  {
    // The DOM lives until the next parse on this thread: take everything from it first.
    auto dom = nimb::parse_json_text(nimb::fuzz::as_text(data, size));
    if (!dom.ok()) return 0;
    simdjson::dom::object fields;
    if (dom->root().get_object().get(fields)) return 0;
    for (auto field : fields) {
      auto index = nimb::FtsIndex::from_element(field.value);
      if (!index.ok()) continue;
      Loaded l{std::move(index).value(), {"zz-absent"}, std::nullopt};
      // Both members are objects: from_element checked them.
      simdjson::dom::object post_idx = field.value["post_idx"].get_object().value_unsafe();
      simdjson::dom::object seq_to_id = field.value["seq_to_id"].get_object().value_unsafe();
      for (auto posting : post_idx) {
        if (l.terms.size() == 4) break;
        l.terms.emplace_back(posting.key);
      }
      for (auto seq_id : seq_to_id) {
        l.id = std::string(seq_id.value.get_string().value_unsafe());
        break;
      }
      loaded.push_back(std::move(l));
    }
  }
  for (Loaded& l : loaded) {
    nimb::FtsIndex& index = l.index;
    const std::string text = written(index);
    auto dom = nimb::parse_json_text(text);
    nimb::fuzz::require_ok(dom, "a written index is JSON");
    auto again = nimb::FtsIndex::from_element(dom->root());
    nimb::fuzz::require_ok(again, "a written index reads back");
    // Maps are written in hash order: compare the texts as values.
    auto first = nimb::parse_json(text);
    auto second = nimb::parse_json(written(*again));
    nimb::fuzz::require(first.ok() && second.ok() && *first == *second,
                        "an index reads back unchanged");

    for (bool all : {false, true}) {
      auto scorer = index.scorer(l.terms, all);
      for (const auto& c : index.candidates(l.terms, all)) {
        (void)index.bm25_score(*c.id, l.terms, all);
        (void)scorer.score(c.seq);
      }
    }
    const nimb::Json value(std::string("fuzz words ") + l.terms.back());
    if (l.id) {
      index.remove_doc(*l.id, &value);
      index.add_doc(*l.id, &value);
    }
    index.add_doc("fuzz-new", &value);
    index.remove_doc("fuzz-new", &value);
    (void)index.posting_candidates(l.terms, false);
  }
  return 0;
}
