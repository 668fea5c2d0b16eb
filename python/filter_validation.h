// Up-front validation of filter expressions given from Python, so a bad filter is reported
// as a ValueError when the query is built rather than silently matching nothing.
#pragma once

#include <optional>
#include <string>

namespace nimb::py {

// Absent stays absent and a blank text (empty or only white space) becomes absent. Otherwise
// the text is parsed: on success it is returned unchanged (untrimmed); on failure ValueError
// is raised with the engine error's display text ("invalid argument: invalid filter: ...").
std::optional<std::string> validate_filter_expr(const std::optional<std::string>& text);

}  // namespace nimb::py
