// _nimb_testing: hooks into the binding layer for the Python tests (error mappings, the
// status forms, the result-class template). Built and installed only with the tests.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>

#include "convert.h"
#include "index/fulltext/builtin_dict.h"
#include "index/fulltext/shared_segmenter.h"
#include "index/fulltext/tokenizer.h"
#include "errors.h"
#include "filter_validation.h"
#include "model/json_writer.h"
#include "objects.h"
#include "params.h"
#include "status.h"
#include "util/unicode_case.h"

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

  // The conversion routines, with JSON values shown as their compact text.
  m.def("json_text", [](nb::handle v) { return json_to_string(py_to_json(v)); });
  m.def("json_round_trip", [](nb::handle v) { return json_to_py(py_to_json(v)); });
  m.def("stored_vector_round_trip",
        [](nb::handle v) { return stored_vector_to_py(py_to_stored_vector(v, "v")); });
  m.def("index_param_json", [](nb::handle obj) -> nb::object {
    std::optional<Json> j = parse_index_param(obj);
    return j ? nb::object(nb::str(json_to_string(*j).c_str())) : nb::none();
  });
  m.def("query_param_json", [](nb::handle obj) -> nb::object {
    std::optional<Json> j = parse_query_param(obj);
    return j ? nb::object(nb::str(json_to_string(*j).c_str())) : nb::none();
  });
  m.def("parse_data_type", [](uint32_t code) { return data_type_code(parse_data_type(code)); });
  m.def("parse_metric_type",
        [](uint32_t code) { return static_cast<uint32_t>(parse_metric_type(code)); });
  m.def(
      "project_doc",
      [](const PyDoc& d, std::optional<std::vector<std::string>> output_fields,
         bool include_vector) {
        Doc copy = d.to_doc();
        project_doc(&copy, output_fields ? &*output_fields : nullptr, include_vector);
        return doc_to_py(std::move(copy));
      },
      nb::arg("doc"), nb::arg("output_fields").none(), nb::arg("include_vector"));
  // The query record a Query object holds, as JSON text (param and filter included).
  m.def("query_param_of", [](const PyQuery& q) -> nb::object {
    return q.query.param ? nb::object(nb::str(json_to_string(*q.query.param).c_str()))
                         : nb::none();
  });
  m.def("query_filter_of", [](const PyQuery& q) -> nb::object {
    if (!q.query.filter) return nb::none();
    Json::Object o(q.query.filter->begin(), q.query.filter->end());
    return nb::str(json_to_string(Json(std::move(o))).c_str());
  });
  m.def("query_fts_of", [](const PyQuery& q) -> nb::object {
    if (!q.query.fts) return nb::none();
    return nb::make_tuple(q.query.fts->query_string, q.query.fts->match_string);
  });

  // The tokenizers and the segmenter. This module links its own copy of the engine, so the
  // process-wide segmenter here is not the one nimb_native uses.
  m.def("tokenize_with", [](std::string_view text, std::string_view tokenizer) {
    return tokenize_with(text, tokenizer);
  });
  m.def("jieba_segments", [](std::string_view text) {
    std::vector<std::string_view> segments;
    process_segmenter().cut(text, &segments);
    return std::vector<std::string>(segments.begin(), segments.end());
  });
  m.def("set_jieba_dict_dir", [](std::string_view dir) { unwrap(set_jieba_dict_dir(dir)); });
  m.def("get_jieba_dict_dir", &get_jieba_dict_dir);
  m.def("builtin_dict_version", [] { return std::string(builtin_dict_version()); });
  m.def("to_lowercase", [](std::string_view text) { return to_lowercase(text); });

  def_result_class<ResultKind::kTestOnly>(m, "StatusWithItems", "items", PayloadRead::kNewList);
  // Runs fn() in the result form; the payload is its return value, an empty list if it fails.
  m.def("items_status", [](nb::callable fn) {
    return result_form<ResultKind::kTestOnly>([&] { return fn(); }, nb::list());
  });
}
