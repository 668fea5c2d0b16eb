// Module-level functions of the frame: the health check, the DiskANN result constants and
// the DiskANN runtime probes.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>

namespace nimb::py {

namespace nb = nanobind;

void register_hello(nb::module_& m);
void register_diskann_constants(nb::module_& m);
// load_diskann_plugin, is_diskann_plugin_loaded and is_libaio_available.
void register_diskann_functions(nb::module_& m);
// Whether the DiskANN runtime was activated in this process (by load_diskann_plugin or by
// creating a DiskANN index); never cleared.
std::atomic<bool>& diskann_loaded();

}  // namespace nimb::py
