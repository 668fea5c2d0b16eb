// _nimb_testing: hooks into the binding layer for the Python tests (error mappings, the
// status forms, the result-class template). Built and installed only with the tests.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <stdexcept>

#include "errors.h"
#include "filter_validation.h"
#include "status.h"

namespace nb = nanobind;
using namespace nimb;
using namespace nimb::py;

namespace {

NimbError error_of(int kind, std::string message) {
  if (kind < 0 || kind >= kErrorKindCount) throw nb::value_error("kind out of range");
  return NimbError{static_cast<ErrorKind>(kind), std::move(message)};
}

}  // namespace

NB_MODULE(_nimb_testing, m) {
  nb::module_::import_("nimb_native");  // owns the Status type

  m.def("raise_core_error", [](int kind, std::string message) {
    pyerr_from_core_err(error_of(kind, std::move(message)));
  });
  m.def("core_error_status", [](int kind, std::string message) {
    return status_form([&] { pyerr_from_core_err(error_of(kind, std::move(message))); });
  });
  m.def("internal_err_status",
        [](std::string message) { return status_form([&] { py_internal_err(message); }); });
  m.def("raise_std_exception", []() { throw std::logic_error("broken invariant"); });
  // The status form of calling fn(): what a `_status` twin returns if fn fails.
  m.def("status_of_call", [](nb::callable fn) { return status_form([&] { fn(); }); });
  m.def("display_text", [](int kind, std::string message) {
    return error_of(kind, std::move(message)).display();
  });

  m.def("validate_filter_expr", &validate_filter_expr, nb::arg("text").none());

  def_result_class<ResultKind::kTestOnly>(m, "StatusWithItems", "items", PayloadRead::kNewList);
  // Runs fn() in the result form; the payload is its return value, an empty list if it fails.
  m.def("items_status", [](nb::callable fn) {
    return result_form<ResultKind::kTestOnly>([&] { return fn(); }, nb::list());
  });
}
