// Tokenizers of the full-text index: the terms a text is indexed and searched under,
// chosen by the tokenizer name an index records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimb {

// The tokens of text in text order, duplicates kept, by tokenizer name:
//  - "jieba", "jieba_accurate": the segments of the process-wide segmenter (SharedSegmenter)
//    that are not blank (only Unicode White_Space) are lowercased and kept whole,
//    punctuation included;
//  - "whitespace": the pieces between Unicode White_Space characters, case kept;
//  - any other name ("standard" among them): the runs of alphanumeric characters
//    (is_alphanumeric; "_" and punctuation split), lowercased.
// Lowercasing is to_lowercase (Python's str.lower()). Text that is not valid UTF-8 reads as
// if every byte that does not start a valid sequence were U+FFFD: a separator for
// "standard", part of a token for "whitespace", a segment of its own for the segmenter; so
// every token is valid UTF-8.
std::vector<std::string> tokenize_with(std::string_view text, std::string_view tokenizer_name);

}  // namespace nimb
