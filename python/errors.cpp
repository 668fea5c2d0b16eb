// Engine error kinds to Python exception types, and the CoreError translator.
#include "errors.h"

namespace nimb::py {

// Kinds without a closer Python type fall back to RuntimeError. The return after the switch
// handles any value that is not one of the listed enumerators.
PyObject* exception_type_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound: return PyExc_FileNotFoundError;
    case ErrorKind::kAlreadyExists: return PyExc_FileExistsError;
    case ErrorKind::kInvalidArgument: return PyExc_ValueError;
    case ErrorKind::kPermissionDenied: return PyExc_PermissionError;
    case ErrorKind::kNotSupported: return PyExc_NotImplementedError;
    case ErrorKind::kFailedPrecondition:
    case ErrorKind::kResourceExhausted:
    case ErrorKind::kUnavailable:
    case ErrorKind::kInternal:
    case ErrorKind::kUnknown: return PyExc_RuntimeError;
  }
  return PyExc_RuntimeError;
}

namespace {

// Maps nanobind's built-in exception kinds to the matching Python types; every other kind becomes
// RuntimeError.
PyObject* builtin_exception_type(nb::exception_type t) {
  switch (t) {
    case nb::exception_type::stop_iteration: return PyExc_StopIteration;
    case nb::exception_type::index_error: return PyExc_IndexError;
    case nb::exception_type::key_error: return PyExc_KeyError;
    case nb::exception_type::value_error: return PyExc_ValueError;
    case nb::exception_type::type_error: return PyExc_TypeError;
    case nb::exception_type::buffer_error: return PyExc_BufferError;
    case nb::exception_type::import_error: return PyExc_ImportError;
    case nb::exception_type::attribute_error: return PyExc_AttributeError;
    default: return PyExc_RuntimeError;
  }
}

}  // namespace

// Both functions only throw a CoreError. The Python exception is set later, when the translator or
// set_python_error_from_current_exception catches it.
void pyerr_from_core_err(NimbError error) { throw CoreError(std::move(error)); }

void py_internal_err(const std::string& message) {
  throw CoreError(NimbError::internal(message));
}

// Must be called inside a catch block, because the bare throw rethrows the exception currently
// being handled. Handlers are tried in order, and a python_error restores the Python error it
// already holds.
void set_python_error_from_current_exception() {
  try {
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const CoreError& e) {
    PyErr_SetString(exception_type_for(e.error().kind), e.error().message.c_str());
  } catch (const nb::builtin_exception& e) {
    PyErr_SetString(builtin_exception_type(e.type()), e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown internal error");
  }
}

void register_error_translator() {
  // The translator handles only CoreError. Any other exception escapes the lambda, which tells
  // nanobind to try its next translator.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const CoreError& e) {
      PyErr_SetString(exception_type_for(e.error().kind), e.error().message.c_str());
    }
  });
}

}  // namespace nimb::py
