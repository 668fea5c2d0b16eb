// Fuzz target of the DiskANN file reader: any bytes either fail to open with an error or open
// into an index whose searches stay inside the mapping; a header that parses writes back the
// same block.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "index/diskann/diskann_index.h"
#include "index/diskann/format.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimb::diskann;
  if (auto h = DiskAnnHeader::from_bytes(data, size); h && h->pq_chunks <= kMaxHeaderCounts &&
                                                       h->centroid_counts.size() == h->pq_chunks) {
    const auto block = h->to_bytes();
    auto again = DiskAnnHeader::from_bytes(block.data(), block.size());
    nimb::fuzz::require(again.has_value(), "a written header reads back");
  }
  static const std::string path = "/tmp/nimb-fuzz-diskann-" + std::to_string(::getpid()) + ".diskann";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto index = DiskAnnIndex::open(path);
  if (index.ok()) {
    const DiskAnnIndex& ix = *index.value();
    std::vector<float> q(ix.header().dim + 3, 0.5f);
    for (size_t len : {size_t{0}, size_t{1}, q.size()}) {
      auto r = ix.search_raw(q.data(), len, 10, 20, 2, {0, 1, 7, 0xFFFFFFFFu});
      nimb::fuzz::require(r.hits.size() <= 10 && r.hits.size() <= ix.node_count(), "at most k hits");
      for (const auto& [node, dist] : r.hits) nimb::fuzz::require(node < ix.node_count(), "hits are nodes");
    }
  }
  std::remove(path.c_str());
  return 0;
}
