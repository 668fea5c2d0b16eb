// UTF-8 decoding and the Unicode character classes the filter language is defined over:
// white space, alphabetic and alphanumeric scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimb {

// Stand-in for a byte that does not start a valid UTF-8 sequence.
inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedChar {
  char32_t cp;
  size_t len;  // bytes consumed, >= 1
};

DecodedChar decode_utf8_multibyte(std::string_view text, size_t pos);

// Decodes the scalar value starting at text[pos] (pos < text.size()). An invalid or truncated
// sequence decodes as kReplacementChar consuming one byte, so scanning always advances.
inline DecodedChar decode_utf8(std::string_view text, size_t pos) {
  unsigned char b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  return decode_utf8_multibyte(text, pos);
}

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string* out, char32_t cp);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);
// The Unicode Alphabetic property.
bool is_alphabetic(char32_t cp);
// Alphabetic or Numeric (decimal digits, letter numbers and other numbers).
bool is_alphanumeric(char32_t cp);

// True when text is empty or holds only white space.
bool is_blank(std::string_view text);

}  // namespace nimb
