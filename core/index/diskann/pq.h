// Product quantization for the DiskANN file: a codebook of at most 256 centroids per chunk of
// components, trained by farthest-point seeding and 12 k-means rounds, codes of one byte per
// chunk, and the per-query distance tables that steer the on-disk search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/ann_build.h"

namespace nimb::diskann {

// Codes are one byte, so a chunk has at most this many centroids.
inline constexpr uint32_t kMaxCentroids = 256;
// Training looks at no more vectors than about twice this, whatever the collection size.
inline constexpr size_t kTrainSample = 200000;

struct PqCodebook {
  uint32_t dim = 0;         // d
  uint32_t chunks = 0;      // m, 1 <= m <= max(d, 1) once trained
  uint32_t width = 0;       // d / m
  uint32_t last_width = 0;  // d - (m - 1) * width
  // Chunk j's counts[j] centroids of chunk_width(j) floats, centroid c at [c * w, (c + 1) * w).
  std::vector<std::vector<float>> centroids;
  std::vector<uint32_t> counts;
  // The same centroids component by component (chunk j's component t of centroid c at
  // [t * counts[j] + c]), so a distance table is filled a component at a time across all
  // centroids; made by index_components(), empty before.
  std::vector<std::vector<float>> by_component;

  void index_components();

  uint32_t chunk_width(size_t j) const { return j + 1 == chunks ? last_width : width; }
  size_t chunk_begin(size_t j) const { return j * width; }

  // Trains on vectors (each read as d components: shorter ones zero-padded, longer ones cut).
  // requested 0 means one chunk; larger counts are cut to max(d, 1). Chunks train in
  // parallel; the result does not depend on the thread count.
  static PqCodebook train(const VectorSet& vectors, uint32_t d, uint64_t requested);

  // The m code bytes of v (n components, read as d), into out: per chunk the nearest centroid
  // by squared distance, the lowest index on ties, 0 for a chunk without centroids.
  void encode(const float* v, size_t n, uint8_t* out) const;

  // Per chunk j and centroid c, at table[j * kMaxCentroids + c]: minus the dot product with
  // the query's chunk for inner product and cosine (metric codes 2 and 3), the squared
  // distance otherwise. Slots past a chunk's count hold the largest float, so a code no
  // centroid has weighs like one. The query is read as d components.
  std::vector<float> adc_table(const float* q, size_t n, uint32_t metric) const;
  // The same into table, chunks x kMaxCentroids floats.
  void adc_table_into(const float* q, size_t n, uint32_t metric, float* table) const;
};

// Geometry of the codebook for d components and a requested chunk count (0 means 1).
PqCodebook pq_geometry(uint32_t d, uint64_t requested);

}  // namespace nimb::diskann
