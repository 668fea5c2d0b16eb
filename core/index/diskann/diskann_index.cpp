// Opening a DiskANN file defensively (a damaged file is refused, never read out of bounds)
// and the PQ-steered beam search over its node records.
#include "index/diskann/diskann_index.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "query/scoring.h"
#include "query/simd.h"
#include "util/fs.h"
#include "util/quoted.h"

namespace nimb::diskann {
namespace {

uint32_t read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);  // the file is little-endian, like every host we build for
  return v;
}

// Whether [offset, offset + len) lies inside a file of size bytes.
bool inside(uint64_t offset, uint64_t len, uint64_t size) { return offset <= size && len <= size - offset; }

// The header's own fields agree with each other and with a file of size bytes.
bool header_consistent(const DiskAnnHeader& h, uint64_t size) {
  const NodeLayout l = NodeLayout::of(h.dim, h.max_degree);
  if (uint64_t{h.vector_bytes} != 4 * uint64_t{h.dim} || l.node_size != h.node_size ||
      l.nodes_per_sector != h.nodes_per_sector || l.sectors_per_node != h.sectors_per_node ||
      h.nodes_per_sector == 0) {
    return false;
  }
  if (h.pq_chunks == 0 || h.pq_chunks > std::max<uint32_t>(h.dim, 1) || h.chunk_width != h.dim / h.pq_chunks ||
      h.last_chunk_width != h.dim - (h.pq_chunks - 1) * h.chunk_width ||
      h.centroid_counts.size() != h.pq_chunks || h.max_centroids > kMaxCentroids) {
    return false;
  }
  for (uint32_t c : h.centroid_counts) {
    if (c > kMaxCentroids) return false;
  }
  if (h.node_count > 0 && h.entry_point >= h.node_count) return false;
  return h.codes_bytes == uint64_t{h.node_count} * h.pq_chunks && inside(h.codes_offset, h.codes_bytes, size) &&
         inside(h.nodes_offset, h.nodes_bytes, size) && h.nodes_bytes >= l.section_bytes(h.node_count) &&
         inside(h.ids_offset, h.ids_bytes, size);
}

// Sets node i's bit; whether it was clear.
bool mark(std::vector<uint64_t>& bits, uint32_t i) {
  const uint64_t bit = uint64_t{1} << (i & 63);
  const bool was = bits[i >> 6] & bit;
  bits[i >> 6] |= bit;
  return !was;
}

// The candidate list: (PQ distance, node) ascending, bounded; cursor is the first entry not
// yet taken into a beam.
class CandidateList {
 public:
  explicit CandidateList(size_t capacity) : cap_(capacity) { items_.reserve(capacity + 1); }
  void insert(float dist, uint32_t node) {
    const float key = dist_key(dist);
    if (items_.size() == cap_ && !(key < items_.back().first)) return;
    auto at = std::upper_bound(items_.begin(), items_.end(), key,
                               [](float k, const std::pair<float, uint32_t>& e) { return k < e.first; });
    const size_t pos = static_cast<size_t>(at - items_.begin());
    items_.insert(at, {key, node});
    if (items_.size() > cap_) items_.pop_back();
    if (pos < cursor_) cursor_ = pos;
  }
  bool exhausted() const { return cursor_ >= items_.size(); }
  uint32_t take() { return items_[cursor_++].second; }

 private:
  size_t cap_;
  size_t cursor_ = 0;
  std::vector<std::pair<float, uint32_t>> items_;
};

}  // namespace

Result<std::shared_ptr<const DiskAnnIndex>> DiskAnnIndex::open(const std::string& path) {
  const std::string quoted = debug_quoted(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NimbError::internal("diskann open " + quoted + ": " + fs::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return NimbError::internal("diskann open " + quoted + ": " + fs::os_error_text(err));
  }
  const auto size = static_cast<size_t>(st.st_size);
  if (size < kHeaderBytes) {
    ::close(fd);
    return NimbError::internal("diskann bad header in " + quoted);
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  const int map_err = errno;
  ::close(fd);
  if (map == MAP_FAILED) return NimbError::internal("diskann mmap " + quoted + ": " + fs::os_error_text(map_err));
  std::shared_ptr<DiskAnnIndex> index(new DiskAnnIndex());
  index->base_ = static_cast<const uint8_t*>(map);
  index->size_ = size;
  const uint8_t* base = index->base_;
  std::optional<DiskAnnHeader> header = DiskAnnHeader::from_bytes(base, size);
  if (!header || !header_consistent(*header, size)) return NimbError::internal("diskann bad header in " + quoted);
  DiskAnnHeader& h = index->header_ = std::move(*header);
  if (!inside(h.pivots_offset, h.pivots_bytes, size)) return NimbError::internal("diskann pivot section out of range");
  auto tables = parse_pivots(base + h.pivots_offset, h.pivots_bytes, h.pq_chunks, h.chunk_width,
                             h.last_chunk_width, h.centroid_counts);
  if (!tables) return NimbError::internal("diskann pivot parse failed");
  PqCodebook& cb = index->codebook_ = pq_geometry(h.dim, h.pq_chunks);
  cb.centroids = std::move(*tables);
  cb.counts = h.centroid_counts;
  cb.index_components();
  index->layout_ = NodeLayout::of(h.dim, h.max_degree);
  if (h.codes_bytes > 0) {
    auto* codes = static_cast<uint8_t*>(huge_page_alloc(h.codes_bytes));
    if (codes == nullptr) throw std::bad_alloc();
    index->codes_ = {codes, HugeFree{h.codes_bytes}};
    std::memcpy(codes, base + h.codes_offset, h.codes_bytes);
  }
  // Ids: a length that runs past the file or bytes that are not UTF-8 give an empty id.
  index->ids_.resize(h.node_count);
  uint64_t at = h.ids_offset;
  for (uint32_t i = 0; i < h.node_count; ++i) {
    if (!inside(at, 4, size)) break;
    const uint32_t len = read32(base + at);
    at += 4;
    if (inside(at, len, size) && simdjson::validate_utf8(reinterpret_cast<const char*>(base + at), len)) {
      index->ids_[i].assign(reinterpret_cast<const char*>(base + at), len);
    }
    at += len;
  }
  index->node_slot_.resize(h.node_count);
  index->slot_of_.reserve(h.node_count);
  for (uint32_t i = 0; i < h.node_count; ++i) {
    auto [it, fresh] = index->slot_of_.try_emplace(index->ids_[i], static_cast<uint32_t>(index->slot_of_.size()));
    index->node_slot_[i] = it->second;
  }
  return std::shared_ptr<const DiskAnnIndex>(std::move(index));
}

DiskAnnIndex::~DiskAnnIndex() {
  if (base_ != nullptr) ::munmap(const_cast<uint8_t*>(base_), size_);
}

DiskAnnIndex::Seeds DiskAnnIndex::prepare_seeds(const std::vector<uint32_t>& seeds) const {
  Seeds out;
  const uint32_t n = header_.node_count, m = codebook_.chunks;
  std::vector<uint64_t> seen((n + 63) / 64, 0);
  if (header_.entry_point < n) mark(seen, header_.entry_point);
  for (uint32_t s : seeds) {
    if (s >= n || !mark(seen, s)) continue;
    out.nodes.push_back(s);
    out.codes.insert(out.codes.end(), &codes_[size_t{s} * m], &codes_[size_t{s} * m] + m);
  }
  return out;
}

DiskAnnIndex::SearchResult DiskAnnIndex::search_raw(const float* query, size_t query_len, uint64_t k,
                                                    uint64_t list_size, uint64_t beam_width,
                                                    const std::vector<uint32_t>& seeds) const {
  return search_raw(query, query_len, k, list_size, beam_width, prepare_seeds(seeds));
}

DiskAnnIndex::SearchResult DiskAnnIndex::search_raw(const float* query, size_t query_len, uint64_t k,
                                                    uint64_t list_size, uint64_t beam_width,
                                                    const Seeds& seeds) const {
  SearchResult out;
  const uint32_t n = header_.node_count;
  if (k == 0 || n == 0 || header_.entry_point >= n) return out;
  k = std::min<uint64_t>(k, n);
  const uint64_t width = std::max<uint64_t>(beam_width, 1);
  const uint32_t m = codebook_.chunks, d = header_.dim;
  const bool inner = header_.metric == kMetricIp || header_.metric == kMetricCosine;
  // The table and the two node sets come from buffers kept per thread: allocating and
  // freeing them per query made the allocator hand memory back to the system and fault it
  // in again. Every table slot is written before it is read; the sets are cleared.
  thread_local struct {
    std::vector<float> table;
    std::vector<uint64_t> visited, expanded;
    std::vector<uint32_t> offsets;
  } scratch;
  if (scratch.table.size() < size_t{m} * kMaxCentroids) scratch.table.resize(size_t{m} * kMaxCentroids);
  float* const table = scratch.table.data();
  codebook_.adc_table_into(query, query_len, header_.metric, table);
  std::vector<float> q(d, 0.0f), row(d);
  std::copy(query, query + std::min<size_t>(query_len, d), q.begin());

  // PQ distances of count code rows, row(i) at codes + i-th offset, each summed over its
  // chunks in order: simd::pq_sums (sixteen nodes per step on AVX-512, the same sums) while
  // the offsets fit its 32 bits, else row by row.
  std::vector<uint32_t>& offsets = scratch.offsets;
  auto pq_dists = [&](const uint8_t* codes, size_t count, size_t last_row, auto offset, float* dist) {
    if ((last_row + 1) * m < (size_t{1} << 31)) {
      offsets.resize(count);
      for (size_t i = 0; i < count; ++i) offsets[i] = static_cast<uint32_t>(offset(i));
      return simd::pq_sums(table, m, codes, offsets.data(), count, dist);
    }
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* c = codes + offset(i);
      float sum = 0.0f;
      for (uint32_t j = 0; j < m; ++j) sum += table[size_t{j} * kMaxCentroids + c[j]];
      dist[i] = sum;
    }
  };

  std::vector<uint64_t>& visited = scratch.visited;
  std::vector<uint64_t>& expanded = scratch.expanded;
  visited.assign((n + 63) / 64, 0);
  expanded.assign((n + 63) / 64, 0);
  CandidateList cands(static_cast<size_t>(std::min<uint64_t>(std::max(list_size, k), n)));
  // The codes of a batch of nodes lie scattered over a table larger than the caches: asking
  // for all of them first lets their loads overlap instead of waiting on each node in turn.
  auto node_dists = [&](const uint32_t* batch, size_t count, float* dist) {
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* c = &codes_[size_t{batch[i]} * m];
      __builtin_prefetch(c);
      __builtin_prefetch(c + m - 1);
    }
    pq_dists(codes_.get(), count, n - 1, [&](size_t i) { return size_t{batch[i]} * m; }, dist);
  };
  float entry_dist;
  node_dists(&header_.entry_point, 1, &entry_dist);
  cands.insert(entry_dist, header_.entry_point);
  mark(visited, header_.entry_point);
  out.visited = 1;
  // Seeds spread over the data let a search reach parts of a graph that no edge joins to the
  // entry point's part (clusters far apart build such graphs).
  const size_t seed_count = seeds.codes.size() == seeds.nodes.size() * m ? seeds.nodes.size() : 0;
  std::vector<float> seed_dist(seed_count);
  if (seed_count > 0) {
    pq_dists(seeds.codes.data(), seed_count, seed_count - 1, [&](size_t i) { return i * m; }, seed_dist.data());
  }
  for (size_t i = 0; i < seed_count; ++i) {
    const uint32_t s = seeds.nodes[i];
    if (s < n && mark(visited, s)) {
      cands.insert(seed_dist[i], s);
      ++out.visited;
    }
  }

  std::vector<std::pair<float, uint32_t>> results;  // (exact distance, node), at most k
  results.reserve(k);
  std::vector<uint32_t> beam, fresh(header_.max_degree);
  std::vector<float> fresh_dist(header_.max_degree);
  const uint8_t* nodes = base_ + header_.nodes_offset;
  while (!cands.exhausted()) {
    beam.clear();
    while (beam.size() < width && !cands.exhausted()) beam.push_back(cands.take());
    // Start reading every record of the beam before scoring the first.
    for (uint32_t p : beam) {
      const uint8_t* rec = nodes + layout_.offset(p);
      for (uint32_t b = 0; b < layout_.node_size; b += 64) __builtin_prefetch(rec + b);
    }
    for (uint32_t p : beam) {
      // A node the cursor passes twice was already read; reading it again would only repeat
      // its result.
      if (!mark(expanded, p)) continue;
      const uint8_t* rec = nodes + layout_.offset(p);
      // Records start at multiples of 4 bytes in a page-aligned map, so the vector is read in
      // place; the copy is only for a map that is somehow not aligned.
      const float* v = reinterpret_cast<const float*>(rec);
      if (reinterpret_cast<uintptr_t>(rec) % alignof(float) != 0) {
        std::memcpy(row.data(), rec, size_t{4} * d);
        v = row.data();
      }
      const float dist = inner ? -simd::dot(v, q.data(), d) : simd::l2sq(v, q.data(), d);
      if (results.size() < k) {
        results.emplace_back(dist, p);
      } else {
        auto worst = std::max_element(results.begin(), results.end(), [](const auto& a, const auto& b) {
          return dist_key(a.first) < dist_key(b.first);
        });
        if (dist_key(worst->first) > dist_key(dist)) *worst = {dist, p};
      }
      const uint32_t count = std::min(read32(rec + size_t{4} * d), header_.max_degree);
      size_t nfresh = 0;
      for (uint32_t t = 0; t < count; ++t) {
        const uint32_t x = read32(rec + size_t{4} * d + 4 + size_t{4} * t);
        if (x < n && mark(visited, x)) fresh[nfresh++] = x;
      }
      out.visited += nfresh;
      node_dists(fresh.data(), nfresh, fresh_dist.data());
      for (size_t t = 0; t < nfresh; ++t) cands.insert(fresh_dist[t], fresh[t]);
    }
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const auto& a, const auto& b) { return dist_key(a.first) < dist_key(b.first); });
  out.hits.reserve(results.size());
  for (const auto& [dist, node] : results) {
    out.hits.emplace_back(node, inner ? dist : std::sqrt(std::max(dist, 0.0f)));
  }
  return out;
}

}  // namespace nimb::diskann
