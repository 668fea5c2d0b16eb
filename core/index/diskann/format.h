// The DiskANN file: one column's graph, full-precision vectors and PQ codes, laid out in
// 4096-byte sectors so a search reads a node with one small read from a memory map.
// Layout: header (4096) | pivots | PQ codes (n x m) | node sectors | ids (u32 length + UTF-8).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/ann_build.h"
#include "index/diskann/pq.h"
#include "model/error.h"

namespace nimb::diskann {

inline constexpr size_t kSectorBytes = 4096;
inline constexpr size_t kHeaderBytes = 4096;
inline constexpr char kMagic[8] = {'N', 'I', 'M', 'B', 'D', 'A', 'N', 'N'};
inline constexpr uint32_t kFormatVersion = 1;
// Centroid counts start at byte 134 and end before the CRC at byte 4092.
inline constexpr size_t kCountsOffset = 134;
inline constexpr size_t kCrcOffset = 4092;
inline constexpr size_t kMaxHeaderCounts = (kCrcOffset - kCountsOffset) / 4;  // 989

// Where node records go for a dimension and max degree. node_size = 4d + 4 + 4R; a record
// never crosses into the next node's sectors.
struct NodeLayout {
  uint64_t node_size = 0;
  uint64_t nodes_per_sector = 1;
  uint64_t sectors_per_node = 1;

  static NodeLayout of(uint64_t dim, uint64_t max_degree);
  // Byte offset of node i inside the node section, and the section's length for n nodes.
  uint64_t offset(uint64_t i) const {
    return (i / nodes_per_sector) * sectors_per_node * kSectorBytes + (i % nodes_per_sector) * node_size;
  }
  uint64_t section_bytes(uint64_t n) const {
    return (n + nodes_per_sector - 1) / nodes_per_sector * sectors_per_node * kSectorBytes;
  }
};

struct DiskAnnHeader {
  uint32_t version = kFormatVersion;
  uint32_t metric = 0;
  uint32_t dim = 0;
  uint32_t node_count = 0;
  uint32_t max_degree = 0;
  uint32_t vector_bytes = 0;
  uint32_t node_size = 0;
  uint32_t nodes_per_sector = 0;
  uint32_t sectors_per_node = 0;
  uint32_t entry_point = 0;
  uint32_t pq_chunks = 0;
  uint32_t max_centroids = 0;
  uint64_t pivots_offset = 0, pivots_bytes = 0;
  uint64_t codes_offset = 0, codes_bytes = 0;
  uint64_t nodes_offset = 0, nodes_bytes = 0;
  uint64_t ids_offset = 0, ids_bytes = 0;
  uint32_t chunk_width = 0;
  uint32_t last_chunk_width = 0;
  std::vector<uint32_t> centroid_counts;  // one per chunk

  // The 4096-byte block: fields little-endian, at most 989 counts, CRC-32 of bytes 0-4091 last.
  std::array<uint8_t, kHeaderBytes> to_bytes() const;
  // A block at least 4096 bytes long with the magic and a matching CRC; the version is not
  // checked. Chunks past the 989 counts the block holds get the largest count: every chunk
  // trains on the same points, so they all have it.
  static std::optional<DiskAnnHeader> from_bytes(const uint8_t* data, size_t size);
};

// Each chunk's centroid floats in chunk order.
std::vector<uint8_t> serialize_pivots(const PqCodebook& codebook);
// The centroid tables of m chunks (width w, the last last_width) with these counts from a
// pivots section; nothing when fewer than m counts are given or a chunk runs past the end.
std::optional<std::vector<std::vector<float>>> parse_pivots(const uint8_t* data, size_t size, uint32_t m,
                                                             uint32_t w, uint32_t last_width,
                                                             const std::vector<uint32_t>& counts);

// The file for column `column` under the collection's "index" directory: bytes outside
// [A-Za-z0-9._-] percent-encoded, so a name can never leave the directory.
std::string diskann_file_name(std::string_view column);

// Inputs of one file; every list is indexed by node and has ids.size() entries (codes holds
// node_count x chunks bytes).
struct DiskAnnContent {
  uint32_t dim = 0;
  uint32_t metric = 0;
  uint32_t max_degree = 0;
  uint32_t entry_point = 0;
  const PqCodebook* codebook = nullptr;
  const std::vector<uint8_t>* codes = nullptr;
  const std::vector<std::vector<uint32_t>>* neighbours = nullptr;
  const VectorSet* vectors = nullptr;  // read as dim components each
  const std::vector<std::string>* ids = nullptr;
};

// Writes path's ".diskann.tmp" sibling, flushes it to disk, renames it over path and flushes
// the directory. A failure leaves the temporary file and any earlier index file as they were.
Status write_diskann_file(const std::string& path, const DiskAnnContent& content);

}  // namespace nimb::diskann
