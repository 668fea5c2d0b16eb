// Fuzz target of the graph and IVF metadata a vector column's index_param holds in
// schema.json: what reads must write back to the same settings and metadata, and decoding it
// over a small collection must stay within its documents and its own slots.
#include <cstdint>

#include "engine/collection.h"
#include "query/ann.h"
#include "fuzz_util.h"
#include "model/index_metadata.h"

namespace {

// Builds the collection once per process, on first call, through a function-local static. It has
// one 2-dimensional float vector column "v" and four documents "a" to "d", each with the vector
// {1, the character code of its id}. Only its document store is used, to bound the positions that
// decoding may give.
const nimb::Collection& documents() {
  static const nimb::Collection c = [] {
    nimb::Collection out(nimb::CollectionSchema{"f", {}, {{"v", nimb::DataType::kVectorFp32, 2, std::nullopt}}});
    std::vector<nimb::Doc> docs;
    for (const char* id : {"a", "b", "c", "d"}) {
      nimb::Doc d;
      d.id = id;
      d.vectors["v"] = nimb::DenseVector{1.0f, static_cast<float>(id[0])};
      docs.push_back(std::move(d));
    }
    out.insert(std::move(docs));
    return out;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs that are not JSON, or whose JSON does not read as index_param with metadata, are
  // skipped rather than reported.
  auto dom = nimb::parse_json_text(nimb::fuzz::as_text(data, size));
  if (!dom.ok()) return 0;
  nimb::IndexMetadata meta;
  auto settings = nimb::read_index_param_with_metadata(dom->root(), &meta);
  if (!settings.ok()) return 0;

  // Round trip: the settings and metadata are written, parsed and read again. The two readings
  // must then give the same index_param_as_json text.
  std::string text;
  nimb::JsonWriter w(&text, true);
  nimb::write_index_param_with_metadata(w, *settings, meta);
  auto again_dom = nimb::parse_json_text(text);
  nimb::fuzz::require_ok(again_dom, "written metadata parses");
  nimb::IndexMetadata again;
  auto again_settings = nimb::read_index_param_with_metadata(again_dom->root(), &again);
  nimb::fuzz::require_ok(again_settings, "written metadata reads back");
  nimb::fuzz::require(nimb::index_param_as_json(*again_settings, again) ==
                          nimb::index_param_as_json(*settings, meta),
                      "metadata reads back unchanged");

  // Only object settings can hold the graph, coarse_centroids and postings keys. For any other
  // settings, key yields nullptr for all three, and decode_either runs on the metadata alone.
  const nimb::Json* param = settings->is_object() ? &*settings : nullptr;
  auto key = [&](const char* k) { return param != nullptr ? param->find(k) : nullptr; };
  const nimb::DocStore& store = documents().store();
  const nimb::AnnMetadata m = nimb::AnnMetadata::decode_either(
      meta, key("graph"), key("coarse_centroids"), key("postings"), store);
  // Nodes and postings must be positions in the four-document store. Adjacency entries and entry
  // slots must be indexes into node_pos, so a node count of 3 allows slots 0 to 2.
  for (uint32_t pos : m.node_pos) nimb::fuzz::require(pos < store.size(), "nodes are documents");
  for (uint32_t s : m.adj) nimb::fuzz::require(s < m.node_pos.size(), "neighbours are nodes");
  for (uint32_t s : m.entry_slots) nimb::fuzz::require(s < m.node_pos.size(), "entries are nodes");
  for (uint32_t pos : m.post) nimb::fuzz::require(pos < store.size(), "postings are documents");
  return 0;
}
