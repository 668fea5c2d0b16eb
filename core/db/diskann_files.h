// The DiskANN route of single queries: the DiskANN files a handle has opened, by column, and
// the search of a column's built file. Every query route is thus reachable from C++.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/collection.h"
#include "index/diskann/diskann_query.h"
#include "model/doc.h"
#include "model/error.h"
#include "model/query.h"

namespace nimb {

// Whether a parameter object names a kind whose single queries a built file answers (DiskANN,
// by a stored code or a query's name).
bool serves_from_file(const Json& param);

// The column's list_size (300 when it has none), replaced by the query's ef, or by its
// list_size when it gives no ef, when that is an unsigned number.
uint64_t resolve_diskann_list_size(const Json& param, const Query& q);

class DiskAnnFiles {
 public:
  // The query's hits from the column's built DiskANN file under dir (the collection
  // directory), opened on first use and again once the collection has written a newer file;
  // nothing when the column has no built file or the query no dense vector. The caller holds
  // c for reading. A file that does not open is Internal "diskann open {path}: {why}".
  Result<std::optional<std::vector<Doc>>> query(const std::string& dir, const Collection& c,
                                                const Query& q, uint64_t topk,
                                                const DocProjection& projection);
  // Drops the opened file of a column, or of every column, so the next query maps it again.
  void forget(std::string_view column);
  void forget_all();

 private:
  Result<std::shared_ptr<const diskann::DiskAnnServing>> open(const std::string& dir,
                                                              const Collection& c,
                                                              const std::string& column,
                                                              const std::string& file,
                                                              const Json& param);

  // Held across lookup, open and insert, so two threads never open one file twice.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const diskann::DiskAnnServing>, std::less<>> entries_;
};

}  // namespace nimb
