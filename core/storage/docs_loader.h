// Loading of one snapshot documents file: the array is split into ranges of elements that
// workers (as many as the worker pool has threads) parse, each with a parser and buffer owned
// by the load, and the documents reach a sink in file order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/doc.h"
#include "model/error.h"
#include "model/json_array_ranges.h"

namespace nimb {

// Receives the documents of one range; chunks arrive in collection order.
using DocsSink = std::function<void(std::vector<Doc>&&)>;

struct DocsLoadOptions {
  uint64_t range_bytes = kDefaultArrayRangeBytes;  // target size of one parsed range
  unsigned workers = 0;                            // 0: the worker pool's size
  // When set, the file reads as its first closed_at bytes followed by the closing of a pretty
  // array: the text it held before an in-place append that did not finish.
  std::optional<uint64_t> closed_at;
  // Whether ranges are read by the On-Demand pass first (the DOM reads what it leaves):
  // when that pass is the faster one for this build, always (tests: it must give what the DOM
  // gives), or never.
  enum class OnDemand { kWhenFaster, kAlways, kNever };
  OnDemand on_demand = OnDemand::kWhenFaster;
  // Called once per file on the loading thread, between two chunks, as soon as the scan has
  // counted the file's elements: how many the sink is still to receive from it (a hint; a
  // failed range ends the load early).
  std::function<void(uint64_t)> on_remaining;
};

// What a failed load names: "<read_step> failed: ..." when the file cannot be opened or read
// (NotFound when it does not exist), "<parse_step> failed: ..." when its text or a document
// is malformed.
struct DocsFileSteps {
  std::string_view read;
  std::string_view parse;
};

// Hands the documents of the JSON array in the file at path to sink, one chunk per range, in
// file order, on the calling thread, while another thread is still finding the ranges. At most twice as many parsed ranges as workers wait for
// the sink, so memory stays within a few ranges beyond what the sink keeps. When a range
// fails, the first failing one in file order decides the error and the sink is told nothing
// more. Parsers and buffers are freed before returning.
Status load_docs_file(const std::string& path, const DocsFileSteps& steps,
                      const DocsLoadOptions& options, const DocsSink& sink);

}  // namespace nimb
