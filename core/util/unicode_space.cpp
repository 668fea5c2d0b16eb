// White-space trimming over UTF-8 scalar values.
#include "util/unicode_space.h"

#include "util/unicode_class.h"

namespace nimb {

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    DecodedChar c = decode_utf8(text, begin);
    if (!is_unicode_whitespace(c.cp)) break;
    begin += c.len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last scalar value.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_whitespace(decode_utf8(text, start).cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace nimb
