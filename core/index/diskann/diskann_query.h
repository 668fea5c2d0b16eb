// A DiskANN file serving queries on one collection: the opened file, plus where the file's
// ids live now and which documents the file lacks (written after the build), kept current by
// looking only at what writes changed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/collection.h"
#include "index/diskann/diskann_index.h"
#include "model/doc.h"
#include "model/query.h"

namespace nimb::diskann {

class DiskAnnServing {
 public:
  // generation: the collection's diskann_files_written when the file was opened; seeds: the
  // nodes searches start from beside the file's entry point (the build's `entry_points`).
  DiskAnnServing(std::shared_ptr<const DiskAnnIndex> index, uint64_t generation,
                 std::vector<uint32_t> seeds = {})
      : index_(std::move(index)), generation_(generation), seeds_(index_->prepare_seeds(seeds)) {}

  const DiskAnnIndex& index() const { return *index_; }
  uint64_t generation() const { return generation_; }

  // The query's best topk documents, projected, with score = -value: value is minus the dot
  // product (inner product and cosine, no normalisation) or the squared distance, computed
  // from each document's current plain dense vector over the common length. Candidates come
  // from the file's beam search (list_size, beam width 2, max(4 topk, topk + 16) of them; a
  // candidate no longer stored as a plain vector keeps the file's distance) and from every
  // plain dense document the file lacks. Ties keep candidates first, in search order, then
  // storage order; an id appears once; the query's filter expression applies when it parses,
  // and when the candidates leave fewer than topk that pass it, the answer is the exact one
  // over every document it admits (ties in storage order), so it holds min(topk, admitted).
  // The caller holds the collection for reading; counts the query in its telemetry.
  std::vector<Doc> query(const Collection& c, const Query& q, uint64_t topk, uint64_t list_size,
                         const DocProjection& projection) const;

 private:
  // Brings positions up to date with the collection (appends are scanned incrementally;
  // anything that moved documents rescans). Readers that share the collection lock may call
  // it together; no writer can run meanwhile, so once current it stays current.
  void refresh(const Collection& c) const;

  std::shared_ptr<const DiskAnnIndex> index_;
  uint64_t generation_;
  DiskAnnIndex::Seeds seeds_;
  mutable std::mutex mu_;
  mutable uint64_t epoch_ = 0;
  mutable size_t scanned_ = 0;
  mutable std::vector<uint32_t> slot_pos_;  // distinct file id -> its first document's position
  mutable std::vector<uint32_t> extras_;    // positions of documents whose id the file lacks
};

}  // namespace nimb::diskann
