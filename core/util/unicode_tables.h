// Generated Unicode property tables used by the filter lexer to classify name characters.
// The data lives in unicode_tables.cpp, produced by scripts/gen_unicode_tables.pl.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimb {

struct CodePointRange {
  uint32_t first;
  uint32_t last;  // inclusive
};

// Non-ASCII ranges only; ASCII is classified directly by the callers.
extern const CodePointRange kAlphabeticRanges[];
extern const size_t kAlphabeticRangesSize;
extern const CodePointRange kNumericRanges[];
extern const size_t kNumericRangesSize;

}  // namespace nimb
