// Compact graph and IVF metadata: the readers of their stored form (a strict one for the
// schema file, a lenient one for values kept as Json) and the streaming writers.
#include "model/index_metadata.h"

#include <algorithm>
#include <array>
#include <utility>
#include <bit>
#include <functional>
#include <limits>

#include "util/parallel.h"

namespace nimb {
namespace {

// Doubles as the not-found result of IdLookup and as the placeholder that read_adjacency leaves in
// nbr for neighbours not yet resolved.
constexpr uint32_t kMissing = std::numeric_limits<uint32_t>::max();

// Open-addressing lookup of ids already in an IdTable, by index. A slot holds the index and
// 32 bits of the id's hash, so a probe compares the bytes of an id only when they match.
class IdLookup {
 public:
  // The slot count is a power of two, at least 16 and at least twice `expected`, so `h & (size -
  // 1)` picks the home slot; for example, expected 100 gives bit_ceil(200) = 256 slots.
  IdLookup(const IdTable* ids, size_t expected)
      : ids_(ids), slots_(std::bit_ceil(std::max<size_t>(16, expected * 2)), kEmpty) {}

  uint32_t find(std::string_view id) const { return probe(id, hash(id)); }

  // find() of n ids at once (n <= kBatch): their slots are requested from memory together, so
  // a large graph's lookups wait for memory in parallel rather than one after another.
  static constexpr size_t kBatch = 16;
  // Hashes are kept in a fixed array of kBatch, so n must not exceed kBatch. The first loop
  // prefetches every home slot before the second loop probes any of them.
  void find_batch(const std::string_view* ids, size_t n, uint32_t* out) const {
    uint64_t h[kBatch];
    for (size_t i = 0; i < n; ++i) {
      h[i] = hash(ids[i]);
      __builtin_prefetch(&slots_[h[i] & (slots_.size() - 1)]);
    }
    for (size_t i = 0; i < n; ++i) out[i] = probe(ids[i], h[i]);
  }

  // Adds index i (its id must not be present yet).
  void insert(uint32_t i) {
    // Keeps at most half of the slots filled, so a probe always meets an empty slot and stops. It
    // grows before the insert that would pass that limit.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const uint64_t h = hash((*ids_)[i]);
    size_t s = h & (slots_.size() - 1);
    while (slots_[s] != kEmpty) s = (s + 1) & (slots_.size() - 1);
    // The upper 32 bits of the hash go in the upper half of the slot and the index in the lower
    // half, which is the layout probe() splits again.
    slots_[s] = (h >> 32 << 32) | i;
    ++count_;
  }
  // The index of id, added to the table when new.
  uint32_t intern(IdTable* ids, std::string_view id) {
    // Callers pass the same table the lookup was built on, so the index that add() returns is one
    // that probe() can later read back.
    const uint32_t found = find(id);
    if (found != kMissing) return found;
    const uint32_t i = ids->add(id);
    insert(i);
    return i;
  }

 private:
  static constexpr uint64_t kEmpty = std::numeric_limits<uint64_t>::max();

  static uint64_t hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
  // Linear probing from the home slot. Entries are never removed, so the first empty slot proves
  // the id is absent. The string bytes are compared only after the 32-bit tag matches.
  uint32_t probe(std::string_view id, uint64_t h) const {
    const uint64_t tag = h >> 32;
    for (size_t s = h & (slots_.size() - 1);; s = (s + 1) & (slots_.size() - 1)) {
      const uint64_t e = slots_[s];
      if (e == kEmpty) return kMissing;
      const auto i = static_cast<uint32_t>(e);
      if (e >> 32 == tag && (*ids_)[i] == id) return i;
    }
  }
  // Each index is rehashed from its id's text, because a slot keeps only the upper half of the
  // hash. count_ is reset because insert() counts the entries again.
  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, kEmpty);
    count_ = 0;
    for (uint64_t e : old) {
      if (e != kEmpty) insert(static_cast<uint32_t>(e));
    }
  }

  const IdTable* ids_;
  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

// simdjson's get() returns an error code that is nonzero on failure, so this is true when the
// element is a string.
bool element_string(JsonElement e, std::string_view* out) { return !e.get_string().get(*out); }

// Every element of an array of strings, in order; false if some element is not a string.
template <typename F>
bool for_each_string(simdjson::dom::array a, F f) {
  for (JsonElement e : a) {
    std::string_view s;
    if (!element_string(e, &s)) return false;
    f(s);
  }
  return true;
}

// The members of an object in order, when its keys are exactly `keys` in that order.
template <size_t N>
bool exact_members(simdjson::dom::object o, const std::array<std::string_view, N>& keys,
                   std::array<JsonElement, N>* out) {
  // Checking the size first keeps keys[i] in range. Order matters too: an object {"entry_id",
  // "adj", "entry_ids"} is rejected even though its keys are the right ones.
  if (o.size() != N) return false;
  size_t i = 0;
  for (auto field : o) {
    if (field.key != keys[i]) return false;
    (*out)[i++] = field.value;
  }
  return true;
}

// Resolves the neighbour ids of every list to key indexes, in parallel; ids that are no key
// are interned afterwards in list order, so the result does not depend on the threads.
bool read_adjacency(simdjson::dom::object adj, GraphMetadata* g) {
  std::vector<simdjson::dom::array> lists;
  lists.reserve(adj.size());
  size_t id_bytes = 0;
  std::string_view previous;
  for (auto field : adj) {
    // Keys strictly ascending: the order the writer gives back, and no key twice.
    if (!lists.empty() && !(previous < field.key)) return false;
    simdjson::dom::array a;
    if (field.value.get_array().get(a)) return false;
    previous = field.key;
    id_bytes += field.key.size();
    lists.push_back(a);
  }
  // Keys are added in object order, so key i gets index i, which is why list_node[i] = i below.
  g->ids.reserve(lists.size(), id_bytes);
  for (auto field : adj) g->ids.add(field.key);
  IdLookup lookup(&g->ids, lists.size());
  // The lookup holds every key before the parallel phase. During that phase it is only read
  // through the const find_batch, so all threads can share it; new ids are interned only later, on
  // one thread.
  for (uint32_t i = 0; i < g->ids.size(); ++i) lookup.insert(i);
  g->list_node.resize(lists.size());
  g->list_end.resize(lists.size());
  // list_end holds running totals: lists of sizes 2, 0 and 3 give 2, 2, 5.
  uint64_t total = 0;
  for (size_t i = 0; i < lists.size(); ++i) {
    g->list_node[i] = static_cast<uint32_t>(i);
    total += lists[i].size();
    g->list_end[i] = total;
  }
  if (total >= kMissing) return false;
  // Every neighbour position starts as kMissing, so the sequential pass below can find the ids the
  // lookup did not resolve.
  g->nbr.assign(total, kMissing);
  std::atomic<bool> ok{true};
  std::atomic<uint64_t> missing{0};
  // Each range of lists writes only its own contiguous slice of nbr, starting at list_begin(b), so
  // the threads never write the same position.
  parallel_ranges(lists.size(), 4096, [&](size_t b, size_t e) {
    std::string_view batch[IdLookup::kBatch];
    size_t n = 0;
    uint64_t at = g->list_begin(b), absent = 0;
    // Flushes the pending ids into consecutive nbr positions and counts how many were not found. A
    // batch may span several lists, because their positions are contiguous.
    auto resolve = [&] {
      lookup.find_batch(batch, n, &g->nbr[at]);
      for (size_t j = 0; j < n; ++j) absent += g->nbr[at + j] == kMissing;
      at += n;
      n = 0;
    };
    // ok is checked before each list, so a non-string element in one range makes the other ranges
    // stop early.
    for (size_t i = b; i < e && ok.load(std::memory_order_relaxed); ++i) {
      if (!for_each_string(lists[i], [&](std::string_view s) {
            batch[n++] = s;
            if (n == IdLookup::kBatch) resolve();
          })) {
        ok.store(false);
      }
    }
    // Resolves the partly filled last batch of the range.
    resolve();
    missing.fetch_add(absent);
  });
  if (!ok.load()) return false;
  // Ids that are no key (a node without a list of its own) get indexes after the keys, in
  // list order, whatever the threads did.
  for (size_t i = 0; i < lists.size() && missing.load() > 0; ++i) {
    // The ids are read again from the JSON because the batch held only views. This pass runs in
    // list order on one thread, which gives the new indexes their fixed order.
    uint64_t k = g->list_begin(i);
    for (JsonElement e : lists[i]) {
      if (g->nbr[k] == kMissing) {
        std::string_view s;
        // The result is ignored because the parallel pass has already checked that every element
        // is a string.
        element_string(e, &s);
        g->nbr[k] = lookup.intern(&g->ids, s);
      }
      ++k;
    }
  }
  return true;
}

// Lenient graph from Json: keys in the map's (sorted) order.
GraphMetadata graph_from_adj(const Json::Object& adj, const Json& graph) {
  // Lenient: a value that is not an array gives an empty list, and elements that are not strings
  // are dropped. A key already met as an earlier neighbour reuses that index, so list_node is not
  // always 0, 1, 2, and so on.
  GraphMetadata g;
  IdLookup lookup(&g.ids, adj.size());
  for (const auto& [key, value] : adj) {
    g.list_node.push_back(lookup.intern(&g.ids, key));
    if (value.is_array()) {
      for (const Json& e : value.as_array()) {
        if (e.is_string()) g.nbr.push_back(lookup.intern(&g.ids, e.as_string()));
      }
    }
    g.list_end.push_back(g.nbr.size());
  }
  // Both entry fields are optional here, unlike in read_graph_metadata.
  if (const Json* ids = graph.find("entry_ids"); ids != nullptr && ids->is_array()) {
    for (const Json& e : ids->as_array()) {
      if (e.is_string()) g.entry_ids.push_back(lookup.intern(&g.ids, e.as_string()));
    }
  }
  if (const Json* id = graph.find("entry_id"); id != nullptr && id->is_string()) {
    g.entry_id = lookup.intern(&g.ids, id->as_string());
  }
  return g;
}

// The ids as JSON strings: a graph names each id about as many times as nodes have
// neighbours, so it is encoded once.
IdTable encoded_ids(const IdTable& ids) {
  // Entry i is the quoted, escaped JSON text of id i, so write_encoded_list can pass it to
  // w.encoded() without escaping it again.
  IdTable out;
  std::string text;
  for (uint32_t i = 0; i < ids.size(); ++i) {
    text.clear();
    append_json_string(&text, ids[i]);
    out.add(text);
  }
  return out;
}

void write_encoded_list(JsonWriter& w, const IdTable& encoded, const uint32_t* list, size_t n) {
  w.begin_array();
  for (size_t i = 0; i < n; ++i) w.encoded(encoded[list[i]]);
  w.end_array();
}

// Ids are compared by text, not by index, so two graphs whose tables number the same ids
// differently still compare equal.
bool same_ids(const IdTable& a, const uint32_t* la, const IdTable& b, const uint32_t* lb,
              size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[la[i]] != b[lb[i]]) return false;
  }
  return true;
}

}  // namespace

// Counts capacity rather than size, which is what the vectors actually hold allocated.
size_t GraphMetadata::memory_bytes() const {
  return ids.memory_bytes() + list_node.capacity() * sizeof(uint32_t) +
         list_end.capacity() * sizeof(uint64_t) + nbr.capacity() * sizeof(uint32_t) +
         entry_ids.capacity() * sizeof(uint32_t);
}

// list_end holds only offsets, so it can be compared directly. entry_id is compared by text, after
// checking that both graphs have one or neither does.
bool GraphMetadata::same_as(const GraphMetadata& o) const {
  if (list_end != o.list_end || entry_ids.size() != o.entry_ids.size() ||
      entry_id.has_value() != o.entry_id.has_value()) {
    return false;
  }
  if (entry_id && ids[*entry_id] != o.ids[*o.entry_id]) return false;
  return same_ids(ids, list_node.data(), o.ids, o.list_node.data(), list_node.size()) &&
         same_ids(ids, nbr.data(), o.ids, o.nbr.data(), nbr.size()) &&
         same_ids(ids, entry_ids.data(), o.ids, o.entry_ids.data(), entry_ids.size());
}

size_t IvfMetadata::memory_bytes() const {
  return centroid_end.capacity() * sizeof(uint64_t) + centroid_data.capacity() * sizeof(double) +
         ids.memory_bytes() + list_end.capacity() * sizeof(uint64_t);
}

// The ids are compared by position and text, and the posting boundaries through list_end.
bool IvfMetadata::same_as(const IvfMetadata& o) const {
  if (centroid_end != o.centroid_end || centroid_data != o.centroid_data ||
      list_end != o.list_end || ids.size() != o.ids.size()) {
    return false;
  }
  for (uint32_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != o.ids[i]) return false;
  }
  return true;
}

// Equal pointers, whether both null or both the same shared object, count as equal. If only one is
// null the two differ; otherwise their contents are compared.
bool IndexMetadata::operator==(const IndexMetadata& o) const {
  auto same = [](const auto& a, const auto& b) {
    if (a == b) return true;
    return a != nullptr && b != nullptr && a->same_as(*b);
  };
  return same(graph, o.graph) && same(ivf, o.ivf);
}

bool is_index_metadata_key(std::string_view key) {
  return key == "graph" || key == "coarse_centroids" || key == "postings";
}

// Strict reader: it needs exactly adj, entry_id and entry_ids in that order. *canonical becomes
// true only once everything has parsed. Entry ids that are neither keys nor neighbours are
// appended to ids.
std::optional<GraphMetadata> read_graph_metadata(JsonElement graph, bool* canonical) {
  *canonical = false;
  simdjson::dom::object o;
  if (graph.get_object().get(o)) return std::nullopt;
  std::array<JsonElement, 3> m;
  simdjson::dom::object adj;
  simdjson::dom::array entries;
  std::string_view entry;
  if (!exact_members<3>(o, {"adj", "entry_id", "entry_ids"}, &m) || m[0].get_object().get(adj) ||
      !element_string(m[1], &entry) || m[2].get_array().get(entries)) {
    return std::nullopt;
  }
  GraphMetadata g;
  if (!read_adjacency(adj, &g)) return std::nullopt;
  // A new lookup is built because the one in read_adjacency is local to it. It holds every id
  // interned so far, so entry ids reuse those indexes.
  IdLookup lookup(&g.ids, g.ids.size());
  for (uint32_t i = 0; i < g.ids.size(); ++i) lookup.insert(i);
  if (!for_each_string(entries, [&](std::string_view s) {
        g.entry_ids.push_back(lookup.intern(&g.ids, s));
      })) {
    return std::nullopt;
  }
  g.entry_id = lookup.intern(&g.ids, entry);
  *canonical = true;
  return g;
}

std::optional<GraphMetadata> graph_metadata_from_json(const Json& graph) {
  const Json* adj = graph.is_object() ? graph.find("adj") : nullptr;
  if (adj == nullptr || !adj->is_object()) return std::nullopt;
  return graph_from_adj(adj->as_object(), graph);
}

// At least one centroid is required. Both centroid_end and list_end hold running totals, in the
// same form that write_ivf_centroids and write_ivf_postings walk.
std::optional<IvfMetadata> read_ivf_metadata(JsonElement centroids, JsonElement postings,
                                             bool* canonical) {
  *canonical = false;
  simdjson::dom::array cs, ps;
  if (centroids.get_array().get(cs) || postings.get_array().get(ps) || cs.size() == 0) {
    return std::nullopt;
  }
  IvfMetadata ivf;
  for (JsonElement c : cs) {
    simdjson::dom::array xs;
    if (c.get_array().get(xs)) return std::nullopt;
    for (JsonElement x : xs) {
      double d;
      // Only floats: an integer would be written back as a float.
      if (x.type() != simdjson::dom::element_type::DOUBLE || x.get_double().get(d)) {
        return std::nullopt;
      }
      ivf.centroid_data.push_back(d);
    }
    ivf.centroid_end.push_back(ivf.centroid_data.size());
  }
  for (JsonElement list : ps) {
    simdjson::dom::array ids;
    if (list.get_array().get(ids)) return std::nullopt;
    if (!for_each_string(ids, [&](std::string_view s) { ivf.ids.add(s); })) return std::nullopt;
    ivf.list_end.push_back(ivf.ids.size());
  }
  *canonical = true;
  return ivf;
}

// Lenient counterpart of read_ivf_metadata: integer coordinates are accepted and widened to
// double.
std::optional<IvfMetadata> ivf_metadata_from_json(const Json& centroids, const Json& postings) {
  if (!centroids.is_array() || centroids.as_array().empty() || !postings.is_array()) {
    return std::nullopt;
  }
  IvfMetadata ivf;
  for (const Json& c : centroids.as_array()) {
    if (!c.is_array()) return std::nullopt;
    for (const Json& x : c.as_array()) {
      if (!x.is_number()) return std::nullopt;
      ivf.centroid_data.push_back(x.number_as_double());
    }
    ivf.centroid_end.push_back(ivf.centroid_data.size());
  }
  for (const Json& list : postings.as_array()) {
    if (!list.is_array()) return std::nullopt;
    for (const Json& id : list.as_array()) {
      if (!id.is_string()) return std::nullopt;
      ivf.ids.add(id.as_string());
    }
    ivf.list_end.push_back(ivf.ids.size());
  }
  return ivf;
}

// Lists are written in stored order. Neighbour and entry lists use the pre-encoded id texts; the
// keys and entry_id go through w.key() and w.string() instead.
void write_graph_metadata(JsonWriter& w, const GraphMetadata& g) {
  const IdTable encoded = encoded_ids(g.ids);
  w.begin_object();
  w.key("adj");
  w.begin_object();
  for (size_t i = 0; i < g.list_count(); ++i) {
    w.key(g.ids[g.list_node[i]]);
    const uint64_t b = g.list_begin(i);
    write_encoded_list(w, encoded, g.nbr.data() + b, g.list_end[i] - b);
    w.maybe_spill();
  }
  w.end_object();
  w.key("entry_id");
  w.string(g.entry_id ? g.ids[*g.entry_id] : std::string_view());
  w.key("entry_ids");
  write_encoded_list(w, encoded, g.entry_ids.data(), g.entry_ids.size());
  w.end_object();
}

// b carries over from one centroid to the next. For example, centroid_end 3, 6 writes data[0..3)
// and then data[3..6).
void write_ivf_centroids(JsonWriter& w, const IvfMetadata& ivf) {
  w.begin_array();
  uint64_t b = 0;
  for (uint64_t e : ivf.centroid_end) {
    w.begin_array();
    for (; b < e; ++b) w.f64(ivf.centroid_data[b]);
    w.end_array();
  }
  w.end_array();
}

void write_ivf_postings(JsonWriter& w, const IvfMetadata& ivf) {
  w.begin_array();
  uint32_t b = 0;
  for (uint64_t e : ivf.list_end) {
    w.begin_array();
    for (; b < e; ++b) w.string(ivf.ids[b]);
    w.end_array();
    w.maybe_spill();
  }
  w.end_array();
}

// A value that is not an object comes back unchanged as Json. IVF metadata counts only when both
// coarse_centroids and postings are present. Each reader first resets canonical to false, so the
// flag from the graph cannot leak into the IVF result.
Result<Json> read_index_param_with_metadata(JsonElement e, IndexMetadata* meta) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return json_from_element(e);
  JsonElement graph, centroids, postings;
  bool has_graph = !o.at_key("graph").get(graph);
  bool has_ivf = !o.at_key("coarse_centroids").get(centroids) &&
                 !o.at_key("postings").get(postings);
  bool canonical = false;
  if (has_graph) {
    std::optional<GraphMetadata> g = read_graph_metadata(graph, &canonical);
    // When the strict form fails, meta is left empty and the raw value is kept among the settings
    // by the loop below.
    if (canonical) meta->graph = std::make_shared<const GraphMetadata>(std::move(*g));
  }
  if (has_ivf) {
    std::optional<IvfMetadata> ivf = read_ivf_metadata(centroids, postings, &canonical);
    if (canonical) meta->ivf = std::make_shared<const IvfMetadata>(std::move(*ivf));
  }
  // The settings, and whatever metadata did not take the compact form, as Json. Keys are
  // checked for repeats as for any stored object.
  Json settings{Json::Object{}};
  Json::Object& out = settings.as_object();
  std::array<bool, 3> taken{};  // compact keys seen: graph, coarse_centroids, postings
  for (auto field : o) {
    // A key counts as compact only when its metadata was taken into meta; otherwise it is stored
    // as ordinary Json.
    const int compact = field.key == "graph" && meta->graph != nullptr              ? 0
                        : field.key == "coarse_centroids" && meta->ivf != nullptr ? 1
                        : field.key == "postings" && meta->ivf != nullptr         ? 2
                                                                                  : -1;
    bool repeated = false;
    if (compact >= 0) {
      // exchange() returns the previous flag, so a second graph key is reported as repeated.
      repeated = std::exchange(taken[compact], true);
    } else {
      NIMB_ASSIGN_OR_RETURN(Json v, json_from_element(field.value, 1));
      // try_emplace() does not overwrite, so .second is false for a key that is already present.
      repeated = !out.try_emplace(std::string(field.key), std::move(v)).second;
    }
    if (repeated) {
      return NimbError::internal("duplicate key `" + std::string(field.key) + "` in object");
    }
  }
  return settings;
}

void write_index_param_with_metadata(JsonWriter& w, const std::optional<Json>& param,
                                     const IndexMetadata& meta) {
  if (!param) {
    w.null();
    return;
  }
  // With no metadata, or settings that are not an object, there is nothing to merge, and the value
  // is written as it stands.
  if (meta.empty() || !param->is_object()) {
    w.value(*param);
    return;
  }
  // Metadata keys merged into the settings' sorted keys.
  struct Extra {
    std::string_view key;
    std::function<void()> write;
  };
  // The extras are pushed in ascending key order (coarse_centroids, graph, postings). The loop
  // merges them into the settings' sorted keys like a merge step: settings {"m", "nlist"} are
  // written as coarse_centroids, graph, m, nlist, postings.
  std::vector<Extra> extra;
  if (meta.ivf) extra.push_back({"coarse_centroids", [&] { write_ivf_centroids(w, *meta.ivf); }});
  if (meta.graph) extra.push_back({"graph", [&] { write_graph_metadata(w, *meta.graph); }});
  if (meta.ivf) extra.push_back({"postings", [&] { write_ivf_postings(w, *meta.ivf); }});
  w.begin_object();
  auto next = extra.begin();
  for (const auto& [key, value] : param->as_object()) {
    for (; next != extra.end() && next->key < key; ++next) {
      w.key(next->key);
      next->write();
    }
    w.key(key);
    w.value(value);
  }
  // Writes the extras whose keys sort after every settings key.
  for (; next != extra.end(); ++next) {
    w.key(next->key);
    next->write();
  }
  w.end_object();
}

namespace {

Json id_list_json(const IdTable& ids, const uint32_t* list, size_t n) {
  Json::Array a;
  a.reserve(n);
  for (size_t i = 0; i < n; ++i) a.emplace_back(ids[list[i]]);
  return Json(std::move(a));
}

// Builds the same shape as write_graph_metadata, but as a Json value, with the ids as plain
// strings.
Json graph_json(const GraphMetadata& g) {
  Json::Object adj;
  for (size_t i = 0; i < g.list_count(); ++i) {
    const uint64_t b = g.list_begin(i);
    adj.emplace(std::string(g.ids[g.list_node[i]]),
                id_list_json(g.ids, g.nbr.data() + b, g.list_end[i] - b));
  }
  Json::Object out;
  out.emplace("adj", Json(std::move(adj)));
  out.emplace("entry_id", Json(g.entry_id ? g.ids[*g.entry_id] : std::string_view()));
  out.emplace("entry_ids", id_list_json(g.ids, g.entry_ids.data(), g.entry_ids.size()));
  return Json(std::move(out));
}

}  // namespace

std::optional<Json> index_param_as_json(const std::optional<Json>& param,
                                        const IndexMetadata& meta) {
  // Returns the settings unchanged when there is nothing to add. Otherwise it copies them and sets
  // the metadata keys, replacing any value already stored under those names.
  if (!param || meta.empty() || !param->is_object()) return param;
  Json out = *param;
  if (meta.graph) out.as_object().insert_or_assign("graph", graph_json(*meta.graph));
  if (const IvfMetadata* ivf = meta.ivf.get()) {
    Json::Array centroids, postings;
    uint64_t b = 0;
    for (uint64_t e : ivf->centroid_end) {
      Json::Array c;
      for (; b < e; ++b) c.emplace_back(ivf->centroid_data[b]);
      centroids.emplace_back(std::move(c));
    }
    // k walks ivf->ids across all lists, with each list ending at its running total in list_end.
    uint32_t k = 0;
    for (uint64_t e : ivf->list_end) {
      Json::Array list;
      for (; k < e; ++k) list.emplace_back(ivf->ids[k]);
      postings.emplace_back(std::move(list));
    }
    out.as_object().insert_or_assign("coarse_centroids", Json(std::move(centroids)));
    out.as_object().insert_or_assign("postings", Json(std::move(postings)));
  }
  return out;
}

}  // namespace nimb
