// Tests of filter parsing: tree shape (precedence, associativity, keywords, literals) and the
// exact error messages, including the debug form of the token they quote.
#include "filter/filter_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace nimb {
namespace {

// Pairs an input filter with the exact `to_string` form of the tree it must parse to.
struct ShapeCase {
  std::string text;
  std::string tree;
};

// The cases show that AND binds tighter than OR and NOT tighter than AND. A chain of one operator
// flattens into a single node, so "a or b or c" gives Or(a, b, c). Every number prints as a
// double, so 1 becomes 1.0. Keywords match in any case, and `!`, `==`, `||` and `&&` build the
// same nodes as the words. Non-ASCII spaces and line breaks separate tokens. Non-ASCII letters may
// appear in names. A name that only begins with a keyword, such as and_x, stays a field.
TEST(FilterParser, BuildsTreeWithPrecedenceAndAssociativity) {
  const ShapeCase cases[] = {
      {"Price >= 10 AND name LIKE 'ab%'", R"(And(Price >= 10.0, name like "ab%"))"},
      {"a = 1 or b = 2 and c = 3", "Or(a = 1.0, And(b = 2.0, c = 3.0))"},
      {"not a = 1 and b = 2", "And(Not(a = 1.0), b = 2.0)"},
      {"a = 1 or b = 2 or c = 3", "Or(a = 1.0, b = 2.0, c = 3.0)"},
      {"(a = 1 or b = 2) and c = 3", "And(Or(a = 1.0, b = 2.0), c = 3.0)"},
      {"!(a == 1) || b != 2 && c < 3", "Or(Not(a = 1.0), And(b != 2.0, c < 3.0))"},
      {"not not a <= 1", "Not(Not(a <= 1.0))"},
      {"x = -3.5", "x = -3.5"},
      {"x=-3", "x = -3.0"},
      {"x > 1.", "x > 1.0"},
      {"a.b = 'q\\'x\\\\y\\n'", R"(a.b = "q'x\\yn")"},
      {"s = \"it's\"", R"(s = "it's")"},
      {"f = TRUE or g = False or h = NULL", "Or(f = true, g = false, h = null)"},
      {"tag in []", "tag in []"},
      {"tag NOT IN [1, 'a', true, null]", R"(tag not in [1.0, "a", true, null])"},
      {"tags contain_all ['y']", R"(tags contain_all ["y"])"},
      {"t not contain_all []", "t not contain_all []"},
      {"n is_null and m not is_null", "And(n is_null, m not is_null)"},
      {"p has_prefix 'ab' or q not has_suffix 'z'",
       R"(Or(p has_prefix "ab", q not has_suffix "z"))"},
      {"\u00a0\u3000k\u2028=\t1\r\n", "k = 1.0"},
      {"\u00e9t\u00e9_2 = 1", "\u00e9t\u00e9_2 = 1.0"},
      {"_x1 = 1", "_x1 = 1.0"},
      {"and_x = 1", "and_x = 1.0"},
  };
  // `SCOPED_TRACE` tags any failure with its input. The `ASSERT_TRUE` ends this case on a parse
  // error and prints the message, so `to_string` never runs on a failed result.
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<FilterExpr> r = parse_filter(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->to_string(), c.tree);
  }
}

TEST(FilterParser, KelvinSignSpellsTheLikeKeyword) {
  // The name lower-cases to "like", so it is the keyword and the predicate lacks a field.
  Result<FilterExpr> r = parse_filter("LI\u212aE = 1");
  ASSERT_FALSE(r.ok());
  // The quoted token is in its debug form: Some(kind) for a token and None for end of input. The
  // `ErrorCase` table relies on the same form.
  EXPECT_EQ(r.error().message, "invalid filter: expected field name, got Some(Like)");
}

// Pairs an input with the expected error message, minus the shared prefix.
struct ErrorCase {
  std::string text;
  std::string message;  // after "invalid filter: "
};

// Each case pins one rule. A minus sign must touch its digits. A single `&` or `|` is an error. A
// trailing backslash escapes the closing quote, so the string is unterminated. A leading dot is
// refused, though a trailing one is accepted. Numbers print as shortest round-trip doubles:
// exponent form when large or small, inf on overflow and 0.0 on underflow. The trailing-token
// position counts tokens from zero: in "a = 1 )" the ")" is token 3.
TEST(FilterParser, RejectsWithExactMessages) {
  // Shared start of the message for a field that is followed by something other than an operator.
  const std::string kOperator =
      "expected comparison/in/like/is_null/contain_all/has_prefix/has_suffix operator, got ";
  const ErrorCase cases[] = {
      {"", "expected field name, got None"},
      {"x = - 3", "unexpected character: -"},
      {"x = 1 # 2", "unexpected character: #"},
      {"x = \u00b5\u00b5 @", "unexpected character: @"},
      {"x = 1 & y = 2", "unexpected operator: &"},
      {"x = 1 | y = 2", "unexpected operator: |"},
      {"x = 'abc", "unterminated string literal"},
      {"x = \"a'", "unterminated string literal"},
      {"x = 'abc\\", "unterminated string literal"},
      {"x = 'a\\'", "unterminated string literal"},
      {"x = 1.2.3", "invalid number: 1.2.3"},
      {"x = -1..", "invalid number: -1.."},
      {"x = .5", "unexpected character: ."},
      {"= 1", "expected field name, got Some(Op(Eq))"},
      {"'a' = 1", "expected field name, got Some(Str(\"a\"))"},
      {"x not = 1", kOperator + "Some(Op(Eq))"},
      {"x 1", kOperator + "Some(Num(1.0))"},
      {"x", kOperator + "None"},
      {"x y = 1", kOperator + "Some(Ident(\"y\"))"},
      {"x = y", "expected literal, got Some(Ident(\"y\"))"},
      {"x >=", "expected literal, got None"},
      {"a in [1, 2,]", "expected literal, got Some(RBracket)"},
      {"a in [1 2]", "expected RBracket, got Some(Num(2.0))"},
      {"a in [1 -0.5]", "expected RBracket, got Some(Num(-0.5))"},
      {"a in [1 12345678901234567890]", "expected RBracket, got Some(Num(1.2345678901234567e19))"},
      {"a in [1 0.00001]", "expected RBracket, got Some(Num(1e-5))"},
      {"a in [1 " + std::string(400, '9') + "]", "expected RBracket, got Some(Num(inf))"},
      {"a in [1 0." + std::string(400, '0') + "1]", "expected RBracket, got Some(Num(0.0))"},
      {"a in [1 'q\"\\\\\t']", "expected RBracket, got Some(Str(\"q\\\"\\\\\\t\"))"},
      {"a in [1", "expected RBracket, got None"},
      {"a in 1", "expected LBracket, got Some(Num(1.0))"},
      {"a contain_all", "expected LBracket, got None"},
      {"(a = 1", "expected ')'"},
      {"(a = 1 b", "expected ')'"},
      {"a = 1 )", "unexpected trailing tokens in filter near position 3"},
      {"a = 1 b = 2", "unexpected trailing tokens in filter near position 3"},
      {"a like 5", "like pattern must be a string"},
      {"a has_prefix null", "has_prefix argument must be a string"},
      {"a not has_suffix true", "has_suffix argument must be a string"},
      {"a like )", "expected literal, got Some(RParen)"},
      {"a >= 1 and", "expected field name, got None"},
      {"not", "expected field name, got None"},
      {"()", "expected field name, got Some(RParen)"},
      {"x >= >=", "expected literal, got Some(Op(Ge))"},
  };
  // Every rejection must carry `kInvalidArgument` and the "invalid filter: " prefix on top of the
  // case's text.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<FilterExpr> r = parse_filter(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_EQ(r.error().message, "invalid filter: " + c.message);
  }
}

// Concatenates n copies of s; n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A `not` and a parenthesis each use one level. `kMaxFilterDepth` of either still parses, and one
// more fails. The 100000-long inputs have no field or closing parenthesis, yet they report depth
// rather than those errors, so the limit is checked while descending.
TEST(FilterParser, BoundsNestingDepth) {
  const std::string kTooDeep = "invalid filter: expression nests too deeply";
  const std::string at_limit = repeat("not ", kMaxFilterDepth) + "a = 1";
  EXPECT_TRUE(parse_filter(at_limit).ok());
  const std::string parens_at_limit =
      repeat("(", kMaxFilterDepth) + "a = 1" + repeat(")", kMaxFilterDepth);
  EXPECT_TRUE(parse_filter(parens_at_limit).ok());

  const std::string too_deep[] = {
      repeat("not ", kMaxFilterDepth + 1) + "a = 1",
      repeat("(", 100000),
      repeat("not ", 100000),
      repeat("(not ", 100000),
  };
  for (const std::string& text : too_deep) {
    Result<FilterExpr> r = parse_filter(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kTooDeep);
  }
}

// With AND tighter than OR, the text groups as a = 0 or (a = 1 and a = 2) or (a = 3 and a = 4) and
// so on. The last term, i = 99999, is odd, so it joins as a lone "or a = 99999". A chain this wide
// must not count toward the nesting depth.
TEST(FilterParser, LongFlatChainsNeedNoDepth) {
  std::string text = "a = 0";
  for (int i = 1; i < 100000; ++i) text += (i % 2 ? " or a = " : " and a = ") + std::to_string(i);
  Result<FilterExpr> r = parse_filter(text);
  ASSERT_TRUE(r.ok()) << r.error().message;
  Doc doc;
  // The integer 99999 matches only through that final lone term, comparing equal to the parsed
  // 99999.0.
  doc.fields["a"] = Json(99999);
  EXPECT_TRUE(r->matches(doc));
  // 12345.5 equals no term, and every AND pair needs two different values at once, so nothing
  // matches.
  doc.fields["a"] = Json(12345.5);
  EXPECT_FALSE(r->matches(doc));
}

}  // namespace
}  // namespace nimb
