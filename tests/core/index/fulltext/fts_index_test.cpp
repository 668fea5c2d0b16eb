// Tests of the full-text index: BM25, build and upkeep figures, candidate selection, exact
// removal, the JSON form and what reading a damaged one rejects.
#include "index/fulltext/fts_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "storage/doc_store.h"

namespace nimb {
namespace {

using Terms = std::vector<std::string>;
using Ids = std::vector<std::string>;

// add_doc with a string value.
void add(FtsIndex& x, std::string_view id, std::string_view text) {
  // Wraps the text in a JSON string value and passes its address, so the index sees the same shape
  // of value it would read from a document field.
  const Json v{std::string(text)};
  x.add_doc(id, &v);
}
// The text chooses which entry goes only when an id was indexed more than once (see
// IdIndexedTwice); otherwise removal ignores it (see RemovalIsExact).
void remove(FtsIndex& x, std::string_view id, std::string_view text) {
  const Json v{std::string(text)};
  x.remove_doc(id, &v);
}

std::string to_json(const FtsIndex& x) {
  std::string out;
  JsonWriter w(&out, false);
  x.write_json(w);
  return out;
}

// A text that does not parse fails here, before from_element runs, so both bad JSON and a
// well-formed but inconsistent index come back as a failed Result.
Result<FtsIndex> from_json(const std::string& text) {
  auto dom = parse_json_text(text);
  if (!dom.ok()) return std::move(dom).error();
  return FtsIndex::from_element(dom->root());
}

TEST(FtsIndex, Bm25WorkedExample) {
  FtsIndex x;
  add(x, "a", "word");
  EXPECT_EQ(x.doc_count(), 1u);
  EXPECT_EQ(x.avg_doc_len(), 1.0f);
  // Trace, with k1 1.2 and b 0.75 as in the next test: N 1, df 1, so idf = ln((1 - 1 + 0.5) / (1 +
  // 0.5) + 1) = ln(4/3); tf 1 and dl = avgdl 1 give 1 * 2.2 / (1 + 1.2 * 1) = 1, leaving ln(4/3),
  // about 0.288.
  EXPECT_NEAR(x.bm25_score("a", {"word"}, false), std::log(4.0 / 3.0), 1e-12);
  // A repeated term counts again; a missing term zeroes a conjunctive score only.
  EXPECT_NEAR(x.bm25_score("a", {"word", "word"}, false), 2 * std::log(4.0 / 3.0), 1e-12);
  EXPECT_NEAR(x.bm25_score("a", {"word", "none"}, false), std::log(4.0 / 3.0), 1e-12);
  EXPECT_EQ(x.bm25_score("a", {"word", "none"}, true), 0.0);
  // An id the index does not hold scores 0 instead of failing.
  EXPECT_EQ(x.bm25_score("ghost", {"word"}, false), 0.0);
}

TEST(FtsIndex, Bm25UsesLengthAndFrequency) {
  FtsIndex x;
  add(x, "a", "cat cat dog");
  add(x, "b", "dog");
  // N 2, avgdl 2, df(cat) 1, tf 2, dl 3.
  const double idf = std::log((2 - 1 + 0.5) / (1 + 0.5) + 1);
  // 0.25 is 1 - b. Numbers: idf = ln(1.5 / 1.5 + 1) = ln 2, about 0.693; 4.4 / (2 + 1.2 * 1.375) =
  // 4.4 / 3.65, about 1.205; the product is about 0.836.
  const double want = idf * 2 * 2.2 / (2 + 1.2 * (0.25 + 0.75 * 3 / 2.0));
  // With one term, all=true scores as all=false would, since no term can be missing.
  EXPECT_NEAR(x.bm25_score("a", {"cat"}, true), want, 1e-12);
}

// Two halves of a corpus, each scored with the figures of the whole, score every document as
// the whole's index does.
TEST(FtsIndex, CorpusFiguresOfTheWholeScoreAPartLikeTheWhole) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"a", "cat cat dog"}, {"b", "dog"}, {"c", "cat bird bird bird"}, {"d", "fish dog dog"},
      {"e", "cat"}, {"f", "bird fish fish cat dog"}};
  // Document i goes to halves[i % 2], so a, c and e land in one half and b, d and f in the other.
  FtsIndex whole, halves[2];
  for (size_t i = 0; i < texts.size(); ++i) {
    add(whole, texts[i].first, texts[i].second);
    add(halves[i % 2], texts[i].first, texts[i].second);
  }
  const Terms terms = {"cat", "dog", "fish"};
  FtsCorpus corpus;
  corpus.doc_count = static_cast<double>(whole.doc_count());
  corpus.avg_doc_len = whole.avg_doc_len();
  // Only the query terms' df are copied, since no other term is scored.
  for (const std::string& t : terms) corpus.df[t] = whole.df(t);
  for (size_t i = 0; i < texts.size(); ++i) {
    const FtsIndex& half = halves[i % 2];
    for (bool all : {false, true}) {
      const double want = whole.bm25_score(texts[i].first, terms, all);
      // The half's own figures differ from the whole's...
      if (want > 0 && i == 0 && !all) EXPECT_NE(half.bm25_score(texts[i].first, terms, all), want);
      // ...the whole's figures give the whole's score.
      double got = 0;
      // In AND mode a document lacking a query term is no candidate, so got stays 0; that agrees
      // with the whole, whose conjunctive score is then 0. Of these texts only f holds cat, dog
      // and fish.
      for (const FtsIndex::Candidate& c : half.candidates_by_seq(terms, all)) {
        // The corpus-backed scorer works from the candidate's seq and length, not its id.
        if (*c.id == texts[i].first) got = half.scorer(terms, all, &corpus).score(c.seq, c.len);
      }
      EXPECT_NEAR(got, want, 1e-12) << texts[i].first << (all ? " all" : " any");
    }
  }
}

TEST(FtsIndex, BuildSkipsNonStringsAndCountsEmptyText) {
  DocStore store;
  CollectionSchema schema;
  const std::pair<const char*, Json> docs[] = {
      {"a", Json("Hello, WORLD_2024!")}, {"b", Json(5)}, {"c", Json("")}, {"d", Json("world")}};
  for (const auto& [id, value] : docs) {
    Doc d;
    d.id = id;
    d.fields["t"] = value;
    store.append(std::move(d), schema);
  }
  Doc none;
  none.id = "e";
  store.append(std::move(none), schema);
  // Builds from every stored document's "t" field with the standard tokenizer, which lowercases
  // and splits on "," "_" and "!".
  const FtsIndex x = FtsIndex::build(store, "t", "standard");
  // b's number and e's missing field are skipped; c's empty string is indexed, so it counts.
  EXPECT_EQ(x.doc_count(), 3u);
  // Seqs 0, 1 and 2 go to a, c and d in store order.
  EXPECT_EQ(x.next_seq(), 3u);
  // Lengths 3 (hello, world, 2024), 0 and 1 sum to 4 over 3 documents.
  EXPECT_FLOAT_EQ(x.avg_doc_len(), 4.0f / 3.0f);
  EXPECT_EQ(x.post_idx("world"), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(x.df("2024"), 1u);
  EXPECT_EQ(x.posting_candidates({"hello", "world", "2024"}, false), (Ids{"a", "d"}));
}

TEST(FtsIndex, UpkeepFigures) {
  struct Step {
    bool add;
    const char* id;
    const char* text;
    uint64_t doc_count;
    float avg;
    uint32_t next_seq;
  };
  // avg is total length over doc_count: 2/1, then 6/2, then 4/1 after a goes; with no documents
  // left it is 0, not a division by zero. next_seq never moves back, so freed seqs are not handed
  // out again.
  const Step steps[] = {
      {true, "a", "one two", 1, 2.0f, 1},  {true, "b", "two three four five", 2, 3.0f, 2},
      {false, "a", "one two", 1, 4.0f, 2}, {false, "b", "two three four five", 0, 0.0f, 2},
      {true, "c", "two", 1, 1.0f, 3},  // a fresh seq after everything went
      {false, "ghost", "two", 1, 1.0f, 3},
  };
  FtsIndex x;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.add ? "add " : "remove ") + s.id);
    s.add ? add(x, s.id, s.text) : remove(x, s.id, s.text);
    EXPECT_EQ(x.doc_count(), s.doc_count);
    EXPECT_FLOAT_EQ(x.avg_doc_len(), s.avg);
    EXPECT_EQ(x.next_seq(), s.next_seq);
  }
  // Only c, at seq 2, still holds "two".
  EXPECT_EQ(x.post_idx("two"), (std::vector<uint32_t>{2}));
  EXPECT_EQ(x.df("two"), 1u);
  EXPECT_EQ(x.df("one"), 0u);  // emptied terms stay with df 0
  const Json number(7);
  x.add_doc("n", &number);
  // Neither a number nor a null value is indexed, so doc_count stays 1.
  x.add_doc("m", nullptr);
  EXPECT_EQ(x.doc_count(), 1u);
}

TEST(FtsIndex, CandidatesAndOr) {
  FtsIndex x;
  // Added in the order d, b, c, a, so seqs 0 to 3 run opposite to id order.
  add(x, "d", "red green blue");
  add(x, "b", "red green");
  add(x, "c", "red");
  add(x, "a", "blue yellow");
  struct Case {
    Terms terms;
    bool all;
    Ids want;
  };
  const Case cases[] = {
      {{"red"}, true, {"b", "c", "d"}},
      {{"red", "green"}, true, {"b", "d"}},
      {{"green", "red", "blue"}, true, {"d"}},
      {{"red", "none"}, true, {}},
      {{"none"}, false, {}},
      {{"red", "none"}, false, {"b", "c", "d"}},
      {{"yellow", "green"}, false, {"a", "b", "d"}},
      {{}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.terms) + (c.all ? " AND" : " OR"));
    // Results come in ascending id order, not seq order: yellow OR green gives a, b, d although d
    // has seq 0.
    EXPECT_EQ(x.posting_candidates(c.terms, c.all), c.want);
  }
  remove(x, "d", "red green blue");
  EXPECT_EQ(x.posting_candidates({"red", "green"}, true), (Ids{"b"}));
  EXPECT_EQ(x.posting_candidates({"blue", "green"}, false), (Ids{"a", "b"}));
  // Removing d drops seq 0; b and c keep their seqs 1 and 2.
  EXPECT_EQ(x.post_idx("red"), (std::vector<uint32_t>{1, 2}));
}

// Removal takes back what indexing added, whatever text the caller hands in: another
// document's df never drops, and no posting of the removed document survives.
TEST(FtsIndex, RemovalIsExact) {
  FtsIndex x;
  add(x, "a", "alpha beta");
  add(x, "b", "gamma");
  // The text handed in names gamma, held by b, and omits alpha, held by a.
  remove(x, "a", "gamma delta");  // not the text "a" was indexed with
  EXPECT_EQ(x.df("gamma"), 1u);
  // alpha goes to 0 because a was indexed with it, whatever text removal received.
  EXPECT_EQ(x.df("alpha"), 0u);
  EXPECT_EQ(x.posting_candidates({"alpha", "beta", "gamma"}, false), (Ids{"b"}));
}

TEST(FtsIndex, IdIndexedTwice) {
  FtsIndex x;
  add(x, "a", "first word");
  add(x, "a", "second word");
  // The second add makes a second entry rather than replacing the first, so "a" appears once for
  // each entry.
  EXPECT_EQ(x.posting_candidates({"word"}, false), (Ids{"a", "a"}));
  remove(x, "a", "second word");  // the entry of that text goes
  EXPECT_EQ(x.posting_candidates({"second"}, false), Ids{});
  EXPECT_EQ(x.posting_candidates({"first"}, false), (Ids{"a"}));
  remove(x, "a", "something else");  // no entry of that text: the oldest goes
  EXPECT_EQ(x.posting_candidates({"word"}, false), Ids{});
  EXPECT_EQ(x.doc_count(), 0u);
}

TEST(FtsIndex, JsonRoundTrip) {
  // The whitespace tokenizer keeps case and splits only on white space, which is why "Jerry" is
  // looked up with its capital.
  FtsIndex x("whitespace");
  add(x, "a", "Tom and Jerry");
  add(x, "b", "Jerry");
  add(x, "c", "and and");
  remove(x, "b", "Jerry");
  auto back = from_json(to_json(x));
  ASSERT_TRUE(back.ok()) << back.error().message;
  FtsIndex& y = *back;
  EXPECT_EQ(y.tokenizer(), "whitespace");
  EXPECT_EQ(y.doc_count(), 2u);
  // next_seq survives the round trip at 3 although b, seq 1, was removed.
  EXPECT_EQ(y.next_seq(), 3u);
  EXPECT_EQ(y.avg_doc_len(), x.avg_doc_len());
  // Seqs 0 and 2 are a and c; b's seq 1 is gone.
  EXPECT_EQ(y.post_idx("and"), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(y.df("Jerry"), 1u);
  // Exact equality, not EXPECT_NEAR: the read-back figures must give the very same double.
  EXPECT_EQ(y.bm25_score("c", {"and"}, false), x.bm25_score("c", {"and"}, false));
  // Entries read back can be removed exactly.
  remove(y, "a", "Tom and Jerry");
  EXPECT_EQ(y.posting_candidates({"Tom", "and", "Jerry"}, false), (Ids{"c"}));
  EXPECT_EQ(y.df("and"), 1u);
  // Unknown keys are ignored; keys may come in any order.
  auto reordered = from_json(R"({"extra":1,"doc_lens":{"a":1},"df":{"x":1},"avg_doc_len":1.0,
      "doc_count":1,"seq_to_id":{"0":"a"},"id_to_seq":{"a":0},"next_seq":1,
      "post_idx":{"x":[0]},"postings":{"x":[["a",1]]},"tokenizer":"standard"})");
  ASSERT_TRUE(reordered.ok()) << reordered.error().message;
  EXPECT_NEAR(reordered->bm25_score("a", {"x"}, true), std::log(4.0 / 3.0), 1e-12);
}

TEST(FtsIndex, DamagedJsonIsRejected) {
  const std::string good =
      R"({"tokenizer":"standard","postings":{"x":[["a",1],["b",2]]},"post_idx":{"x":[0,1]},)"
      R"("next_seq":2,"id_to_seq":{"a":0,"b":1},"seq_to_id":{"0":"a","1":"b"},"doc_count":2,)"
      R"("avg_doc_len":1.5,"df":{"x":2},"doc_lens":{"a":1,"b":2}})";
  // good holds a (length 1) and b (length 2), so avg_doc_len 1.5 and df(x) 2 agree with the rest.
  ASSERT_TRUE(from_json(good).ok());
  const std::pair<const char*, const char*> damage[] = {
      {R"("post_idx":{"x":[0,1]})", R"("post_idx":{"x":[1,0]})"},        // not ascending
      {R"("next_seq":2)", R"("next_seq":1)"},                            // seq past next_seq
      {R"("post_idx":{"x":[0,1]})", R"("post_idx":{"x":[0,5]})"},        // names no document
      {R"(["b",2])", R"(["c",2])"},                                      // postings disagree
      {R"("doc_count":2)", R"("doc_count":3)"},                          // wrong count
      {R"("id_to_seq":{"a":0,"b":1})", R"("id_to_seq":{"a":1,"b":1})"},  // id_to_seq disagrees
      {R"("tokenizer":"standard",)", ""},                                // missing key
      {R"("seq_to_id":{"0":"a","1":"b"})", R"("seq_to_id":{"0":"a","x":"b"})"},
      {R"("df":{"x":2})", R"("df":{"x":-2})"},
      {R"("avg_doc_len":1.5)", R"("avg_doc_len":1e39)"},  // no float: could not be written back
  };
  for (const auto& [from, to] : damage) {
    std::string text = good;
    const size_t at = text.find(from);
    // Guards the table: a pattern absent from good would otherwise leave the text unchanged and
    // the test would check good again.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, std::string_view(from).size(), to);
    SCOPED_TRACE(text);
    EXPECT_FALSE(from_json(text).ok());
  }
}

TEST(FtsIndex, SequenceNumbersRenumberInsteadOfWrapping) {
  // last is 4294967294, one below the uint32 maximum; next_seq is set to that maximum.
  const std::string last = std::to_string(std::numeric_limits<uint32_t>::max() - 1);
  auto x = from_json(R"({"tokenizer":"standard","postings":{"x":[["a",1]]},"post_idx":{"x":[)" +
                     last + R"(]},"next_seq":4294967295,"id_to_seq":{"a":)" + last +
                     R"(},"seq_to_id":{")" + last +
                     R"(":"a"},"doc_count":1,"avg_doc_len":1.0,"df":{"x":1},"doc_lens":{"a":1}})");
  ASSERT_TRUE(x.ok()) << x.error().message;
  // With next_seq at the maximum, the add renumbers from 0: a becomes 0, b gets 1 and next_seq
  // ends at 2.
  add(*x, "b", "x y");
  EXPECT_EQ(x->next_seq(), 2u);
  EXPECT_EQ(x->post_idx("x"), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(x->posting_candidates({"x"}, true), (Ids{"a", "b"}));
  remove(*x, "a", "x");
  // Removing a after the renumbering takes out seq 0, its new seq.
  EXPECT_EQ(x->post_idx("x"), (std::vector<uint32_t>{1}));
}

}  // namespace
}  // namespace nimb
