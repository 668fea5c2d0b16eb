// Reading and writing the DiskANN header, pivots and whole file. Integers are written byte by
// byte little-endian so the file reads the same on any host.
#include "index/diskann/format.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/fs.h"

namespace nimb::diskann {
namespace {

// Byte i takes bits 8i to 8i+7, so 0x01020304 is written as 04 03 02 01 whatever the host order.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Reading from the highest byte down rebuilds the value that put32 split.
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// The float's bit pattern is copied with memcpy and stored like any 32-bit integer.
void put_float(std::vector<uint8_t>* out, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  uint8_t b[4];
  put32(b, bits);
  out->insert(out->end(), b, b + 4);
}

// zlib's CRC-32 is started from the initial value that crc32(0, Z_NULL, 0) returns.
uint32_t crc_of(const uint8_t* data, size_t n) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(n)));
}

// Buffered writes to a file descriptor, keeping the first error.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) { buf_.reserve(kChunk); }
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
    // The status is ignored here because flush keeps the first error in status_ and the final
    // flush returns it.
    if (buf_.size() >= kChunk) (void)flush();  // a failure is kept for the final flush
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    put32(b, v);
    bytes(b, 4);
  }
  void zeros(size_t n) {
    buf_.resize(buf_.size() + n, 0);
    if (buf_.size() >= kChunk) (void)flush();  // a failure is kept for the final flush
  }
  // After a failure, later data is dropped unwritten but the buffer is still cleared, so memory
  // stays bounded while the caller keeps writing.
  Status flush() {
    if (status_.ok() && !buf_.empty()) {
      status_ = fs::write_all(fd_, std::string_view(reinterpret_cast<const char*>(buf_.data()), buf_.size()));
    }
    buf_.clear();
    return status_;
  }

 private:
  static constexpr size_t kChunk = size_t{1} << 20;
  int fd_;
  std::vector<uint8_t> buf_;
  Status status_;
};

// The last extension of the final path component is replaced, e.g. "index/col.diskann" becomes
// "index/col.diskann.tmp". A dot in a directory name is ignored because it lies before the last
// slash, so the temporary file stays in the same directory.
std::string temp_path_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_ext ? path.substr(0, dot) : path) + ".diskann.tmp";
}

// "index/x" gives "index", "/x" gives "/", and a bare "x" gives ".".
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// For example, d = 128 and R = 64 give 512 + 4 + 256 = 772 bytes, so 5 nodes fit per sector. With
// d = 1024 a node is 4356 bytes, which gives 1 node per sector and ceil(4356/4096) = 2 sectors per
// node.
NodeLayout NodeLayout::of(uint64_t dim, uint64_t max_degree) {
  NodeLayout l;
  l.node_size = 4 * dim + 4 + 4 * max_degree;
  l.nodes_per_sector = std::max<uint64_t>(1, kSectorBytes / l.node_size);
  l.sectors_per_node = l.node_size <= kSectorBytes ? 1 : (l.node_size + kSectorBytes - 1) / kSectorBytes;
  return l;
}

// The array starts zeroed, so bytes 56 to 61 and every count slot past the last chunk stay zero
// and are still covered by the CRC.
std::array<uint8_t, kHeaderBytes> DiskAnnHeader::to_bytes() const {
  std::array<uint8_t, kHeaderBytes> b{};
  std::memcpy(b.data(), kMagic, 8);
  const uint32_t words[] = {version,   metric,           dim,              node_count,
                            max_degree, vector_bytes,    node_size,        nodes_per_sector,
                            sectors_per_node, entry_point, pq_chunks,      max_centroids};
  for (size_t i = 0; i < std::size(words); ++i) put32(&b[8 + 4 * i], words[i]);
  const uint64_t sections[] = {pivots_offset, pivots_bytes, codes_offset, codes_bytes,
                               nodes_offset,  nodes_bytes,  ids_offset,   ids_bytes};
  for (size_t i = 0; i < std::size(sections); ++i) put64(&b[62 + 8 * i], sections[i]);
  put32(&b[126], chunk_width);
  put32(&b[130], last_chunk_width);
  // Counts past the block's room are not written; from_bytes gives those chunks max_centroids
  // instead.
  for (size_t j = 0; j < std::min(centroid_counts.size(), kMaxHeaderCounts); ++j) {
    put32(&b[kCountsOffset + 4 * j], centroid_counts[j]);
  }
  put32(&b[kCrcOffset], crc_of(b.data(), kCrcOffset));
  return b;
}

std::optional<DiskAnnHeader> DiskAnnHeader::from_bytes(const uint8_t* data, size_t size) {
  // The size check keeps every fixed-offset read below inside the block, and nothing is parsed
  // until the magic and CRC match.
  if (size < kHeaderBytes || std::memcmp(data, kMagic, 8) != 0) return std::nullopt;
  if (get32(data + kCrcOffset) != crc_of(data, kCrcOffset)) return std::nullopt;
  DiskAnnHeader h;
  uint32_t* words[] = {&h.version,   &h.metric,      &h.dim,          &h.node_count,
                       &h.max_degree, &h.vector_bytes, &h.node_size,  &h.nodes_per_sector,
                       &h.sectors_per_node, &h.entry_point, &h.pq_chunks, &h.max_centroids};
  for (size_t i = 0; i < std::size(words); ++i) *words[i] = get32(data + 8 + 4 * i);
  uint64_t* sections[] = {&h.pivots_offset, &h.pivots_bytes, &h.codes_offset, &h.codes_bytes,
                          &h.nodes_offset,  &h.nodes_bytes,  &h.ids_offset,   &h.ids_bytes};
  for (size_t i = 0; i < std::size(sections); ++i) *sections[i] = get64(data + 62 + 8 * i);
  h.chunk_width = get32(data + 126);
  h.last_chunk_width = get32(data + 130);
  // Counts are only read for chunk counts a sane file can have; beyond the block's room the
  // largest count stands in.
  if (h.pq_chunks <= std::max<uint32_t>(h.dim, 1)) {
    h.centroid_counts.resize(h.pq_chunks, h.max_centroids);
    for (size_t j = 0; j < std::min<size_t>(h.pq_chunks, kMaxHeaderCounts); ++j) {
      h.centroid_counts[j] = get32(data + kCountsOffset + 4 * j);
    }
  }
  return h;
}

std::vector<uint8_t> serialize_pivots(const PqCodebook& codebook) {
  std::vector<uint8_t> out;
  for (const std::vector<float>& table : codebook.centroids) {
    for (float f : table) put_float(&out, f);
  }
  return out;
}

std::optional<std::vector<std::vector<float>>> parse_pivots(const uint8_t* data, size_t size, uint32_t m,
                                                             uint32_t w, uint32_t last_width,
                                                             const std::vector<uint32_t>& counts) {
  if (counts.size() < m) return std::nullopt;
  std::vector<std::vector<float>> tables(m);
  uint64_t at = 0;
  for (uint32_t j = 0; j < m; ++j) {
    // Only the last chunk uses last_width; for example, d = 10 with 3 chunks gives widths 3, 3 and
    // 4.
    const uint64_t floats = uint64_t{counts[j]} * (j + 1 == m ? last_width : w);
    // Dividing the remainder instead of multiplying floats by 4 avoids overflow, and at never
    // passes size because every step it takes has been checked.
    if (floats > (size - at) / 4) return std::nullopt;
    tables[j].resize(floats);
    for (uint64_t f = 0; f < floats; ++f) {
      const uint32_t bits = get32(data + at + 4 * f);
      std::memcpy(&tables[j][f], &bits, 4);
    }
    at += 4 * floats;
  }
  return tables;
}

// For example, the column "a b" maps to "index/a%20b.diskann", and '/' becomes %2F, so the name
// adds no directory level.
std::string diskann_file_name(std::string_view column) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "index/";
  for (const char ch : column) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out.push_back(ch);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out + ".diskann";
}

Status write_diskann_file(const std::string& path, const DiskAnnContent& in) {
  const PqCodebook& cb = *in.codebook;
  const std::vector<std::string>& ids = *in.ids;
  const uint64_t n = ids.size();
  const NodeLayout layout = NodeLayout::of(in.dim, in.max_degree);
  // The header stores node_size as a 32-bit word.
  if (layout.node_size > UINT32_MAX) {
    return NimbError::invalid_argument("max_degree " + std::to_string(in.max_degree) + " with dimension " +
                                       std::to_string(in.dim) + " makes a DiskANN node record larger than 4 GiB");
  }
  const std::vector<uint8_t> pivots = serialize_pivots(cb);
  std::vector<uint8_t> id_bytes;
  for (const std::string& id : ids) {
    uint8_t len[4];
    put32(len, static_cast<uint32_t>(id.size()));
    id_bytes.insert(id_bytes.end(), len, len + 4);
    id_bytes.insert(id_bytes.end(), id.begin(), id.end());
  }
  DiskAnnHeader h;
  h.metric = in.metric;
  h.dim = in.dim;
  h.node_count = static_cast<uint32_t>(n);
  h.max_degree = in.max_degree;
  h.vector_bytes = 4 * in.dim;
  h.node_size = static_cast<uint32_t>(layout.node_size);
  h.nodes_per_sector = static_cast<uint32_t>(layout.nodes_per_sector);
  h.sectors_per_node = static_cast<uint32_t>(layout.sectors_per_node);
  h.entry_point = in.entry_point;
  h.pq_chunks = cb.chunks;
  // With no counts at all, max_centroids is 0.
  h.max_centroids = cb.counts.empty() ? 0 : *std::max_element(cb.counts.begin(), cb.counts.end());
  // The sections are contiguous in file order: pivots follow the header, then n × chunks code
  // bytes, then the sector-aligned nodes, then the ids.
  h.pivots_offset = kHeaderBytes;
  h.pivots_bytes = pivots.size();
  h.codes_offset = h.pivots_offset + h.pivots_bytes;
  h.codes_bytes = n * cb.chunks;
  h.nodes_offset = h.codes_offset + h.codes_bytes;
  h.nodes_bytes = layout.section_bytes(n);
  h.ids_offset = h.nodes_offset + h.nodes_bytes;
  h.ids_bytes = id_bytes.size();
  h.chunk_width = cb.width;
  h.last_chunk_width = cb.last_width;
  h.centroid_counts = cb.counts;

  const std::string tmp = temp_path_of(path);
  // O_TRUNC overwrites a temporary file left behind by an earlier failed write.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return NimbError::internal("diskann write open: " + fs::os_error_text(errno));
  Writer w(fd);
  const std::array<uint8_t, kHeaderBytes> head = h.to_bytes();
  w.bytes(head.data(), head.size());
  w.bytes(pivots.data(), pivots.size());
  w.bytes(in.codes->data(), h.codes_bytes);
  // Node records, each vector read as dim components, R neighbour slots zero past the count.
  std::vector<float> row(in.dim);
  // Each group of nodes_per_sector nodes fills sectors_per_node whole sectors, which matches
  // NodeLayout::offset.
  const uint64_t block = layout.sectors_per_node * kSectorBytes;
  for (uint64_t first = 0; first < n; first += layout.nodes_per_sector) {
    const uint64_t last = std::min(n, first + layout.nodes_per_sector);
    for (uint64_t i = first; i < last; ++i) {
      const size_t len = std::min<size_t>(in.vectors->len[i], in.dim);
      // A shorter vector is padded with zeros and a longer one is cut to dim.
      std::fill(std::copy(in.vectors->data[i], in.vectors->data[i] + len, row.begin()), row.end(), 0.0f);
      for (float f : row) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        w.u32(bits);
      }
      const std::vector<uint32_t>& nb = (*in.neighbours)[i];
      // Neighbours past max_degree are dropped, and the unused slots are zero-filled so every
      // record is node_size bytes.
      const size_t count = std::min<size_t>(nb.size(), in.max_degree);
      w.u32(static_cast<uint32_t>(count));
      for (size_t k = 0; k < count; ++k) w.u32(nb[k]);
      w.zeros(4 * (in.max_degree - count));
    }
    // This pads the group to whole sectors. With 5 nodes of 772 bytes that is 4096 − 3860 = 236
    // zero bytes, and a final group of 2 nodes gets 2552, which is what section_bytes counts.
    w.zeros(block - (last - first) * layout.node_size);
  }
  w.bytes(id_bytes.data(), id_bytes.size());
  Status st = w.flush();
  // The checkpoint that records this file must find it on disk after a crash.
  if (st.ok() && ::fsync(fd) != 0) st = NimbError::internal(fs::os_error_text(errno));
  // close runs even after an earlier error so the descriptor is released, and its own error is
  // reported only when nothing failed before it.
  if (::close(fd) != 0 && st.ok()) st = NimbError::internal(fs::os_error_text(errno));
  if (!st.ok()) return NimbError::internal(st.error().message);
  // Renaming within one directory swaps the complete file into place, so readers of path see
  // either the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return NimbError::internal("diskann rename: " + fs::os_error_text(errno));
  }
  // Syncing the directory makes the rename itself durable, not only the file's contents.
  return fs::sync_dir(parent_of(path));
}

}  // namespace nimb::diskann
