// The filter parser: recursive descent over the lexer's tokens into a FilterExpr.
// Precedence from loosest: or, and, not; both binary operators associate to the left.
#pragma once

#include <string_view>

#include "filter/filter_expr.h"
#include "model/error.h"

namespace nimb {

// How deeply `not` and parentheses may nest. Deeper texts are rejected so that neither the
// parser nor evaluation can exhaust the stack.
inline constexpr int kMaxFilterDepth = 256;

// Lexes and parses a whole filter text; every token must be consumed. Failures are
// InvalidArgument errors whose message starts with "invalid filter: ".
Result<FilterExpr> parse_filter(std::string_view text);

}  // namespace nimb
