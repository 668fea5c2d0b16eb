// The DiskANN build: Vamana graph, PQ training and encoding, then the file, written beside
// the collection before the parameter object learns of it.
#include "index/diskann/diskann_build.h"

#include <sys/stat.h>

#include <cerrno>

#include "index/ann_build.h"
#include "index/diskann/format.h"
#include "index/diskann/pq.h"
#include "util/fs.h"
#include "util/parallel.h"

namespace nimb::diskann {
namespace {

// The "index" directory of the collection; errors keep the OS reason in an OSError kind.
Status make_index_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return Status::OK();
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::OK();
  std::string message = "diskann mkdir: " + fs::os_error_text(err);
  switch (err) {
    case ENOENT: return NimbError::not_found(std::move(message));
    case EEXIST:
    case ENOTDIR: return NimbError::already_exists(std::move(message));
    case EACCES:
    case EPERM:
    case EROFS: return NimbError::permission_denied(std::move(message));
    default: return NimbError::internal(std::move(message));
  }
}

}  // namespace

// Settings come from obj itself, and obj is only written after the file has been written, so any
// earlier return leaves obj as it was.
Status build_diskann_metadata(const std::string& dir, Collection& c, std::string_view column, Json* obj) {
  const uint64_t r = unsigned_param(*obj, "max_degree").value_or(64);
  // The mere presence of a list_size key decides the source: a list_size that is not an unsigned
  // value gives 50, and search_list_size is not consulted.
  const uint64_t l = obj->find("list_size") != nullptr ? unsigned_param(*obj, "list_size").value_or(50)
                                                       : unsigned_param(*obj, "search_list_size").value_or(50);
  const uint64_t requested = unsigned_param(*obj, "pq_chunk_num").value_or(0);
  // The metric is checked before max_degree, so a bad metric_type is the error reported when both
  // are invalid.
  NIMB_ASSIGN_OR_RETURN(const uint32_t metric, build_metric(*obj));
  // The Vamana build beneath refuses R = 0, so the file is never replaced for it.
  if (r == 0) return NimbError::invalid_argument("vamana max_degree must be > 0");
  const DenseNodes nodes = collect_dense_nodes(c.store(), column);
  // No plain dense vectors: no file is written and obj keeps its keys.
  if (nodes.size() == 0) return Status::OK();
  const uint64_t d = nodes.vectors.len[0];
  // Header fields are 32 bits: refuse sizes they cannot hold before any work.
  if (r > UINT32_MAX || NodeLayout::of(0, r).node_size > UINT32_MAX) {
    return NimbError::invalid_argument("max_degree " + std::to_string(r) + " is too large for a DiskANN node record");
  }
  if (NodeLayout::of(d, r).node_size > UINT32_MAX) {
    return NimbError::invalid_argument("dimension " + std::to_string(d) + " with max_degree " + std::to_string(r) +
                                       " is too large for a DiskANN node record");
  }
  if (nodes.size() > UINT32_MAX) return NimbError::invalid_argument("too many vectors for one DiskANN file");
  const NodeGraph graph = build_vamana_graph(nodes, r, l, 1.2, false, metric);

  // Lists travel by document id: a repeated id stands for its first node, whose list it gets.
  std::vector<uint32_t> first(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) first[i] = static_cast<uint32_t>(i);
  if (c.store().has_repeated_ids()) {
    StringMap<uint32_t> seen;
    // try_emplace keeps the first index for an id. With ids a, b, a, first is 0, 1, 0.
    for (size_t i = 0; i < nodes.size(); ++i) first[i] = seen.try_emplace(nodes.id(i), i).first->second;
  }
  std::vector<std::vector<uint32_t>> lists(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const uint32_t src = first[i];
    // A node the graph gave no list gets an empty one.
    if (!graph.has_list.empty() && !graph.has_list[src]) continue;
    lists[i].reserve(graph.adj[src].size());
    // Neighbour numbers are remapped through first too, so no list names a repeated id's later
    // node.
    for (uint32_t x : graph.adj[src]) lists[i].push_back(first[x]);
  }
  // With no entries the entry point falls back to node 0.
  const uint32_t entry = graph.entries.empty() ? 0 : first[graph.entries.front()];
  Json::Array entries;
  entries.reserve(graph.entries.size());
  for (uint32_t e : graph.entries) entries.emplace_back(uint64_t{first[e]});

  // With no chunk count requested it is half the dimension, at least one. For d = 128 that gives
  // 64; for d = 1 it gives 1.
  const uint64_t chunks = requested != 0 ? requested : std::max<uint64_t>(1, d / 2);
  const PqCodebook codebook = PqCodebook::train(nodes.vectors, static_cast<uint32_t>(d), chunks);
  // The codes are laid out row-major, one row of codebook.chunks bytes per node. Each range of up
  // to 1024 nodes writes only its own rows, so the threads never share a byte.
  std::vector<uint8_t> codes(nodes.size() * codebook.chunks);
  parallel_ranges(nodes.size(), 1024, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      codebook.encode(nodes.vectors.data[i], nodes.vectors.len[i], &codes[i * codebook.chunks]);
    }
  });
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) ids.push_back(nodes.id(i));

  // The directory is made only after the graph and codes are built, so a failed build leaves
  // nothing on disk.
  NIMB_RETURN_IF_ERROR(make_index_dir(fs::join(dir, "index")));
  const std::string file = diskann_file_name(column);
  DiskAnnContent content;
  content.dim = static_cast<uint32_t>(d);
  content.metric = metric;
  content.max_degree = static_cast<uint32_t>(r);
  content.entry_point = entry;
  content.codebook = &codebook;
  content.codes = &codes;
  content.neighbours = &lists;
  content.vectors = &nodes.vectors;
  content.ids = &ids;
  NIMB_RETURN_IF_ERROR(write_diskann_file(fs::join(dir, file), content));
  c.diskann_files_written++;

  Json::Object& o = obj->as_object();
  o.insert_or_assign("file", Json(file));
  o.insert_or_assign("entry_point", Json(uint64_t{entry}));
  o.insert_or_assign("entry_points", Json(std::move(entries)));
  o.insert_or_assign("doc_count", Json(uint64_t{nodes.size()}));
  o.insert_or_assign("pq_chunk_num", Json(uint64_t{codebook.chunks}));
  // The adjacency now lives in the file, so the JSON graph is dropped.
  o.erase("graph");
  return Status::OK();
}

}  // namespace nimb::diskann
