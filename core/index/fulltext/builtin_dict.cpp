// Decompression of the embedded dictionary; the bytes themselves are in a source file that
// the build generates.
#include "index/fulltext/builtin_dict.h"

#include <zlib.h>

#include <cstddef>

namespace nimb {

// Defined in the generated builtin_dict_data.cpp.
extern const char kBuiltinDictVersion[];
extern const unsigned char kBuiltinDictCompressed[];
extern const size_t kBuiltinDictCompressedSize;
extern const size_t kBuiltinDictSize;

std::string_view builtin_dict_version() { return kBuiltinDictVersion; }

std::string builtin_dict_text() {
  std::string text(kBuiltinDictSize, '\0');
  uLongf size = static_cast<uLongf>(text.size());
  // The data was compressed by the build from the same bytes, so this cannot fail short of
  // a corrupt binary; an empty dictionary is the safe answer then.
  if (uncompress(reinterpret_cast<Bytef*>(text.data()), &size, kBuiltinDictCompressed,
                 static_cast<uLong>(kBuiltinDictCompressedSize)) != Z_OK ||
      size != text.size()) {
    return std::string();
  }
  return text;
}

}  // namespace nimb
