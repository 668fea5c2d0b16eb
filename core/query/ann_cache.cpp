// Decoding of a column's built metadata into flat arrays over collection positions, and the
// per-column cache of decodings.
#include <limits>

#include "util/parallel.h"

#include "query/ann.h"

namespace nimb {
namespace {

// Marks an id that names no document, or an id that has no slot yet.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// The collection position of every id of a table (kNone when it names no document), looked
// up in parallel: a million-node graph resolves each id once, not once per edge.
std::vector<uint32_t> resolve_ids(const IdTable& ids, const DocStore& store, StringSet* unresolved) {
  // Each index writes only its own element, so the ranges (16384 ids each) share no state during
  // the parallel pass.
  std::vector<uint32_t> pos(ids.size(), kNone);
  parallel_ranges(ids.size(), 1 << 14, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      if (const std::optional<size_t> p = store.position_of(ids[static_cast<uint32_t>(i)])) {
        pos[i] = static_cast<uint32_t>(*p);
      }
    }
  });
  // Filled in a serial pass after the parallel one, because the set is shared.
  for (uint32_t i = 0; i < ids.size(); ++i) {
    if (pos[i] == kNone) unresolved->insert(std::string(ids[i]));
  }
  return pos;
}

void decode_graph(const GraphMetadata& g, const DocStore& store, AnnMetadata* m) {
  const std::vector<uint32_t> pos = resolve_ids(g.ids, store, &m->unresolved);
  // Slots in order of first sight: each list's key, then its neighbours, then the entries.
  std::vector<uint32_t> slot_of(g.ids.size(), kNone);
  // A slot is assigned the first time a resolving id is seen; an unresolved id gets none, so its
  // node and every edge to it drop out.
  auto slot_for = [&](uint32_t id) -> uint32_t {
    if (pos[id] == kNone) return kNone;
    uint32_t& s = slot_of[id];
    if (s == kNone) {
      s = static_cast<uint32_t>(m->node_pos.size());
      m->node_pos.push_back(pos[id]);
    }
    return s;
  };
  std::vector<uint32_t> list_slot(g.list_count(), kNone);
  std::vector<uint32_t> neighbours;
  neighbours.reserve(g.nbr.size());
  // kept_end[i] is where list i's kept neighbours end in neighbours; a list whose key does not
  // resolve keeps nothing but still records its end, so the next list's start is right.
  std::vector<uint64_t> kept_end(g.list_count());
  for (size_t i = 0; i < g.list_count(); ++i) {
    list_slot[i] = slot_for(g.list_node[i]);
    if (list_slot[i] != kNone) {
      for (uint64_t k = g.list_begin(i); k < g.list_end[i]; ++k) {
        if (const uint32_t t = slot_for(g.nbr[k]); t != kNone) neighbours.push_back(t);
      }
    }
    kept_end[i] = neighbours.size();
  }
  // An entry can create a slot for a node that has no list of its own; its adjacency range then
  // stays empty.
  for (uint32_t e : g.entry_ids) {
    if (const uint32_t t = slot_for(e); t != kNone) m->entry_slots.push_back(t);
  }
  if (g.entry_id) {
    if (const uint32_t t = slot_for(*g.entry_id); t != kNone) m->entry_id_slot = t;
  }
  // Flat adjacency: lists by slot.
  m->adj_off.assign(m->node_pos.size() + 1, 0);
  for (size_t i = 0; i < g.list_count(); ++i) {
    if (list_slot[i] == kNone) continue;
    const uint64_t b = i == 0 ? 0 : kept_end[i - 1];
    m->adj_off[list_slot[i] + 1] = static_cast<uint32_t>(kept_end[i] - b);
  }
  for (size_t i = 1; i < m->adj_off.size(); ++i) m->adj_off[i] += m->adj_off[i - 1];
  m->adj.resize(m->adj_off.back());
  // Second pass: each list's kept neighbours are copied into the range its slot now owns.
  for (size_t i = 0; i < g.list_count(); ++i) {
    if (list_slot[i] == kNone) continue;
    const uint64_t b = i == 0 ? 0 : kept_end[i - 1];
    std::copy(neighbours.begin() + b, neighbours.begin() + kept_end[i],
              m->adj.begin() + m->adj_off[list_slot[i]]);
  }
  m->has_graph = true;
}

void decode_ivf(const IvfMetadata& ivf, const DocStore& store, AnnMetadata* m) {
  m->has_ivf = true;
  m->centroid_off.assign(1, 0);
  m->centroid_data.reserve(ivf.centroid_data.size());
  // Centroids are narrowed from double to float, and centroid_off starts at 0 so that centroid i
  // spans off[i] to off[i + 1].
  for (double x : ivf.centroid_data) m->centroid_data.push_back(static_cast<float>(x));
  for (uint64_t e : ivf.centroid_end) m->centroid_off.push_back(static_cast<uint32_t>(e));
  const std::vector<uint32_t> pos = resolve_ids(ivf.ids, store, &m->unresolved);
  // Indexed by position, this finds a document listed twice, in one list or across several.
  std::vector<bool> seen(store.size(), false);
  m->post_off.assign(1, 0);
  uint32_t b = 0;
  // b runs through ivf.ids without restarting, because each list_end is an absolute end;
  // unresolved ids are skipped, so a list can end up shorter or empty.
  for (uint64_t e : ivf.list_end) {
    for (; b < e; ++b) {
      if (pos[b] == kNone) continue;
      if (seen[pos[b]]) m->post_repeats = true;
      seen[pos[b]] = true;
      m->post.push_back(pos[b]);
    }
    m->post_off.push_back(static_cast<uint32_t>(m->post.size()));
  }
}

}  // namespace

// Either part may be null; that part then keeps has_graph or has_ivf false.
AnnMetadata AnnMetadata::decode(const GraphMetadata* graph, const IvfMetadata* ivf,
                                const DocStore& store) {
  AnnMetadata m;
  if (graph != nullptr) decode_graph(*graph, store, &m);
  if (ivf != nullptr) decode_ivf(*ivf, store, &m);
  return m;
}

AnnMetadata AnnMetadata::decode_json(const Json* graph, const Json* centroids,
                                     const Json* postings, const DocStore& store) {
  // An empty IndexMetadata has no compact parts, so both parts come from the Json values.
  return decode_either({}, graph, centroids, postings, store);
}

AnnMetadata AnnMetadata::decode_either(const IndexMetadata& compact, const Json* graph,
                                       const Json* centroids, const Json* postings,
                                       const DocStore& store) {
  std::optional<GraphMetadata> g;
  std::optional<IvfMetadata> ivf;
  // Per part, compact metadata wins and the Json is parsed only where it is absent; IVF needs both
  // keys. g and ivf outlive the decode call that reads them through pointers.
  if (compact.graph == nullptr && graph != nullptr) g = graph_metadata_from_json(*graph);
  if (compact.ivf == nullptr && centroids != nullptr && postings != nullptr) {
    ivf = ivf_metadata_from_json(*centroids, *postings);
  }
  return decode(compact.graph ? compact.graph.get() : g ? &*g : nullptr,
                compact.ivf ? compact.ivf.get() : ivf ? &*ivf : nullptr, store);
}

// decoded_size is fixed here, and holds treats later positions as held only through a repeated id.
void AnnMetadata::note_unheld(const DocStore& store, uint32_t column) {
  decoded_size = store.size();
  auto mark = [&](std::vector<bool>* held, const std::vector<uint32_t>& positions,
                  std::vector<uint32_t>* unheld) {
    held->assign(decoded_size, false);
    for (uint32_t p : positions) (*held)[p] = true;
    unheld->clear();
    for (size_t pos = 0; pos < decoded_size; ++pos) {
      size_t n = 0;
      // A position that the index already names, or that has no plain dense vector in the column,
      // is not counted as unheld.
      if ((*held)[pos] || store.plain_dense(pos, column, &n) == nullptr) continue;
      // The address of held tells holds which index is being marked.
      if (!holds(store, held == &graph_held, pos)) unheld->push_back(static_cast<uint32_t>(pos));
    }
  };
  if (has_graph) mark(&graph_held, node_pos, &graph_unheld);
  if (has_ivf) mark(&ivf_held, post, &ivf_unheld);
}

bool AnnMetadata::holds(const DocStore& store, bool graph, size_t pos) const {
  const std::vector<bool>& held = graph ? graph_held : ivf_held;
  if (pos < held.size() && held[pos]) return true;
  const std::string& id = store.doc(pos).id;
  if (!store.is_repeated_id(id)) return false;
  const std::optional<size_t> first = store.position_of(id);
  // A repeated id counts as held when its first document, by the id index, is held.
  return first && *first < held.size() && held[*first];
}

namespace {

// Slots whose document has no plain dense vector keep nullptr and a length of 0.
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

AnnView AnnCache::get(const VectorSchema& column, const DocStore& store) const {
  constexpr uint32_t kQueriesBeforeLookup = 4;
  const uint32_t c = store.column_index(column.name);
  const IndexMetadata& stored = column.index_metadata;
  const Json* param = column.index_param ? &*column.index_param : nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(column.name);
  // Staleness is judged by the addresses of the stored metadata and index_param, not by their
  // contents.
  if (it == entries_.end() || it->second.graph != stored.graph.get() ||
      it->second.ivf != stored.ivf.get() || it->second.param != param) {
    // Metadata that did not take the compact form is decoded from its Json keys.
    auto key = [&](std::string_view k) { return param != nullptr ? param->find(k) : nullptr; };
    AnnMetadata decoded = AnnMetadata::decode_either(stored, key("graph"), key("coarse_centroids"),
                                                     key("postings"), store);
    // A column the store does not hold gets no held or unheld data and no node rows.
    if (c != kNoSlot) decoded.note_unheld(store, c);
    auto meta = std::make_shared<const AnnMetadata>(std::move(decoded));
    // This flag lets watches skip the lock; only clear resets it.
    if (!meta->unresolved.empty()) any_unresolved_.store(true);
    Entry e{stored.graph.get(), stored.ivf.get(), param, meta, nullptr};
    if (c != kNoSlot && meta->has_graph) e.rows = node_rows(*meta, store, c);
    it = entries_.insert_or_assign(column.name, std::move(e)).first;
  }
  Entry& e = it->second;
  if (e.rows == nullptr || c == kNoSlot) return {e.meta, nullptr};
  const uint64_t version = store.column(c).layout_version();
  if (e.rows->version == version) return {e.meta, e.rows};
  // Rows are rebuilt only after four queries in a row see the same stale layout version; a new
  // version restarts the count, so under writes at every query the walk gets null rows instead of
  // a lookup each time.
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
  any_unresolved_.store(false);
}

bool AnnCache::watches(std::string_view id) const {
  // Fast path: when no decoding since the last clear has an unresolved id, no insert can resolve
  // one.
  if (!any_unresolved_.load()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [name, entry] : entries_) {
    if (entry.meta->unresolved.count(id) > 0) return true;
  }
  return false;
}

}  // namespace nimb
