// Conversions between Python values and the engine's value types, and the argument checks
// every binding uses. All of them run with the interpreter lock held and report failures as
// Python exceptions (nb::python_error or nanobind's builtin exceptions).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/doc.h"
#include "model/half.h"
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

// The Python type name of an object, for error messages.
std::string type_name_of(nb::handle h);
[[noreturn]] void raise_value_error(const std::string& message);

// RAII view of an object's buffer (strided, read-only); empty when the object has none.
class BufferView {
 public:
  explicit BufferView(nb::handle h);
  ~BufferView();
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  bool held() const { return held_; }
  const Py_buffer& view() const { return view_; }
  Py_ssize_t length() const { return view_.shape ? view_.shape[0] : 0; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Calls emit(index, value) for every element of a one-dimensional numeric buffer, converting
// from its native element type. Returns false (no error set) for other buffers.
template <typename Emit>
bool for_each_buffer_number(const Py_buffer& b, Emit&& emit) {
  if (b.ndim != 1 || b.format == nullptr) return false;
  const char* fmt = b.format;
  if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
  if (fmt[0] == '\0' || fmt[1] != '\0') return false;
  const char code = fmt[0];
  const Py_ssize_t n = b.shape ? b.shape[0] : b.len / b.itemsize;
  const Py_ssize_t stride = b.strides ? b.strides[0] : b.itemsize;
  const char* base = static_cast<const char*>(b.buf);
  auto run = [&]<typename T>(T) {
    if (b.itemsize != static_cast<Py_ssize_t>(sizeof(T))) return false;
    if (stride == static_cast<Py_ssize_t>(sizeof(T)) &&
        reinterpret_cast<uintptr_t>(base) % alignof(T) == 0) {
      // Contiguous and aligned: a plain typed loop the compiler vectorises.
      const T* src = reinterpret_cast<const T*>(base);
      for (Py_ssize_t i = 0; i < n; ++i) emit(i, src[i]);
      return true;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      T v;
      std::memcpy(&v, base + i * stride, sizeof(T));
      emit(i, v);
    }
    return true;
  };
  switch (code) {
    case 'f': return run(float{});
    case 'd': return run(double{});
    case 'e': {
      if (b.itemsize != 2) return false;
      for (Py_ssize_t i = 0; i < n; ++i) {
        uint16_t h;
        std::memcpy(&h, base + i * stride, 2);
        emit(i, half_to_float(h));
      }
      return true;
    }
    case 'b': case 'h': case 'i': case 'l': case 'q':
      switch (b.itemsize) {
        case 1: return run(int8_t{});
        case 2: return run(int16_t{});
        case 4: return run(int32_t{});
        case 8: return run(int64_t{});
      }
      return false;
    case 'B': case 'H': case 'I': case 'L': case 'Q':
      switch (b.itemsize) {
        case 1: return run(uint8_t{});
        case 2: return run(uint16_t{});
        case 4: return run(uint32_t{});
        case 8: return run(uint64_t{});
      }
      return false;
    default: return false;
  }
}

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
