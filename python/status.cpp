// Status values, the exception-to-status mapping and the StatusCode namespace.
#include "status.h"

namespace nimb::py {
namespace {

// Empty tag type that only gives def_namespace a distinct C++ type for the StatusCode namespace.
struct StatusCodeNamespace {};

// Builds "<qualname>: <str(value)>", e.g. "ValueError: bad dim"; each Python failure along the way
// is cleared so that no stale error indicator leaks out.
std::string exception_text(nb::handle type, nb::handle value) {
  std::string out;
  nb::object qualname = nb::steal(PyObject_GetAttrString(type.ptr(), "__qualname__"));
  if (qualname.is_valid() && PyUnicode_Check(qualname.ptr())) {
    out = nb::borrow<nb::str>(qualname).c_str();
  } else {
    PyErr_Clear();
    out = reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name;
  }
  out += ": ";
  nb::object text = nb::steal(PyObject_Str(value.ptr()));
  const char* utf8 = text.is_valid() ? PyUnicode_AsUTF8(text.ptr()) : nullptr;
  // A failing str() would leave an error set; clearing it and substituting fixed text keeps the
  // Status usable.
  if (utf8 == nullptr) {
    PyErr_Clear();
    out += "<exception str() failed>";
  } else {
    out += utf8;
  }
  return out;
}

int32_t code_for_exception(nb::handle type) {
  // The first match wins, and PyErr_GivenExceptionMatches also accepts subclasses, so a subclass
  // of ValueError maps to INVALID_ARGUMENT.
  const std::pair<PyObject*, int32_t> order[] = {
      {PyExc_FileNotFoundError, kNotFound}, {PyExc_FileExistsError, kAlreadyExists},
      {PyExc_ValueError, kInvalidArgument}, {PyExc_PermissionError, kPermissionDenied},
      {PyExc_NotImplementedError, kNotSupported},
  };
  for (const auto& [cls, code] : order) {
    if (PyErr_GivenExceptionMatches(type.ptr(), cls)) return code;
  }
  return kInternal;
}

}  // namespace

nb::object status_ok() { return status_with_code(kOk, std::string()); }

nb::object status_with_code(int32_t code, std::string message) {
  return nb::cast(StatusValue{code, std::move(message)});
}

nb::object status_err(const nb::python_error& e) {
  return status_with_code(code_for_exception(e.type()), exception_text(e.type(), e.value()));
}

nb::object status_of_current_exception() {
  // Must run inside a catch block: it converts the in-flight C++ exception into the Python error
  // indicator, which the next line then consumes.
  set_python_error_from_current_exception();
  nb::python_error e;  // takes the error indicator
  return status_err(e);
}

void register_status_code(nb::module_& m) {
  // INTERNAL_ERROR and INTERNAL are aliases for the same code.
  def_namespace<StatusCodeNamespace>(m, "StatusCode",
                                     {
                                         {"OK", kOk},
                                         {"NOT_FOUND", kNotFound},
                                         {"ALREADY_EXISTS", kAlreadyExists},
                                         {"INVALID_ARGUMENT", kInvalidArgument},
                                         {"PERMISSION_DENIED", kPermissionDenied},
                                         {"FAILED_PRECONDITION", kFailedPrecondition},
                                         {"RESOURCE_EXHAUSTED", kResourceExhausted},
                                         {"UNAVAILABLE", kUnavailable},
                                         {"INTERNAL_ERROR", kInternal},
                                         {"INTERNAL", kInternal},
                                         {"NOT_SUPPORTED", kNotSupported},
                                         {"UNKNOWN", kUnknown},
                                     });
}

void register_status(nb::module_& m) {
  nb::class_<StatusValue>(m, "Status", "Result status of an operation: a code and a message.")
      .def(nb::init<int32_t, std::string>(), nb::arg("code") = 0, nb::arg("message") = "")
      .def_ro("code", &StatusValue::code)
      .def_ro("message", &StatusValue::message)
      .def("ok", [](const StatusValue& s) { return s.code == 0; },
           "True when the code is StatusCode.OK.");
  // Sets the signature that Python introspection shows for Status(...), with the constructor
  // defaults spelled out.
  m.attr("Status").attr("__signature__") = "(code=0, message='')";
}

}  // namespace nimb::py
