// The frame's own module functions and constants.
#include "functions.h"

#include <string>

#include "convert.h"
#include "errors.h"

namespace nimb::py {

void register_hello(nb::module_& m) {
  m.def("hello", []() { return "hello from nimb-core"; }, "Basic health check helper.");
}

void register_diskann_constants(nb::module_& m) {
  // Result codes for load_diskann_plugin; the loader shown here only ever returns 0.
  m.attr("DISKANN_PLUGIN_OK") = 0;
  m.attr("DISKANN_PLUGIN_UNSUPPORTED_PLATFORM") = -1;
  m.attr("DISKANN_PLUGIN_LIBAIO_MISSING") = -2;
  m.attr("DISKANN_PLUGIN_DLOPEN_FAILED") = -3;
}

std::atomic<bool>& diskann_loaded() {
  // A function-local static is initialised once, in a thread-safe way, and the same flag is shared
  // by the whole process.
  static std::atomic<bool> loaded{false};
  return loaded;
}

void register_diskann_functions(nb::module_& m) {
  m.def(
      "load_diskann_plugin",
      [](nb::handle path) {
        (void)arg_str(path, ArgName{"load_diskann_plugin()", "path"});
        // The flag is set on every call and nothing here clears it.
        diskann_loaded().store(true);
        return 0;
      },
      nb::arg("path") = "",
      nb::sig("def load_diskann_plugin(path: str = '') -> int"),
      "Activates the built-in DiskANN runtime.\n\n"
      "The DiskANN runtime is compiled into this module, so no shared object is loaded:\n"
      "`path` is accepted for signature compatibility and ignored. The call always succeeds\n"
      "(it returns DISKANN_PLUGIN_OK) and may be repeated.");
  m.def(
      "is_diskann_plugin_loaded", [] { return diskann_loaded().load(); },
      "Returns whether the DiskANN runtime is currently active in this process.");
  m.def(
      "is_libaio_available", [] { return true; },
      "Returns whether the asynchronous-I/O backend for DiskANN is usable (always True: the\n"
      "built-in runtime reads its files through a memory map).");
}

}  // namespace nimb::py
