// Fuzz target of full-text query texts: the input is a query string, a line feed and a
// document text. The query is split into tokens, scored against the text without an index
// (as query_string and as match_string), and run against an index of the text under each
// tokenizer, the way a full-text query reaches its terms.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/fulltext/tokenizer.h"
#include "index/fulltext/fts_index.h"
#include "query/scoring.h"
#include "fuzz_util.h"
#include "model/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = nimb::fuzz::as_text(data, size);
  const size_t nl = input.find('\n');
  const std::string_view query = input.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? query : input.substr(nl + 1);

  const std::vector<std::string> tokens = nimb::parse_query_string_tokens(query);
  for (const std::string& t : tokens) nimb::fuzz::require(!t.empty(), "no token is empty");

  nimb::Query q;
  q.field_name = "body";
  q.fts = nimb::Fts{std::string(query), std::nullopt};
  (void)nimb::fts_score(text, q);
  q.fts = nimb::Fts{std::nullopt, std::string(query)};
  (void)nimb::fts_score(text, q);

  const nimb::Json value{std::string(text)};
  for (std::string_view tokenizer : {"standard", "whitespace", "jieba"}) {
    std::vector<std::string> terms;
    for (const std::string& token : tokens) {
      if (token[0] == '-') continue;
      std::string_view body = token[0] == '+' ? std::string_view(token).substr(1) : token;
      for (std::string& term : nimb::tokenize_with(body, tokenizer)) {
        nimb::fuzz::require(!term.empty(), "no term is empty");
        terms.push_back(std::move(term));
      }
    }
    nimb::FtsIndex index{std::string(tokenizer)};
    index.add_doc("d", &value);
    for (bool all : {false, true}) {
      for (const auto& c : index.candidates(terms, all)) {
        (void)index.bm25_score(*c.id, terms, all);
      }
    }
    index.remove_doc("d", &value);
    nimb::fuzz::require(index.doc_count() == 0, "removing the only document empties the index");
  }
  return 0;
}
