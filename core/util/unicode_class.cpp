// UTF-8 decoding and Unicode character classes for the filter lexer.
// Property data for non-ASCII code points comes from the generated unicode_tables.cpp.
#include "util/unicode_class.h"

#include <algorithm>

#include "util/unicode_tables.h"

namespace nimb {

// Binary search over ranges sorted by position: lower_bound stops at the first range ending at or
// after cp, and cp is inside only if that range also starts at or before it. For ranges
// {0x100–0x17F, 0x200–0x2FF} and cp 0x1A0, the search lands on the second range, whose first value
// is above cp, so the result is false. With n of zero the result is false.
bool in_code_point_ranges(const CodePointRange* ranges, size_t n, char32_t cp) {
  const CodePointRange* end = ranges + n;
  // First range whose last code point is >= cp.
  const CodePointRange* it = std::lower_bound(
      ranges, end, cp, [](const CodePointRange& r, char32_t c) { return r.last < c; });
  return it != end && it->first <= cp;
}

namespace {

// OR-ing 0x20 maps 'A'..'Z' onto 'a'..'z' ('A' 0x41 becomes 0x61). '@' 0x40 becomes 0x60, which is
// just outside the range.
bool is_ascii_alpha(char32_t cp) { return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z'; }

}  // namespace

DecodedChar decode_utf8_multibyte(std::string_view text, size_t pos) {
  const unsigned char b0 = static_cast<unsigned char>(text[pos]);
  size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte fixes the length. 0xC0 and 0xC1 are excluded because they could only start
  // overlong forms, and 0xF5 and above would go past U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  // Callers keep pos below text.size(), so this subtraction cannot wrap.
  if (text.size() - pos < len) return {kReplacementChar, 1};
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = static_cast<unsigned char>(text[pos + i]);
    // Only the lead byte is consumed, so the byte that broke the sequence is read again as a
    // possible start.
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not scalar values.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return {kReplacementChar, 1};
  }
  return {cp, len};
}

// The length comes from cp alone, for example U+00E9 becomes C3 A9.
void append_utf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_whitespace(char32_t cp) {
  if (cp <= 0x7F) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return is_ascii_alpha(cp);
  return in_code_point_ranges(kAlphabeticRanges, kAlphabeticRangesSize, cp);
}

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return is_ascii_alpha(cp) || (cp >= '0' && cp <= '9');
  return is_alphabetic(cp) || in_code_point_ranges(kNumericRanges, kNumericRangesSize, cp);
}

// Empty text returns true. An invalid byte decodes as U+FFFD, which is not white space, so it
// makes the result false.
bool is_blank(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    DecodedChar c = decode_utf8(text, pos);
    if (!is_unicode_whitespace(c.cp)) return false;
    pos += c.len;
  }
  return true;
}

}  // namespace nimb
