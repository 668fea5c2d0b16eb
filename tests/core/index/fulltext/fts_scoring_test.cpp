// Tests of index-free full-text scoring: the query-string splitter, the phrase test and the
// scores of match_string and query_string queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/fulltext/tokenizer.h"
#include "query/scoring.h"

namespace nimb {
namespace {

using Tokens = std::vector<std::string>;

// The cases show: a leading + or - stays on the token; a lone sign is dropped; a quoted run
// becomes one token and joins the text around it; an unclosed quote runs to the end; empty quotes
// give nothing, but +"" leaves "+"; U+3000 and U+00A0 split; bytes that are not UTF-8 pass through
// unchanged.
TEST(QueryString, Tokens) {
  const std::pair<std::string, Tokens> cases[] = {
      {R"(+apple -pear "exact phrase" x+y)", {"+apple", "-pear", "exact phrase", "x+y"}},
      {R"("new york" -boston)", {"new york", "-boston"}},
      {"- apple", {"apple"}},
      {"+-a", {"-a"}},
      {"--a", {"-a"}},
      {"a- +", {"a-"}},
      {R"(-"a b")", {"-a b"}},
      {R"(ab"c d"e)", {"abc d", "e"}},
      {R"("unclosed run)", {"unclosed run"}},
      {R"("" + "")", {}},
      {R"(+"")", {"+"}},
      {"", {}},
      {"\u3000a\u00a0b", {"a", "b"}},
      {"\xff\xfe", {"\xff\xfe"}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_query_string_tokens(text), want);
  }
}

TEST(QueryString, LongInputIsOneToken) {
  std::string text = "\"";
  // 10 << 20 is 10,485,760 x's after an unclosed quote.
  text.append(10 << 20, 'x');
  const Tokens t = parse_query_string_tokens(text);
  ASSERT_EQ(t.size(), 1u);
  // The token is the whole input but the opening quote.
  EXPECT_EQ(t[0].size(), text.size() - 1);
}

TEST(TermPresent, WordsAndPhrases) {
  // Standard tokens: new, york, new, york, city, a, a, b; the comma and semicolon leave no token.
  const Tokens doc = tokenize_with("New York, new york city; a a b", "standard");
  const std::unordered_set<std::string_view> set(doc.begin(), doc.end());
  // Query terms are tokenized too, so "NEW" matches and "" and "!!" give no tokens and are absent.
  // "york new" holds because york and new stand next to each other across the comma.
  const std::pair<const char*, bool> cases[] = {
      {"york", true},      {"NEW", true},        {"new york", true}, {"york new", true},
      {"york city", true}, {"city york", false}, {"a b", true},      {"a a b", true},
      {"b a", false},      {"", false},          {"!!", false},      {"boston", false},
  };
  for (const auto& [term, want] : cases) {
    SCOPED_TRACE(term);
    EXPECT_EQ(term_present(doc, set, term), want);
  }
}

Query fts_query(std::optional<std::string> qs, std::optional<std::string> ms, bool all = false) {
  Query q;
  q.fts = Fts{std::move(qs), std::move(ms)};
  // all=true sets the "operator" parameter to "and".
  if (all) q.param = Json(Json::Object{{"operator", Json("and")}});
  return q;
}

TEST(FtsScore, Table) {
  struct Case {
    const char* text;
    Query query;
    double want;
  };
  // Scores act as counts of matching query words: "apple pear" against +apple pear plum gives 2,
  // and match_string counts apple twice, so "apple banana" under "and" gives 3, while "apple"
  // alone lacks banana and gives 0.
  const Case cases[] = {
      {"we love new york", fts_query(R"("new york" -boston)", {}), 1},
      {"new york and boston", fts_query(R"("new york" -boston)", {}), 0},
      {"pie", fts_query("+apple", {}), 0},
      {"apple", fts_query("+apple pear plum", {}), 1},
      {"apple pear", fts_query("+apple pear plum", {}), 2},
      {"apple", fts_query({}, "apple apple banana"), 2},
      {"apple", fts_query({}, "apple apple banana", true), 0},
      {"apple banana", fts_query({}, "apple apple banana", true), 3},
      {"new york", fts_query(R"("york new")", {}), 0},
      {"!!!", fts_query("a", {}), 0},
      {"a", fts_query("+ -", {}), 0},
      {"a", fts_query({}, "..."), 0},
      {"a", fts_query({}, {}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.query.fts->query_string.value_or("-") + " / " +
                 c.query.fts->match_string.value_or("-"));
    EXPECT_EQ(fts_score(c.text, c.query), c.want);
  }
  Query none;
  // A query with no fts part gives no score at all, not 0.
  EXPECT_FALSE(fts_score("a", none).has_value());
}

}  // namespace
}  // namespace nimb
