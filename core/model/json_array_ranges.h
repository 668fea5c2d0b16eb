// Splits the text of a top-level JSON array into byte ranges of consecutive elements, so that
// a snapshot larger than one simdjson parse (4 GB) can be parsed range by range, on all cores.
#pragma once

#include <bitset>
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/error.h"

namespace nimb {

inline constexpr uint64_t kDefaultArrayRangeBytes = uint64_t{1} << 20;

// `count` elements of the array, lying in text[begin, end): from the first byte of the first
// element to the separator after the last one (whitespace may trail). For a valid array,
// "[" + text[begin, end) + "]" is an array of exactly these elements.
struct JsonArrayRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t count = 0;
  bool operator==(const JsonArrayRange&) const = default;
};

// Finds the top-level commas of an array given in consecutive pieces, honouring strings,
// escapes and nesting, and groups the elements into ranges of at most target_bytes each (an
// element larger than that is a range of its own). Malformed structure (not an array,
// unterminated string, unbalanced or mismatched brackets, empty elements, trailing text) is
// an Internal error; what is malformed inside one element is left for the JSON parser.
// Memory is constant: nesting deeper than kMaxNesting is an error.
class JsonArrayRangeScanner {
 public:
  static constexpr size_t kMaxNesting = 1024;

  explicit JsonArrayRangeScanner(uint64_t target_bytes = kDefaultArrayRangeBytes);

  // Scans the next piece of the text and appends the ranges it completes to *out.
  Status scan(std::string_view piece, std::vector<JsonArrayRange>* out);
  // Ends the text: fails unless the array was closed, with only whitespace after it.
  Status finish() const;

 private:
  enum class Phase { kBeforeArray, kBeforeElement, kInElement, kAfterArray };

  // Each returns the index in piece after what it consumed.
  size_t scan_string(std::string_view piece, size_t i);
  Result<size_t> scan_element(std::string_view piece, size_t i, std::vector<JsonArrayRange>* out);
  // A top-level ',' or ']' at absolute offset `at` ends the current element.
  void end_element(uint64_t at, bool array_closed, std::vector<JsonArrayRange>* out);
  NimbError error_at(std::string_view what, uint64_t at) const;

  uint64_t target_;
  uint64_t offset_ = 0;  // absolute offset of the current piece
  Phase phase_ = Phase::kBeforeArray;
  bool after_comma_ = false;
  bool in_string_ = false;
  bool escaped_ = false;        // inside a string, the next byte is escaped
  size_t depth_ = 0;            // nesting inside the current element
  std::bitset<kMaxNesting> braces_;  // per open level: set for '{', clear for '['
  uint64_t element_begin_ = 0;
  uint64_t group_begin_ = 0;
  uint64_t group_end_ = 0;
  uint64_t group_count_ = 0;
};

// The ranges of a whole text; see JsonArrayRangeScanner.
Result<std::vector<JsonArrayRange>> split_json_array(
    std::string_view text, uint64_t target_bytes = kDefaultArrayRangeBytes);

}  // namespace nimb
