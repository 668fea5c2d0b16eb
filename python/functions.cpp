// The frame's own module functions and constants.
#include "functions.h"

#include <string>

#include "errors.h"

namespace nimb::py {

void register_hello(nb::module_& m) {
  m.def("hello", []() { return "hello from nimb-core"; }, "Basic health check helper.");
}

void register_diskann_constants(nb::module_& m) {
  m.attr("DISKANN_PLUGIN_OK") = 0;
  m.attr("DISKANN_PLUGIN_UNSUPPORTED_PLATFORM") = -1;
  m.attr("DISKANN_PLUGIN_LIBAIO_MISSING") = -2;
  m.attr("DISKANN_PLUGIN_DLOPEN_FAILED") = -3;
}

void register_unavailable(nb::module_& m, const char* name, const char* what) {
  std::string message = std::string(name) + " is not available yet: " + what +
                        " is not implemented in this build";
  m.def(
      name,
      [message](nb::args, nb::kwargs) { pyerr_from_core_err(NimbError::not_supported(message)); },
      "Not available yet.");
}

}  // namespace nimb::py
