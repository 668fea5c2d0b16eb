/*
 * Scores documents against queries: dense vectors by metric through the simd kernels, sparse
 * vectors by shared keys, and text without an index. normalize_scores rescales ranked lists before
 * fusion. For text, FtsMatcher::compile reads the query once and tokenizes each term with the
 * "standard" tokenizer. score then tokenizes each text, builds a set of views into those tokens,
 * and tests single-piece terms by set lookup and multi-piece terms as contiguous runs.
 */
#include "query/scoring.h"

#include <algorithm>
#include <cmath>

#include "index/fulltext/tokenizer.h"
#include "query/simd.h"
#include "util/unicode_class.h"

namespace nimb {

float score(const float* q, size_t nq, const float* d, size_t nd, uint32_t metric) {
  const size_t n = std::min(nq, nd);
  switch (metric) {
    // Negated so that, as with the other metrics, a larger score means closer.
    case kMetricL2: return -simd::l2sq(q, d, n);
    case kMetricCosine: {
      // The norms cover each vector's full length, the dot only the common prefix: q = (1, 0) and
      // d = (1, 0, 1) give 1 / sqrt(2).
      const float qq = simd::dot(q, q, nq);
      const float dd = simd::dot(d, d, nd);
      if (qq == 0.0f || dd == 0.0f) return 0.0f;
      return simd::dot(q, d, n) / (std::sqrt(qq) * std::sqrt(dd));
    }
    default: return simd::dot(q, d, n);
  }
}

double sparse_score(const SparseVector& q, const SparseVector& d) {
  double sum = 0.0;
  for (const auto& [key, w] : q) {
    auto it = d.find(key);
    if (it != d.end()) sum += w * it->second;
  }
  return sum;
}

float vamana_dist(const float* a, size_t na, const float* b, size_t nb, uint32_t metric) {
  const size_t n = std::min(na, nb);
  if (metric == kMetricL2 || metric == kMetricMipsL2) return simd::l2sq(a, b, n);
  const float aa = simd::dot(a, a, na);
  const float bb = simd::dot(b, b, nb);
  if (aa == 0.0f || bb == 0.0f) return 1.0f;
  return 1.0f - simd::dot(a, b, n) / (std::sqrt(aa) * std::sqrt(bb));
}

void normalize_scores(std::vector<double>* scores, std::string_view mode) {
  std::vector<double>& s = *scores;
  if (s.empty() || (mode != "minmax" && mode != "zscore")) return;
  if (mode == "minmax") {
    const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    const double min = *lo;
    // {2, 4, 6} becomes {0, 0.5, 1}.
    const double range = std::max(*hi - min, 1e-12);
    for (double& x : s) x = (x - min) / range;
    return;
  }
  double sum = 0.0;
  for (double x : s) sum += x;
  const double mean = sum / static_cast<double>(s.size());
  double squares = 0.0;
  for (double x : s) squares += (x - mean) * (x - mean);
  // {1, 3}: mean 2, deviation 1, giving {-1, 1}.
  const double deviation = std::max(std::sqrt(squares / static_cast<double>(s.size())), 1e-12);
  for (double& x : s) x = (x - mean) / deviation;
}

void normalize_scores(std::vector<Doc>* docs, std::string_view mode) {
  if (docs->empty() || (mode != "minmax" && mode != "zscore")) return;
  std::vector<double> scores;
  scores.reserve(docs->size());
  for (const Doc& d : *docs) scores.push_back(d.score.value_or(0.0));
  normalize_scores(&scores, mode);
  for (size_t i = 0; i < docs->size(); ++i) (*docs)[i].score = scores[i];
}

std::vector<std::string> parse_query_string_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string buf;
  bool quoted = false;
  char sign = 0;
  auto emit = [&] {
    if (!buf.empty()) out.push_back(std::move(buf));
    buf.clear();
  };
  // A pending sign attaches only at the start of a token, and sign is cleared either way, so -"a
  // b" gives the single token -a b.
  auto take_sign = [&] {
    if (buf.empty() && sign != 0) buf.push_back(sign);
    sign = 0;
  };
  for (size_t pos = 0; pos < text.size();) {
    const DecodedChar c = decode_utf8(text, pos);
    const std::string_view bytes = text.substr(pos, c.len);
    pos += c.len;
    // A quote inside a word does not split it: ab"c d" yields abc d.
    if (c.cp == '"') {
      if (!quoted) {
        quoted = true;
        take_sign();
      } else {
        quoted = false;
        emit();
      }
    } else if (!quoted && is_unicode_whitespace(c.cp)) {
      emit();
      // A sign followed by white space is dropped here, so "+ x" gives only x.
      sign = 0;
    } else if (!quoted && (c.cp == '+' || c.cp == '-') && buf.empty()) {
      sign = static_cast<char>(c.cp);
    } else {
      take_sign();
      buf.append(bytes);
    }
  }
  emit();
  return out;
}

namespace {

// Whether needle occurs as a contiguous run of hay (Knuth-Morris-Pratt, linear time).
bool contains_run(const std::vector<std::string>& hay, const std::vector<std::string>& needle) {
  const size_t m = needle.size();
  if (m == 0 || m > hay.size()) return false;
  std::vector<size_t> fail(m, 0);
  // fail[i] is the length of the longest proper prefix of needle[0..i] that is also its suffix;
  // for {a, b, a} it is {0, 0, 1}.
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  for (size_t i = 0, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
    if (hay[i] == needle[k] && ++k == m) return true;
  }
  return false;
}

bool pieces_present(const std::vector<std::string>& tokens,
                    const std::unordered_set<std::string_view>& token_set,
                    const std::vector<std::string>& pieces) {
  if (pieces.empty()) return false;
  // A single piece is a set lookup; the set holds views into the document's tokens, so those
  // tokens must outlive it.
  if (pieces.size() == 1) return token_set.count(pieces.front()) > 0;
  return contains_run(tokens, pieces);
}

}  // namespace

bool term_present(const std::vector<std::string>& tokens,
                  const std::unordered_set<std::string_view>& token_set, std::string_view term) {
  return pieces_present(tokens, token_set, tokenize_with(term, "standard"));
}

bool fts_operator_is_and(const Query& q) {
  if (!q.param || !q.param->is_object()) return false;
  const Json* op = q.param->find("operator");
  return op != nullptr && op->is_string() && op->as_string() == "and";
}

std::optional<FtsMatcher> FtsMatcher::compile(const Query& q) {
  if (!q.fts) return std::nullopt;
  FtsMatcher m;
  // match_string takes precedence: query_string is read only when match_string is absent.
  if (q.fts->match_string) {
    m.mode_ = Mode::kMatch;
    m.match_terms_ = tokenize_with(*q.fts->match_string, "standard");
    m.all_ = fts_operator_is_and(q);
  } else if (q.fts->query_string) {
    m.mode_ = Mode::kQueryString;
    for (const std::string& token : parse_query_string_tokens(*q.fts->query_string)) {
      // A bare sign survives parsing only from an empty quote such as +""; it carries no term.
      if (token == "+" || token == "-") continue;
      if (token.size() > 1 && token[0] == '-') {
        m.excluded_.push_back(tokenize_with(std::string_view(token).substr(1), "standard"));
      } else if (token.size() > 1 && token[0] == '+') {
        m.required_.push_back(tokenize_with(std::string_view(token).substr(1), "standard"));
      } else {
        m.optional_.push_back(tokenize_with(token, "standard"));
      }
    }
  }
  return m;
}

double FtsMatcher::score(std::string_view text) const {
  // A query with neither match_string nor query_string compiles to kNone and scores 0 for every
  // text.
  if (mode_ == Mode::kNone) return 0;
  const std::vector<std::string> tokens = tokenize_with(text, "standard");
  const std::unordered_set<std::string_view> set(tokens.begin(), tokens.end());
  if (mode_ == Mode::kMatch) {
    if (match_terms_.empty()) return 0;
    size_t hits = 0;
    // Repeated terms each count: terms {a, a, b} against a text holding only a give 2, and 0 under
    // "and".
    for (const std::string& t : match_terms_) hits += set.count(t);
    if (all_ && hits < match_terms_.size()) return 0;
    return static_cast<double>(hits);
  }
  for (const auto& pieces : required_) {
    if (!pieces_present(tokens, set, pieces)) return 0;
  }
  for (const auto& pieces : excluded_) {
    if (pieces_present(tokens, set, pieces)) return 0;
  }
  // Every required term is present by this point, so each counts 1: required {x} with optional {y,
  // z} over a text holding x and z scores 2.
  size_t score = required_.size();
  for (const auto& pieces : optional_) score += pieces_present(tokens, set, pieces) ? 1 : 0;
  return static_cast<double>(score);
}

std::optional<double> fts_score(std::string_view text, const Query& q) {
  // Compiles the query on every call; FtsMatcher is meant for scoring many texts with one compile.
  std::optional<FtsMatcher> m = FtsMatcher::compile(q);
  if (!m) return std::nullopt;
  return m->score(text);
}

}  // namespace nimb
