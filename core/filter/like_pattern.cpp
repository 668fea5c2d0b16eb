// Wildcard matching of `like` patterns over the scalar values of UTF-8 text.
#include "filter/like_pattern.h"

#include <cstdint>

#include "util/unicode_class.h"

namespace nimb {
namespace {

// Markers outside the scalar value range.
constexpr char32_t kAnyRun = 0xFFFFFFFF;
constexpr char32_t kAnyOne = 0xFFFFFFFE;

}  // namespace

LikePattern::LikePattern(std::string_view pattern) {
  for (size_t pos = 0; pos < pattern.size();) {
    DecodedChar c = decode_utf8(pattern, pos);
    pos += c.len;
    if (c.cp == '%' || c.cp == '*') {
      units_.push_back(kAnyRun);
    } else if (c.cp == '_') {
      units_.push_back(kAnyOne);
    } else {
      units_.push_back(c.cp);
    }
  }
}

bool LikePattern::matches(std::string_view text) const {
  const size_t n = units_.size();
  size_t p = 0;              // next pattern unit
  size_t s = 0;              // next text byte
  size_t star = SIZE_MAX;    // pattern index of the most recent star
  size_t resume = 0;         // text position the star has absorbed up to
  while (s < text.size()) {
    if (p < n && units_[p] == kAnyRun) {
      star = p++;
      resume = s;
      continue;
    }
    DecodedChar c = decode_utf8(text, s);
    if (p < n && (units_[p] == kAnyOne || units_[p] == c.cp)) {
      ++p;
      s += c.len;
    } else if (star != SIZE_MAX) {
      p = star + 1;
      resume += decode_utf8(text, resume).len;
      s = resume;
    } else {
      return false;
    }
  }
  while (p < n && units_[p] == kAnyRun) ++p;
  return p == n;
}

}  // namespace nimb
