// Segmenter: dictionary loading into an open-addressing table of words and word prefixes,
// and the route search that cuts runs of word characters.
#include "index/fulltext/segmenter.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "index/fulltext/builtin_dict.h"
#include "util/quoted.h"
#include "util/unicode_class.h"

namespace nimb {
namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// FNV-1a over the bytes of a key, extended one character at a time as a prefix grows.
uint64_t fnv_extend(uint64_t state, std::string_view bytes) {
  for (char c : bytes) state = (state ^ static_cast<unsigned char>(c)) * kFnvPrime;
  return state;
}

// Spreads the FNV state over all bits; the low bits pick the slot, the high bits are kept
// in the slot to skip most mismatching keys without touching them.
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

uint64_t key_hash(std::string_view key) { return mix(fnv_extend(kFnvOffset, key)); }

bool is_ascii_alnum(char32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

// Characters that dictionary words are made of; runs of them are cut by the route search.
bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    return is_ascii_alnum(cp) || cp == '#' || cp == '%' || cp == '&' || cp == '+' || cp == '-' ||
           cp == '.' || cp == '_';
  }
  return cp >= 0x4E00 && cp <= 0x9FD5;
}

struct DictLine {
  std::string_view word;
  uint64_t frequency;
};

bool is_field_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next field of line at or after *pos, empty at the end.
std::string_view next_field(std::string_view line, size_t* pos) {
  while (*pos < line.size() && is_field_space(line[*pos])) ++*pos;
  const size_t begin = *pos;
  while (*pos < line.size() && !is_field_space(line[*pos])) ++*pos;
  return line.substr(begin, *pos - begin);
}

NimbError line_error(size_t line_no, std::string_view what) {
  return NimbError::invalid_argument("line " + std::to_string(line_no) + ": " + std::string(what));
}

// Parses every line before anything is added, so that a bad line leaves the segmenter as
// it was. *total is the running sum of frequencies, which must fit in 64 bits.
Result<std::vector<DictLine>> parse_dict(std::string_view text, uint64_t* total) {
  std::vector<DictLine> lines;
  size_t line_no = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    size_t at = 0;
    const std::string_view word = next_field(line, &at);
    if (word.empty()) continue;
    if (!simdjson::validate_utf8(line.data(), line.size())) {
      return line_error(line_no, "invalid UTF-8");
    }
    const std::string_view freq = next_field(line, &at);
    if (freq.empty()) return line_error(line_no, "missing frequency of " + debug_quoted(word));
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(freq.data(), freq.data() + freq.size(), value);
    if (ec != std::errc() || ptr != freq.data() + freq.size()) {
      return line_error(line_no, "frequency " + debug_quoted(freq) + " of " + debug_quoted(word) +
                                     " is not a non-negative integer");
    }
    if (value > std::numeric_limits<uint64_t>::max() - *total) {
      return line_error(line_no, "frequencies add up past 2^64");
    }
    *total += value;
    lines.push_back({word, value});
  }
  return lines;
}

}  // namespace

Segmenter Segmenter::builtin() {
  Segmenter s;
  // The embedded file is checked by the tests; it cannot fail to load.
  Status st = s.load(builtin_dict_text());
  (void)st;
  return s;
}

const Segmenter::Entry* Segmenter::find(std::string_view key, uint64_t hash) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = hash >> 32;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return nullptr;
    if ((slot >> 32) != tag) continue;
    const Entry& e = entries_[(slot & 0xFFFFFFFFu) - 1];
    if (e.length == key.size() &&
        std::memcmp(keys_.data() + e.offset, key.data(), key.size()) == 0) {
      return &e;
    }
  }
}

uint32_t Segmenter::find_or_insert(std::string_view key, uint32_t offset, uint64_t hash) {
  if ((entries_.size() + 1) * 2 > slots_.size()) rehash(entries_.size() + 1);
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = hash >> 32;
  size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) break;
    if ((slot >> 32) != tag) continue;
    const uint32_t index = static_cast<uint32_t>(slot & 0xFFFFFFFFu) - 1;
    const Entry& e = entries_[index];
    if (e.length == key.size() &&
        std::memcmp(keys_.data() + e.offset, key.data(), key.size()) == 0) {
      return index;
    }
  }
  const uint32_t index = static_cast<uint32_t>(entries_.size());
  entries_.push_back({offset, static_cast<uint32_t>(key.size()), 0, 0.0});
  slots_[i] = (tag << 32) | (index + 1);
  return index;
}

void Segmenter::rehash(size_t entries) {
  // At most half full, so that probe sequences stay short.
  size_t capacity = std::max<size_t>(1024, slots_.size());
  while (capacity < entries * 2) capacity *= 2;
  if (capacity == slots_.size()) return;
  std::vector<uint64_t> slots(capacity, 0);
  const size_t mask = slots.size() - 1;
  for (size_t index = 0; index < entries_.size(); ++index) {
    const Entry& e = entries_[index];
    const uint64_t hash = key_hash(std::string_view(keys_).substr(e.offset, e.length));
    size_t i = hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = ((hash >> 32) << 32) | (index + 1);
  }
  slots_ = std::move(slots);
}

Status Segmenter::load(std::string_view dict_text) {
  if (keys_.size() + dict_text.size() > std::numeric_limits<uint32_t>::max()) {
    return NimbError::invalid_argument("dictionary text of " + std::to_string(dict_text.size()) +
                                       " bytes is too large");
  }
  uint64_t total = total_;
  NIMB_ASSIGN_OR_RETURN(std::vector<DictLine> lines, parse_dict(dict_text, &total));
  // Most words add themselves and fewer than one new prefix.
  keys_.reserve(keys_.size() + dict_text.size() / 2);
  entries_.reserve(entries_.size() + lines.size() * 3 / 2);
  rehash(entries_.size() + lines.size() * 3 / 2);
  for (const DictLine& line : lines) {
    // The word's bytes go to keys_ once; its prefixes refer to the same bytes.
    const uint32_t offset = static_cast<uint32_t>(keys_.size());
    keys_.append(line.word);
    const std::string_view word = std::string_view(keys_).substr(offset);
    const size_t entries_before = entries_.size();
    uint64_t state = kFnvOffset;
    uint32_t index = 0;
    for (size_t pos = 0; pos < word.size();) {
      const size_t len = decode_utf8(word, pos).len;
      state = fnv_extend(state, word.substr(pos, len));
      pos += len;
      index = find_or_insert(word.substr(0, pos), offset, mix(state));
    }
    if (entries_.size() == entries_before) keys_.resize(offset);
    Entry& e = entries_[index];
    word_count_ = word_count_ + (line.frequency > 0) - (e.frequency > 0);
    e.frequency = line.frequency;
  }
  keys_.shrink_to_fit();
  total_ = total;
  log_total_ = total_ > 0 ? std::log(static_cast<double>(total_)) : 0.0;
  for (Entry& e : entries_) {
    e.weight = e.frequency > 0 ? std::log(static_cast<double>(e.frequency)) - log_total_ : 0.0;
  }
  return Status::OK();
}

// Per-cut buffers, reused across the runs of one text.
struct Segmenter::Scratch {
  std::vector<size_t> starts;  // byte offset of each character of a run, then its size
  std::vector<double> score;   // best route score from each character to the end
  std::vector<size_t> next;    // end (character index) of the first word of that route
};

void Segmenter::cut(std::string_view text, std::vector<std::string_view>* out) const {
  Scratch scratch;
  for (size_t pos = 0; pos < text.size();) {
    const DecodedChar c = decode_utf8(text, pos);
    if (is_word_char(c.cp)) {
      scratch.starts.clear();
      size_t end = pos;
      while (end < text.size()) {
        const DecodedChar d = decode_utf8(text, end);
        if (!is_word_char(d.cp)) break;
        scratch.starts.push_back(end - pos);
        end += d.len;
      }
      cut_run(text.substr(pos, end - pos), &scratch, out);
      pos = end;
      continue;
    }
    size_t len = c.len;
    if (c.cp == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') len = 2;
    out->push_back(text.substr(pos, len));
    pos += len;
  }
}

void Segmenter::cut_run(std::string_view run, Scratch* scratch,
                        std::vector<std::string_view>* out) const {
  std::vector<size_t>& starts = scratch->starts;
  const size_t n = starts.size();
  starts.push_back(run.size());
  std::vector<double>& score = scratch->score;
  std::vector<size_t>& next = scratch->next;
  score.assign(n + 1, 0.0);
  next.assign(n + 1, n);

  // Best route from each character to the end of the run, computed backwards. Candidates
  // are the dictionary words starting at k (a word of frequency 0 is only a prefix and
  // never a candidate); without any, the single character. Scores add as
  // (log f - log total) + rest, in this order, so that equal routes compare equal; among
  // equal scores the longer first word wins.
  for (size_t k = n; k-- > 0;) {
    bool found = false;
    double best = 0.0;
    size_t best_end = k + 1;
    uint64_t state = kFnvOffset;
    for (size_t i = k; i < n; ++i) {
      state = fnv_extend(state, run.substr(starts[i], starts[i + 1] - starts[i]));
      const Entry* e = find(run.substr(starts[k], starts[i + 1] - starts[k]), mix(state));
      if (e == nullptr) break;
      if (e->frequency == 0) continue;
      const double candidate = e->weight + score[i + 1];
      if (!found || candidate >= best) {
        found = true;
        best = candidate;
        best_end = i + 1;
      }
    }
    if (!found) best = (0.0 - log_total_) + score[k + 1];
    score[k] = best;
    next[k] = best_end;
  }

  // Walk the route; single ASCII letters and digits in a row become one segment.
  size_t pending = std::string_view::npos;  // byte offset where such a row began
  for (size_t k = 0; k < n; k = next[k]) {
    const size_t begin = starts[k];
    const size_t end = starts[next[k]];
    if (next[k] == k + 1 && end - begin == 1 &&
        is_ascii_alnum(static_cast<unsigned char>(run[begin]))) {
      if (pending == std::string_view::npos) pending = begin;
      continue;
    }
    if (pending != std::string_view::npos) {
      out->push_back(run.substr(pending, begin - pending));
      pending = std::string_view::npos;
    }
    out->push_back(run.substr(begin, end - begin));
  }
  if (pending != std::string_view::npos) out->push_back(run.substr(pending));
}

}  // namespace nimb
