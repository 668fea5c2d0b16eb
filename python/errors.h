// The one place that maps engine errors to Python exceptions: CoreError carries a NimbError
// across C++ frames to the module boundary, where it becomes the exception of its kind.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <string>

#include "model/error.h"

namespace nimb::py {

namespace nb = nanobind;

// A NimbError in flight to the module boundary.
class CoreError : public std::exception {
 public:
  explicit CoreError(NimbError error) : error_(std::move(error)) {}
  const NimbError& error() const { return error_; }
  const char* what() const noexcept override { return error_.message.c_str(); }

 private:
  NimbError error_;
};

// The Python exception type of an engine error kind.
PyObject* exception_type_for(ErrorKind kind);

// Raises the Python exception of an engine error; its text is the message alone, without
// the kind's display prefix.
[[noreturn]] void pyerr_from_core_err(NimbError error);
// Raises RuntimeError with the message (failures of the binding layer itself).
[[noreturn]] void py_internal_err(const std::string& message);

// The value of a Result, or the Python exception of its error.
template <typename T>
T unwrap(Result<T> r) {
  if (!r.ok()) pyerr_from_core_err(std::move(r).error());
  return std::move(r).value();
}
inline void unwrap(Status s) {
  if (!s.ok()) pyerr_from_core_err(std::move(s).error());
}

// Converts the exception being handled (inside a catch block) into the current Python error
// indicator: CoreError by kind, nanobind's own exceptions by theirs, anything else as
// RuntimeError. Never lets a C++ exception escape.
void set_python_error_from_current_exception();

// Installs the translator of CoreError for the module.
void register_error_translator();

}  // namespace nimb::py
