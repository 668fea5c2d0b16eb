// Trimming of Unicode white space (the White_Space property) from both ends of UTF-8 text.
#pragma once

#include <string_view>

namespace nimb {

// text without leading and trailing white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace nimb
