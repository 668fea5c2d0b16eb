// Single-query execution: the query vector, the allow-set from inverted indexes, the linear
// candidate window, exact scoring into a bounded heap, telemetry; and group-by on top.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "engine/collection.h"
#include "query/doc_filter.h"
#include "index/fulltext/tokenizer.h"
#include "query/allow_set.h"
#include "query/ann.h"
#include "index/vector_index.h"
#include "query/scan.h"
#include "query/scoring.h"
#include "query/simd.h"
#include "util/parallel.h"
#include "model/json_writer.h"

namespace nimb {
namespace {

// The top k hits seen so far: a heap with the worst hit on top. A hit is better when its
// score is higher, or equal and earlier in collection order, so the result equals a stable
// sort of all scores. NaN ranks below every number.
class TopK {
 public:
  TopK(uint64_t k, size_t candidates) : k_(k) {
    heap_.reserve(static_cast<size_t>(std::min<uint64_t>(k, candidates)));
  }

  // Whether this hit would be kept (candidates may arrive in any order).
  bool admits(size_t position, double score) const {
    if (k_ == 0) return false;
    if (heap_.size() < k_) return true;
    return Better{}(ScoredPosition{position, score}, heap_.front());
  }
  // True when the top k is full and score is strictly below its worst: never admitted.
  bool below_worst(double score) const {
    return k_ > 0 && heap_.size() == k_ && key(score) < key(heap_.front().score);
  }
  // Only after admits() returned true.
  void push(size_t position, double score) {
    if (heap_.size() == k_) {
      std::pop_heap(heap_.begin(), heap_.end(), Better{});
      heap_.pop_back();
    }
    heap_.push_back({position, score});
    std::push_heap(heap_.begin(), heap_.end(), Better{});
  }
  std::vector<ScoredPosition> take_sorted() {
    std::sort(heap_.begin(), heap_.end(), Better{});
    return std::move(heap_);
  }

 private:
  static double key(double s) { return std::isnan(s) ? -std::numeric_limits<double>::infinity() : s; }
  // Used as the heap's "less", so the heap's maximum, on top, is the worst hit.
  struct Better {
    bool operator()(const ScoredPosition& a, const ScoredPosition& b) const {
      const double ka = key(a.score), kb = key(b.score);
      if (ka != kb) return ka > kb;
      return a.position < b.position;
    }
  };

  uint64_t k_;
  std::vector<ScoredPosition> heap_;
};

// The stored index_param of the vector column named name, else of the scalar field.
const Json* index_param_of(const CollectionSchema& schema, std::string_view name) {
  if (const VectorSchema* v = schema.find_vector(name)) {
    return v->index_param ? &*v->index_param : nullptr;
  }
  if (const FieldSchema* f = schema.find_field(name)) {
    return f->index_param ? &*f->index_param : nullptr;
  }
  return nullptr;
}

struct QueryVector {
  bool dense = true;
  std::vector<float> values;
  SparseVector sparse;
};

bool radius_keeps(const ScanPlan& plan, double score, uint32_t metric) {
  if (!plan.has_radius) return true;
  return metric == kMetricL2 ? score <= plan.radius : score >= plan.radius;
}

// Scores nb rows of dim floats through the row kernels with exactly score()'s per-metric
// arithmetic, the query's squared norm qq hoisted for cosine; norms is scratch of nb floats.
void score_rows(const float* q, size_t common, float qq, uint32_t metric, const float* rows,
                size_t nb, size_t dim, float* scores, float* norms) {
  if (metric == kMetricL2) {
    simd::l2sq_rows(q, rows, nb, dim, common, scores);
    for (size_t i = 0; i < nb; ++i) scores[i] = -scores[i];
  } else if (metric == kMetricCosine) {
    simd::dot_rows(q, rows, nb, dim, common, scores);
    simd::sqnorm_rows(rows, nb, dim, dim, norms);
    const float qnorm = std::sqrt(qq);
    for (size_t i = 0; i < nb; ++i) {
      scores[i] =
          (qq == 0.0f || norms[i] == 0.0f) ? 0.0f : scores[i] / (qnorm * std::sqrt(norms[i]));
    }
  } else {
    simd::dot_rows(q, rows, nb, dim, common, scores);
  }
}

// The exact pass: every document of the window [begin, end) that the allow-set admits
// (all when null) with an entry in the column, scored from its stored vector; the filter
// runs only for hits that would enter the top k.
// An exact pass over at least this many floats is split over the worker pool, in runs of at
// least kParallelMinBlocks blocks (docs/search.md has the measurements).
constexpr size_t kParallelScanFloats = size_t{1} << 21;
constexpr size_t kParallelMinBlocks = 16;
// A filter evaluated over every document splits into runs of at least this many.
constexpr size_t kParallelFilterDocs = 16384;

// Runs scan(begin, end, part) over [0, count) in `parts` runs whose bounds are multiples of
// unit (one run on the calling thread when parts <= 1), each into its own top k, and merges
// them into *top. A hit ranks by (score, position), a total order, so the merged top k is
// the one run's whatever the split.
template <typename Scan>
void scan_in_parts(size_t count, size_t unit, unsigned parts, uint64_t topk, TopK* top, Scan&& scan) {
  if (parts <= 1) {
    scan(size_t{0}, count, *top);
    return;
  }
  std::vector<TopK> tops(parts, TopK(topk, count));
  const size_t step = ((count + unit - 1) / unit + parts - 1) / parts * unit;
  worker_pool().run(parts, [&](size_t t) {
    const size_t b = std::min(count, t * step), e = std::min(count, b + step);
    if (b < e) scan(b, e, tops[t]);
  });
  for (TopK& part : tops) {
    for (const ScoredPosition& h : part.take_sorted()) {
      if (top->admits(h.position, h.score)) top->push(h.position, h.score);
    }
  }
}

struct ExactScan {
  const DocStore& store;
  std::string_view field;
  const QueryVector& qv;
  uint64_t topk;
  const ScanPlan& plan;
  uint32_t metric;
  const DocFilter& doc_filter;
  const AllowSet* allow;
  size_t begin;
  size_t end;
  size_t candidates;  // how many documents the window and allow-set leave
};

std::vector<ScoredPosition> exact_scan(const ExactScan& s) {
  const DocStore& store_ = s.store;
  const QueryVector& qv = s.qv;
  const uint64_t topk = s.topk;
  const ScanPlan& plan = s.plan;
  const uint32_t metric = s.metric;
  const DocFilter& doc_filter = s.doc_filter;
  const AllowSet* allow = s.allow;
  const size_t begin = s.begin, end = s.end, candidates = s.candidates;
  const bool whole = begin == 0 && end == store_.size();
  auto allowed = [&](size_t pos) { return allow == nullptr || allow->contains(pos); };
  TopK top(topk, candidates);
  const VectorColumn* column = store_.column(s.field);
  if (topk == 0 || candidates == 0 || column == nullptr) return {};
  // A column keeps its entries in storage order, not collection order: each one's position
  // is checked against the window unless the window is the whole collection.
  auto in_window = [&](uint32_t pos) {
    return pos != VectorColumn::kDead && (whole || (pos >= begin && pos < end));
  };
  // The filter is pure, so it only needs to run for hits that would enter the top k: the
  // kept set is the same as filtering every candidate first.
  auto offer = [&](size_t pos, double score) {
    if (!radius_keeps(plan, score, metric) || !top.admits(pos, score)) return;
    if (!doc_filter.matches(store_.doc(pos))) return;
    top.push(pos, score);
  };

  if (!qv.dense) {
    for (size_t i = 0; i < column->other_count(); ++i) {
      const uint32_t pos = column->other_position(i);
      if (!in_window(pos) || !allowed(pos)) continue;
      const auto* s = std::get_if<SparseVector>(&column->other(i));
      if (s == nullptr) continue;
      // Sparse scores are similarities whatever the column's metric: a radius is a floor.
      const double score = sparse_score(qv.sparse, *s);
      if (plan.has_radius && !(score >= plan.radius)) continue;
      if (!top.admits(pos, score) || !doc_filter.matches(store_.doc(pos))) continue;
      top.push(pos, score);
    }
    return top.take_sorted();
  }

  const float* qp = qv.values.data();
  const size_t nq = qv.values.size();
  const size_t dim = column->dim();
  const size_t common = std::min(nq, dim);
  // Blocks of rows go through the kernel in one call; the per-metric arithmetic is exactly
  // score()'s, with the query's norm hoisted for cosine.
  constexpr size_t kBlock = 256;
  static_assert(RowMatrix::kBlockRows % kBlock == 0);
  float scores[kBlock];
  float norms[kBlock];
  const float qq = metric == kMetricCosine ? simd::dot(qp, qp, nq) : 0.0f;
  if (allow) {
    // Only the admitted documents' float rows are scored: gathered a block at a time into
    // one buffer, so the same kernels score them. Encoded and other entries are scored by
    // the passes below.
    const uint32_t c = store_.column_index(s.field);
    const std::vector<uint32_t>& positions = allow->positions();
    const auto lo = std::lower_bound(positions.begin(), positions.end(), static_cast<uint32_t>(begin));
    const auto hi = std::lower_bound(lo, positions.end(), static_cast<uint32_t>(end));
    // Admitted positions [b, e) into part's own top k.
    auto scan_admitted = [&](std::vector<uint32_t>::const_iterator b,
                             std::vector<uint32_t>::const_iterator e, TopK& part) {
      std::vector<float> gathered(kBlock * dim);
      uint32_t block_pos[kBlock];
      float part_scores[kBlock];
      float part_norms[kBlock];
      constexpr ptrdiff_t kAhead = 8;
      size_t nb = 0;
      auto flush = [&] {
        score_rows(qp, common, qq, metric, gathered.data(), nb, dim, part_scores, part_norms);
        for (size_t i = 0; i < nb; ++i) {
          if (part.below_worst(part_scores[i])) continue;
          const double sc = static_cast<double>(part_scores[i]);
          if (!radius_keeps(plan, sc, metric) || !part.admits(block_pos[i], sc)) continue;
          if (!doc_filter.matches(store_.doc(block_pos[i]))) continue;
          part.push(block_pos[i], sc);
        }
        nb = 0;
      };
      for (auto it = b; it != e; ++it) {
        if (e - it > kAhead) store_.prefetch_doc(*(it + kAhead));
        const VectorRef* ref = store_.doc(*it).vector(c);
        if (ref == nullptr || VectorColumn::store_of(ref->index) != kRowF32) continue;
        const float* row = column->row(VectorColumn::slot_of(ref->index));
        std::copy(row, row + dim, gathered.data() + nb * dim);
        block_pos[nb++] = *it;
        if (nb == kBlock) flush();
      }
      if (nb > 0) flush();
    };
    // Many admitted documents split over the worker pool, as the whole pass does below.
    const size_t count = static_cast<size_t>(hi - lo);
    const unsigned parts =
        count * dim >= kParallelScanFloats ? worker_count(count / (kParallelMinBlocks * kBlock)) : 1;
    scan_in_parts(count, 1, parts, topk, &top, [&](size_t b, size_t e, TopK& part) {
      scan_admitted(lo + static_cast<ptrdiff_t>(b), lo + static_cast<ptrdiff_t>(e), part);
    });
  } else {
    const size_t rows = column->row_count();
    // Rows [r0, r1) (whole blocks) into part's own top k.
    auto scan_rows = [&](size_t r0, size_t r1, TopK& part) {
      float part_scores[kBlock];
      float part_norms[kBlock];
      for (size_t r = r0; r < r1; r += kBlock) {
        // Blocks never cross a chunk: chunks hold a multiple of kBlock rows.
        const size_t nb = std::min(kBlock, r1 - r);
        score_rows(qp, common, qq, metric, column->row(r), nb, dim, part_scores, part_norms);
        for (size_t i = 0; i < nb; ++i) {
          // A score below the current k-th cannot enter, whatever its position.
          if (part.below_worst(part_scores[i])) continue;
          const uint32_t pos = column->row_position(r + i);
          if (!in_window(pos)) continue;
          const double sc = static_cast<double>(part_scores[i]);
          if (!radius_keeps(plan, sc, metric) || !part.admits(pos, sc)) continue;
          if (!doc_filter.matches(store_.doc(pos))) continue;
          part.push(pos, sc);
        }
      }
    };
    // A large pass is split over the worker pool in runs of whole blocks.
    const size_t blocks = (rows + kBlock - 1) / kBlock;
    const unsigned parts =
        rows * dim >= kParallelScanFloats ? worker_count(blocks / kParallelMinBlocks) : 1;
    scan_in_parts(rows, kBlock, parts, topk, &top, scan_rows);
  }
  // Encoded rows: each block is decoded into floats, then scored and offered as float rows
  // are, so a score equals score() over the decoded vector. A decoded block of at most 32 KiB
  // stays in the first-level cache between its writing and its scoring; a power of two of
  // rows never crosses a chunk.
  const size_t decoded_rows =
      std::bit_floor(std::clamp<size_t>(8192 / std::max<size_t>(dim, 1), 1, kBlock));
  std::vector<float> decoded_block;
  for (RowEncoding e : {kRowInt8, kRowFp16, kRowInt4}) {
    const RowMatrix& m = column->matrix(e);
    if (m.size() > 0) decoded_block.resize(decoded_rows * dim);
    for (size_t r = 0; r < m.size(); r += decoded_rows) {
      const size_t nb = std::min(decoded_rows, m.size() - r);
      column->decode_rows(e, r, nb, decoded_block.data());
      score_rows(qp, common, qq, metric, decoded_block.data(), nb, dim, scores, norms);
      for (size_t i = 0; i < nb; ++i) {
        if (top.below_worst(scores[i])) continue;
        const uint32_t pos = m.position(r + i);
        if (!in_window(pos) || (allow && !allowed(pos))) continue;
        offer(pos, static_cast<double>(scores[i]));
      }
    }
  }
  // Dense entries outside the matrices (other lengths and packings): decoded one by one.
  std::vector<float> decoded;
  for (size_t i = 0; i < column->other_count(); ++i) {
    const uint32_t pos = column->other_position(i);
    if (!in_window(pos) || !allowed(pos)) continue;
    decoded.clear();
    if (!decode_dense_f32_into(column->other(i), &decoded)) continue;
    offer(pos, static_cast<double>(score(qp, nq, decoded.data(), decoded.size(), metric)));
  }
  return top.take_sorted();
}


// A visit of a graph walk or an IVF probe costs about this many exactly scored rows (a
// gathered row scores in about 50 ns at 128 dimensions, a visit about 160 ns).
constexpr double kExactPerVisit = 3.0;

void count_linear(QueryTelemetry& t, size_t candidates) {
  t.ann_linear_query_count.fetch_add(1, std::memory_order_relaxed);
  t.ann_candidates_scanned_total.fetch_add(candidates, std::memory_order_relaxed);
  t.raise_candidates_max(candidates);
  push_recent(t.recent_all, candidates);
  push_recent(t.recent_linear, candidates);
}

// The documents a filter admits that have an entry in the column, exactly: the allow-set of
// the indexed equalities when nothing else is asked, else every candidate the filter passes.
AllowSet admitted_positions(const DocStore& store, const StringMap<InvertedIndex>& indexes,
                            const StringMap<Json>* equality, const CompiledFilter& filter,
                            const DocFilter& doc_filter, uint32_t column) {
  const bool parsed = filter.state == CompiledFilter::State::kParsed && !filter.expr.empty();
  const std::optional<AllowSet> base =
      compute_allow_set(store, indexes, equality, parsed ? &filter.expr : nullptr);
  // The allow-set is exact when every equality has an index and there is no other condition.
  bool exact = base.has_value() && filter.state != CompiledFilter::State::kInvalid && !parsed;
  if (exact && equality != nullptr) {
    for (const auto& [name, value] : *equality) exact = exact && indexes.count(name) > 0;
  }
  std::vector<uint32_t> out;
  auto consider = [&](size_t pos) {
    const StoredDoc& d = store.doc(pos);
    if (d.vector(column) == nullptr) return;
    if (exact || doc_filter.matches(d)) out.push_back(static_cast<uint32_t>(pos));
  };
  if (base) {
    for (uint32_t pos : base->positions()) consider(pos);
    return AllowSet(std::move(out));
  }
  // Every document is evaluated: a large collection splits into runs on the worker pool,
  // concatenated in order.
  const size_t n = store.size();
  auto evaluate = [&](size_t b, size_t e, std::vector<uint32_t>* into) {
    for (size_t pos = b; pos < e; ++pos) {
      store.prefetch_fields(pos + 32);
      const StoredDoc& d = store.doc(pos);
      if (d.vector(column) != nullptr && doc_filter.matches(d)) into->push_back(static_cast<uint32_t>(pos));
    }
  };
  const unsigned parts = worker_count(n / kParallelFilterDocs);
  if (parts <= 1) {
    evaluate(0, n, &out);
    return AllowSet(std::move(out));
  }
  std::vector<std::vector<uint32_t>> runs(parts);
  const size_t step = (n + parts - 1) / parts;
  worker_pool().run(parts, [&](size_t t) {
    const size_t b = std::min(n, t * step);
    evaluate(b, std::min(n, b + step), &runs[t]);
  });
  for (const std::vector<uint32_t>& r : runs) out.insert(out.end(), r.begin(), r.end());
  return AllowSet(std::move(out));
}

// Generator candidates in candidate order with their exact scores: the radius, the filter
// and the top k, equal scores in candidate order.
std::vector<ScoredPosition> rank_candidates(const DocStore& store, const std::vector<ScoredPosition>& hits,
                                            uint64_t topk, const ScanPlan& plan, uint32_t metric,
                                            const DocFilter& filter) {
  TopK top(topk, hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    const double s = hits[i].score;
    if (!radius_keeps(plan, s, metric) || !top.admits(i, s)) continue;
    if (!filter.matches(store.doc(hits[i].position))) continue;
    top.push(i, s);
  }
  std::vector<ScoredPosition> ranked = top.take_sorted();
  for (ScoredPosition& r : ranked) r.position = hits[r.position].position;
  return ranked;
}

// Documents scored exactly from their entry in the column (any dense encoding), in the order
// given; documents without a dense entry are left out.
std::vector<ScoredPosition> score_positions(const DocStore& store, const std::vector<uint32_t>& docs,
                                            const std::vector<float>& q, uint32_t metric,
                                            uint32_t column) {
  std::vector<ScoredPosition> hits;
  hits.reserve(docs.size());
  std::vector<float> decoded;
  // Proposed documents are scattered: their records and rows are requested well ahead.
  struct Row {
    const float* v;
    size_t n;
  };
  std::vector<Row> rows(docs.size());
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i + kAhead < docs.size()) store.prefetch_doc(docs[i + kAhead]);
    rows[i].v = store.plain_dense(docs[i], column, &rows[i].n);
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i + kAhead < docs.size() && rows[i + kAhead].v != nullptr) {
      const char* ahead = reinterpret_cast<const char*>(rows[i + kAhead].v);
      const size_t bytes = std::min<size_t>(rows[i + kAhead].n * sizeof(float), 1024);
      for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(ahead + b);
    }
    const uint32_t pos = docs[i];
    const float* v = rows[i].v;
    size_t n = rows[i].n;
    if (v == nullptr) {
      const VectorRef* ref = store.doc(pos).vector(column);
      decoded.clear();
      if (ref == nullptr || !decode_dense_f32_into(store.column(column).get(ref->index), &decoded)) continue;
      v = decoded.data();
      n = decoded.size();
    }
    hits.push_back({pos, static_cast<double>(score(q.data(), q.size(), v, n, metric))});
  }
  return hits;
}

// Proposed documents scored exactly from their entry in the column (any dense encoding).
std::vector<ScoredPosition> score_candidates(const DocStore& store, const std::vector<uint32_t>& docs,
                                             uint64_t topk, const ScanPlan& plan, uint32_t metric,
                                             const DocFilter& filter, const std::vector<float>& q,
                                             uint32_t column) {
  const std::vector<ScoredPosition> hits = score_positions(store, docs, q, metric, column);
  return rank_candidates(store, hits, topk, plan, metric, filter);
}

// Where a generator finds the metadata key: the query's own object overrides the index's.
const Json* metadata_key(const std::optional<Json>& query_param, const Json* index_param,
                         std::string_view key) {
  const Json* from_index = index_param != nullptr && index_param->is_object() ? index_param->find(key) : nullptr;
  if (!query_param) return from_index;
  if (!query_param->is_object()) return nullptr;
  const Json* own = query_param->find(key);
  return own != nullptr ? own : from_index;
}

bool query_names_metadata(const std::optional<Json>& query_param) {
  if (!query_param || !query_param->is_object()) return false;
  for (const auto& [key, value] : query_param->as_object()) {
    if (is_index_metadata_key(key)) return true;
  }
  return false;
}


Doc project_copy(const DocStore& store, const ScoredPosition& hit, const DocProjection& p) {
  Doc out = store.materialize(hit.position, p);
  out.score = hit.score;
  return out;
}

// The terms a full-text query searches an index for, and whether all are required:
// match_string's tokens (all under the "and" operator), else the query string's tokens with
// excluded ones dropped, any required one making every term required.
std::vector<std::string> fts_index_terms(const Query& q, const std::string& tokenizer,
                                         bool* conjunctive) {
  std::vector<std::string> terms;
  auto append = [&](std::string_view text) {
    for (std::string& t : tokenize_with(text, tokenizer)) terms.push_back(std::move(t));
  };
  *conjunctive = false;
  if (q.fts->match_string) {
    append(*q.fts->match_string);
    *conjunctive = fts_operator_is_and(q);
    return terms;
  }
  for (const std::string& token : parse_query_string_tokens(q.fts->query_string.value_or(""))) {
    if (token[0] == '-') continue;
    if (token[0] == '+') {
      *conjunctive = true;
      append(std::string_view(token).substr(1));
    } else {
      append(token);
    }
  }
  return terms;
}

// Full-text hits through the field's index: postings candidates scored by BM25, best first,
// equal scores in byte-wise id order. A bounded heap keeps the top k while the candidates
// are visited in sequence order, so only they are looked up in the store. A document indexed
// under two entries (its id written twice) counts once.
// The query's corpus figures, when it carries them in their shape.
std::optional<FtsCorpus> corpus_of(const Query& q) {
  if (!q.fts_corpus || !q.fts_corpus->is_object()) return std::nullopt;
  const Json* n = q.fts_corpus->find("doc_count");
  const Json* avg = q.fts_corpus->find("avg_doc_len");
  const Json* df = q.fts_corpus->find("df");
  if (n == nullptr || avg == nullptr || df == nullptr || !n->is_number() || !avg->is_number() ||
      !df->is_object()) {
    return std::nullopt;
  }
  FtsCorpus c;
  c.doc_count = n->number_as_double();
  c.avg_doc_len = avg->number_as_double();
  for (const auto& [term, v] : df->as_object()) {
    if (!v.is_number()) return std::nullopt;
    c.df.emplace(term, v.number_as_double());
  }
  return c;
}

std::vector<ScoredPosition> fts_index_hits(const DocStore& store, const FtsIndex& index,
                                           const Query& q, uint64_t topk, const DocFilter& filter) {
  bool conjunctive = false;
  const std::vector<std::string> terms = fts_index_terms(q, index.tokenizer(), &conjunctive);
  if (terms.empty() || topk == 0) return {};
  const std::vector<FtsIndex::Candidate> candidates = index.candidates_by_seq(terms, conjunctive);
  const std::optional<FtsCorpus> corpus = corpus_of(q);
  const FtsIndex::Scorer scorer = index.scorer(terms, conjunctive, corpus ? &*corpus : nullptr);
  struct Hit {
    double score;
    const std::string* id;
    size_t position;
  };
  // The heap's "less": its top is the worst hit kept.
  auto better = [](const Hit& a, const Hit& b) {
    return a.score != b.score ? a.score > b.score : *a.id < *b.id;
  };
  const size_t k = static_cast<size_t>(std::min<uint64_t>(topk, candidates.size()));
  std::vector<Hit> heap;
  heap.reserve(k);
  std::unordered_set<std::string_view> repeated_seen;
  for (const FtsIndex::Candidate& c : candidates) {
    const double score = scorer.score(c.seq, c.len);
    if (!(score > 0)) continue;
    Hit hit{score, c.id, 0};
    if (heap.size() == k && !better(hit, heap.front())) continue;
    if (index.indexed_more_than_once(*c.id) && !repeated_seen.insert(*c.id).second) continue;
    const std::optional<size_t> pos = store.position_of(*c.id);
    if (!pos || !filter.matches(store.doc(*pos))) continue;
    hit.position = *pos;
    if (heap.size() == k) {
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.pop_back();
    }
    heap.push_back(hit);
    std::push_heap(heap.begin(), heap.end(), better);
  }
  std::sort(heap.begin(), heap.end(), better);
  std::vector<ScoredPosition> hits;
  hits.reserve(heap.size());
  for (const Hit& h : heap) hits.push_back({h.position, h.score});
  return hits;
}

// Full-text hits without an index: every document whose field holds text, scored by the
// index-free scorer; equal scores keep collection order.
std::vector<ScoredPosition> fts_scan_hits(const DocStore& store, const Query& q, uint64_t topk,
                                          const DocFilter& filter) {
  const std::optional<FtsMatcher> matcher = FtsMatcher::compile(q);
  if (!matcher || topk == 0) return {};
  const uint32_t slot = store.field_slot(q.field_name);
  if (slot == kNoSlot) return {};
  TopK top(topk, store.size());
  for (size_t pos = 0; pos < store.size(); ++pos) {
    const StoredDoc& d = store.doc(pos);
    const Json* v = d.field(slot);
    if (v == nullptr || !v->is_string() || !filter.matches(d)) continue;
    const double score = matcher->score(v->as_string());
    if (score > 0 && top.admits(pos, score)) top.push(pos, score);
  }
  return top.take_sorted();
}

}  // namespace

std::optional<Json> Collection::fts_corpus_stats(const Query& q) const {
  auto index = fts_indexes.find(q.field_name);
  if (index == fts_indexes.end() || !q.has_fts()) return std::nullopt;
  bool conjunctive = false;
  Json::Object df;
  for (const std::string& term : fts_index_terms(q, index->second.tokenizer(), &conjunctive)) {
    df.insert_or_assign(term, Json(index->second.df(term)));
  }
  return Json(Json::Object{{"doc_count", Json(index->second.doc_count())},
                           {"avg_doc_len", Json(static_cast<double>(index->second.avg_doc_len()))},
                           {"df", Json(std::move(df))}});
}

std::vector<ScoredPosition> Collection::query_positions(const Query& q, uint64_t topk,
                                                        uint32_t metric, QueryNotes* notes) const {
  QueryTelemetry& t = *telemetry;
  t.query_count.fetch_add(1, std::memory_order_relaxed);
  const size_t n = store_.size();
  const Json* stored_param = index_param_of(schema, q.field_name);
  const std::optional<Json> merged = merge_query_param(q.param, stored_param);
  const ScanPlan plan = compute_scan_plan(q, n, merged);
  if (plan.has_filter) t.ann_queries_with_filter_count.fetch_add(1, std::memory_order_relaxed);
  if (plan.has_radius) t.ann_queries_with_radius_count.fetch_add(1, std::memory_order_relaxed);
  if (plan.is_using_refiner) t.ann_queries_with_refiner_count.fetch_add(1, std::memory_order_relaxed);
  if (plan.prefetch) t.ann_prefetch_query_count.fetch_add(1, std::memory_order_relaxed);
  const CompiledFilter filter = compile_filter(q.filter_expr);

  if (q.has_fts()) {
    t.fts_query_count.fetch_add(1, std::memory_order_relaxed);
    const StringMap<Json>* equality = q.filter && !q.filter->empty() ? &*q.filter : nullptr;
    const bool parsed = filter.state == CompiledFilter::State::kParsed;
    const FilterExpr* expr = parsed ? &filter.expr : nullptr;
    const DocFilter doc_filter(store_, equality, expr,
                               filter.state == CompiledFilter::State::kInvalid);
    auto index = fts_indexes.find(q.field_name);
    if (index == fts_indexes.end()) return fts_scan_hits(store_, q, topk, doc_filter);
    return fts_index_hits(store_, index->second, q, topk, doc_filter);
  }

  // The query vector.
  QueryVector qv;
  if (q.vector) {
    qv.values.reserve(q.vector->size());
    for (double x : *q.vector) qv.values.push_back(static_cast<float>(x));
  } else if (q.sparse_vector) {
    qv.dense = false;
    qv.sparse = *q.sparse_vector;
  } else if (q.id) {
    const auto src = position_of(*q.id);
    const std::optional<StoredVector> v = src ? store_.vector(*src, q.field_name) : std::nullopt;
    if (!v) return {};
    if (const auto* s = std::get_if<SparseVector>(&*v)) {
      qv.dense = false;
      qv.sparse = *s;
    } else {
      decode_dense_f32_into(*v, &qv.values);
    }
  } else {
    return {};
  }

  const StringMap<Json>* equality = q.filter && !q.filter->empty() ? &*q.filter : nullptr;
  const DocFilter doc_filter(store_, equality,
                             filter.state == CompiledFilter::State::kParsed ? &filter.expr : nullptr,
                             filter.state == CompiledFilter::State::kInvalid);
  const uint32_t column_index = store_.column_index(q.field_name);

  // Graph and IVF candidates: only for a dense query on a column whose parameters name such
  // an index; each generator may still decline, and the linear pass answers.
  const VectorIndexKind kind = merged ? queried_index_kind(*merged) : VectorIndexKind::kNone;
  const VectorIndex* index = vector_index(kind);
  const bool graph_type = is_graph_kind(kind);
  bool graph_built = false;
  if (!plan.is_linear && qv.dense && index != nullptr && column_index != kNoSlot) {
    std::shared_ptr<const AnnMetadata> meta;
    std::shared_ptr<const NodeRows> rows;
    const VectorSchema* column = schema.find_vector(q.field_name);
    if (query_names_metadata(q.param)) {
      // A query that brings its own metadata keys: rare, so the column's are read as Json.
      const std::optional<Json> own_column =
          column != nullptr ? column->index_param_json() : std::nullopt;
      const Json* sp = own_column ? &*own_column : stored_param;
      AnnMetadata own = AnnMetadata::decode_json(
          metadata_key(q.param, sp, "graph"), metadata_key(q.param, sp, "coarse_centroids"),
          metadata_key(q.param, sp, "postings"), store_);
      own.note_unheld(store_, column_index);
      meta = std::make_shared<const AnnMetadata>(std::move(own));
    } else if (column != nullptr && stored_param != nullptr && stored_param->is_object() &&
               (!q.param || q.param->is_object())) {
      AnnView view = ann_cache_->get(*column, store_);
      meta = std::move(view.meta);
      rows = std::move(view.rows);
    } else {
      meta = std::make_shared<const AnnMetadata>();
    }
    graph_built = meta->has_graph;
    // A filtered query learns exactly which documents it admits (with an entry in the
    // column), so it can return min(topk, admitted) hits whatever the index proposes.
    const bool served = is_graph_kind(kind) ? meta->has_graph : meta->has_ivf;
    std::optional<AllowSet> admitted;
    if (plan.has_filter && served) {
      admitted = admitted_positions(store_, inverted_indexes, equality, filter, doc_filter, column_index);
      if (admitted->positions().empty() || topk == 0) return {};
    }
    const size_t admitted_count = admitted ? admitted->positions().size() : n;
    auto exact_over_admitted = [&] {
      count_linear(t, admitted_count);
      return exact_scan(ExactScan{store_, q.field_name, qv, topk, plan, metric, doc_filter,
                                  &*admitted, 0, n, admitted_count});
    };
    // Scoring the admitted documents exactly costs about one row each; the index's walk
    // or probes visit about visit_estimate rows, divided by the share admitted, and each
    // visit costs a few rows' work (docs/search.md has the measured crossover).
    if (admitted) {
      const double visits = static_cast<double>(index->visit_estimate(*merged, *meta, plan.candidate_budget, n));
      const double share = static_cast<double>(admitted_count) / static_cast<double>(std::max<size_t>(n, 1));
      if (static_cast<double>(admitted_count) <= kExactPerVisit * visits / share) return exact_over_admitted();
    }
    const AnnQuery aq{&store_,
                      column_index,
                      qv.values.data(),
                      qv.values.size(),
                      metric,
                      admitted ? &*admitted : nullptr,
                      rows.get(),
                      plan.candidate_budget,
                      plan.prefetch_offset,
                      static_cast<double>(admitted_count) / static_cast<double>(std::max<size_t>(n, 1))};
    auto count = [&](std::atomic<uint64_t>& route, RecentWindow& window, size_t c) {
      route.fetch_add(1, std::memory_order_relaxed);
      t.ann_candidates_scanned_total.fetch_add(c, std::memory_order_relaxed);
      t.raise_candidates_max(c);
      push_recent(t.recent_all, c);
      push_recent(window, c);
    };
    if (std::optional<AnnCandidates> c = index->candidates(*merged, *meta, aq)) {
      // Documents the index does not hold are scored exactly beside its candidates, so a
      // write is found by the next query.
      std::vector<uint32_t> unheld;
      if (column != nullptr && served) unheld = unheld_positions(*column, *meta, c->scored);
      if (admitted && !unheld.empty()) {
        std::erase_if(unheld, [&](uint32_t pos) { return !admitted->contains(pos); });
      }
      if (notes != nullptr && unheld.size() * 5 > n) notes->unindexed = unheld.size();
      std::vector<ScoredPosition> hits;
      if (c->scored) {
        count(t.ann_hnsw_query_count, t.recent_hnsw, c->hits.size() + unheld.size());
        if (!unheld.empty()) {
          // A walk that found no seed in the graph starts from a document outside it, which
          // is then among the hits already.
          std::vector<uint32_t> walked;
          for (const ScoredPosition& h : c->hits) walked.push_back(static_cast<uint32_t>(h.position));
          std::sort(walked.begin(), walked.end());
          std::erase_if(unheld, [&](uint32_t p) { return std::binary_search(walked.begin(), walked.end(), p); });
          std::vector<ScoredPosition> extra =
              score_positions(store_, unheld, qv.values, metric, column_index);
          c->hits.insert(c->hits.end(), extra.begin(), extra.end());
        }
        // Walk scores are score() of the stored floats: the exact scores.
        hits = rank_candidates(store_, c->hits, topk, plan, metric, doc_filter);
      } else {
        count(t.ann_ivf_query_count, t.recent_ivf, c->positions.size() + unheld.size());
        if (notes != nullptr && !meta->has_ivf && c->positions.size() < n) {
          notes->unbuilt_kind = "IVF";
          notes->seen = c->positions.size();
          notes->total = n;
        }
        if (notes != nullptr && meta->has_ivf && meta->post.empty()) {
          notes->unbuilt_kind = "IVF";
          notes->seen = 0;
          notes->total = n;
          notes->built = true;
        }
        if (!unheld.empty()) {
          std::vector<uint32_t> all = std::move(c->positions);
          all.insert(all.end(), unheld.begin(), unheld.end());
          hits = score_candidates(store_, all, topk, plan, metric, doc_filter, qv.values, column_index);
        } else {
          hits = score_candidates(store_, c->positions, topk, plan, metric, doc_filter, qv.values,
                                  column_index);
        }
      }
      // Fewer hits than the filter admits: the result is completed exactly.
      if (admitted && hits.size() < std::min<uint64_t>(topk, admitted_count)) return exact_over_admitted();
      return hits;
    }
  }

  // Allow-set: the documents every indexed equality admits. Conditions of the filter text
  // join in only when the scan covers every document, where they cannot change the window.
  const size_t begin = plan.prefetch_offset;
  const size_t end = std::min(n, begin + plan.candidate_budget);
  const bool whole = begin == 0 && end == n;
  const FilterExpr* expr_for_index =
      whole && filter.state == CompiledFilter::State::kParsed ? &filter.expr : nullptr;
  const std::optional<AllowSet> allow =
      compute_allow_set(store_, inverted_indexes, equality, expr_for_index);
  if (notes != nullptr && graph_type && !plan.is_linear && qv.dense && end < n) {
    *notes = QueryNotes{index_kind_name(kind), end - begin, n, graph_built};
  }

  const size_t candidates = allow ? allow->count_in(begin, end) : end - begin;
  t.ann_linear_query_count.fetch_add(1, std::memory_order_relaxed);
  t.ann_candidates_scanned_total.fetch_add(candidates, std::memory_order_relaxed);
  t.raise_candidates_max(candidates);
  push_recent(t.recent_all, candidates);
  push_recent(t.recent_linear, candidates);

  return exact_scan(ExactScan{store_, q.field_name, qv, topk, plan, metric, doc_filter,
                              allow ? &*allow : nullptr, begin, end, candidates});
}

std::vector<Doc> Collection::query(const Query& q, uint64_t topk, uint32_t metric,
                                   const DocProjection& projection, QueryNotes* notes) const {
  std::vector<ScoredPosition> hits = query_positions(q, topk, metric, notes);
  std::vector<Doc> out;
  out.reserve(hits.size());
  for (const ScoredPosition& h : hits) out.push_back(project_copy(store_, h, projection));
  return out;
}

std::vector<std::pair<std::string, std::vector<Doc>>> Collection::group_by_query(
    const GroupByQuery& g, uint32_t metric, const DocProjection& projection, QueryNotes* notes) const {
  const uint64_t m = g.max_groups != 0 ? g.max_groups : 128;
  // Saturating: group sizes come from users.
  uint64_t wanted = 4;
  for (uint64_t f : {g.group_topk, m}) {
    wanted = f != 0 && wanted > std::numeric_limits<uint64_t>::max() / f ? std::numeric_limits<uint64_t>::max()
                                                                          : wanted * f;
  }
  const uint64_t internal_topk = std::max<uint64_t>(256, wanted);
  Query q = g.query;
  if (!q.param || !q.param->is_object()) q.param = Json(Json::Object{{"type", Json("hnsw")}});
  if (q.param->find("topk") == nullptr) q.param->as_object().insert_or_assign("topk", Json(internal_topk));
  std::vector<ScoredPosition> hits = query_positions(q, internal_topk, metric, notes);

  // Groups in order of first sight; each keeps its first group_topk hits.
  std::vector<std::pair<std::string, std::vector<ScoredPosition>>> groups;
  StringMap<size_t> slot;
  for (const ScoredPosition& h : hits) {
    const Json* v = store_.field(h.position, g.group_field);
    std::string key = v == nullptr ? "__null__" : v->is_string() ? v->as_string() : json_to_string(*v);
    auto [it, fresh] = slot.try_emplace(key, groups.size());
    if (fresh) groups.emplace_back(std::move(key), std::vector<ScoredPosition>{});
    auto& members = groups[it->second].second;
    if (members.size() < g.group_topk) members.push_back(h);
  }
  if (g.max_groups != 0 && groups.size() > g.max_groups) {
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
      const double sa = a.second.empty() ? 0.0 : a.second.front().score;
      const double sb = b.second.empty() ? 0.0 : b.second.front().score;
      return sa > sb;
    });
    groups.resize(static_cast<size_t>(g.max_groups));
  }
  std::vector<std::pair<std::string, std::vector<Doc>>> out;
  out.reserve(groups.size());
  for (auto& [key, members] : groups) {
    std::vector<Doc> docs;
    docs.reserve(members.size());
    for (const ScoredPosition& h : members) docs.push_back(project_copy(store_, h, projection));
    out.emplace_back(std::move(key), std::move(docs));
  }
  return out;
}

}  // namespace nimb
