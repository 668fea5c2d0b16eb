// Generated-input tests of the filter parser: texts drawn from the grammar must parse, and
// seeded soups of tokens and random byte strings must either parse (and evaluate) or fail
// with an "invalid filter: " error, never crash.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "filter/filter_parser.h"

namespace nimb {
namespace {

// Token pieces for the soups: valid operators and keywords in mixed case, unclosed quotes, lone
// backslashes, malformed numbers, and non-ASCII text and bytes.
const std::vector<std::string> kPieces = {
    "a", "x.y", "id", "\u00e9t\u00e9", "_f", "=", "==", "!=", "<", "<=", ">", ">=", "!", "(",
    ")", "[", "]", ",", "'s'", "\"q\\\"\"", "'", "\"", "\\", "1", "-2.5", "0.", "1.2.3", "-",
    ".", "and", "OR", "&&", "||", "&", "|", "not", "in", "Like", "is_null", "contain_all",
    "has_prefix", "has_suffix", "true", "FALSE", "null", "'a%_*'", "#", "\u00a0", "\xff",
    "\xe2\x80", "\u212a",
};

// A parse that succeeds must evaluate and print non-empty; one that fails must report
// kInvalidArgument with a message starting "invalid filter: " (rfind at position 0 is a
// starts-with test).
void check(const std::string& text, const Doc& doc) {
  Result<FilterExpr> r = parse_filter(text);
  if (r.ok()) {
    r->matches(doc);
    EXPECT_FALSE(r->to_string().empty());
  } else {
    EXPECT_EQ(r.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_EQ(r.error().message.rfind("invalid filter: ", 0), 0u) << r.error().message;
  }
}

// The field names match those the generator and the pieces use, so some predicates meet real
// values, including an array for contain_all.
Doc sample_doc() {
  Doc doc;
  doc.id = std::string("d");
  doc.fields["a"] = Json(1);
  doc.fields["x.y"] = Json("s");
  doc.fields["_f"] = Json(Json::Array{Json("s"), Json(true), Json(nullptr)});
  return doc;
}

// Random texts of the grammar, in random letter case and spacing.
class GrammarText {
 public:
  // All randomness comes from rng_, so the seed printed by the test reproduces every text.
  explicit GrammarText(uint32_t seed) : rng_(seed) {}

  // More terms are joined while pick(3) returns 0, a one-in-three chance each time, so an
  // expression has one term plus on average half an extra.
  std::string expression(int depth) {
    std::string out = term(depth);
    while (pick(3) == 0) out += word(pick(2) ? " or " : " || ") + term(depth);
    return out;
  }

 private:
  // Uniform over 0 to n - 1; n must be at least 1.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // A keyword in random letter case.
  std::string word(std::string w) {
    for (char& c : w) {
      if (pick(2)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return w;
  }
  std::string term(int depth) {
    std::string out = factor(depth);
    while (pick(3) == 0) out += word(pick(2) ? " and " : " && ") + factor(depth);
    return out;
  }
  std::string factor(int depth) {
    // At depth 0 k is fixed at 5, a predicate, which stops recursion; otherwise one in six gives
    // "not", one in six a parenthesized expression, and four in six a predicate. Both recursive
    // paths lower the depth.
    size_t k = depth > 0 ? pick(6) : 5;
    if (k == 0) return word("not ") + factor(depth - 1);
    if (k == 1) return std::string("(").append(expression(depth - 1)).append(")");
    return predicate();
  }
  std::string literal() {
    const char* literals[] = {"'a b'", R"("q\"")", "3", "-0.5", "7.", "true", "NULL", "''"};
    return literals[pick(std::size(literals))];
  }
  std::string list() {
    std::string out = "[";
    // n is 0 to 3, so "[]" is possible; a comma follows every literal but the last.
    for (size_t n = pick(4); n > 0; --n) out += literal() + (n > 1 ? ", " : "");
    return out + "]";
  }
  std::string predicate() {
    const char* fields[] = {"a", "x.y", "id", "_f", "été"};
    const char* ops[] = {"=", "==", "!=", "<", "<=", ">", ">="};
    std::string out = std::string(fields[pick(std::size(fields))]) + " ";
    // The negation is used by every branch except the plain comparison in case 0.
    std::string neg = pick(2) ? word("not ") : "";
    // Seven branches: 0 to 5 as listed and 6 as the default.
    switch (pick(7)) {
      case 0: return out + ops[pick(std::size(ops))] + " " + literal();
      case 1: return out + neg + word("in ") + list();
      case 2: return out + neg + word("contain_all ") + list();
      case 3: return out + neg + word("like ") + "'a%_*'";
      case 4: return out + neg + word("is_null");
      case 5: return out + neg + word("has_prefix ") + "'a'";
      default: return out + neg + word("has_suffix ") + R"("b")";
    }
  }

  std::mt19937 rng_;
};

TEST(FilterGeneratedInput, GrammarTextsParse) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  GrammarText gen(seed);
  const Doc doc = sample_doc();
  // A failure stops the test at the first bad text; the seed and text traces identify it.
  for (int i = 0; i < 2000; ++i) {
    std::string text = gen.expression(4);
    SCOPED_TRACE(text);
    Result<FilterExpr> r = parse_filter(text);
    ASSERT_TRUE(r.ok()) << r.error().message;
    r->matches(doc);
  }
}

TEST(FilterGeneratedInput, TokenSoupsParseOrFailCleanly) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  // With space in 0 to 3, three pieces in four are followed by a space and the rest are glued to
  // the next piece.
  std::uniform_int_distribution<int> space(0, 3);
  const Doc doc = sample_doc();
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // A drawn length of 0 gives the empty text, which is checked as well.
    for (int n = length(rng); n > 0; --n) {
      text += kPieces[piece(rng)];
      if (space(rng) != 0) text += ' ';
    }
    SCOPED_TRACE(text);
    check(text, doc);
  }
}

TEST(FilterGeneratedInput, RandomBytesParseOrFailCleanly) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 40);
  const Doc doc = sample_doc();
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // Every byte value from 0 to 255 can occur, NUL included.
    for (int n = length(rng); n > 0; --n) text.push_back(static_cast<char>(byte(rng)));
    check(text, doc);
  }
}

}  // namespace
}  // namespace nimb
