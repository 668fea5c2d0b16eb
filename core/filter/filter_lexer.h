// The filter lexer: turns the text of a filter expression into tokens, skipping Unicode
// white space. Keywords are case-insensitive; names keep their spelling.
#pragma once

#include <string_view>
#include <vector>

#include "filter/filter_token.h"
#include "model/error.h"

namespace nimb {

// Tokens in source order, or an InvalidArgument error "invalid filter: ..." naming the
// character, operator, string or number that could not be read.
Result<std::vector<Token>> lex_filter(std::string_view text);

}  // namespace nimb
