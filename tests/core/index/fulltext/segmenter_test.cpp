// Tests of the segmenter's route search on small dictionaries (ties, prefixes, repeated
// words, ASCII runs), its dictionary loader and the built-in dictionary.
#include "index/fulltext/segmenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimb {
namespace {

std::vector<std::string> cut(const Segmenter& s, std::string_view text) {
  std::vector<std::string_view> views;
  s.cut(text, &views);
  // Copies the views into strings so they can be compared with the expected table.
  return std::vector<std::string>(views.begin(), views.end());
}

Segmenter with_dict(std::string_view dict) {
  Segmenter s;
  Status st = s.load(dict);
  // A failed load marks the test failed, but the segmenter is still returned.
  EXPECT_TRUE(st.ok()) << st.error().message;
  return s;
}

struct RouteCase {
  const char* what;
  const char* dict;
  const char* text;
  std::vector<std::string> expected;
};

// Totals for the two repeated-word cases: 5+1+10+10+10 = 36 against 50+1+10+10+40 = 111, with 甲乙
// at frequency 1 in both.
const RouteCase kRouteCases[] = {
    {"no words: characters apart, ASCII letters and digits joined",
     "",
     "abc中文.x_9 y\r\n\n",
     {"abc", "中", "文", ".", "x", "_", "9", " ", "y", "\r\n", "\n"}},
    {"equal routes: the longer first word wins",
     "甲乙 5\n乙丙 5\n甲 2\n丙 2\n",
     "甲乙丙",
     {"甲乙", "丙"}},
    {"a character that is only a prefix is no candidate",
     "甲乙 1\n乙丙 1000\n",
     "甲乙丙",
     {"甲乙", "丙"}},
    {"...unless it is a word itself", "甲乙 1\n乙丙 1000\n甲 1\n", "甲乙丙", {"甲", "乙丙"}},
    {"a word of frequency 0 is only a prefix", "甲乙 0\n乙丙 5\n", "甲乙丙", {"甲", "乙丙"}},
    {"a repeated word takes its last frequency",
     "甲乙 5\n甲乙 1\n甲 10\n乙 10\n丁 10\n",
     "甲乙",
     {"甲", "乙"}},
    {"...and the total counts every line",
     "甲乙 50\n甲乙 1\n甲 10\n乙 10\n丁 40\n",
     "甲乙",
     {"甲乙"}},
    {"single ASCII letters and digits join; words do not",
     "ab 5\nc 3\n",
     "cabc1",
     {"c", "ab", "c1"}},
    {"words hold ASCII punctuation; runs stop at other characters",
     "C++ 5\n",
     "aC++b，C+",
     {"a", "C++", "b", "，", "C", "+"}},
    {"words never span a character outside the runs",
     "甲乙 7\n",
     "甲\U00020000乙鿖",
     {"甲", "\U00020000", "乙", "鿖"}},
};

TEST(Segmenter, RouteTable) {
  for (const RouteCase& c : kRouteCases) {
    // Each case gets a fresh segmenter holding only its own dictionary.
    EXPECT_EQ(cut(with_dict(c.dict), c.text), c.expected) << c.what;
  }
}

// 18446744073709551616 is 2^64, one past the largest uint64; 18446744073709551610 + 10 passes 2^64
// by 4. Blank lines count toward the line number.
TEST(Segmenter, LoaderErrorsNameTheLineAndAddNothing) {
  const struct {
    const char* dict;
    const char* message;
  } cases[] = {
      {"甲 1\n乙\n", "line 2: missing frequency of \"乙\""},
      {"甲 x n\n", "line 1: frequency \"x\" of \"甲\" is not a non-negative integer"},
      {"\n\n甲 -1\n", "line 3: frequency \"-1\" of \"甲\" is not a non-negative integer"},
      {"甲 1.5\n", "line 1: frequency \"1.5\" of \"甲\" is not a non-negative integer"},
      {"甲 18446744073709551616\n",
       "line 1: frequency \"18446744073709551616\" of \"甲\" is not a non-negative integer"},
      {"甲 18446744073709551610\n乙 10\n", "line 2: frequencies add up past 2^64"},
      {"甲 1\n\xe4\xb8 1\n", "line 2: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    // Each case starts from a segmenter already holding 丙丁, so the checks below can see whether
    // the failed load touched it.
    Segmenter s = with_dict("丙丁 3\n");
    Status st = s.load(c.dict);
    ASSERT_FALSE(st.ok()) << c.dict;
    EXPECT_EQ(st.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_EQ(st.error().message, c.message);
    // Still one word: a failed load adds nothing, not even the valid lines before the bad one.
    EXPECT_EQ(s.word_count(), 1u);
    EXPECT_EQ(cut(s, "甲丙丁"), (std::vector<std::string>{"甲", "丙丁"}));
  }
}

TEST(Segmenter, LoaderAcceptsTagsTabsAndBlankLines) {
  // The line with a tab, a trailing "n" and CR LF and the line of only spaces are accepted; two
  // words result.
  Segmenter s = with_dict("\n甲乙\t7  n\r\n   \n丙 3\n");
  EXPECT_EQ(s.word_count(), 2u);
  EXPECT_EQ(cut(s, "甲乙丙"), (std::vector<std::string>{"甲乙", "丙"}));
}

TEST(Segmenter, BuiltinDictionary) {
  const Segmenter s = Segmenter::builtin();
  // A lower bound only, so the test holds if the built-in dictionary grows.
  EXPECT_GT(s.word_count(), 340000u);
  EXPECT_EQ(cut(s, "我来到北京清华大学"),
            (std::vector<std::string>{"我", "来到", "北京", "清华大学"}));
}

}  // namespace
}  // namespace nimb
