// The DiskANN files a handle has opened and the DiskANN route of single queries.
#include "db/diskann_files.h"

#include <cstdint>

#include "index/vector_index.h"
#include "util/fs.h"
#include "util/quoted.h"

namespace nimb {

// False when the kind resolves to no registered index.
bool serves_from_file(const Json& param) {
  const VectorIndex* index = vector_index(queried_index_kind(param));
  return index != nullptr && index->serves_from_file();
}

// Example: the column's {"list_size":200} with the query's {"ef":50,"list_size":80} gives 50; with
// {"ef":"x","list_size":80} it stays 200, because a present ef hides the query's list_size even
// when ef is not unsigned.
uint64_t resolve_diskann_list_size(const Json& param, const Query& q) {
  const Json* own = param.find("list_size");
  uint64_t size = own != nullptr && own->is_unsigned() ? own->as_unsigned() : 300;
  if (q.param && q.param->is_object()) {
    const Json* ef = q.param->find("ef");
    const Json* v = ef != nullptr ? ef : q.param->find("list_size");
    if (v != nullptr && v->is_unsigned()) size = v->as_unsigned();
  }
  return size;
}

// Called with mu_ held. A cached entry is reused only while its generation equals the collection's
// diskann_files_written; any newer write makes the next query reopen the file.
Result<std::shared_ptr<const diskann::DiskAnnServing>> DiskAnnFiles::open(
    const std::string& dir, const Collection& c, const std::string& column, const std::string& file,
    const Json& param) {
  auto it = entries_.find(column);
  if (it != entries_.end() && it->second->generation() == c.diskann_files_written) return it->second;
  const std::string path = fs::join(dir, file);
  // On failure the stale entry, if any, stays in the map and the error is returned.
  Result<std::shared_ptr<const diskann::DiskAnnIndex>> index = diskann::DiskAnnIndex::open(path);
  if (!index.ok()) {
    return NimbError::internal("diskann open " + debug_quoted(path) + ": " + index.error().message);
  }
  std::vector<uint32_t> seeds;
  if (const Json* entries = param.find("entry_points"); entries != nullptr && entries->is_array()) {
    for (const Json& e : entries->as_array()) {
      // Entry points that are not unsigned or exceed UINT32_MAX are dropped without an error.
      if (e.is_unsigned() && e.as_unsigned() <= UINT32_MAX) seeds.push_back(static_cast<uint32_t>(e.as_unsigned()));
    }
  }
  auto serving = std::make_shared<const diskann::DiskAnnServing>(std::move(index).value(),
                                                                 c.diskann_files_written, std::move(seeds));
  // Replaces a stale entry for the column; the old serving lives on while a query still holds it.
  entries_.insert_or_assign(column, serving);
  return std::shared_ptr<const diskann::DiskAnnServing>(serving);
}

Result<std::optional<std::vector<Doc>>> DiskAnnFiles::query(const std::string& dir,
                                                            const Collection& c, const Query& q,
                                                            uint64_t topk,
                                                            const DocProjection& projection) {
  using Hits = std::optional<std::vector<Doc>>;
  // An empty optional means the file route does not apply, which differs from an error; the caller
  // can answer by another route.
  if (!q.vector) return Hits();
  const VectorSchema* column = c.schema.find_vector(q.field_name);
  if (column == nullptr || !column->index_param || !column->index_param->is_object() ||
      !serves_from_file(*column->index_param)) {
    return Hits();
  }
  const Json* file = column->index_param->find("file");
  if (file == nullptr || !file->is_string()) return Hits();
  const uint64_t list_size = resolve_diskann_list_size(*column->index_param, q);
  std::shared_ptr<const diskann::DiskAnnServing> serving;
  {
    // Only the lookup and open run under mu_; the search runs on the returned shared_ptr, so a
    // concurrent forget cannot free a file mid-query.
    std::lock_guard<std::mutex> lock(mu_);
    NIMB_ASSIGN_OR_RETURN(serving, open(dir, c, q.field_name, file->as_string(), *column->index_param));
  }
  return Hits(serving->query(c, q, topk, list_size, projection));
}

void DiskAnnFiles::forget(std::string_view column) {
  std::lock_guard<std::mutex> lock(mu_);
  // The std::less<> comparator lets a string_view look up the map without building a string.
  if (auto it = entries_.find(column); it != entries_.end()) entries_.erase(it);
}

void DiskAnnFiles::forget_all() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

}  // namespace nimb
