// Unicode lowercasing of UTF-8 text, the way tokens of the full-text tokenizers are folded:
// the full (one-to-many) lowercase mapping plus the final-sigma rule, and nothing else.
#pragma once

#include <string>
#include <string_view>

namespace nimb {

// Appends the lowercase of text to *out. Every code point takes its full Unicode lowercase
// mapping (U+0130 becomes "i" + U+0307); a capital sigma becomes final sigma U+03C2 when the
// nearest code point before it that is not Case_Ignorable is Cased and the nearest one after
// it that is not Case_Ignorable is absent or not Cased, else U+03C3. There are no locale
// rules. This equals Python's str.lower() on the decoded text. A byte that does not start a
// valid UTF-8 sequence reads as U+FFFD and is written as such, so the output is valid UTF-8.
void append_lowercase(std::string_view text, std::string* out);

std::string to_lowercase(std::string_view text);

}  // namespace nimb
