// Tests of tokenize_with: the three tokenizers over a table of texts, lowercasing and text
// that is not valid UTF-8.
#include "index/fulltext/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimb {
namespace {

using Tokens = std::vector<std::string>;

struct Case {
  std::string text;
  std::string tokenizer;
  Tokens expected;
};

// The "jieba" cases use the built-in dictionary; no test in this binary swaps it.
const Case kCases[] = {
    {"Hello, WORLD_2024!", "standard", {"hello", "world", "2024"}},
    {"Hello, WORLD_2024!", "whitespace", {"Hello,", "WORLD_2024!"}},
    {"Hello, WORLD_2024!", "jieba", {"hello", ",", "world", "_", "2024", "!"}},
    {"Hello, WORLD_2024!", "no-such-tokenizer", {"hello", "world", "2024"}},
    {"我来到北京清华大学", "standard", {"我来到北京清华大学"}},
    {"我来到北京清华大学", "jieba", {"我", "来到", "北京", "清华大学"}},
    {"我来到北京清华大学", "jieba_accurate", {"我", "来到", "北京", "清华大学"}},
    {"我来到北京清华大学", "whitespace", {"我来到北京清华大学"}},
    {"", "standard", {}},
    {"", "whitespace", {}},
    {"", "jieba", {}},
    {" \t\n\u3000\u00a0", "jieba", {}},
    // Every White_Space character splits, U+00A0 and U+3000 included; case is kept.
    {"\u3000Ab\u00a0c\u2028D\t\r\n", "whitespace", {"Ab", "c", "D"}},
    // Letters and numerals of any script are token characters; lowercasing is full Unicode.
    {"ΟΔΟΣ ΣΟΦΟΣ. Σ", "standard", {"οδος", "σοφος", "σ"}},
    {"İstanbul Ⅻ½ ÉCOLE", "standard", {"i\u0307stanbul", "ⅻ½", "école"}},
    {"ÄBC中文 C++", "jieba", {"ä", "bc", "中文", "c++"}},
    {"１２３ｈｉ", "jieba", {"１", "２", "３", "ｈ", "ｉ"}},
    // Bytes that start no valid UTF-8 sequence read as U+FFFD, each on its own.
    {"ab\xff"
     "cd",
     "standard",
     {"ab", "cd"}},
    {"ab\xff"
     "cd \xe4\xb8",
     "whitespace",
     {"ab\uFFFDcd", "\uFFFD\uFFFD"}},
    {"AB\xff"
     "cd",
     "jieba",
     {"ab", "\uFFFD", "cd"}},
};

TEST(TokenizeWith, Table) {
  for (const Case& c : kCases) {
    EXPECT_EQ(tokenize_with(c.text, c.tokenizer), c.expected)
        << c.tokenizer << " on \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace nimb
