// Filter validation for the Python surface: blank means no filter, anything else must parse.
#include "filter_validation.h"

#include <nanobind/nanobind.h>

#include "filter/filter_parser.h"
#include "util/unicode_class.h"

namespace nimb::py {

namespace nb = nanobind;

std::optional<std::string> validate_filter_expr(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  Result<FilterExpr> parsed = parse_filter(*text);
  if (!parsed.ok()) throw nb::value_error(parsed.error().display().c_str());
  return text;
}

}  // namespace nimb::py
