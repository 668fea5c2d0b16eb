// Tests of lowercasing where Python cannot reach: bytes that are not valid UTF-8, alone and
// next to a capital sigma whose form depends on its neighbours. The full mapping itself is
// compared with Python's str.lower() in tests/python/test_tokenizers.py.
#include "util/unicode_case.h"

#include <gtest/gtest.h>

#include <string>

namespace nimb {
namespace {

TEST(ToLowercase, InvalidBytesReadAsReplacementCharacters) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"AB\xff"
       "C",
       "ab\uFFFDc"},
      {"\xe4\xb8", "\uFFFD\uFFFD"},
      // U+FFFD is neither Cased nor Case_Ignorable, so it ends or starts no word.
      {"A\xffΣ", "a\uFFFDσ"},
      {"AΣ\xff", "aς\uFFFD"},
      {"A\xe4\xb8Σ", "a\uFFFD\uFFFDσ"},
      // A stray continuation byte before a valid combining mark (Case_Ignorable).
      {"A\x80\xcc\x81Σ", "a\uFFFD\u0301σ"},
      {"A\xcc\x81Σ", "a\u0301ς"},
      {"\x80Σ", "\uFFFDσ"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lowercase(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace nimb
