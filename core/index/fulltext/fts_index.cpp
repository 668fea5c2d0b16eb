// The full-text index: building, per-document upkeep, candidate selection, BM25 scoring and
// the JSON form.
#include "index/fulltext/fts_index.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include "storage/doc_store.h"
#include "index/fulltext/tokenizer.h"
#include "query/simd.h"

namespace nimb {
namespace {

// BM25 saturation constant: each further occurrence of a term adds less, and the term's factor
// approaches (kK1 + 1) = 2.2 as tf grows.
constexpr double kK1 = 1.2;
// Length normalisation weight: 0 would ignore document length and 1 would divide fully by dl /
// avgdl; 0.75 mixes the two.
constexpr double kB = 0.75;

// Only used to recognise the text an entry was indexed from in remove_doc, so equal texts must
// give equal hashes within one process; the value is never written to JSON.
uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

NimbError bad(std::string_view what) {
  return NimbError::internal("inconsistent full-text index: " + std::string(what));
}

}  // namespace

// One counter shared by every index in the process, starting at 1, so no two indexes or two
// changes get the same generation. Relaxed order is enough because only the uniqueness of each
// fetch_add result matters.
uint64_t FtsIndex::fresh_generation() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

FtsIndex FtsIndex::build(const DocStore& store, std::string_view field,
                         std::string_view tokenizer) {
  // Reserving store.size() is an upper bound: documents without a string field are skipped below.
  FtsIndex index{std::string(tokenizer)};
  index.docs_.reserve(store.size());
  index.id_seqs_.reserve(store.size());
  uint64_t total_tokens = 0;
  for (size_t pos = 0; pos < store.size(); ++pos) {
    const Json* v = store.field(pos, field);
    if (v == nullptr || !v->is_string()) continue;
    // update_mean is false here, so the mean is computed once from the token total at the end and
    // not updated after each document.
    index.index_text(store.doc(pos).id, v->as_string(), false);
    // index_text has just taken next_seq_ - 1, even if take_seq renumbered first, so this reads
    // the entry it made.
    total_tokens += index.docs_[index.next_seq_ - 1].len;
  }
  index.avg_doc_len_ = index.doc_count_ == 0
                           ? 0.0f
                           : static_cast<float>(static_cast<double>(total_tokens) /
                                                static_cast<double>(index.doc_count_));
  return index;
}

uint32_t FtsIndex::take_seq() {
  // Renumbering happens only when the next seq would be the largest uint32_t; afterwards next_seq_
  // is the live entry count, so new seqs stay above every existing one.
  if (next_seq_ == std::numeric_limits<uint32_t>::max()) renumber();
  return next_seq_++;
}

void FtsIndex::renumber() {
  std::vector<uint32_t> old;
  old.reserve(docs_.size());
  for (const auto& [seq, entry] : docs_) old.push_back(seq);
  std::sort(old.begin(), old.end());
  // Old seqs ascending map to 0, 1, ...: every ascending list stays ascending.
  auto renumbered = [&](uint32_t seq) {
    // The new seq is the old one's rank among live seqs. For example, live seqs {3, 9, 40} become
    // {0, 1, 2}, and the lookup relies on every seq in a posting still being live.
    return static_cast<uint32_t>(std::lower_bound(old.begin(), old.end(), seq) - old.begin());
  };
  for (auto& [term, t] : terms_) {
    for (uint32_t& s : t.seqs) s = renumbered(s);
  }
  for (auto& [id, seqs] : id_seqs_) {
    for (uint32_t& s : seqs) s = renumbered(s);
  }
  std::unordered_map<uint32_t, Entry> docs;
  docs.reserve(docs_.size());
  // Entries are moved, not copied, so the Term pointers they hold stay valid; the Term nodes
  // themselves are untouched.
  for (auto& [seq, entry] : docs_) docs.emplace(renumbered(seq), std::move(entry));
  docs_ = std::move(docs);
  // The new seqs run from 0 to old.size() - 1, so old.size() is the next free number.
  next_seq_ = static_cast<uint32_t>(old.size());
}

void FtsIndex::index_text(std::string_view id, std::string_view text, bool update_mean) {
  std::vector<std::string> tokens = tokenize_with(text, tokenizer_);
  // Every index change gets a new generation, so callers that cache per-generation results see
  // this one as different.
  generation_ = fresh_generation();
  // The seq is larger than every seq already in any posting, so appending it below keeps each
  // Term's seqs ascending without sorting.
  const uint32_t seq = take_seq();
  Entry& entry = docs_[seq];
  entry.id = std::string(id);
  entry.len = static_cast<uint32_t>(tokens.size());
  entry.hashed = true;
  entry.text_hash = text_hash(text);
  // An id indexed again gets a second seq here, and its earlier entries stay; id_seqs_ keeps the
  // seqs ascending because new seqs only grow.
  id_seqs_[entry.id].push_back(seq);
  if (update_mean) {
    const double n = static_cast<double>(doc_count_);
    // Running mean over n + 1 documents. For example, n = 2 with a mean of 5 and a new length of 8
    // gives (8 + 10) / 3 = 6.
    avg_doc_len_ =
        static_cast<float>((static_cast<double>(entry.len) + n * avg_doc_len_) / (n + 1));
  }
  ++doc_count_;
  // Distinct terms with their counts: equal tokens are adjacent once sorted.
  std::vector<std::string_view> sorted(tokens.begin(), tokens.end());
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i + 1;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    // Lookup is by string_view and the key is copied only when the term is new; the sorted views
    // point into tokens, which lives until the end of the function.
    auto it = terms_.find(sorted[i]);
    if (it == terms_.end()) it = terms_.emplace(std::string(sorted[i]), Term{}).first;
    Term& t = it->second;
    ++t.df;
    // tfs stays parallel to seqs: position k of both describes the same document.
    t.seqs.push_back(seq);
    t.tfs.push_back(static_cast<uint32_t>(j - i));
    // Each distinct term is recorded once per entry, which lets drop_entry undo exactly these
    // postings and df counts.
    entry.terms.push_back(&t);
    i = j;
  }
}

void FtsIndex::add_doc(std::string_view id, const Json* value) {
  if (value == nullptr || !value->is_string()) return;
  index_text(id, value->as_string(), true);
}

void FtsIndex::remove_doc(std::string_view id, const Json* value) {
  if (value == nullptr || !value->is_string()) return;
  auto ids = id_seqs_.find(id);
  if (ids == id_seqs_.end()) return;
  std::vector<uint32_t>& seqs = ids->second;
  const uint64_t hash = text_hash(value->as_string());
  // Without a hash match, the oldest entry is removed. Entries read from JSON have hashed false
  // and never match. The list is never empty, because an empty list is erased from id_seqs_.
  uint32_t seq = seqs.front();
  for (uint32_t s : seqs) {
    const Entry& e = docs_.at(s);
    if (e.hashed && e.text_hash == hash) {
      seq = s;
      break;
    }
  }
  // The entry leaves id_seqs_ before drop_entry runs, so id_to_seq and doc_lens in later JSON name
  // the remaining latest seq.
  seqs.erase(std::find(seqs.begin(), seqs.end(), seq));
  if (seqs.empty()) id_seqs_.erase(ids);
  drop_entry(seq);
}

void FtsIndex::drop_entry(uint32_t seq) {
  generation_ = fresh_generation();
  auto it = docs_.find(seq);
  const Entry& e = it->second;
  const uint64_t n = doc_count_;
  if (n == 0) {
    avg_doc_len_ = 0;
  } else {
    doc_count_ = n - 1;
    // The mean is taken back out of the total. For example, n = 3 with a mean of 6 and a removed
    // length of 8 gives (18 - 8) / 2 = 5; the last document leaves 0.
    avg_doc_len_ = n == 1 ? 0.0f
                          : static_cast<float>((static_cast<double>(n) * avg_doc_len_ - e.len) /
                                               static_cast<double>(n - 1));
  }
  for (Term* t : e.terms) {
    // Postings are ascending, so a binary search finds the seq's slot. The same offset is erased
    // from tfs first, while the iterator into seqs is still valid.
    auto at = std::lower_bound(t->seqs.begin(), t->seqs.end(), seq);
    if (at != t->seqs.end() && *at == seq) {
      t->tfs.erase(t->tfs.begin() + (at - t->seqs.begin()));
      t->seqs.erase(at);
    }
    // A Term whose postings become empty stays in terms_, and df stops at 0 instead of wrapping.
    if (t->df > 0) --t->df;
  }
  docs_.erase(it);
}

std::vector<FtsIndex::Candidate> FtsIndex::candidates_by_seq(const std::vector<std::string>& terms,
                                                             bool require_all) const {
  std::vector<const Term*> lists;
  lists.reserve(terms.size());
  for (const std::string& term : terms) {
    auto it = terms_.find(term);
    lists.push_back(it == terms_.end() ? nullptr : &it->second);
  }
  std::vector<uint32_t> seqs;
  if (require_all) {
    auto length = [](const Term* t) { return t == nullptr ? size_t{0} : t->seqs.size(); };
    // Shortest lists first: an unknown term counts as length 0, so it comes to the front and ends
    // the search at once, and each intersection starts from the smallest set.
    std::stable_sort(lists.begin(), lists.end(),
                     [&](const Term* a, const Term* b) { return length(a) < length(b); });
    // No terms at all also gives no candidates when every term is required.
    if (lists.empty() || lists.front() == nullptr) return {};
    seqs = lists.front()->seqs;
    // The loop stops as soon as the intersection is empty. Every later list is non-null here,
    // because a null list would have sorted to the front.
    for (size_t i = 1; i < lists.size() && !seqs.empty(); ++i) {
      seqs =
          simd::intersect(seqs.data(), seqs.size(), lists[i]->seqs.data(), lists[i]->seqs.size());
    }
  } else {
    for (const Term* t : lists) {
      if (t != nullptr) seqs.insert(seqs.end(), t->seqs.begin(), t->seqs.end());
    }
    // In any-term mode the postings are concatenated, then sorted and deduplicated, so a document
    // holding several query terms appears once per seq.
    std::sort(seqs.begin(), seqs.end());
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  }
  std::vector<Candidate> out;
  out.reserve(seqs.size());
  for (uint32_t s : seqs) {
    auto it = docs_.find(s);
    // The id pointer points into docs_ and stays valid only until the index next changes; a seq
    // with no entry is skipped.
    if (it != docs_.end()) out.push_back({&it->second.id, s, it->second.len});
  }
  return out;
}

std::vector<FtsIndex::Candidate> FtsIndex::candidates(const std::vector<std::string>& terms,
                                                      bool require_all) const {
  std::vector<Candidate> out = candidates_by_seq(terms, require_all);
  // Seqs ascend, so a stable sort by id leaves each id's seqs ascending.
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return *a.id < *b.id; });
  return out;
}

std::vector<std::string> FtsIndex::posting_candidates(const std::vector<std::string>& terms,
                                                      bool require_all) const {
  std::vector<std::string> ids;
  // The same id appears once for each of its entries that matches.
  for (const Candidate& c : candidates(terms, require_all)) ids.push_back(*c.id);
  return ids;
}

FtsIndex::Scorer FtsIndex::scorer(const std::vector<std::string>& terms, bool require_all,
                                  const FtsCorpus* corpus) const {
  Scorer s;
  s.index_ = this;
  s.require_all_ = require_all;
  s.terms_.reserve(terms.size());
  for (const std::string& term : terms) {
    auto it = terms_.find(term);
    // Term pointers are taken now, so the Scorer holds addresses inside this index and must not be
    // used after the index changes.
    s.terms_.push_back(it == terms_.end() ? nullptr : &it->second);
    if (corpus != nullptr) {
      auto df = corpus->df.find(term);
      // dfs_ is filled only with a corpus and has one slot per query term; score() reads it only
      // when doc_count_ is set.
      s.dfs_.push_back(df == corpus->df.end() ? 0.0 : df->second);
    }
  }
  if (corpus != nullptr) {
    s.doc_count_ = corpus->doc_count;
    s.avg_doc_len_ = corpus->avg_doc_len;
  }
  return s;
}

double FtsIndex::Scorer::score(uint32_t seq) const {
  auto doc = index_->docs_.find(seq);
  // A seq with no entry is scored as a document of length 0.
  return score(seq, doc == index_->docs_.end() ? 0 : doc->second.len);
}

double FtsIndex::Scorer::score(uint32_t seq, uint32_t len) const {
  const FtsIndex& x = *index_;
  // An index with no terms at all scores every document 0.
  if (x.terms_.empty()) return 0;
  const double dl = len;
  const double n = doc_count_ ? *doc_count_ : static_cast<double>(x.doc_count_);
  // The mean length has a floor of 1, so the division below never divides by zero; an empty
  // index's mean of 0 counts as 1.
  const double avgdl = std::max(doc_count_ ? avg_doc_len_ : static_cast<double>(x.avg_doc_len_), 1.0);
  double sum = 0;
  for (size_t i = 0; i < terms_.size(); ++i) {
    const Term* t = terms_[i];
    uint32_t tf = 0;
    if (t != nullptr) {
      // Postings are ascending, so the document's tf is found by binary search; tf stays 0 when
      // the term is unknown, and t is then never dereferenced.
      auto at = std::lower_bound(t->seqs.begin(), t->seqs.end(), seq);
      if (at != t->seqs.end() && *at == seq) tf = t->tfs[at - t->seqs.begin()];
    }
    if (tf == 0) {
      if (require_all_) return 0;
      continue;
    }
    const double df = doc_count_ ? dfs_[i] : t->df;
    // Smoothed idf is never negative. For example, n = 10 and df = 2 give ln((8.5 / 2.5) + 1) = ln
    // 4.4, about 1.48.
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    // For a document of average length, with dl / avgdl = 1 and tf = 1, the fraction is 2.2 / 2.2
    // = 1, so the term adds exactly its idf.
    sum += idf * tf * (kK1 + 1.0) / (tf + kK1 * (1.0 - kB + kB * dl / avgdl));
  }
  return sum;
}

double FtsIndex::bm25_score(std::string_view id, const std::vector<std::string>& terms,
                            bool require_all) const {
  auto ids = id_seqs_.find(id);
  if (ids == id_seqs_.end()) return 0;
  // back() is the id's largest and therefore latest seq.
  return scorer(terms, require_all).score(ids->second.back());
}

uint32_t FtsIndex::df(std::string_view term) const {
  auto it = terms_.find(term);
  return it == terms_.end() ? 0 : it->second.df;
}

std::vector<uint32_t> FtsIndex::post_idx(std::string_view term) const {
  auto it = terms_.find(term);
  return it == terms_.end() ? std::vector<uint32_t>{} : it->second.seqs;
}

void FtsIndex::write_json(JsonWriter& w) const {
  // Postings name ids by seq. When the seqs are not too sparse the ids are copied in seq
  // order into one buffer first: it stays in cache, where the entries do not.
  std::string arena;
  std::vector<size_t> start;
  // The buffer is used only while seqs are at most about four times the live entries, plus 1024;
  // sparser numbering would spend the by_seq slots mostly on gaps.
  if (next_seq_ <= 4 * docs_.size() + 1024) {
    std::vector<const std::string*> by_seq(next_seq_, nullptr);
    // Gaps keep nullptr and produce empty spans. start holds next_seq_ + 1 offsets, so seq s spans
    // [start[s], start[s + 1]).
    for (const auto& [seq, e] : docs_) by_seq[seq] = &e.id;
    start.reserve(size_t{next_seq_} + 1);
    for (const std::string* id : by_seq) {
      start.push_back(arena.size());
      if (id != nullptr) arena += *id;
    }
    start.push_back(arena.size());
  }
  auto id_of = [&](uint32_t seq) -> std::string_view {
    if (start.empty()) return docs_.at(seq).id;
    return std::string_view(arena).substr(start[seq], start[seq + 1] - start[seq]);
  };
  w.begin_object();
  w.key("tokenizer");
  w.string(tokenizer_);
  w.key("postings");
  w.begin_object();
  for (const auto& [term, t] : terms_) {
    w.key(term);
    w.begin_array();
    for (size_t i = 0; i < t.seqs.size(); ++i) {
      w.begin_array();
      w.string(id_of(t.seqs[i]));
      w.uint(t.tfs[i]);
      w.end_array();
    }
    w.end_array();
  }
  w.end_object();
  w.key("post_idx");
  w.begin_object();
  for (const auto& [term, t] : terms_) {
    w.key(term);
    w.begin_array();
    for (uint32_t s : t.seqs) w.uint(s);
    w.end_array();
  }
  w.end_object();
  w.key("next_seq");
  w.uint(next_seq_);
  w.key("id_to_seq");
  w.begin_object();
  for (const auto& [id, seqs] : id_seqs_) {
    w.key(id);
    // Only the latest seq of each id is written, and doc_lens below uses the same one; an id
    // indexed twice loses its older entry's seq and length here.
    w.uint(seqs.back());
  }
  w.end_object();
  w.key("seq_to_id");
  w.begin_object();
  for (const auto& [seq, e] : docs_) {
    w.key(std::to_string(seq));
    w.string(e.id);
  }
  w.end_object();
  w.key("doc_count");
  w.uint(doc_count_);
  w.key("avg_doc_len");
  w.f32(avg_doc_len_);
  w.key("df");
  w.begin_object();
  for (const auto& [term, t] : terms_) {
    w.key(term);
    w.uint(t.df);
  }
  w.end_object();
  w.key("doc_lens");
  w.begin_object();
  for (const auto& [id, seqs] : id_seqs_) {
    w.key(id);
    w.uint(docs_.at(seqs.back()).len);
  }
  w.end_object();
  w.end_object();
}

namespace {

Result<uint32_t> read_u32(JsonElement e, std::string_view what) {
  NIMB_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(e, what));
  // Values above the uint32 range are rejected instead of being cut down.
  if (v > std::numeric_limits<uint32_t>::max()) return bad(std::string(what) + " out of range");
  return static_cast<uint32_t>(v);
}

Result<simdjson::dom::object> read_object(JsonElement e, std::string_view what) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return bad(std::string(what) + " is not an object");
  return o;
}

Result<simdjson::dom::array> read_array(JsonElement e, std::string_view what) {
  simdjson::dom::array a;
  if (e.get_array().get(a)) return bad(std::string(what) + " is not an array");
  return a;
}

}  // namespace

Result<FtsIndex> FtsIndex::from_element(JsonElement e) {
  static constexpr std::string_view kKeys[] = {"tokenizer", "postings",  "post_idx",  "next_seq",
                                               "id_to_seq", "seq_to_id", "doc_count", "avg_doc_len",
                                               "df",        "doc_lens"};
  constexpr size_t kCount = std::size(kKeys);
  NIMB_ASSIGN_OR_RETURN(simdjson::dom::object root, read_object(e, "full-text index"));
  // member[i] holds the value for kKeys[i], so the fixed indices below follow that array's order.
  JsonElement member[kCount];
  bool present[kCount] = {};
  for (auto field : root) {
    for (size_t i = 0; i < kCount; ++i) {
      // Keys not in kKeys are ignored, and each known key may appear only once.
      if (field.key != kKeys[i]) continue;
      if (present[i]) return bad("repeated key " + std::string(kKeys[i]));
      present[i] = true;
      member[i] = field.value;
    }
  }
  for (size_t i = 0; i < kCount; ++i) {
    if (!present[i]) return bad("missing key " + std::string(kKeys[i]));
  }

  NIMB_ASSIGN_OR_RETURN(std::string_view tokenizer, read_string(member[0], "tokenizer"));
  FtsIndex x{std::string(tokenizer)};
  NIMB_ASSIGN_OR_RETURN(x.next_seq_, read_u32(member[3], "next_seq"));
  NIMB_ASSIGN_OR_RETURN(x.doc_count_, read_unsigned(member[6], "doc_count"));
  NIMB_ASSIGN_OR_RETURN(x.avg_doc_len_, read_f32(member[7], "avg_doc_len"));

  // Documents: seq_to_id is the authority; id_to_seq and doc_lens must agree with it.
  NIMB_ASSIGN_OR_RETURN(simdjson::dom::object seq_to_id, read_object(member[5], "seq_to_id"));
  for (auto field : seq_to_id) {
    uint32_t seq = 0;
    auto [end, ec] = std::from_chars(field.key.data(), field.key.data() + field.key.size(), seq);
    // The whole key must be digits of one uint32: an empty key, trailing text or overflow is
    // rejected.
    if (ec != std::errc() || end != field.key.data() + field.key.size() || field.key.empty()) {
      return bad("seq_to_id key is not a number");
    }
    if (seq >= x.next_seq_) return bad("a seq at or past next_seq");
    NIMB_ASSIGN_OR_RETURN(std::string_view id, read_string(field.value, "document id"));
    auto [it, fresh] = x.docs_.try_emplace(seq);
    if (!fresh) return bad("repeated seq");
    it->second.id = std::string(id);
  }
  if (x.docs_.size() != x.doc_count_) return bad("doc_count is not the number of documents");
  // id_seqs_ is rebuilt from seq_to_id and then sorted, because docs_ iterates in no particular
  // order.
  for (const auto& [seq, entry] : x.docs_) x.id_seqs_[entry.id].push_back(seq);
  for (auto& [id, seqs] : x.id_seqs_) std::sort(seqs.begin(), seqs.end());
  NIMB_ASSIGN_OR_RETURN(simdjson::dom::object id_to_seq, read_object(member[4], "id_to_seq"));
  size_t ids = 0;
  for (auto field : id_to_seq) {
    NIMB_ASSIGN_OR_RETURN(uint32_t seq, read_u32(field.value, "id_to_seq"));
    auto it = x.id_seqs_.find(field.key);
    // id_to_seq must name the latest (largest) seq of each id, matching what write_json writes.
    if (it == x.id_seqs_.end() || it->second.back() != seq) return bad("id_to_seq disagrees");
    ++ids;
  }
  if (ids != x.id_seqs_.size()) return bad("id_to_seq misses a document");
  NIMB_ASSIGN_OR_RETURN(simdjson::dom::object doc_lens, read_object(member[9], "doc_lens"));
  for (auto field : doc_lens) {
    NIMB_ASSIGN_OR_RETURN(uint32_t len, read_u32(field.value, "doc_lens"));
    auto it = x.id_seqs_.find(field.key);
    if (it == x.id_seqs_.end()) return bad("doc_lens names an unknown document");
    // Only one length per id is stored, so every entry of that id takes it. Entries of ids not
    // listed keep length 0.
    for (uint32_t s : it->second) x.docs_[s].len = len;
  }

  // Terms: post_idx ascending seqs of known documents, postings agreeing entry by entry.
  NIMB_ASSIGN_OR_RETURN(simdjson::dom::object post_idx, read_object(member[2], "post_idx"));
  for (auto field : post_idx) {
    NIMB_ASSIGN_OR_RETURN(simdjson::dom::array list, read_array(field.value, "post_idx"));
    // A term is created on first sight; a term that already has seqs means its key came a second
    // time.
    Term& t = x.terms_[std::string(field.key)];
    if (!t.seqs.empty()) return bad("repeated term");
    for (JsonElement s : list) {
      NIMB_ASSIGN_OR_RETURN(uint32_t seq, read_u32(s, "post_idx"));
      if (!t.seqs.empty() && seq <= t.seqs.back()) return bad("post_idx is not ascending");
      auto doc = x.docs_.find(seq);
      if (doc == x.docs_.end()) return bad("post_idx names no document");
      t.seqs.push_back(seq);
      // Entries loaded here get their Term pointers only from post_idx, which drop_entry later
      // relies on.
      doc->second.terms.push_back(&t);
    }
  }
  NIMB_ASSIGN_OR_RETURN(simdjson::dom::object postings, read_object(member[1], "postings"));
  for (auto field : postings) {
    NIMB_ASSIGN_OR_RETURN(simdjson::dom::array list, read_array(field.value, "postings"));
    auto it = x.terms_.find(std::string(field.key));
    if (it == x.terms_.end()) {
      if (list.size() != 0) return bad("postings of a term without post_idx");
      continue;
    }
    Term& t = it->second;
    // An empty tfs shows that this term's postings have not been read yet.
    if (list.size() != t.seqs.size() || !t.tfs.empty())
      return bad("postings disagree with post_idx");
    for (JsonElement pair : list) {
      NIMB_ASSIGN_OR_RETURN(simdjson::dom::array p, read_array(pair, "posting"));
      if (p.size() != 2) return bad("a posting is not a pair");
      NIMB_ASSIGN_OR_RETURN(std::string_view id, read_string(p.at(0).value_unsafe(), "posting id"));
      NIMB_ASSIGN_OR_RETURN(uint32_t tf, read_u32(p.at(1).value_unsafe(), "posting tf"));
      // The tf of the k-th pair belongs to the k-th seq of post_idx. The k-th pair's id must be
      // that seq's document, and at() cannot fail because post_idx seqs were checked to exist.
      if (x.docs_.at(t.seqs[t.tfs.size()]).id != id) return bad("postings disagree with post_idx");
      t.tfs.push_back(tf);
    }
  }
  // Every term from post_idx must also have postings with the same number of pairs.
  for (const auto& [term, t] : x.terms_) {
    if (t.tfs.size() != t.seqs.size()) return bad("post_idx of a term without postings");
  }
  NIMB_ASSIGN_OR_RETURN(simdjson::dom::object df, read_object(member[8], "df"));
  for (auto field : df) {
    NIMB_ASSIGN_OR_RETURN(uint32_t v, read_u32(field.value, "df"));
    // A df key without post_idx creates a term that has a df but no postings.
    x.terms_[std::string(field.key)].df = v;
  }
  return x;
}

}  // namespace nimb
