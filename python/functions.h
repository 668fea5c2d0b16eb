// Module-level functions of the frame: the health check, the DiskANN result constants and
// placeholders that fail loudly for capabilities that are not built yet.
#pragma once

#include <nanobind/nanobind.h>

namespace nimb::py {

namespace nb = nanobind;

void register_hello(nb::module_& m);
void register_diskann_constants(nb::module_& m);
// Registers `name` as a function that raises NotImplementedError naming `what`.
void register_unavailable(nb::module_& m, const char* name, const char* what);

}  // namespace nimb::py
