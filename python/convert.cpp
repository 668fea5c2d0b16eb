// Python value <-> engine value conversions and the shared argument readers.
#include "convert.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "errors.h"
#include "model/half.h"

namespace nimb::py {

std::string type_name_of(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

[[noreturn]] void raise_value_error(const std::string& message) {
  throw nb::value_error(message.c_str());
}

BufferView::BufferView(nb::handle h) {
  // An object without the buffer protocol leaves held_ false and sets no error.
  if (!PyObject_CheckBuffer(h.ptr())) return;
  // PyBUF_RECORDS_RO asks for format, shape and strides on a read-only view, so strided buffers
  // are accepted; a refusal is cleared so callers fall back to other readers.
  if (PyObject_GetBuffer(h.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return;
  }
  held_ = true;
}

BufferView::~BufferView() {
  // Released only when acquired, since a failed or skipped request leaves view_ empty.
  if (held_) PyBuffer_Release(&view_);
}

namespace {

// Reads the elements of a sequence (not a str) as doubles. False, with no error set, when
// the value is not a sequence or an element is not a number.
template <typename Out>
bool read_number_sequence(nb::handle value, std::vector<Out>* out) {
  PyObject* v = value.ptr();
  // A str is itself a sequence, so it is refused before either reader sees it.
  if (PyUnicode_Check(v)) return false;
  {
    BufferView buf(value);
    // Only one-dimensional buffers take the fast path that avoids per-element Python objects.
    if (buf.held() && buf.view().ndim == 1) {
      out->resize(static_cast<size_t>(buf.length()));
      Out* dst = out->data();
      if (for_each_buffer_number(buf.view(),
                                 [dst](Py_ssize_t i, auto x) { dst[i] = static_cast<Out>(x); })) {
        return true;
      }
      // An element format that for_each_buffer_number does not handle, such as bool, drops the
      // partial result and falls back to the sequence protocol.
      out->clear();
    }
  }
  if (!PySequence_Check(v)) return false;
  // Gives the list or tuple itself, or a new list built from the iterable; the empty message is
  // never shown since its error is cleared.
  PyObject* fast = PySequence_Fast(v, "");
  if (fast == nullptr) {
    PyErr_Clear();
    return false;
  }
  // Owning the reference frees it on every exit, including the throw inside the loop.
  nb::object owner = nb::steal(fast);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  out->resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // __float__ of an element may change the list: re-check its size and hold the element.
    if (PySequence_Fast_GET_SIZE(fast) != n) {
      PyErr_SetString(PyExc_RuntimeError, "sequence changed size during conversion");
      throw nb::python_error();
    }
    // The held reference keeps the element alive while its __float__ runs, even if that call
    // removes it from the list.
    nb::object held = nb::borrow(PySequence_Fast_GET_ITEM(fast, i));
    PyObject* item = held.ptr();
    double d;
    if (PyFloat_CheckExact(item)) {
      d = PyFloat_AS_DOUBLE(item);
    } else {
      if (PyUnicode_Check(item)) {  // float("1.5") is not a number here
        out->clear();
        return false;
      }
      d = PyFloat_AsDouble(item);
      // -1.0 is also a valid value, so only a set error marks a failed conversion.
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        out->clear();
        return false;
      }
    }
    (*out)[static_cast<size_t>(i)] = static_cast<Out>(d);
  }
  // An empty sequence succeeds with an empty out.
  return true;
}

// Branch-free over the exponent bits so the loop vectorises.
bool all_finite(const float* v, size_t n) {
  uint32_t bad = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    // The mask selects the eight exponent bits; all ones means infinity or NaN, e.g. 1.0f is
    // 0x3f800000 and passes, while infinity is 0x7f800000 and sets bad.
    bad |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return bad == 0;
}

[[noreturn]] void raise_non_finite(std::string_view name, size_t index) {
  raise_value_error("vector '" + std::string(name) + "' has a non-finite component at index " +
                    std::to_string(index) + "; vectors must hold finite numbers");
}

Json py_to_json_at(PyObject* v, int depth) {
  // Bounds the recursion: a value at depth kMaxJsonDepth is still accepted, and one level deeper
  // raises.
  if (depth > kMaxJsonDepth) {
    raise_value_error("field value nests deeper than " + std::to_string(kMaxJsonDepth) +
                      " levels");
  }
  if (v == Py_None) return Json();
  // Checked before int because bool is an int subclass; True would otherwise be stored as 1.
  if (PyBool_Check(v)) return Json(v == Py_True);
  if (PyLong_Check(v)) {
    long long i = PyLong_AsLongLong(v);
    // An int outside the signed 64-bit range leaves OverflowError set, and it propagates as is.
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    return Json(static_cast<int64_t>(i));
  }
  if (PyFloat_Check(v)) {
    double d = PyFloat_AS_DOUBLE(v);
    if (!std::isfinite(d)) raise_value_error("cannot serialize NaN/inf to JSON value");
    return Json(d);
  }
  if (PyUnicode_Check(v)) return Json(utf8_of(v, "field value"));
  // Only lists and their subclasses are accepted; tuples, sets and bytes reach the ValueError at
  // the end.
  if (PyList_Check(v)) {
    Json::Array arr;
    arr.reserve(static_cast<size_t>(PyList_GET_SIZE(v)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
      arr.push_back(py_to_json_at(PyList_GET_ITEM(v, i), depth + 1));
    }
    return Json(std::move(arr));
  }
  if (PyDict_Check(v)) {
    Json::Object obj;
    for_each_dict_item(v, [&](nb::handle key, nb::handle item) {
      if (!PyUnicode_Check(key.ptr())) {
        throw nb::type_error(("dict keys in field values must be str, not " +
                              type_name_of(key)).c_str());
      }
      obj.insert_or_assign(utf8_of(key, "dict key in a field value"),
                           py_to_json_at(item.ptr(), depth + 1));
    });
    return Json(std::move(obj));
  }
  raise_value_error("unsupported field value type; use JSON-like values");
}

}  // namespace

void raise_arg_type_error(ArgName where, std::string_view expected, nb::handle got) {
  std::string message = std::string(where.func) + " argument '" + where.arg + "' must be " +
                        std::string(expected) + ", not " + type_name_of(got);
  throw nb::type_error(message.c_str());
}

std::string utf8_of(nb::handle str, std::string_view what) {
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to the str, so it is copied out with its explicit size, which keeps
  // embedded NUL characters.
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    raise_value_error(std::string(what) +
                      " is not valid text: it contains a lone surrogate, which has no UTF-8 form");
  }
  return std::string(data, static_cast<size_t>(size));
}

std::string arg_str(nb::handle h, ArgName where) {
  if (!PyUnicode_Check(h.ptr())) raise_arg_type_error(where, "str", h);
  return utf8_of(h, std::string("argument '") + where.arg + "'");
}

std::optional<std::string> arg_opt_str(nb::handle h, ArgName where) {
  if (h.is_none()) return std::nullopt;
  if (!PyUnicode_Check(h.ptr())) raise_arg_type_error(where, "str or None", h);
  return utf8_of(h, std::string("argument '") + where.arg + "'");
}

std::string path_arg(nb::handle h, const char* func) {
  std::string path = arg_str(h, ArgName{func, "path"});
  if (path.find('\0') != std::string::npos) {
    throw nb::value_error((std::string(func) + " argument 'path': embedded null byte").c_str());
  }
  return path;
}

uint32_t arg_u32(nb::handle h, ArgName where) {
  constexpr std::string_view kExpected = "an int in 0..4294967295";
  // Floats are refused even when integral, so 3.0 fails while True passes as 1 through __index__.
  if (PyFloat_Check(h.ptr()) || PyUnicode_Check(h.ptr())) raise_arg_type_error(where, kExpected, h);
  PyObject* index = PyNumber_Index(h.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    raise_arg_type_error(where, kExpected, h);
  }
  nb::object owner = nb::steal(index);
  int overflow = 0;
  // overflow flags ints beyond long long; the range check then rejects values such as -1 and
  // 4294967296, and the message shows the index value's repr.
  long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (overflow != 0 || v < 0 || v > std::numeric_limits<uint32_t>::max()) {
    std::string message = std::string(where.func) + " argument '" + where.arg + "' must be " +
                          std::string(kExpected) + ", got " +
                          nb::borrow<nb::str>(nb::repr(owner)).c_str();
    throw nb::type_error(message.c_str());
  }
  return static_cast<uint32_t>(v);
}

uint64_t arg_u64(nb::handle h, ArgName where) {
  constexpr std::string_view kExpected = "a non-negative int";
  // Unlike arg_u32, this takes int and its subclasses only, with no __index__ conversion, and bool
  // is refused.
  if (PyBool_Check(h.ptr()) || !PyLong_Check(h.ptr())) raise_arg_type_error(where, kExpected, h);
  unsigned long long v = PyLong_AsUnsignedLongLong(h.ptr());
  // All ones is also a valid result, so only a set error marks failure; negative or oversized ints
  // raise OverflowError, which is replaced here by TypeError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    std::string message = std::string(where.func) + " argument '" + where.arg +
                          "' must be a non-negative int that fits 64 bits";
    throw nb::type_error(message.c_str());
  }
  return v;
}

std::optional<uint64_t> arg_opt_u64(nb::handle h, ArgName where) {
  if (h.is_none()) return std::nullopt;
  return arg_u64(h, where);
}

bool arg_bool(nb::handle h, ArgName where) {
  if (!PyBool_Check(h.ptr())) raise_arg_type_error(where, "bool", h);
  return h.ptr() == Py_True;
}

double arg_f64(nb::handle h, ArgName where) {
  PyObject* v = h.ptr();
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
  if (PyUnicode_Check(v) || PyBytes_Check(v)) raise_arg_type_error(where, "a real number", h);
  // Other objects go through __float__ or __index__; an int too large for a double keeps its
  // OverflowError, while other failures become TypeError.
  double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    raise_arg_type_error(where, "a real number", h);
  }
  return d;
}

PyObject* arg_opt_dict(nb::handle h, ArgName where) {
  if (h.is_none()) return nullptr;
  if (!PyDict_Check(h.ptr())) raise_arg_type_error(where, "a dict or None", h);
  // A borrowed pointer, valid only while the caller holds h.
  return h.ptr();
}

// Depth 1 is the value itself, as the stored-document reader counts a field value, so every
// accepted value can be read back.
Json py_to_json(nb::handle value) { return py_to_json_at(value.ptr(), 1); }

nb::object json_to_py(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::kNull: return nb::none();
    case Json::Kind::kBool: return nb::bool_(value.as_bool());
    case Json::Kind::kUnsigned: {
      uint64_t u = value.as_unsigned();
      // Values above the signed maximum become floats, e.g. 2**63 returns 9.223372036854776e+18.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return nb::float_(static_cast<double>(u));
      }
      return nb::int_(static_cast<int64_t>(u));
    }
    case Json::Kind::kSigned: return nb::int_(value.as_signed());
    case Json::Kind::kFloat: return nb::float_(value.as_float());
    case Json::Kind::kString: {
      const std::string& s = value.as_string();
      return nb::str(s.data(), s.size());
    }
    case Json::Kind::kArray: {
      const Json::Array& arr = value.as_array();
      // PyList_SET_ITEM takes over each released reference, filling the preallocated slots in
      // order.
      nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(arr.size())));
      if (!out.is_valid()) throw nb::python_error();
      for (size_t i = 0; i < arr.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), json_to_py(arr[i]).release().ptr());
      }
      return out;
    }
    case Json::Kind::kObject: {
      nb::dict out;
      for (const auto& [k, v] : value.as_object()) {
        out[nb::str(k.data(), k.size())] = json_to_py(v);
      }
      return out;
    }
  }
  // Reached only for a kind outside the cases above.
  return nb::none();
}

bool read_f64_sequence(nb::handle value, std::vector<double>* out) {
  return read_number_sequence(value, out);
}

StoredVector py_to_stored_vector(nb::handle value, std::string_view name) {
  PyObject* v = value.ptr();
  DenseVector dense;
  // DenseVector holds floats here, so a double such as 1e39 becomes infinity during the narrowing
  // and is caught below as non-finite.
  if (read_number_sequence(value, &dense)) {
    // Also catches finite doubles that overflow the 32-bit float.
    if (!all_finite(dense.data(), dense.size())) {
      size_t i = 0;
      while (std::isfinite(dense[i])) ++i;
      raise_non_finite(name, i);
    }
    return dense;
  }
  // A dict is not a sequence, so dict input reaches this branch after the reader above returns
  // false.
  if (PyDict_Check(v)) {
    SparseVector sparse;
    sparse.reserve(static_cast<size_t>(PyDict_GET_SIZE(v)));
    for_each_dict_item(v, [&](nb::handle key, nb::handle item) {
      if (!PyUnicode_Check(key.ptr())) {
        throw nb::type_error(("sparse vector '" + std::string(name) + "' keys must be str, not " +
                              type_name_of(key)).c_str());
      }
      std::string k = utf8_of(key, "sparse vector key");
      double d;
      if (PyFloat_CheckExact(item.ptr())) {
        d = PyFloat_AS_DOUBLE(item.ptr());
      } else {
        // A str is refused even when it spells a number; other objects convert through __float__,
        // and any failure becomes TypeError naming the vector.
        d = PyUnicode_Check(item.ptr()) ? -1.0 : PyFloat_AsDouble(item.ptr());
        if (PyUnicode_Check(item.ptr()) || (d == -1.0 && PyErr_Occurred())) {
          PyErr_Clear();
          throw nb::type_error(("sparse vector '" + std::string(name) +
                                "' values must be numbers, not " + type_name_of(item)).c_str());
        }
      }
      if (!std::isfinite(d)) {
        raise_value_error("sparse vector '" + std::string(name) +
                          "' has a non-finite weight; vectors must hold finite numbers");
      }
      sparse.insert_or_assign(std::move(k), d);
    });
    return sparse;
  }
  raise_value_error("vector must be a list/array of floats (dense) or a dict {str: float} (sparse)");
}

nb::object stored_vector_to_py(const StoredVector& vector) {
  auto float_list = [](const float* data, size_t n) {
    // The owner holds the list from the start, so an exception while filling it frees the partly
    // built list.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (list == nullptr) throw nb::python_error();
    nb::object owner = nb::steal(list);
    for (size_t i = 0; i < n; ++i) {
      PyObject* f = PyFloat_FromDouble(data[i]);
      if (f == nullptr) throw nb::python_error();
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
    }
    return owner;
  };
  if (const auto* dense = std::get_if<DenseVector>(&vector)) {
    return float_list(dense->data(), dense->size());
  }
  if (const auto* sparse = std::get_if<SparseVector>(&vector)) {
    nb::dict out;
    for (const auto& [k, w] : *sparse) out[nb::str(k.data(), k.size())] = nb::float_(w);
    return out;
  }
  // Any other StoredVector alternative is decoded through decode_dense_f32_into and returned as a
  // float list.
  std::vector<float> decoded;
  decode_dense_f32_into(vector, &decoded);
  return float_list(decoded.data(), decoded.size());
}

std::vector<std::string> str_sequence_arg(nb::handle seq, ArgName where) {
  std::vector<std::string> out;
  for_each_sequence_item(seq, where, "a sequence of str", [&](nb::handle item, size_t n) {
    // The count n reserves space once, on the first item; an empty sequence never reaches this.
    if (out.empty()) out.reserve(n);
    if (!PyUnicode_Check(item.ptr())) raise_arg_type_error(where, "a sequence of str", item);
    out.push_back(utf8_of(item, std::string("an item of argument '") + where.arg + "'"));
  });
  return out;
}

DataType parse_data_type(uint32_t code) {
  std::optional<DataType> t = data_type_from_code(code);
  if (!t) raise_value_error("unsupported DataType value: " + std::to_string(code));
  return *t;
}

MetricType parse_metric_type(uint32_t code) {
  std::optional<MetricType> m = metric_from_code(code);
  if (!m) {
    // The message is formatted through NimbError's display text, unlike parse_data_type's plain
    // message.
    throw nb::value_error(
        NimbError::invalid_argument("unsupported MetricType value: " + std::to_string(code))
            .display()
            .c_str());
  }
  return *m;
}

}  // namespace nimb::py
