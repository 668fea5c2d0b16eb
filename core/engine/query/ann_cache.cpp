// Decoding of a column's built metadata into flat arrays over collection positions, and the
// per-column cache of decodings.
#include <limits>

#include "engine/query/ann.h"

namespace nimb {
namespace {

// Sentinel in slot_at for a collection position that has not yet been given a graph slot.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Every element an array of numbers; at least one element.
bool parse_centroids(const Json& v, AnnMetadata* m) {
  if (!v.is_array() || v.as_array().empty()) return false;
  // centroid_off holds each centroid's start plus a final end, so centroid i is
  // centroid_data[off[i]..off[i+1]]; for example [[1,2],[3]] gives data [1,2,3] and off [0,2,3].
  m->centroid_off.assign(1, 0);
  for (const Json& c : v.as_array()) {
    // A bad element returns false with partial data already in m; decode clears both arrays in
    // that case.
    if (!c.is_array()) return false;
    for (const Json& x : c.as_array()) {
      if (!x.is_number()) return false;
      m->centroid_data.push_back(static_cast<float>(x.number_as_double()));
    }
    m->centroid_off.push_back(static_cast<uint32_t>(m->centroid_data.size()));
  }
  return true;
}

// The whole shape is checked before decode reads postings, so the reading loop there can call
// as_array and as_string without further checks.
bool postings_well_formed(const Json& v) {
  if (!v.is_array()) return false;
  for (const Json& list : v.as_array()) {
    if (!list.is_array()) return false;
    for (const Json& id : list.as_array()) {
      if (!id.is_string()) return false;
    }
  }
  return true;
}

}  // namespace

// Ids become store positions; ids the store does not know are left out of every array and
// collected in unresolved. Graph nodes get compact slots in the order they are first met, and
// node_pos maps each slot back to its position.
AnnMetadata AnnMetadata::decode(const Json* graph, const Json* centroids, const Json* postings,
                                const DocStore& store) {
  AnnMetadata m;
  std::vector<uint32_t> slot_at;  // position -> slot
  auto resolve = [&](const std::string& id) -> std::optional<uint32_t> {
    const std::optional<size_t> pos = store.position_of(id);
    if (!pos) {
      m.unresolved.insert(id);
      return std::nullopt;
    }
    return static_cast<uint32_t>(*pos);
  };
  auto slot_for = [&](const std::string& id) -> std::optional<uint32_t> {
    const std::optional<uint32_t> pos = resolve(id);
    if (!pos) return std::nullopt;
    // slot_at is sized to the store only when the first id resolves, so a graph of unknown ids
    // allocates nothing.
    if (slot_at.empty()) slot_at.assign(store.size(), kNone);
    uint32_t& s = slot_at[*pos];
    // First sight of this position: it takes the next slot number and node_pos records it.
    if (s == kNone) {
      s = static_cast<uint32_t>(m.node_pos.size());
      m.node_pos.push_back(*pos);
    }
    return s;
  };

  // has_graph is set as soon as "adj" is an object, even an empty one.
  const Json* adj = graph != nullptr && graph->is_object() ? graph->find("adj") : nullptr;
  if (adj != nullptr && adj->is_object()) {
    m.has_graph = true;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> lists;
    lists.reserve(adj->as_object().size());
    for (const auto& [key, value] : adj->as_object()) {
      const std::optional<uint32_t> s = slot_for(key);
      // slot_for runs before the array check, so a known key whose value is not an array still
      // gets a slot, with an empty list.
      if (!s || !value.is_array()) continue;
      std::vector<uint32_t> neighbours;
      neighbours.reserve(value.as_array().size());
      for (const Json& e : value.as_array()) {
        if (!e.is_string()) continue;
        if (const std::optional<uint32_t> t = slot_for(e.as_string())) neighbours.push_back(*t);
      }
      lists.emplace_back(*s, std::move(neighbours));
    }
    // Entry ids also get slots, so an entry node can exist without any adjacency list of its own.
    if (const Json* ids = graph->find("entry_ids"); ids != nullptr && ids->is_array()) {
      for (const Json& e : ids->as_array()) {
        if (!e.is_string()) continue;
        if (const std::optional<uint32_t> t = slot_for(e.as_string())) m.entry_slots.push_back(*t);
      }
    }
    if (const Json* id = graph->find("entry_id"); id != nullptr && id->is_string()) {
      m.entry_id_slot = slot_for(id->as_string());
    }
    // Flat adjacency: lists by slot.
    std::vector<uint32_t> count(m.node_pos.size() + 1, 0);
    // count is built after every slot_for call, entries included, so it covers every slot; slots
    // without a list keep length 0. Lists of length 2, 0, 1 for slots 0, 1, 2 give count
    // [0,2,0,1], then prefix sums [0,2,2,3], so slot s's neighbours are
    // adj[adj_off[s]..adj_off[s+1]].
    for (const auto& [s, l] : lists) count[s + 1] = static_cast<uint32_t>(l.size());
    for (size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
    m.adj_off = count;
    m.adj.resize(count.back());
    for (auto& [s, l] : lists) std::copy(l.begin(), l.end(), m.adj.begin() + m.adj_off[s]);
  }

  // IVF data is used only when both inputs exist, postings pass the shape check and the centroids
  // parse; otherwise has_ivf stays false.
  if (centroids != nullptr && postings != nullptr && postings_well_formed(*postings) &&
      parse_centroids(*centroids, &m)) {
    m.has_ivf = true;
    std::vector<bool> seen(store.size(), false);
    m.post_off.assign(1, 0);
    for (const Json& list : postings->as_array()) {
      for (const Json& id : list.as_array()) {
        const std::optional<uint32_t> pos = resolve(id.as_string());
        if (!pos) continue;
        // A position met again, in the same list or another, sets post_repeats; it is still
        // appended.
        if (seen[*pos]) m.post_repeats = true;
        seen[*pos] = true;
        m.post.push_back(*pos);
      }
      // The end offset is pushed even when every id of the list was dropped, so list i stays at
      // post_off[i]..post_off[i+1].
      m.post_off.push_back(static_cast<uint32_t>(m.post.size()));
    }
  } else {
    // Removes what parse_centroids may have written before it failed.
    m.centroid_off.clear();
    m.centroid_data.clear();
  }
  return m;
}

namespace {

// For each graph slot, the pointer and length plain_dense gives for that node's row in the column,
// stamped with the column's layout_version so that get can tell when they are out of date.
std::shared_ptr<const NodeRows> node_rows(const AnnMetadata& meta, const DocStore& store, uint32_t column) {
  auto rows = std::make_shared<NodeRows>();
  rows->version = store.column(column).layout_version();
  rows->ptr.resize(meta.node_pos.size());
  rows->len.resize(meta.node_pos.size());
  for (size_t s = 0; s < meta.node_pos.size(); ++s) {
    size_t n = 0;
    rows->ptr[s] = store.plain_dense(meta.node_pos[s], column, &n);
    rows->len[s] = static_cast<uint32_t>(n);
  }
  return rows;
}

}  // namespace

AnnView AnnCache::get(std::string_view column, const Json& param, const DocStore& store) const {
  constexpr uint32_t kQueriesBeforeLookup = 4;
  const uint32_t c = store.column_index(column);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(column);
  // An entry is reused only while the caller passes the same param object, compared by address and
  // not by content; any other object is decoded afresh while the lock is held.
  if (it == entries_.end() || it->second.param != &param) {
    auto meta = std::make_shared<const AnnMetadata>(AnnMetadata::decode(
        param.find("graph"), param.find("coarse_centroids"), param.find("postings"), store));
    // The flag lets watches answer without the lock when nothing was ever unresolved.
    if (!meta->unresolved.empty()) any_unresolved_.store(true);
    Entry e{&param, meta, nullptr};
    if (c != kNoSlot && meta->has_graph) e.rows = node_rows(*meta, store, c);
    it = entries_.insert_or_assign(std::string(column), std::move(e)).first;
  }
  Entry& e = it->second;
  // An unknown column or a metadata without a graph has no rows to give.
  if (e.rows == nullptr || c == kNoSlot) return {e.meta, nullptr};
  const uint64_t version = store.column(c).layout_version();
  if (e.rows->version == version) return {e.meta, e.rows};
  // A new layout version restarts the count, and rows are rebuilt only on the
  // kQueriesBeforeLookup-th query that sees the same new version. If the version moves to 7,
  // queries one to three get no rows and the fourth rebuilds and returns them.
  if (e.stale_version != version) {
    e.stale_version = version;
    e.stale_seen = 0;
  }
  if (++e.stale_seen < kQueriesBeforeLookup) return {e.meta, nullptr};
  e.rows = node_rows(*e.meta, store, c);
  return {e.meta, e.rows};
}

void AnnCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
  // With no entries left, no id can be unresolved.
  any_unresolved_.store(false);
}

bool AnnCache::watches(std::string_view id) const {
  // The flag is cleared only by clear, so once set this scans every entry under the lock.
  if (!any_unresolved_.load()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [name, entry] : entries_) {
    if (entry.meta->unresolved.count(id) > 0) return true;
  }
  return false;
}

}  // namespace nimb
