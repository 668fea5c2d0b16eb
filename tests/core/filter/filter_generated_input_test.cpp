// Generated-input tests of the filter parser: seeded soups of valid and invalid tokens and
// random byte strings must always either parse (and evaluate) or fail with an
// "invalid filter: " error, never crash.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filter/filter_parser.h"

namespace nimb {
namespace {

const std::vector<std::string> kPieces = {
    "a", "x.y", "id", "\u00e9t\u00e9", "_f", "=", "==", "!=", "<", "<=", ">", ">=", "!", "(",
    ")", "[", "]", ",", "'s'", "\"q\\\"\"", "'", "\"", "\\", "1", "-2.5", "0.", "1.2.3", "-",
    ".", "and", "OR", "&&", "||", "&", "|", "not", "in", "Like", "is_null", "contain_all",
    "has_prefix", "has_suffix", "true", "FALSE", "null", "'a%_*'", "#", "\u00a0", "\xff",
    "\xe2\x80", "\u212a",
};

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

Doc sample_doc() {
  Doc doc;
  doc.id = std::string("d");
  doc.fields["a"] = Json(1);
  doc.fields["x.y"] = Json("s");
  doc.fields["_f"] = Json(Json::Array{Json("s"), Json(true), Json(nullptr)});
  return doc;
}

TEST(FilterGeneratedInput, TokenSoupsParseOrFailCleanly) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<int> space(0, 3);
  const Doc doc = sample_doc();
  for (int i = 0; i < 3000; ++i) {
    std::string text;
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
    for (int n = length(rng); n > 0; --n) text.push_back(static_cast<char>(byte(rng)));
    check(text, doc);
  }
}

}  // namespace
}  // namespace nimb
