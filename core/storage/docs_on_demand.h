// One pass over a range of snapshot documents with simdjson's On-Demand API: values are read
// straight from the text into documents, with no DOM tape in between.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "model/doc.h"

namespace nimb {

// Owns one On-Demand parser (its type stays out of this header, which most of the engine
// includes through the loader).
class OnDemandDocsReader {
 public:
  // simdjson compiles On-Demand for the one instruction set the build targets (there is no
  // run-time choice as for its DOM parser). For a portable build that is its scalar fallback,
  // which is slower than the DOM's run-time chosen SIMD parser; only a build for a SIMD target
  // (e.g. -march=haswell) makes this pass the faster one.
  static bool accelerated();

  OnDemandDocsReader();
  ~OnDemandDocsReader();
  OnDemandDocsReader(const OnDemandDocsReader&) = delete;
  OnDemandDocsReader& operator=(const OnDemandDocsReader&) = delete;

  // The documents of the padded JSON array text buf[0, len) (capacity bytes readable),
  // exactly as docs_from_element gives them from a DOM of the same text; expected is how
  // many there should be (a hint). Nothing when the text holds anything this pass does not
  // read the way docs_from_element does (an encoded or sparse vector, an unknown or repeated
  // key) or any error: the caller then parses the text with the DOM, which gives the result
  // or the error every earlier load gave.
  std::optional<std::vector<Doc>> read(const char* buf, size_t len, size_t capacity,
                                       size_t expected);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace nimb
