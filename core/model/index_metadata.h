// The built metadata of a graph or IVF index, as a vector column's index_param stores it,
// held compactly: every id once in one buffer, lists as 32-bit indexes, numbers in flat
// arrays. Layout of the stored keys (objects keep byte-wise sorted keys):
//   "graph": {"adj": {id: [id, ...], ...}, "entry_id": id, "entry_ids": [id, ...]}
//   "coarse_centroids": [[x, ...], ...], "postings": [[id, ...], ...]
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json.h"
#include "model/json_reader.h"
#include "model/json_writer.h"

namespace nimb {

// Strings by index, stored back to back in one buffer.
class IdTable {
 public:
  uint32_t size() const { return static_cast<uint32_t>(end_.size()); }
  std::string_view operator[](uint32_t i) const {
    const uint64_t b = i == 0 ? 0 : end_[i - 1];
    return std::string_view(bytes_).substr(b, end_[i] - b);
  }
  uint32_t add(std::string_view id) {
    bytes_.append(id);
    end_.push_back(bytes_.size());
    return size() - 1;
  }
  void reserve(size_t ids, size_t bytes) {
    end_.reserve(ids);
    bytes_.reserve(bytes);
  }
  size_t memory_bytes() const { return bytes_.capacity() + end_.capacity() * sizeof(uint64_t); }

 private:
  std::string bytes_;
  std::vector<uint64_t> end_;
};

// A graph: adjacency lists keyed by node id in byte-wise key order, neighbours and entry
// points as indexes into `ids` (each id once).
struct GraphMetadata {
  IdTable ids;
  std::vector<uint32_t> list_node;  // list i belongs to node list_node[i]; keys ascend
  std::vector<uint64_t> list_end;   // list i is nbr[list_end[i - 1], list_end[i])
  std::vector<uint32_t> nbr;
  std::optional<uint32_t> entry_id;
  std::vector<uint32_t> entry_ids;

  size_t list_count() const { return list_node.size(); }
  uint64_t list_begin(size_t i) const { return i == 0 ? 0 : list_end[i - 1]; }
  size_t memory_bytes() const;
  // Same ids, lists and entries (the id order inside `ids` may differ).
  bool same_as(const GraphMetadata& other) const;
};

// IVF: the coarse centroids (as the doubles stored) and the posting lists of ids.
struct IvfMetadata {
  std::vector<uint64_t> centroid_end;  // centroid i is centroid_data[end[i - 1], end[i])
  std::vector<double> centroid_data;
  IdTable ids;                      // posting entries in list order
  std::vector<uint64_t> list_end;   // list i is ids [list_end[i - 1], list_end[i])

  size_t centroid_count() const { return centroid_end.size(); }
  size_t memory_bytes() const;
  bool same_as(const IvfMetadata& other) const;
};

// The metadata keys of one vector column. Immutable once built and shared between copies of
// the schema. When a member is set, the column's index_param holds no key of it: the member
// is the stored form, and the schema writer puts it back in key order.
struct IndexMetadata {
  std::shared_ptr<const GraphMetadata> graph;
  std::shared_ptr<const IvfMetadata> ivf;

  bool empty() const { return graph == nullptr && ivf == nullptr; }
  bool operator==(const IndexMetadata& other) const;
};

// Keys of index_param that hold built metadata.
bool is_index_metadata_key(std::string_view key);

// The graph of a stored "graph" value, leniently: nothing unless it is an object whose
// "adj" is an object; a list that is not an array counts as empty, entries that are not
// strings are skipped, lists are ordered by key. *canonical says whether writing the result
// gives back exactly the value read (the form builds write); otherwise the caller keeps the
// stored value as it is.
std::optional<GraphMetadata> read_graph_metadata(JsonElement graph, bool* canonical);
// IVF from the stored "coarse_centroids" and "postings", leniently: nothing unless the
// centroids are a non-empty array of arrays of numbers and the postings arrays of strings.
std::optional<IvfMetadata> read_ivf_metadata(JsonElement centroids, JsonElement postings,
                                             bool* canonical);
// The same from Json values (a query's own parameters, or values kept as stored).
std::optional<GraphMetadata> graph_metadata_from_json(const Json& graph);
std::optional<IvfMetadata> ivf_metadata_from_json(const Json& centroids, const Json& postings);

// Stored forms, streamed through the writer without building a value.
void write_graph_metadata(JsonWriter& w, const GraphMetadata& g);
void write_ivf_centroids(JsonWriter& w, const IvfMetadata& ivf);
void write_ivf_postings(JsonWriter& w, const IvfMetadata& ivf);

// index_param read from a stored element: the settings as Json, the canonical metadata
// compact in *meta and absent from the Json.
Result<Json> read_index_param_with_metadata(JsonElement e, IndexMetadata* meta);
// Writes index_param with the metadata put back in key order (null when absent).
void write_index_param_with_metadata(JsonWriter& w, const std::optional<Json>& param,
                                     const IndexMetadata& meta);
// The whole index_param as one value (for callers that show it; it copies every id).
std::optional<Json> index_param_as_json(const std::optional<Json>& param,
                                        const IndexMetadata& meta);

}  // namespace nimb
