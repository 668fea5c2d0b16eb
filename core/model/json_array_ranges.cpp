// Byte-level scan of a JSON array's structure: string bodies are skipped with memchr, the rest
// up to the next of the six bytes that matter outside strings.
#include "model/json_array_ranges.h"

#include <array>
#include <cstring>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace nimb {
namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"[]{},")) t[c] = true;
  return t;
}();

// The index of the first structural byte at or after i, or n; commas count only when
// with_commas (inside an element they separate nothing we split at). Numbers and indentation
// make up most of a snapshot, so 16 bytes are tested at a time where SSE2 exists.
size_t skip_to_structural(const char* p, size_t i, size_t n, bool with_commas) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), comma = _mm_set1_epi8(with_commas ? ',' : '"');
  const __m128i to_lower = _mm_set1_epi8(0x20);  // maps '[' ']' onto '{' '}'
  const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i folded = _mm_or_si128(v, to_lower);
    __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, comma)),
        _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
    if (int mask = _mm_movemask_epi8(hits)) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    char c = p[i];
    if (kStructural[static_cast<unsigned char>(c)] && (with_commas || c != ',')) break;
  }
  return i;
}

}  // namespace

JsonArrayRangeScanner::JsonArrayRangeScanner(uint64_t target_bytes) : target_(target_bytes) {}

NimbError JsonArrayRangeScanner::error_at(std::string_view what, uint64_t at) const {
  return NimbError::internal(std::string(what) + " at byte " + std::to_string(at));
}

Status JsonArrayRangeScanner::scan(std::string_view piece, std::vector<JsonArrayRange>* out) {
  size_t i = 0;
  while (i < piece.size()) {
    char c = piece[i];
    switch (phase_) {
      case Phase::kBeforeArray:
        if (c == '[') {
          phase_ = Phase::kBeforeElement;
        } else if (!is_space(c)) {
          return error_at("expected a JSON array", offset_ + i);
        }
        ++i;
        break;
      case Phase::kBeforeElement:
        if (is_space(c)) {
          ++i;
        } else if (c == ']' && !after_comma_) {
          phase_ = Phase::kAfterArray;
          ++i;
        } else if (c == ']' || c == ',') {
          return error_at(c == ']' ? "trailing comma" : "empty element", offset_ + i);
        } else {
          element_begin_ = offset_ + i;
          if (group_count_ == 0) group_begin_ = element_begin_;
          phase_ = Phase::kInElement;
        }
        break;
      case Phase::kInElement: {
        if (in_string_) {
          i = scan_string(piece, i);
          break;
        }
        auto next = scan_element(piece, i, out);
        if (!next.ok()) return std::move(next).error();
        i = *next;
        break;
      }
      case Phase::kAfterArray:
        if (!is_space(c)) return error_at("trailing characters after the array", offset_ + i);
        ++i;
        break;
    }
  }
  offset_ += piece.size();
  return Status::OK();
}

// A quote closes the string unless an odd run of backslashes precedes it; the run may have
// begun in an earlier piece, which escaped_ carries over.
size_t JsonArrayRangeScanner::scan_string(std::string_view piece, size_t i) {
  const char* base = piece.data();
  const void* hit = std::memchr(base + i, '"', piece.size() - i);
  size_t stop = hit ? static_cast<size_t>(static_cast<const char*>(hit) - base) : piece.size();
  size_t run = 0;
  while (stop - run > i && base[stop - run - 1] == '\\') ++run;
  bool odd = (stop - run == i) ? (escaped_ != (run % 2 == 1)) : (run % 2 == 1);
  if (!hit) {
    escaped_ = odd;
    return piece.size();
  }
  escaped_ = false;
  if (!odd) in_string_ = false;
  return stop + 1;
}

Result<size_t> JsonArrayRangeScanner::scan_element(std::string_view piece, size_t i,
                                                   std::vector<JsonArrayRange>* out) {
  i = skip_to_structural(piece.data(), i, piece.size(), depth_ == 0);
  if (i == piece.size()) return i;
  uint64_t at = offset_ + i;
  switch (char c = piece[i]) {
    case '"':
      in_string_ = true;
      break;
    case '[':
    case '{':
      if (depth_ == kMaxNesting) return error_at("array element nested too deeply", at);
      braces_[depth_++] = (c == '{');
      break;
    case '}':
    case ']':
      if (depth_ == 0) {
        if (c == '}') return error_at("unbalanced brackets", at);
        end_element(at, true, out);
        break;
      }
      if (braces_[depth_ - 1] != (c == '}')) return error_at("mismatched brackets", at);
      --depth_;
      break;
    case ',':
      if (depth_ == 0) end_element(at, false, out);
      break;
  }
  return i + 1;
}

// Groups close before the element that would take them past the target, so a range exceeds
// it only when it holds one element that does.
void JsonArrayRangeScanner::end_element(uint64_t at, bool array_closed,
                                        std::vector<JsonArrayRange>* out) {
  if (group_count_ > 0 && at - group_begin_ > target_) {
    out->push_back({group_begin_, group_end_, group_count_});
    group_begin_ = element_begin_;
    group_count_ = 0;
  }
  ++group_count_;
  group_end_ = at;
  if (array_closed) {
    out->push_back({group_begin_, group_end_, group_count_});
    group_count_ = 0;
    phase_ = Phase::kAfterArray;
  } else {
    phase_ = Phase::kBeforeElement;
    after_comma_ = true;
  }
}

Status JsonArrayRangeScanner::finish() const {
  switch (phase_) {
    case Phase::kAfterArray: return Status::OK();
    case Phase::kBeforeArray: return error_at("expected a JSON array", offset_);
    default:
      return error_at(in_string_ ? "unterminated string" : "unterminated array", offset_);
  }
}

Result<std::vector<JsonArrayRange>> split_json_array(std::string_view text,
                                                     uint64_t target_bytes) {
  JsonArrayRangeScanner scanner(target_bytes);
  std::vector<JsonArrayRange> ranges;
  NIMB_RETURN_IF_ERROR(scanner.scan(text, &ranges));
  NIMB_RETURN_IF_ERROR(scanner.finish());
  return ranges;
}

}  // namespace nimb
