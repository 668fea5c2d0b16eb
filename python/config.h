// Process-wide configuration of the module: init/get_config, the memory budget consulted by
// index builds, require_module and the Chinese segmenter's dictionary directory.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace nimb::py {

namespace nb = nanobind;

void register_config_functions(nb::module_& m);
// The memory budget in MiB last set by init(memory_limit_mb=...); 0 when never set.
uint64_t memory_limit_mb();

}  // namespace nimb::py
