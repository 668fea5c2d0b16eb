// Byte-level scan of a JSON array's structure: strings are skipped with memchr, everything
// else byte by byte through a table of the six bytes that matter outside strings.
#include "model/json_array_ranges.h"

#include <array>
#include <cstring>
#include <string>

namespace nimb {
namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"[]{},")) t[c] = true;
  return t;
}();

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
  while (i < piece.size() && !kStructural[static_cast<unsigned char>(piece[i])]) ++i;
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
