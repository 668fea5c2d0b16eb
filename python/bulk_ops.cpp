// insert_arrays and upsert_arrays: a batch of documents given as columns (ids, one 2-D float32
// array per vector column, one sequence or 1-D array per field) rather than as Doc objects.
// C-contiguous float32 arrays are read in place through the buffer protocol; no Python object
// is made per row. The documents then take the same path as insert and upsert: validation,
// the log, all or nothing, a Status.
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "convert.h"
#include "errors.h"
#include "handle.h"
#include "status.h"

namespace nimb::py {
namespace {

using namespace nb::literals;

// A 2-D float32 buffer laid out row after row.
bool is_float_matrix(const Py_buffer& v) {
  const char* f = v.format == nullptr ? "B" : v.format;
  if (*f == '@' || *f == '=' || *f == '<') ++f;
  return f[0] == 'f' && f[1] == '\0' && v.ndim == 2 && PyBuffer_IsContiguous(&v, 'C');
}

bool has_attr(nb::handle obj, const char* name) { return PyObject_HasAttrString(obj.ptr(), name) == 1; }

std::string where_of(const char* func, const std::string& what) {
  return std::string(func) + " argument " + what;
}

// A vector column's rows: the array read in place when it is C-contiguous float32, else a
// float32 copy made by numpy.
struct Rows {
  std::optional<BufferView> given;
  nb::object converted;  // keeps a converted array alive
  std::optional<BufferView> copy;
  const float* data = nullptr;
  size_t count = 0;
  size_t dim = 0;
};

void read_rows(nb::handle array, const std::string& what, Rows* rows) {
  rows->given.emplace(array);
  const Py_buffer* v = nullptr;
  if (rows->given->held() && is_float_matrix(rows->given->view())) {
    v = &rows->given->view();
  } else {
    // Any other array-like (another dtype, a strided view, nested lists) goes through numpy
    // once, as float32 in C order.
    nb::object np;
    try {
      np = nb::module_::import_("numpy");
    } catch (nb::python_error&) {
      throw nb::type_error((what + " must be a 2-D float32 array (numpy is needed to convert " +
                            type_name_of(array) + ")").c_str());
    }
    try {
      rows->converted = np.attr("ascontiguousarray")(array, "dtype"_a = np.attr("float32"));
    } catch (nb::python_error&) {
      throw nb::type_error((what + " must be a 2-D float32 array, not " + type_name_of(array)).c_str());
    }
    rows->copy.emplace(rows->converted);
    if (!rows->copy->held() || !is_float_matrix(rows->copy->view())) {
      raise_value_error(what + " must be a 2-D array of numbers, got " +
                        std::to_string(rows->copy->held() ? rows->copy->view().ndim : 0) +
                        " dimensions");
    }
    v = &rows->copy->view();
  }
  rows->data = static_cast<const float*>(v->buf);
  rows->count = static_cast<size_t>(v->shape[0]);
  rows->dim = static_cast<size_t>(v->shape[1]);
}

// A field column's values as JSON, one per row. Numeric buffers (numpy int, float and bool
// arrays) are read directly; anything else through its Python values (tolist() where the
// object has it, so numpy, pandas and pyarrow values arrive as Python scalars).
std::vector<Json> read_values(nb::handle values, const std::string& what) {
  std::vector<Json> out;
  if (!PyUnicode_Check(values.ptr()) && !PyBytes_Check(values.ptr())) {
    const BufferView b(values);
    if (b.held() && b.view().ndim == 1) {
      const Py_buffer& v = b.view();
      const char* f = v.format == nullptr ? "B" : v.format;
      if (*f == '@' || *f == '=' || *f == '<') ++f;
      if (f[0] == '?' && f[1] == '\0') {
        const auto* p = static_cast<const char*>(v.buf);
        for (Py_ssize_t i = 0; i < b.length(); ++i) out.emplace_back(p[i * v.strides[0]] != 0);
        return out;
      }
      out.reserve(static_cast<size_t>(b.length()));
      const bool numbers = for_each_buffer_number(v, [&](Py_ssize_t, auto x) {
        using T = decltype(x);
        if constexpr (std::is_floating_point_v<T>) {
          if (!std::isfinite(x)) raise_value_error(what + ": cannot serialize NaN/inf to JSON value");
          out.emplace_back(static_cast<double>(x));
        } else if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
          if (x > static_cast<uint64_t>(INT64_MAX)) raise_value_error(what + ": integer beyond 64-bit signed range");
          out.emplace_back(static_cast<int64_t>(x));
        } else {
          out.emplace_back(static_cast<int64_t>(x));
        }
      });
      if (numbers) return out;
      out.clear();
    }
  }
  nb::object seq = nb::borrow(values);
  if (!PyList_Check(values.ptr()) && !PyTuple_Check(values.ptr())) {
    if (has_attr(values, "to_pylist")) {
      seq = values.attr("to_pylist")();  // pyarrow arrays and chunked arrays
    } else if (has_attr(values, "tolist")) {
      seq = values.attr("tolist")();  // numpy arrays, pandas series
    }
  }
  if (PyUnicode_Check(seq.ptr()) || PyBytes_Check(seq.ptr()) || !PySequence_Check(seq.ptr())) {
    throw nb::type_error((what + " must be a sequence or 1-D array, not " + type_name_of(values)).c_str());
  }
  PyObject* fast = PySequence_Fast(seq.ptr(), "");
  if (fast == nullptr) throw nb::python_error();
  nb::object owner = nb::steal(fast);
  out.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(fast)));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(fast, i));
    out.push_back(py_to_json(item));
  }
  return out;
}

// The (name, values) pairs of the fields argument: a dict, a pandas DataFrame or a pyarrow
// Table (their columns by name).
std::vector<std::pair<std::string, nb::object>> field_columns(nb::handle fields, const char* func) {
  std::vector<std::pair<std::string, nb::object>> out;
  if (fields.is_none()) return out;
  if (PyDict_Check(fields.ptr())) {
    for_each_dict_item(fields.ptr(), [&](nb::handle key, nb::handle value) {
      if (!PyUnicode_Check(key.ptr())) {
        raise_arg_type_error(ArgName{func, "fields"}, "a dict with str keys", fields);
      }
      out.emplace_back(utf8_of(key, "field name"), nb::borrow(value));
    });
    return out;
  }
  if (has_attr(fields, "column_names") && has_attr(fields, "column")) {  // pyarrow Table
    for (nb::handle name : fields.attr("column_names")) {
      out.emplace_back(utf8_of(name, "field name"), fields.attr("column")(name));
    }
    return out;
  }
  if (has_attr(fields, "columns") && has_attr(fields, "iloc")) {  // pandas DataFrame
    for (nb::handle name : fields.attr("columns")) {
      if (!PyUnicode_Check(name.ptr())) {
        raise_arg_type_error(ArgName{func, "fields"}, "a DataFrame with str column names", name);
      }
      out.emplace_back(utf8_of(name, "field name"), fields.attr("__getitem__")(name));
    }
    return out;
  }
  raise_arg_type_error(ArgName{func, "fields"}, "a dict, a pandas DataFrame, a pyarrow Table or None",
                       fields);
}

std::vector<std::string> ids_of(nb::handle ids, const char* func) {
  nb::object seq = nb::borrow(ids);
  if (!PyList_Check(ids.ptr()) && !PyTuple_Check(ids.ptr()) && !PyUnicode_Check(ids.ptr())) {
    if (has_attr(ids, "to_pylist")) {
      seq = ids.attr("to_pylist")();
    } else if (has_attr(ids, "tolist")) {
      seq = ids.attr("tolist")();
    }
  }
  return str_sequence_arg(seq, ArgName{func, "ids"});
}

// The documents of one call, built without the interpreter lock once every array is held.
std::vector<Doc> docs_of(nb::handle ids_arg, nb::handle vectors, nb::handle fields, const char* func) {
  std::vector<std::string> ids = ids_of(ids_arg, func);
  const size_t n = ids.size();
  if (!PyDict_Check(vectors.ptr())) raise_arg_type_error(ArgName{func, "vectors"}, "a dict", vectors);
  std::vector<std::pair<std::string, std::unique_ptr<Rows>>> columns;
  for_each_dict_item(vectors.ptr(), [&](nb::handle key, nb::handle value) {
    if (!PyUnicode_Check(key.ptr())) raise_arg_type_error(ArgName{func, "vectors"}, "a dict with str keys", vectors);
    std::string name = utf8_of(key, "vector name");
    auto rows = std::make_unique<Rows>();
    const std::string what = where_of(func, "'vectors'['" + name + "']");
    read_rows(value, what, rows.get());
    if (rows->count != n) {
      raise_value_error(what + " has " + std::to_string(rows->count) + " rows for " +
                        std::to_string(n) + " ids");
    }
    columns.emplace_back(std::move(name), std::move(rows));
  });
  std::vector<std::pair<std::string, std::vector<Json>>> values;
  for (auto& [name, column] : field_columns(fields, func)) {
    const std::string what = where_of(func, "'fields'['" + name + "']");
    std::vector<Json> v = read_values(column, what);
    if (v.size() != n) {
      raise_value_error(what + " has " + std::to_string(v.size()) + " values for " +
                        std::to_string(n) + " ids");
    }
    values.emplace_back(name, std::move(v));
  }
  std::vector<Doc> docs(n);
  nb::gil_scoped_release release;
  for (size_t i = 0; i < n; ++i) {
    Doc& d = docs[i];
    d.id = std::move(ids[i]);
    for (const auto& [name, rows] : columns) {
      const float* row = rows->data + i * rows->dim;
      d.vectors.emplace(name, DenseVector(row, row + rows->dim));
    }
    for (auto& [name, v] : values) d.fields.emplace(name, std::move(v[i]));
  }
  return docs;
}

using DocWrite = Status (DurableCollection::*)(std::vector<Doc>);

// With a token the rows are written once however often the call is retried (write_once).
void def_array_write(nb::class_<PyCollection>& cls, const char* name, DocWrite write, WalOp op) {
  auto body = [write, op, func = std::string(name) + "()"](PyCollection& h, nb::handle ids,
                                                           nb::handle vectors, nb::handle fields,
                                                           nb::handle token) {
    std::optional<std::string> once = arg_opt_str(token, ArgName{func.c_str(), "token"});
    if (once && once->empty()) {
      throw nb::value_error((func + " argument 'token' must not be empty").c_str());
    }
    std::vector<Doc> docs = docs_of(ids, vectors, fields, func.c_str());
    return status_form([&] {
      if (!once) {
        unwrap((h.db.*write)(std::move(docs)));
        return;
      }
      WalRecord record;
      record.op = op;
      record.docs = std::move(docs);
      record.token = std::move(*once);
      unwrap(h.db.write_once(std::move(record)));
    });
  };
  cls.def(name, guarded(body), nb::arg("ids").none(), nb::arg("vectors").none(),
          nb::arg("fields").none() = nb::none(), nb::kw_only(),
          nb::arg("token").none() = nb::none());
}

}  // namespace

void register_array_writes(nb::class_<PyCollection>& cls) {
  def_array_write(cls, "insert_arrays", &DurableCollection::insert, WalOp::kInsert);
  def_array_write(cls, "upsert_arrays", &DurableCollection::upsert, WalOp::kUpsert);
}

}  // namespace nimb::py
