// Segmenter: Chinese word segmentation over a frequency dictionary. Each run of Chinese
// characters and ASCII word characters is cut along the most probable sequence of
// dictionary words; everything else is cut into single characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.h"

namespace nimb {

class Segmenter {
 public:
  // An empty segmenter: it knows no words, so it cuts every character apart, except that
  // runs of ASCII letters and digits stay together.
  Segmenter() = default;

  // The segmenter of the built-in dictionary (the dict.txt embedded at build time).
  static Segmenter builtin();

  // Adds the words of a dictionary text: one "word frequency [tag]" entry per line, fields
  // separated by spaces or tabs, the frequency a decimal integer, the tag ignored; blank
  // lines are skipped. A word listed again takes its last frequency, while the total that
  // frequencies are measured against counts every line. An error (InvalidArgument, message
  // "line N: ...") adds nothing.
  Status load(std::string_view dict_text);

  // Cuts text into segments, appended in order to *out as views into text; together they
  // cover text exactly. A maximal run of "word characters" (U+4E00..U+9FD5, ASCII letters,
  // digits and # % & + - . _) is cut along the route of dictionary words with the largest
  // sum of log(frequency / total), a character that starts no word counting as frequency
  // 1, equal sums going to the route whose first word is longer; then consecutive
  // one-character pieces that are ASCII letters or digits are joined. Every other character
  // is a segment of its own, except that "\r\n" is one segment. Invalid UTF-8 bytes are
  // single-byte segments.
  void cut(std::string_view text, std::vector<std::string_view>* out) const;

  // Number of distinct words with a frequency above zero.
  size_t word_count() const { return word_count_; }

 private:
  struct Entry {
    uint32_t offset;  // key bytes in keys_
    uint32_t length;
    uint64_t frequency;  // 0: only a prefix of longer words
    double weight;       // log(frequency) - log(total), when frequency > 0
  };
  struct Scratch;

  const Entry* find(std::string_view key, uint64_t hash) const;
  // Index of key's entry, inserting it (referring to bytes at offset) when absent.
  uint32_t find_or_insert(std::string_view key, uint32_t offset, uint64_t hash);
  // Resizes slots_ to hold at least `entries` entries.
  void rehash(size_t entries);
  // Cuts a run of word characters whose character offsets are in scratch->starts.
  void cut_run(std::string_view run, Scratch* scratch, std::vector<std::string_view>* out) const;

  std::string keys_;            // bytes of every dictionary word, back to back
  std::vector<Entry> entries_;  // every word and every prefix of a word
  // Open addressing over entries_: (hash >> 32) << 32 | (entry index + 1); 0 is empty.
  std::vector<uint64_t> slots_;
  uint64_t total_ = 0;
  double log_total_ = 0;
  size_t word_count_ = 0;
};

}  // namespace nimb
