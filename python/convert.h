// Conversions between Python values and the engine's value types, and the argument checks
// every binding uses. All of them run with the interpreter lock held and report failures as
// Python exceptions (nb::python_error or nanobind's builtin exceptions).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/doc.h"
#include "model/json.h"
#include "model/types.h"

namespace nimb::py {

namespace nb = nanobind;

// Names the argument in error messages, e.g. {"Doc()", "id"} gives
// "Doc() argument 'id' must be str, not int".
struct ArgName {
  const char* func;
  const char* arg;
};

[[noreturn]] void raise_arg_type_error(ArgName where, std::string_view expected, nb::handle got);

// UTF-8 text of a str; a string with a lone surrogate has none and raises ValueError naming
// `what`.
std::string utf8_of(nb::handle str, std::string_view what);

// Argument readers: TypeError naming the argument when the value has the wrong type.
std::string arg_str(nb::handle h, ArgName where);
std::optional<std::string> arg_opt_str(nb::handle h, ArgName where);
// A file-system path argument named 'path' of `func`: a str without NUL bytes. A NUL would cut
// the path short in the operating system and name another file or directory, so it raises
// ValueError "{func} argument 'path': embedded null byte", as Python's os functions do.
std::string path_arg(nb::handle h, const char* func);
// An int (or an object with __index__) in 0..4294967295; bool counts as an int.
uint32_t arg_u32(nb::handle h, ArgName where);
// A non-negative int that fits 64 bits (bool refused); None allowed by the optional form.
uint64_t arg_u64(nb::handle h, ArgName where);
std::optional<uint64_t> arg_opt_u64(nb::handle h, ArgName where);
bool arg_bool(nb::handle h, ArgName where);
// A real number (int, float, or an object with __float__), never a str.
double arg_f64(nb::handle h, ArgName where);
// A dict (or subclass); nullptr for None.
PyObject* arg_opt_dict(nb::handle h, ArgName where);

// Python value -> JSON value: None, bool, int (signed 64-bit), finite float, str, list and
// dict with str keys; nested at most kMaxJsonDepth levels.
Json py_to_json(nb::handle value);
// JSON value -> a new Python value; integers beyond the signed 64-bit range become floats.
nb::object json_to_py(const Json& value);

// A dense vector (any sequence of numbers, one-dimensional buffers read without per-element
// Python objects) or a sparse dict {str: float}. Non-finite components, and values that
// overflow a 32-bit float in a dense vector, raise ValueError naming the vector.
StoredVector py_to_stored_vector(nb::handle value, std::string_view name);
// Dense encodings decode to a list of floats; a sparse vector becomes a dict.
nb::object stored_vector_to_py(const StoredVector& vector);

// Reads a one-dimensional sequence of numbers as doubles; false (with no Python error set)
// when the value is not such a sequence. A str is never a sequence of numbers here.
bool read_f64_sequence(nb::handle value, std::vector<double>* out);

// Calls f(key, value) for every entry of a dict, holding references to both: a conversion
// may run Python code (__float__, __index__) that changes the dict. A dict that changes size
// meanwhile aborts the call with RuntimeError.
template <typename F>
void for_each_dict_item(PyObject* dict, F&& f) {
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0;
  PyObject* k;
  PyObject* v;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    nb::object key = nb::borrow(k);
    nb::object value = nb::borrow(v);
    f(nb::handle(key), nb::handle(value));
    if (PyDict_GET_SIZE(dict) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during conversion");
      throw nb::python_error();
    }
  }
}

// Calls f(item, count) for every item of a sequence argument; a str or bytes is refused
// with TypeError rather than split into characters.
template <typename F>
void for_each_sequence_item(nb::handle seq, ArgName where, std::string_view expected, F&& f) {
  if (PyUnicode_Check(seq.ptr()) || PyBytes_Check(seq.ptr()) || !PySequence_Check(seq.ptr())) {
    raise_arg_type_error(where, expected, seq);
  }
  PyObject* fast = PySequence_Fast(seq.ptr(), "");
  if (fast == nullptr) {
    PyErr_Clear();
    raise_arg_type_error(where, expected, seq);
  }
  nb::object owner = nb::steal(fast);
  const size_t n = static_cast<size_t>(PySequence_Fast_GET_SIZE(fast));
  // Size re-read and item held each turn: f may run Python code that changes a list.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(fast, i));
    f(nb::handle(item), n);
  }
}

// A sequence of str, each converted to UTF-8.
std::vector<std::string> str_sequence_arg(nb::handle seq, ArgName where);

DataType parse_data_type(uint32_t code);
MetricType parse_metric_type(uint32_t code);

}  // namespace nimb::py
