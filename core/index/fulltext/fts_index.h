// FtsIndex: the BM25 full-text index of one text field: per-term postings by document
// sequence number, kept current by document writes and saved as a ten-key JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/doc.h"
#include "model/error.h"
#include "model/json.h"
#include "model/json_reader.h"
#include "model/json_writer.h"

namespace nimb {

class DocStore;

// Corpus figures that replace an index's own in BM25: a collection split into several parts
// scores each part's documents with the figures of the whole, so the parts rank like one.
struct FtsCorpus {
  double doc_count = 0;
  double avg_doc_len = 0;
  StringMap<double> df;  // documents holding each term; a term not listed counts 0
};

class FtsIndex {
  struct Term;

 public:
  // An index of nothing that tokenizes with the named tokenizer (see tokenize_with).
  explicit FtsIndex(std::string tokenizer = "standard") : tokenizer_(std::move(tokenizer)) {}
  // Entries point at terms by address: moving keeps the nodes, copying would not.
  FtsIndex(FtsIndex&&) noexcept = default;
  FtsIndex& operator=(FtsIndex&&) noexcept = default;
  FtsIndex(const FtsIndex&) = delete;
  FtsIndex& operator=(const FtsIndex&) = delete;

  // Indexes every document of the store whose field holds a string, in storage order.
  static FtsIndex build(const DocStore& store, std::string_view field, std::string_view tokenizer);

  // Indexes the text of a document's field (value is nullptr when it has none; only strings
  // are indexed) under a fresh sequence number. An id indexed before keeps its entries.
  void add_doc(std::string_view id, const Json* value);
  // Removes exactly what indexing one document of this id with this value added: the entry
  // whose text was this value when there is one, else the id's oldest entry. Nothing happens
  // unless the value is a string. Terms whose postings empty stay, with df 0.
  void remove_doc(std::string_view id, const Json* value);

  // One candidate: the document id, the sequence number it is indexed under and its length.
  struct Candidate {
    const std::string* id;
    uint32_t seq;
    uint32_t len;
  };
  // Documents holding every term (require_all) or any term, in sequence-number order; an id
  // indexed twice appears twice.
  std::vector<Candidate> candidates_by_seq(const std::vector<std::string>& terms,
                                           bool require_all) const;
  // The same ordered by id byte-wise, then by sequence number.
  std::vector<Candidate> candidates(const std::vector<std::string>& terms, bool require_all) const;
  // Whether the id has more than one entry (written twice without a removal in between).
  bool indexed_more_than_once(std::string_view id) const {
    auto it = id_seqs_.find(id);
    return it != id_seqs_.end() && it->second.size() > 1;
  }
  // The same as ids.
  std::vector<std::string> posting_candidates(const std::vector<std::string>& terms,
                                              bool require_all) const;

  // BM25 (k1 1.2, b 0.75) of the document's latest entry against the terms, repeated terms
  // counting again; with require_all, 0 unless it holds every term.
  double bm25_score(std::string_view id, const std::vector<std::string>& terms,
                    bool require_all) const;

  // The terms of one query resolved once, for scoring many candidates.
  class Scorer {
   public:
    double score(uint32_t seq) const;
    // The same for a document of known length.
    double score(uint32_t seq, uint32_t len) const;

   private:
    friend class FtsIndex;
    const FtsIndex* index_ = nullptr;
    std::vector<const Term*> terms_;  // the index's term entries, nullptr when absent
    bool require_all_ = false;
    // From a corpus: its document count, mean length and each term's df (else the index's).
    std::optional<double> doc_count_;
    double avg_doc_len_ = 0;
    std::vector<double> dfs_;
  };
  // With corpus, idf and length normalisation use its figures.
  Scorer scorer(const std::vector<std::string>& terms, bool require_all,
                const FtsCorpus* corpus = nullptr) const;

  const std::string& tokenizer() const { return tokenizer_; }
  // Changes with every change of the index; no two indexes of the process share one.
  uint64_t generation() const { return generation_; }
  uint64_t doc_count() const { return doc_count_; }
  float avg_doc_len() const { return avg_doc_len_; }
  uint32_t next_seq() const { return next_seq_; }
  // Documents containing the term (0 when unknown).
  uint32_t df(std::string_view term) const;
  // Sequence numbers of the documents containing the term, ascending.
  std::vector<uint32_t> post_idx(std::string_view term) const;

  // The ten-key object: tokenizer, postings, post_idx, next_seq, id_to_seq, seq_to_id,
  // doc_count, avg_doc_len, df, doc_lens.
  void write_json(JsonWriter& w) const;
  // Reads that object (keys in any order, others ignored). A missing key, a wrong kind or an
  // inconsistency (post_idx not ascending, a seq at or past next_seq or naming no document,
  // postings disagreeing with post_idx, doc_count not the number of documents) is an error.
  static Result<FtsIndex> from_element(JsonElement e);

 private:
  struct Term {
    std::vector<uint32_t> seqs;  // ascending
    std::vector<uint32_t> tfs;   // term frequency of each seq
    uint32_t df = 0;
  };
  struct Entry {
    std::string id;
    uint32_t len = 0;
    bool hashed = false;  // entries read from JSON do not know their text
    uint64_t text_hash = 0;
    std::vector<Term*> terms;  // distinct terms the document added
  };

  // Hands out the next seq; renumbers every entry from 0 first when the numbers ran out.
  uint32_t take_seq();
  void renumber();
  void index_text(std::string_view id, std::string_view text, bool update_mean);
  void drop_entry(uint32_t seq);

  std::string tokenizer_;
  StringMap<Term> terms_;                     // node-based: Entry keeps Term addresses
  std::unordered_map<uint32_t, Entry> docs_;  // seq -> entry
  StringMap<std::vector<uint32_t>> id_seqs_;  // id -> its seqs, ascending
  uint32_t next_seq_ = 0;
  uint64_t doc_count_ = 0;
  float avg_doc_len_ = 0;
  uint64_t generation_ = fresh_generation();

  static uint64_t fresh_generation();
};

}  // namespace nimb
