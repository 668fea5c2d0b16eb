// Fts, Query and VectorQuery: the search request objects.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "filter_validation.h"
#include "objects.h"
#include "params.h"

namespace nimb::py {
namespace {

// None gives an absent vector, and anything read_f64_sequence rejects raises a type error. An
// empty sequence gives a present but empty vector, which has_vector and the fts rule in
// validate_query treat as no vector.
std::optional<std::vector<double>> vector_arg(nb::handle h, ArgName where) {
  if (h.is_none()) return std::nullopt;
  std::vector<double> out;
  if (!read_f64_sequence(h, &out)) raise_arg_type_error(where, "a sequence of numbers or None", h);
  return out;
}

// None gives an absent map. Keys must be str, and values are read with PyFloat_AsDouble, so ints
// and other objects it accepts become weights.
std::optional<StringMap<double>> sparse_arg(nb::handle h, ArgName where) {
  PyObject* d = arg_opt_dict(h, where);
  if (d == nullptr) return std::nullopt;
  StringMap<double> out;
  for_each_dict_item(d, [&](nb::handle key, nb::handle item) {
    if (!PyUnicode_Check(key.ptr())) raise_arg_type_error(where, "a dict with str keys", key);
    std::string k = utf8_of(key, "a sparse_vector key");
    // A str value is rejected before conversion, so it gets the argument-specific message.
    if (PyUnicode_Check(item.ptr())) raise_arg_type_error(where, "a dict of numbers", item);
    double w = PyFloat_AsDouble(item.ptr());
    // -1.0 is also a legal weight, so only a pending error marks a failed conversion. That error
    // is cleared so raise_arg_type_error reports the argument instead.
    if (w == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      raise_arg_type_error(where, "a dict of numbers", item);
    }
    // Keys come from one dict, so each is inserted once; insert_or_assign would keep the last
    // value for a repeated key.
    out.insert_or_assign(std::move(k), w);
  });
  return out;
}

// Each value is converted by py_to_json with no check of its name or content here; only the keys
// must be str.
std::optional<StringMap<Json>> filter_arg(nb::handle h, ArgName where) {
  PyObject* d = arg_opt_dict(h, where);
  if (d == nullptr) return std::nullopt;
  StringMap<Json> out;
  for_each_dict_item(d, [&](nb::handle key, nb::handle item) {
    if (!PyUnicode_Check(key.ptr())) raise_arg_type_error(where, "a dict with str keys", key);
    std::string name = utf8_of(key, "a filter key");
    out.insert_or_assign(std::move(name), py_to_json(item));
  });
  return out;
}

// The record a Query/VectorQuery constructor builds from its common arguments.
Query query_record(const char* func, nb::handle field_name, nb::handle id, nb::handle vector) {
  Query q;
  // Errors raised while converting these arguments name the calling constructor, so Query() and
  // VectorQuery() report their own names while sharing this code.
  q.field_name = arg_str(field_name, ArgName{func, "field_name"});
  q.id = arg_opt_str(id, ArgName{func, "id"});
  q.vector = vector_arg(vector, ArgName{func, "vector"});
  return q;
}

// This runs only when _validate is called, not at construction. An id excludes vector and
// sparse_vector even when they are empty. fts excludes an id and any non-empty vector. For
// example, Query("t", vector=[], fts=Fts(query_string="x")) passes, but Query("t", id="a",
// vector=[]) fails.
void validate_query(const Query& q) {
  if (q.field_name.empty()) throw nb::value_error("Field name cannot be empty");
  if (q.id && (q.vector || q.sparse_vector)) {
    throw nb::value_error("Cannot provide id with vector or sparse_vector");
  }
  if (q.has_fts() && (q.id || (q.vector && !q.vector->empty()) ||
                      (q.sparse_vector && !q.sparse_vector->empty()))) {
    throw nb::value_error("Cannot combine fts with vector search fields (id/vector)");
  }
}

nb::object opt_str_to_py(const std::optional<std::string>& s) {
  // The string is built with its explicit size, so embedded NUL bytes survive; an absent value
  // becomes None.
  return s ? nb::object(nb::str(s->data(), s->size())) : nb::none();
}

}  // namespace

void register_query_classes(nb::module_& m) {
  nb::class_<PyFts>(m, "Fts", "Python-facing FTS placeholder query options.")
      .def(
          "__init__",
          [](PyFts* self, nb::handle query_string, nb::handle match_string) {
            Fts f;
            // Both arguments may be None, giving an Fts with neither string set.
            f.query_string = arg_opt_str(query_string, ArgName{"Fts()", "query_string"});
            f.match_string = arg_opt_str(match_string, ArgName{"Fts()", "match_string"});
            if (f.query_string && f.match_string) {
              throw nb::value_error("Cannot provide both query_string and match_string");
            }
            // nanobind hands a custom __init__ uninitialised storage, so the object is built there
            // with placement new.
            new (self) PyFts{std::move(f)};
          },
          nb::arg("query_string").none() = nb::none(), nb::arg("match_string").none() = nb::none(),
          nb::sig("def __init__(self, query_string: str | None = None, "
                  "match_string: str | None = None) -> None"))
      .def_prop_ro("query_string", [](const PyFts& f) { return opt_str_to_py(f.fts.query_string); })
      .def_prop_ro("match_string", [](const PyFts& f) { return opt_str_to_py(f.fts.match_string); });

  nb::class_<PyQuery>(m, "Query",
                      "Python-facing single-query object.\n\n"
                      "Supports dense, sparse, or id-based query sources.")
      .def(
          "__init__",
          [](PyQuery* self, nb::handle field_name, nb::handle id, nb::handle vector,
             nb::handle sparse_vector, nb::handle param, nb::handle fts, nb::handle filter,
             nb::handle filter_expr) {
            constexpr const char* kFunc = "Query()";
            // The checks run in this order, so with several bad arguments the first failure wins:
            // field_name, id, vector, sparse_vector, fts type, filter_expr, filter, param, filter
            // contents, then the filter_expr syntax.
            Query q = query_record(kFunc, field_name, id, vector);
            q.sparse_vector = sparse_arg(sparse_vector, ArgName{kFunc, "sparse_vector"});
            if (!fts.is_none() && !nb::isinstance<PyFts>(fts)) {
              raise_arg_type_error(ArgName{kFunc, "fts"}, "an Fts object or None", fts);
            }
            std::optional<std::string> expr = arg_opt_str(filter_expr, ArgName{kFunc, "filter_expr"});
            PyObject* filter_dict = arg_opt_dict(filter, ArgName{kFunc, "filter"});
            // The Query keeps its own copy of the Fts options, so it does not depend on the Fts
            // object afterwards.
            if (!fts.is_none()) q.fts = nb::cast<const PyFts&>(fts).fts;
            q.param = parse_query_param(param);
            // filter_dict is used only as the None check; filter_arg reads the same handle again
            // to convert the values.
            if (filter_dict != nullptr) q.filter = filter_arg(filter, ArgName{kFunc, "filter"});
            q.filter_expr = validate_filter_expr(expr);
            // No combination rule from validate_query is applied here, so conflicting sources
            // still construct.
            new (self) PyQuery{std::move(q)};
          },
          nb::arg("field_name").none(), nb::arg("id").none() = nb::none(),
          nb::arg("vector").none() = nb::none(), nb::arg("sparse_vector").none() = nb::none(),
          nb::arg("param").none() = nb::none(), nb::arg("fts").none() = nb::none(),
          nb::arg("filter").none() = nb::none(), nb::arg("filter_expr").none() = nb::none(),
          nb::sig("def __init__(self, field_name: str, id: str | None = None, "
                  "vector: collections.abc.Sequence[float] | None = None, "
                  "sparse_vector: dict[str, float] | None = None, "
                  "param: typing.Any | None = None, fts: Fts | None = None, "
                  "filter: dict[str, typing.Any] | None = None, "
                  "filter_expr: str | None = None) -> None"))
      .def_prop_ro("field_name", [](const PyQuery& q) { return q.query.field_name; })
      .def_prop_ro("id", [](const PyQuery& q) { return opt_str_to_py(q.query.id); })
      .def_prop_ro("vector",
                   [](const PyQuery& q) -> nb::object {
                     // Each access builds a new list, so changing the returned list does not
                     // change the query.
                     if (!q.query.vector) return nb::none();
                     nb::list out;
                     for (double d : *q.query.vector) out.append(nb::float_(d));
                     return out;
                   })
      .def_prop_ro("sparse_vector",
                   [](const PyQuery& q) -> nb::object {
                     // Each access builds a new dict of float weights; changes to it do not reach
                     // the query.
                     if (!q.query.sparse_vector) return nb::none();
                     nb::dict out;
                     for (const auto& [k, w] : *q.query.sparse_vector) {
                       out[nb::str(k.data(), k.size())] = nb::float_(w);
                     }
                     return out;
                   })
      .def_prop_ro("filter_expr", [](const PyQuery& q) { return opt_str_to_py(q.query.filter_expr); })
      .def("has_id", [](const PyQuery& q) { return q.query.id.has_value(); })
      .def("has_vector",
           [](const PyQuery& q) {
             // An empty dense or sparse vector counts as no vector, matching the fts rule in
             // validate_query.
             return (q.query.vector && !q.query.vector->empty()) ||
                    (q.query.sparse_vector && !q.query.sparse_vector->empty());
           })
      .def("has_fts", [](const PyQuery& q) { return q.query.has_fts(); })
      .def("_validate", [](const PyQuery& q) { validate_query(q.query); });

  nb::class_<PyVectorQuery, PyQuery>(m, "VectorQuery",
                                     "Backward-compatible alias class for query usage.\n\n"
                                     "Deprecated: use `Query` directly.")
      .def(
          "__init__",
          [](PyVectorQuery* self, nb::handle field_name, nb::handle id, nb::handle vector) {
            // The arguments are converted before the warning, so a bad argument raises its type
            // error without any deprecation warning.
            Query q = query_record("VectorQuery()", field_name, id, vector);
            // PyErr_WarnEx returns nonzero when the warning filters turn it into an exception.
            // Construction then fails with that exception, unlike the deprecated 'vectors'
            // argument of query(), whose failing warning is cleared.
            if (PyErr_WarnEx(PyExc_DeprecationWarning,
                             "VectorQuery is deprecated; use Query instead.", 1) != 0) {
              throw nb::python_error();
            }
            PyVectorQuery value;
            value.query = std::move(q);
            new (self) PyVectorQuery(std::move(value));
          },
          nb::arg("field_name").none(), nb::arg("id").none() = nb::none(),
          nb::arg("vector").none() = nb::none(),
          nb::sig("def __init__(self, field_name: str, id: str | None = None, "
                  "vector: collections.abc.Sequence[float] | None = None) -> None"));

  // These class-level __signature__ strings give inspect.signature the same defaults as the
  // __init__ signatures above.
  m.attr("Fts").attr("__signature__") = "(query_string=None, match_string=None)";
  m.attr("Query").attr("__signature__") =
      "(field_name, id=None, vector=None, sparse_vector=None, param=None, fts=None, "
      "filter=None, filter_expr=None)";
  m.attr("VectorQuery").attr("__signature__") = "(field_name, id=None, vector=None)";
}

}  // namespace nimb::py
