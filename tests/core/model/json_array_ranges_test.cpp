// The array range scanner: element boundaries around strings, escapes and nesting, grouping by
// target size, pieces split anywhere, and the malformed texts it must refuse.
#include "model/json_array_ranges.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "model/json_reader.h"

namespace nimb {
namespace {

// Copies the bytes a range covers, from begin up to but not including end. Both offsets count from
// the start of the whole text, even when the scanner was fed that text in pieces.
std::string slice(std::string_view text, const JsonArrayRange& r) {
  return std::string(text.substr(r.begin, r.end - r.begin));
}

// Strips trailing whitespace only. The expected elements below have no leading space even where
// the source has one, so a range begins at the element's first byte. Its end can still take in
// whitespace that comes before the next comma.
std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// With a target of one byte every element is a range of its own.
std::vector<std::string> elements(std::string_view text) {
  // Each element is at least one byte, so a one-byte target never lets two elements share a range.
  // Every range then holds a single element.
  auto ranges = split_json_array(text, 1);
  // gtest evaluates the streamed message only when the check fails, so error() is read only for a
  // failed result.
  EXPECT_TRUE(ranges.ok()) << text << ": " << ranges.error().message;
  std::vector<std::string> out;
  // Returning early keeps a failed result from being dereferenced in the loop below.
  if (!ranges.ok()) return out;
  for (const JsonArrayRange& r : *ranges) {
    EXPECT_EQ(r.count, 1u) << text;
    out.push_back(trimmed(slice(text, r)));
  }
  return out;
}

// One input text and the trimmed text of each top-level element it should yield, in order.
struct SplitCase {
  std::string text;
  std::vector<std::string> elements;
};

TEST(JsonArrayRanges, FindsTopLevelElements) {
  // The cases cover whitespace outside the brackets, and commas, brackets and braces inside
  // strings. They also cover an escaped quote, and an escaped backslash right before a closing
  // quote, so the quote really ends the string. The last cases are nested objects and arrays whose
  // inner commas must not split the element.
  const std::vector<SplitCase> cases = {
      {"[]", {}},
      {" \n[ \t]\r\n", {}},
      {"[1]", {"1"}},
      {"[1,2,3]", {"1", "2", "3"}},
      {R"([ "a,b" , "c]d}" ,"{[" ])", {R"("a,b")", R"("c]d}")", R"("{[")"}},
      {R"(["x\"],[y", 2])", {R"("x\"],[y")", "2"}},
      {R"(["\\",3])", {R"("\\")", "3"}},
      {R"(["\\\"],",4])", {R"("\\\"],")", "4"}},
      {R"([{"a":[1,{"b":"]"}]},[[]],{}])", {R"({"a":[1,{"b":"]"}]})", "[[]]", "{}"}},
      {"[\n  {\n    \"id\": \"a\"\n  },\n  {\"id\": \"b,\"}\n]\n",
       {"{\n    \"id\": \"a\"\n  }", "{\"id\": \"b,\"}"}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(elements(c.text), c.elements) << c.text;
}

TEST(JsonArrayRanges, GroupsUpToTheTarget) {
  // Five elements of two bytes each. A range spans the elements it groups and the commas between
  // them, but never the outer brackets.
  const std::string text = "[11,22,33,44,55]";
  struct Case {
    uint64_t target;
    std::vector<std::string> ranges;
  };
  // Elements are added to a range while its byte span stays within the target. At 5, "11,22" is
  // five bytes, and adding ",33" would make eight, so a new range starts. At 4, even "11,22" is
  // too long, so every element stands alone. At 8, "11,22,33" fits exactly.
  const std::vector<Case> cases = {
      {1, {"11", "22", "33", "44", "55"}},
      {4, {"11", "22", "33", "44", "55"}},
      {5, {"11,22", "33,44", "55"}},
      {8, {"11,22,33", "44,55"}},
      {1000, {"11,22,33,44,55"}},
  };
  for (const Case& c : cases) {
    auto ranges = split_json_array(text, c.target);
    ASSERT_TRUE(ranges.ok()) << ranges.error().message;
    std::vector<std::string> got;
    uint64_t total = 0;
    for (const JsonArrayRange& r : *ranges) {
      got.push_back(slice(text, r));
      total += r.count;
    }
    EXPECT_EQ(got, c.ranges) << "target " << c.target;
    // The counts across all ranges must add up to the five elements, whatever the grouping.
    EXPECT_EQ(total, 5u);
  }
}

// A piece boundary may fall anywhere, including inside a run of backslashes before a quote.
TEST(JsonArrayRanges, PiecesSplitAnywhereGiveTheSameRanges) {
  // Leading and trailing spaces, runs of two, three and five backslashes before quotes, and a
  // bracket inside a string. The scanner has to carry its escape state from one piece to the next.
  const std::string text = R"( [ "a\\\"b\\", {"k":"\\\\\"]"} , ["\"", [[ ]]],7 ] )";
  auto whole = split_json_array(text, 1);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  // The four top-level elements are the escaped string, the object, the nested array and 7.
  EXPECT_EQ(whole->size(), 4u);
  // Every piece size from a single byte up to one byte less than the text. Each size puts the
  // piece boundaries at different offsets.
  for (size_t size = 1; size < text.size(); ++size) {
    // A fresh scanner for each split, because it keeps its state across scan calls.
    JsonArrayRangeScanner scanner(1);
    std::vector<JsonArrayRange> ranges;
    // substr clamps the last piece to whatever bytes remain.
    for (size_t at = 0; at < text.size(); at += size) {
      // Each scan call appends the ranges it completes to the same vector. Comparing with the
      // whole-text result below shows that offsets stay global across pieces.
      ASSERT_TRUE(scanner.scan(std::string_view(text).substr(at, size), &ranges).ok()) << size;
    }
    // finish comes after the last piece. This is where an array or string still open at the end
    // would be refused.
    ASSERT_TRUE(scanner.finish().ok()) << size;
    EXPECT_EQ(ranges, *whole) << "piece size " << size;
  }
}

TEST(JsonArrayRanges, RefusesMalformedStructure) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The byte is where the scanner stopped. It is the end of the text for unterminated input (4 for
  // "[1,2", 5 for the string cut off at "abc"), and the offending byte otherwise: the second ']'
  // at 3, the stray 'x' at 4, the '}' closing a '[' at 2. In the nesting case, the outer '[' sits
  // at byte 0 and kMaxNesting + 1 more follow, so the byte reported is the last opening bracket of
  // that run.
  const std::vector<Case> cases = {
      {"", "expected a JSON array at byte 0"},
      {"  ", "expected a JSON array at byte 2"},
      {R"({"a":1})", "expected a JSON array at byte 0"},
      {"1", "expected a JSON array at byte 0"},
      {"[1,2", "unterminated array at byte 4"},
      {"[[1]", "unterminated array at byte 4"},
      {R"(["abc)", "unterminated string at byte 5"},
      {R"(["a\"])", "unterminated string at byte 6"},
      {"[1]]", "trailing characters after the array at byte 3"},
      {"[1] x", "trailing characters after the array at byte 4"},
      {"[] []", "trailing characters after the array at byte 3"},
      {"[{]}", "mismatched brackets at byte 2"},
      {"[[}]", "mismatched brackets at byte 2"},
      {"[}]", "unbalanced brackets at byte 1"},
      {"[1,}", "unbalanced brackets at byte 3"},
      {"[1,,2]", "empty element at byte 3"},
      {"[,1]", "empty element at byte 1"},
      {"[1, ]", "trailing comma at byte 4"},
      {"[" + std::string(JsonArrayRangeScanner::kMaxNesting + 1, '[') + "]",
       "array element nested too deeply at byte 1025"},
  };
  for (const Case& c : cases) {
    // No target argument here, so this uses whatever default split_json_array has. Structure
    // errors do not depend on grouping.
    auto ranges = split_json_array(c.text);
    ASSERT_FALSE(ranges.ok()) << c.text;
    // Every structural refusal is reported with the kInternal kind.
    EXPECT_EQ(ranges.error().kind, ErrorKind::kInternal) << c.text;
    EXPECT_EQ(ranges.error().message, c.message) << c.text;
  }
}

// Random values full of quotes, backslashes and brackets inside strings; parsing each range
// on its own must give exactly the elements of the whole array, in order.
class RandomArray {
 public:
  // The same seed always builds the same text, so a failure can be reproduced from the seed
  // printed by the test.
  explicit RandomArray(uint32_t seed) : rng_(seed) {}

  // Surrounds each comma and value with random whitespace, so element boundaries fall next to
  // spaces and newlines.
  std::string array(int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += space() + ",";
      out += space() + value(0);
    }
    return out + space() + "]";
  }

 private:
  // Uniform in [0, n - 1], so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Zero to two copies of one character, chosen as either a space or a newline.
  std::string space() { return std::string(pick(3), " \n"[pick(2)]); }

  std::string string_value() {
    // Every atom is legal JSON inside a string. The structural characters test that the scanner
    // ignores them there, and the escapes test backslash handling without making the text invalid.
    static const std::vector<std::string> atoms = {"a", ",", "[", "]", "{", "}", ":", " ",
                                                   "\\\"", "\\\\", "\\n", "\\u0041"};
    std::string s = "\"";
    // Zero to seven atoms, so the empty string "" is also generated.
    for (int i = pick(8); i > 0; --i) s += atoms[pick(int(atoms.size()))];
    return s + "\"";
  }

  std::string value(int depth) {
    // From depth 4 on, only scalars (kinds 0 to 2) are picked, which bounds the nesting. Below
    // that, kind 3 makes an array and kind 4 an object.
    int kind = depth >= 4 ? pick(3) : pick(5);
    if (kind == 0) return std::to_string(pick(1000) - 500);
    if (kind == 1) return string_value();
    if (kind == 2) return pick(2) ? "true" : "null";
    bool object = kind == 4;
    std::string out = object ? "{" : "[";
    // Zero to three members. The loop counts i down, so each object's keys k3, k2, k1 are
    // distinct, which keeps the parser's duplicate-key check from rejecting it.
    for (int i = pick(4); i > 0; --i) {
      // Only the opening bracket is in out before the first member. Once a value has been added
      // the size exceeds one, and commas go only between members.
      if (out.size() > 1) out += ",";
      if (object) out += space() + "\"k" + std::to_string(i) + "\"" + space() + ":";
      out += space() + value(depth + 1) + space();
    }
    return out + (object ? "}" : "]");
  }

  std::mt19937 rng_;
};

TEST(JsonArrayRanges, RangesParseToTheWholeArraysElements) {
  // A new seed every run, recorded through SCOPED_TRACE so that a failing run can be replayed.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 50; ++round) {
    // Up to 39 elements. Each array gets its own seed drawn from the test's generator.
    std::string text = RandomArray(uint32_t(rng())).array(int(rng() % 40));
    // The reference parse of the whole array, which the ranges must reproduce.
    auto whole = parse_json(text);
    ASSERT_TRUE(whole.ok()) << text;
    const Json::Array& expected = whole->as_array();
    // Targets from 1 to 200 bytes, so the tests see both single-element and multi-element ranges.
    uint64_t target = 1 + rng() % 200;
    auto ranges = split_json_array(text, target);
    ASSERT_TRUE(ranges.ok()) << text << ": " << ranges.error().message;
    size_t next = 0;
    for (const JsonArrayRange& r : *ranges) {
      // Wrapping a range's text in brackets turns its comma-separated elements into an array that
      // parses on its own.
      auto part = parse_json("[" + slice(text, r) + "]");
      ASSERT_TRUE(part.ok()) << slice(text, r);
      ASSERT_EQ(part->as_array().size(), r.count);
      // A range may exceed the target only when it holds a single element, because one element
      // cannot be split.
      ASSERT_TRUE(r.count == 1 || r.end - r.begin <= target) << "target " << target;
      for (const Json& v : part->as_array()) {
        ASSERT_LT(next, expected.size());
        // next walks the reference array, so the elements must also come out in order, not merely
        // be the same set.
        EXPECT_EQ(v, expected[next++]) << text;
      }
    }
    // Checks that no trailing element was left out of every range.
    EXPECT_EQ(next, expected.size()) << text;
  }
}

}  // namespace
}  // namespace nimb
