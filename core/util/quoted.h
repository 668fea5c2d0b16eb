// Strings shown inside error messages as double-quoted literals with escapes, so that a path
// with quotes, control characters or trailing spaces reads unambiguously.
#pragma once

#include <string>
#include <string_view>

namespace nimb {

// "<s>" with `"`, `\`, and control characters escaped (\n, \r, \t, \0, \u{..}).
std::string debug_quoted(std::string_view s);

}  // namespace nimb
