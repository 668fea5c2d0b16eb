// Pickling of the value objects (Doc, the schemas, Fts, Query and VectorQuery) as JSON text,
// so that they travel to other processes (multiprocessing, Ray actors) unchanged. Parameter
// classes pickle the same way (params.cpp).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <string>
#include <utility>

#include "model/json_reader.h"
#include "model/json_writer.h"
#include "model/schema.h"
#include "objects.h"

namespace nimb::py {

namespace {

// Always throws ValueError. For example, what="Query" gives "bad pickled Query state".
[[noreturn]] void bad_state(const char* what) {
  throw nb::value_error((std::string("bad pickled ") + what + " state").c_str());
}

// Runs write against a fresh JsonWriter and returns the text it produced.
template <typename Write>
std::string json_text(Write write) {
  std::string out;
  JsonWriter w(&out, false);
  write(w);
  return out;
}

// Two stages: text to a parsed document, then the typed parse of its root. Failure at either stage
// raises the same ValueError naming what.
template <typename T, typename Parse>
T parse_state(const std::string& state, const char* what, Parse parse) {
  Result<ParsedJson> dom = parse_json_text(state);
  if (!dom.ok()) bad_state(what);
  Result<T> value = parse(dom->root());
  if (!value.ok()) bad_state(what);
  return std::move(value).value();
}

// Adds __getstate__ and __setstate__ to the registered class of T.
template <typename T, typename Get, typename Set>
void def_pickle(Get get, Set set) {
  nb::handle type = nb::type<T>();
  type.attr("__getstate__") =
      nb::cpp_function(std::move(get), nb::scope(type), nb::name("__getstate__"), nb::is_method());
  type.attr("__setstate__") = nb::cpp_function(
      [set = std::move(set)](T* self, const std::string& state) { new (self) T(set(state)); },
      nb::scope(type), nb::name("__setstate__"), nb::is_method());
}

// An absent optional becomes JSON null, and read_text turns null back into nullopt.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

Json fts_json(const Fts& f) {
  return Json(Json::Object{{"query_string", opt_text(f.query_string)},
                           {"match_string", opt_text(f.match_string)}});
}

// field_name, id and filter_expr are always written, possibly as null. The other members are
// written only when set, so query_from treats their keys as optional.
Json query_json(const Query& q) {
  Json::Object o{{"field_name", Json(q.field_name)}, {"id", opt_text(q.id)},
                 {"filter_expr", opt_text(q.filter_expr)}};
  if (q.vector) {
    Json::Array v;
    v.reserve(q.vector->size());
    for (double x : *q.vector) v.emplace_back(x);
    o.emplace("vector", Json(std::move(v)));
  }
  if (q.sparse_vector) {
    Json::Object v;
    for (const auto& [k, x] : *q.sparse_vector) v.emplace(k, Json(x));
    o.emplace("sparse_vector", Json(std::move(v)));
  }
  if (q.param) o.emplace("param", *q.param);
  if (q.fts) o.emplace("fts", fts_json(*q.fts));
  if (q.filter) {
    Json::Object v;
    for (const auto& [k, x] : *q.filter) v.emplace(k, x);
    o.emplace("filter", Json(std::move(v)));
  }
  if (q.fts_corpus) o.emplace("fts_corpus", *q.fts_corpus);
  return Json(std::move(o));
}

// An absent or null value means unset. Any other non-string raises ValueError.
std::optional<std::string> read_text(const Json* j) {
  if (j == nullptr || j->is_null()) return std::nullopt;
  if (!j->is_string()) bad_state("Query");
  return j->as_string();
}

Fts fts_from(const Json& j) {
  if (!j.is_object()) bad_state("Fts");
  return Fts{read_text(j.find("query_string")), read_text(j.find("match_string"))};
}

// field_name is the only required key. Every other member stays unset when its key is absent.
Query query_from(const Json& j) {
  if (!j.is_object()) bad_state("Query");
  Query q;
  std::optional<std::string> field = read_text(j.find("field_name"));
  if (!field) bad_state("Query");
  q.field_name = std::move(*field);
  q.id = read_text(j.find("id"));
  q.filter_expr = read_text(j.find("filter_expr"));
  if (const Json* v = j.find("vector")) {
    if (!v->is_array()) bad_state("Query");
    std::vector<double> out;
    for (const Json& x : v->as_array()) {
      // Any JSON number is accepted and stored as double.
      if (!x.is_number()) bad_state("Query");
      out.push_back(x.number_as_double());
    }
    q.vector = std::move(out);
  }
  if (const Json* v = j.find("sparse_vector")) {
    if (!v->is_object()) bad_state("Query");
    StringMap<double> out;
    for (const auto& [k, x] : v->as_object()) {
      if (!x.is_number()) bad_state("Query");
      out.emplace(k, x.number_as_double());
    }
    q.sparse_vector = std::move(out);
  }
  // param and fts_corpus are restored as whatever JSON was stored, without checking their shape.
  if (const Json* v = j.find("param")) q.param = *v;
  if (const Json* v = j.find("fts")) q.fts = fts_from(*v);
  if (const Json* v = j.find("filter")) {
    if (!v->is_object()) bad_state("Query");
    StringMap<Json> out;
    for (const auto& [k, x] : v->as_object()) out.emplace(k, x);
    q.filter = std::move(out);
  }
  if (const Json* v = j.find("fts_corpus")) q.fts_corpus = *v;
  return q;
}

// Used by the Fts and Query paths, which read the parsed Json directly rather than a JsonElement.
Json parse_state_json(const std::string& state, const char* what) {
  Result<Json> j = parse_json(state);
  if (!j.ok()) bad_state(what);
  return std::move(j).value();
}

}  // namespace

// Must run after these classes are registered, because def_pickle looks up each one's Python type
// through nb::type<T>().
void register_pickling() {
  def_pickle<PyDoc>(
      [](const PyDoc& d) { return doc_to_json(d.to_doc(), false); },
      [](const std::string& state) {
        Doc doc = parse_state<Doc>(state, "Doc", [](JsonElement e) { return doc_from_element(e); });
        // The score is read before doc is moved into the shared pointer. After the move, doc is no
        // longer usable.
        std::optional<double> score = doc.score;
        return PyDoc{std::make_shared<const Doc>(std::move(doc)), score};
      });
  def_pickle<PyFieldSchema>(
      [](const PyFieldSchema& f) {
        return json_text([&](JsonWriter& w) { write_field_schema(w, f.schema); });
      },
      [](const std::string& state) {
        return PyFieldSchema{parse_state<FieldSchema>(
            state, "FieldSchema", [](JsonElement e) { return field_schema_from_element(e); })};
      });
  def_pickle<PyVectorSchema>(
      [](const PyVectorSchema& v) {
        return json_text([&](JsonWriter& w) { write_vector_schema(w, v.schema); });
      },
      [](const std::string& state) {
        return PyVectorSchema{parse_state<VectorSchema>(
            state, "VectorSchema", [](JsonElement e) { return vector_schema_from_element(e); })};
      });
  def_pickle<PyCollectionSchema>(
      [](const PyCollectionSchema& s) { return collection_schema_to_json(s.schema, false); },
      [](const std::string& state) {
        return PyCollectionSchema{parse_state<CollectionSchema>(
            state, "CollectionSchema",
            [](JsonElement e) { return collection_schema_from_element(e); })};
      });
  def_pickle<PyFts>([](const PyFts& f) { return json_to_string(fts_json(f.fts)); },
                    [](const std::string& state) {
                      return PyFts{fts_from(parse_state_json(state, "Fts"))};
                    });
  def_pickle<PyQuery>([](const PyQuery& q) { return json_to_string(query_json(q.query)); },
                      [](const std::string& state) {
                        return PyQuery{query_from(parse_state_json(state, "Query"))};
                      });
  def_pickle<PyVectorQuery>(
      [](const PyVectorQuery& q) { return json_to_string(query_json(q.query)); },
      [](const std::string& state) {
        // PyVectorQuery is filled after default construction, so only its query member comes from
        // the state.
        PyVectorQuery out;
        out.query = query_from(parse_state_json(state, "Query"));
        return out;
      });
}

}  // namespace nimb::py
