// The three tokenizers: alphanumeric runs, white-space pieces and dictionary segments.
#include "index/fulltext/tokenizer.h"

#include <simdjson.h>

#include "index/fulltext/shared_segmenter.h"
#include "util/unicode_case.h"
#include "util/unicode_class.h"
#include "util/unicode_space.h"

namespace nimb {
namespace {

// Turns a text into index terms by tokenizer name. tokenize_with checks UTF-8 once, and only
// invalid input is first copied with bad bytes turned into U+FFFD. tokenize_valid then sends the
// jieba names to the process-wide segmenter, dropping blank segments and lowercasing the rest.
// Every other name goes through split_runs, which emits maximal runs of kept code points; kNone
// marks that no run is open.
constexpr size_t kNone = std::string_view::npos;

// text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t pos = 0; pos < text.size();) {
    const DecodedChar c = decode_utf8(text, pos);
    // An invalid byte decodes as the replacement character with length 1, while a real U+FFFD in
    // the text is three bytes long and is copied unchanged.
    if (c.cp == kReplacementChar && c.len == 1) {
      append_utf8(&out, kReplacementChar);
    } else {
      out.append(text.substr(pos, c.len));
    }
    pos += c.len;
  }
  return out;
}

// Calls emit(piece) for each maximal run of code points for which keep(cp) holds.
template <typename Keep, typename Emit>
void split_runs(std::string_view text, Keep keep, Emit emit) {
  size_t begin = kNone;
  for (size_t pos = 0; pos < text.size();) {
    const DecodedChar c = decode_utf8(text, pos);
    if (keep(c.cp)) {
      if (begin == kNone) begin = pos;
    } else if (begin != kNone) {
      emit(text.substr(begin, pos - begin));
      begin = kNone;
    }
    pos += c.len;
  }
  // A run that reaches the end of text has no separator after it, so it is emitted here.
  if (begin != kNone) emit(text.substr(begin));
}

void tokenize_valid(std::string_view text, std::string_view name, std::vector<std::string>* out) {
  if (name == "jieba" || name == "jieba_accurate") {
    std::vector<std::string_view> segments;
    process_segmenter().cut(text, &segments);
    // The segments are views into text, which may be a temporary repaired copy; each kept segment
    // becomes an owned lowercased string.
    for (std::string_view s : segments) {
      if (!trim_unicode_space(s).empty()) out->push_back(to_lowercase(s));
    }
  } else if (name == "whitespace") {
    split_runs(
        text, [](char32_t cp) { return !is_unicode_whitespace(cp); },
        [&](std::string_view piece) { out->emplace_back(piece); });
  } else {
    split_runs(text, is_alphanumeric,
               [&](std::string_view piece) { out->push_back(to_lowercase(piece)); });
  }
}

}  // namespace

std::vector<std::string> tokenize_with(std::string_view text, std::string_view tokenizer_name) {
  std::vector<std::string> tokens;
  if (simdjson::validate_utf8(text.data(), text.size())) {
    tokenize_valid(text, tokenizer_name, &tokens);
  } else {
    tokenize_valid(replace_invalid_utf8(text), tokenizer_name, &tokens);
  }
  return tokens;
}

}  // namespace nimb
