// The enum-like namespaces of integer codes and the index and query parameter classes, with
// the two parsers that turn a parameter object into the JSON object the engine reads.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "model/json.h"

namespace nimb::py {

namespace nb = nanobind;

// DataType, MetricType, IndexType, QuantizeType, LogLevel, LogType.
void register_enum_namespaces(nb::module_& m);
// The fourteen parameter classes, in the module's registration order.
void register_param_classes(nb::module_& m);

// None gives nothing; an index-parameter object gives its JSON object; anything else raises
// ValueError "unsupported index_param type".
std::optional<Json> parse_index_param(nb::handle obj);
// The same for query-parameter objects ("unsupported query param type").
std::optional<Json> parse_query_param(nb::handle obj);

}  // namespace nimb::py
