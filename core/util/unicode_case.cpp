// Lowercasing over the generated case tables: ASCII directly, other code points through the
// sorted runs, capital sigma by its neighbours.
#include "util/unicode_case.h"

#include <algorithm>

#include "util/unicode_class.h"
#include "util/unicode_tables.h"

namespace nimb {
namespace {

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;

bool is_cased(char32_t cp) { return in_code_point_ranges(kCasedRanges, kCasedRangesSize, cp); }

bool is_case_ignorable(char32_t cp) {
  return in_code_point_ranges(kCaseIgnorableRanges, kCaseIgnorableRangesSize, cp);
}

bool is_continuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

// The code point that ends at text[end - 1] (end > 0), decoded the way a forward scan
// decodes it: every byte that is not a continuation byte starts a code point in a forward
// scan, so the nearest such byte within reach is its start if its sequence ends exactly at
// end; otherwise the last byte stands alone as U+FFFD.
DecodedChar decode_utf8_before(std::string_view text, size_t end) {
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_continuation(text[start])) --start;
  DecodedChar c = decode_utf8(text, start);
  if (start + c.len == end) return c;
  return {kReplacementChar, 1};
}

// The first code point at or after pos (scanning forward) or before pos (scanning back) that
// is not Case_Ignorable is Cased; false when there is none.
bool next_non_ignorable_is_cased(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    DecodedChar c = decode_utf8(text, pos);
    if (!is_case_ignorable(c.cp)) return is_cased(c.cp);
    pos += c.len;
  }
  return false;
}

bool previous_non_ignorable_is_cased(std::string_view text, size_t pos) {
  while (pos > 0) {
    DecodedChar c = decode_utf8_before(text, pos);
    if (!is_case_ignorable(c.cp)) return is_cased(c.cp);
    pos -= c.len;
  }
  return false;
}

// Appends the lowercase of cp, any code point but the capital sigma.
void append_lower_char(char32_t cp, std::string* out) {
  for (size_t i = 0; i < kLowercaseSpecialsSize; ++i) {
    if (kLowercaseSpecials[i].cp == cp) {
      out->append(kLowercaseSpecials[i].utf8);
      return;
    }
  }
  const LowercaseRun* end = kLowercaseRuns + kLowercaseRunsSize;
  // The last run starting at or before cp.
  const LowercaseRun* it = std::upper_bound(
      kLowercaseRuns, end, cp, [](char32_t c, const LowercaseRun& r) { return c < r.first; });
  if (it != kLowercaseRuns) {
    --it;
    if (cp <= it->last && (cp - it->first) % it->stride == 0) {
      cp = static_cast<char32_t>(static_cast<int32_t>(cp) + it->delta);
    }
  }
  append_utf8(out, cp);
}

}  // namespace

void append_lowercase(std::string_view text, std::string* out) {
  out->reserve(out->size() + text.size());
  for (size_t pos = 0; pos < text.size();) {
    const char b = text[pos];
    if (static_cast<unsigned char>(b) < 0x80) {
      out->push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : b);
      ++pos;
      continue;
    }
    DecodedChar c = decode_utf8(text, pos);
    if (c.cp == kCapitalSigma) {
      // Final when it ends a cased word: cased before, not cased after (ignorables skipped).
      const bool final = previous_non_ignorable_is_cased(text, pos) &&
                         !next_non_ignorable_is_cased(text, pos + c.len);
      append_utf8(out, final ? kFinalSigma : kSmallSigma);
    } else {
      append_lower_char(c.cp, out);
    }
    pos += c.len;
  }
}

std::string to_lowercase(std::string_view text) {
  std::string out;
  append_lowercase(text, &out);
  return out;
}

}  // namespace nimb
