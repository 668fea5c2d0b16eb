// Generated Unicode property tables: name characters of the filter lexer, token characters
// and lowercasing of the full-text tokenizers. The data lives in unicode_tables.cpp, produced
// by scripts/gen_unicode_tables.pl.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimb {

struct CodePointRange {
  uint32_t first;
  uint32_t last;  // inclusive
};

// True when cp lies in one of the n sorted, disjoint ranges.
bool in_code_point_ranges(const CodePointRange* ranges, size_t n, char32_t cp);

// Non-ASCII ranges only; ASCII is classified directly by the callers.
extern const CodePointRange kAlphabeticRanges[];
extern const size_t kAlphabeticRangesSize;
extern const CodePointRange kNumericRanges[];
extern const size_t kNumericRangesSize;

// All code points, ASCII included: the Cased and Case_Ignorable properties that decide
// whether a capital sigma ends a word.
extern const CodePointRange kCasedRanges[];
extern const size_t kCasedRangesSize;
extern const CodePointRange kCaseIgnorableRanges[];
extern const size_t kCaseIgnorableRangesSize;

// Code points first, first + stride, ..., last (non-ASCII) lowercase to cp + delta.
struct LowercaseRun {
  uint32_t first;
  uint32_t last;  // inclusive
  int32_t delta;
  uint32_t stride;  // 1 or 2
};
extern const LowercaseRun kLowercaseRuns[];
extern const size_t kLowercaseRunsSize;

// Non-ASCII code points whose lowercase is more than one code point, with its UTF-8 text.
struct LowercaseSpecial {
  uint32_t cp;
  const char* utf8;
};
extern const LowercaseSpecial kLowercaseSpecials[];
extern const size_t kLowercaseSpecialsSize;

}  // namespace nimb
