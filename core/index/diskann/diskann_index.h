// One opened DiskANN file: a read-only memory map of the whole file, the PQ codebook and codes
// and the node ids in ordinary memory, and the beam search steered by PQ distances. Immutable
// after open and shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/diskann/format.h"
#include "index/diskann/pq.h"
#include "storage/vector_column.h"
#include "model/error.h"

namespace nimb::diskann {

// Frees memory of huge_page_alloc.
struct HugeFree {
  size_t bytes = 0;
  void operator()(uint8_t* p) const { huge_page_free(p, bytes); }
};

class DiskAnnIndex {
 public:
  // Maps and checks the file: every section inside the mapping, sizes consistent with the
  // header, counts at most 256, the entry point a node. Errors: "diskann open {path}: {os}",
  // "diskann mmap {path}: {os}", "diskann bad header in {path}", "diskann pivot section out
  // of range", "diskann pivot parse failed" (paths double-quoted with escapes).
  static Result<std::shared_ptr<const DiskAnnIndex>> open(const std::string& path);
  ~DiskAnnIndex();
  DiskAnnIndex(const DiskAnnIndex&) = delete;
  DiskAnnIndex& operator=(const DiskAnnIndex&) = delete;

  const DiskAnnHeader& header() const { return header_; }
  const PqCodebook& codebook() const { return codebook_; }
  size_t node_count() const { return ids_.size(); }
  // Node i's document id (empty when the file's bytes for it were unreadable).
  const std::string& id(size_t i) const { return ids_[i]; }
  // The distinct ids, each numbered by first appearance; id_slot(i) is node i's number.
  size_t distinct_ids() const { return slot_of_.size(); }
  uint32_t id_slot(size_t i) const { return node_slot_[i]; }
  // The number of an id, or -1 when no node has it.
  int64_t slot_of(std::string_view id) const {
    auto it = slot_of_.find(id);
    return it == slot_of_.end() ? int64_t{-1} : int64_t{it->second};
  }

  struct SearchResult {
    std::vector<std::pair<uint32_t, float>> hits;  // (node, distance), nearest first
    uint64_t visited = 0;
  };
  // Beam search from the entry point (and the seed nodes, when given: out-of-range ones are
  // skipped): candidates ordered by PQ distance in a list of max(list_size, k) entries (at most
  // the node count), beam_width (at least 1) of them expanded per step by reading their
  // records, results ranked by exact distance. The distance is minus the dot product for
  // inner product and cosine, else the Euclidean distance. The query is read as d
  // components; k saturates at the node count.
  SearchResult search_raw(const float* query, size_t query_len, uint64_t k, uint64_t list_size,
                          uint64_t beam_width, const std::vector<uint32_t>& seeds = {}) const;

  // Seed nodes made ready for many searches: out-of-range nodes, repeats and the entry point
  // dropped, and their codes side by side, so that scoring every seed, which each search
  // does, reads one small block instead of a cache line per seed.
  struct Seeds {
    std::vector<uint32_t> nodes;
    std::vector<uint8_t> codes;  // nodes.size() x chunks
  };
  Seeds prepare_seeds(const std::vector<uint32_t>& seeds) const;
  SearchResult search_raw(const float* query, size_t query_len, uint64_t k, uint64_t list_size,
                          uint64_t beam_width, const Seeds& seeds) const;

 private:
  DiskAnnIndex() = default;

  const uint8_t* base_ = nullptr;
  size_t size_ = 0;
  DiskAnnHeader header_;
  NodeLayout layout_;
  PqCodebook codebook_;
  // node_count x chunks, in huge pages where the kernel allows: a search reads codes of
  // nodes scattered over the whole table, and small pages would miss the TLB on most of them.
  std::unique_ptr<uint8_t[], HugeFree> codes_;
  std::vector<std::string> ids_;
  std::vector<uint32_t> node_slot_;
  std::unordered_map<std::string_view, uint32_t> slot_of_;  // views into ids_
};

}  // namespace nimb::diskann
