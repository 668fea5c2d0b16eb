// Building a column's DiskANN file: the Vamana graph over its plain dense vectors, a PQ
// codebook and codes, the file under the collection's "index" directory, and the keys that
// record it in the column's parameter object.
#pragma once

#include <string>
#include <string_view>

#include "engine/collection.h"
#include "model/error.h"
#include "model/json.h"

namespace nimb::diskann {

// Reads max_degree (64), list_size or else search_list_size (50), pq_chunk_num (0: d / 2,
// at least 1) and metric_type (2) from obj, writes "index/<encoded column>.diskann" under dir
// and stores `file`, `entry_point`, `doc_count` and `pq_chunk_num` in obj, removing `graph`;
// also `entry_points`, the graph's spread entry nodes (entry_point first), which searches
// start from too.
// A column without plain dense vectors builds nothing. On failure obj is unchanged.
Status build_diskann_metadata(const std::string& dir, Collection& c, std::string_view column, Json* obj);

}  // namespace nimb::diskann
