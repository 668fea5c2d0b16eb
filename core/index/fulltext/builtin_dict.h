// The segmenter's built-in dictionary: the dict.txt of the pinned jieba release, stored
// zlib-compressed in the library by the build (scripts/embed_jieba_dict.py).
#pragma once

#include <string>
#include <string_view>

namespace nimb {

// The jieba release the dictionary was taken from, e.g. "0.42.1".
std::string_view builtin_dict_version();

// The dictionary text, decompressed on each call (the caller keeps what it needs).
std::string builtin_dict_text();

}  // namespace nimb
