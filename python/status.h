// Status, StatusCode and the result classes that pair a Status with a payload; plus the
// one routine that turns a failed operation into a Status for the `_status` twins.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <utility>

#include "class_util.h"
#include "errors.h"

namespace nimb::py {

namespace nb = nanobind;

// The C++ side of the Python class Status: immutable code and message.
struct StatusValue {
  int32_t code = 0;
  std::string message;
};

enum StatusCodeValue : int32_t {
  kOk = 0,
  kNotFound = 1,
  kAlreadyExists = 2,
  kInvalidArgument = 3,
  kPermissionDenied = 4,
  kFailedPrecondition = 5,
  kResourceExhausted = 6,
  kUnavailable = 7,
  kInternal = 8,
  kNotSupported = 9,
  kUnknown = 10,
};

nb::object status_ok();
nb::object status_with_code(int32_t code, std::string message);
// The Status of a raised Python exception: "<type qualname>: <str(value)>" and the code of the
// first matching class among FileNotFoundError, FileExistsError, ValueError, PermissionError,
// NotImplementedError (INTERNAL for anything else).
nb::object status_err(const nb::python_error& e);
// The Status of the exception being handled (inside a catch block), through the same
// exception mapping the raising form uses.
nb::object status_of_current_exception();

// Runs body (returning void) and gives OK, or the Status of whatever it raised.
template <typename F>
nb::object status_form(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    return status_of_current_exception();
  }
  return status_ok();
}

// The result classes. Each is a distinct C++ type (by kind) sharing one layout.
enum class ResultKind {
  kWithCollection,
  kWithDocs,
  kWithDoc,
  kWithCount,
  kWithStats,
  kTestOnly,
};

template <ResultKind K>
struct ResultObject {
  nb::object status;
  nb::object payload;
};

// How the payload attribute reads: the stored object, or a new list of its elements on
// every read (so callers can't mutate the result).
enum class PayloadRead { kSame, kNewList };

template <ResultKind K>
void def_result_class(nb::handle scope, const char* name, const char* payload_attr,
                      PayloadRead read) {
  using R = ResultObject<K>;
  nb::class_<R> cls(scope, name);
  no_constructor(cls, name);
  cls.def_prop_ro("status", [](const R& r) { return r.status; });
  if (read == PayloadRead::kNewList) {
    cls.def_prop_ro(payload_attr, [](const R& r) { return nb::list(r.payload); });
  } else {
    cls.def_prop_ro(payload_attr, [](const R& r) { return r.payload; });
  }
}

template <ResultKind K>
nb::object make_result(nb::object status, nb::object payload) {
  return nb::cast(ResultObject<K>{std::move(status), std::move(payload)});
}

// The `_status` form of an operation that returns a payload: the payload with OK, or the
// Status of the failure with the `absent` payload.
template <ResultKind K, typename F>
nb::object result_form(F&& body, nb::object absent) {
  nb::object payload;
  try {
    payload = std::forward<F>(body)();
  } catch (...) {
    return make_result<K>(status_of_current_exception(), std::move(absent));
  }
  return make_result<K>(status_ok(), std::move(payload));
}

// Registers StatusCode and Status.
void register_status_code(nb::module_& m);
void register_status(nb::module_& m);

}  // namespace nimb::py
