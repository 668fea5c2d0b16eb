// Doc and the schema classes.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "class_util.h"
#include "convert.h"
#include "model/json_writer.h"
#include "objects.h"
#include "params.h"

namespace nimb::py {
namespace {

// Collects a pointer to each entry of the map and sorts them by key in ascending order, so the
// JSON output does not depend on the map's iteration order; for example, keys "b" and "a" come out
// as "a" then "b". The pointers stay valid only while the map is alive and unchanged.
template <typename Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

// The stored-vector JSON form with its object keys sorted.
void write_vector_sorted(JsonWriter& w, const StoredVector& v) {
  // The int4 form is written by hand so that its keys come out in alphabetical order: dim,
  // nibbles, scale. Each packed byte is written as an unsigned integer.
  if (const auto* q = std::get_if<DenseInt4>(&v)) {
    w.begin_object();
    w.key("dim");
    w.uint(q->dim);
    w.key("nibbles");
    w.begin_array();
    for (uint8_t b : q->nibbles) w.uint(b);
    w.end_array();
    w.key("scale");
    w.f32(q->scale);
    w.end_object();
    return;
  }
  // A sparse vector becomes one object with a key per entry, in sorted key order, and each value
  // is written as a double.
  if (const auto* s = std::get_if<SparseVector>(&v)) {
    w.begin_object();
    for (const auto* e : sorted_entries(*s)) {
      w.key(e->first);
      w.f64(e->second);
    }
    w.end_object();
    return;
  }
  write_stored_vector(w, v);  // dense, int8 {codes, scale} and fp16 {data} are already sorted
}

// Reads the dict argument `name` of Doc() into a string-keyed map, converting each value.
template <typename V, typename Convert>
void read_doc_map(nb::handle value, ArgName where, StringMap<V>* out, Convert convert) {
  // When arg_opt_dict yields null, the function returns at once and out is left untouched.
  PyObject* d = arg_opt_dict(value, where);
  if (d == nullptr) return;
  // Reserving space for the dict's size up front avoids rehashing while the entries are inserted.
  out->reserve(static_cast<size_t>(PyDict_GET_SIZE(d)));
  for_each_dict_item(d, [&](nb::handle key, nb::handle item) {
    // A non-str key raises a type error that names the argument, for example 'vectors'.
    if (!PyUnicode_Check(key.ptr())) raise_arg_type_error(where, "a dict with str keys", key);
    // If the UTF-8 conversion fails, the context names the argument in its error text, for example
    // "a key of argument 'fields'".
    std::string name = utf8_of(key, std::string("a key of argument '") + where.arg + "'");
    // The key is passed to convert so that a converter can use it. The vectors converter forwards
    // it to py_to_stored_vector, and the fields converter ignores it.
    V converted = convert(item, name);
    // insert_or_assign lets a later entry overwrite an earlier one that has the same key.
    out->insert_or_assign(std::move(name), std::move(converted));
  });
}

// Reads the required str argument "name". The func label is used in the error text when the
// argument is not a str.
std::string name_arg(nb::handle h, const char* func) { return arg_str(h, ArgName{func, "name"}); }

// Copies the schema record into a new Python wrapper object.
nb::object field_schema_to_py(const FieldSchema& f) { return nb::cast(PyFieldSchema{f}); }
nb::object vector_schema_to_py(const VectorSchema& v) { return nb::cast(PyVectorSchema{v}); }

// An absent JSON value becomes Python None.
nb::object opt_json_to_py(const std::optional<Json>& j) { return j ? json_to_py(*j) : nb::none(); }

// Items of a CollectionSchema list argument: None, one object of type T, or a list of them.
template <typename Wrapper, typename Record>
std::vector<Record> schema_items(nb::handle value, const char* whole_message,
                                 const char* item_message) {
  // Accepts three forms. None gives an empty vector, and a single wrapper gives one record. A list
  // has each item checked in order. Each record is copied out of its wrapper's schema member.
  std::vector<Record> out;
  if (value.is_none()) return out;
  if (nb::isinstance<Wrapper>(value)) {
    out.push_back(nb::cast<const Wrapper&>(value).schema);
    return out;
  }
  // PyList_Check accepts list and its subclasses only, so a tuple or any other iterable raises
  // ValueError with whole_message.
  if (!PyList_Check(value.ptr())) throw nb::value_error(whole_message);
  for (nb::handle item : nb::borrow<nb::list>(value)) {
    // The first item that is not a Wrapper aborts the whole construction with item_message.
    if (!nb::isinstance<Wrapper>(item)) throw nb::value_error(item_message);
    out.push_back(nb::cast<const Wrapper&>(item).schema);
  }
  return out;
}

void register_doc(nb::module_& m) {
  nb::class_<PyDoc>(m, "Doc", "Python-facing document object.")
      .def(
          "__init__",
          [](PyDoc* self, nb::handle id, nb::handle score, nb::handle vectors, nb::handle fields) {
            constexpr const char* kFunc = "Doc()";
            Doc doc;
            doc.id = arg_str(id, ArgName{kFunc, "id"});
            // When score is None, doc.score keeps its default value.
            if (!score.is_none()) doc.score = arg_f64(score, ArgName{kFunc, "score"});
            read_doc_map(vectors, ArgName{kFunc, "vectors"}, &doc.vectors,
                         [](nb::handle v, const std::string& name) {
                           return py_to_stored_vector(v, name);
                         });
            read_doc_map(fields, ArgName{kFunc, "fields"}, &doc.fields,
                         [](nb::handle v, const std::string&) { return py_to_json(v); });
            // The score is read out before doc is moved into the shared record. PyDoc keeps this
            // copy of the score next to the immutable record, and both to_doc and __repr__ use it.
            const std::optional<double> own_score = doc.score;
            // Placement new constructs the object in the storage that nanobind has already
            // allocated for self.
            new (self) PyDoc{std::make_shared<const Doc>(std::move(doc)), own_score};
          },
          nb::arg("id").none(), nb::arg("score").none() = nb::none(),
          nb::arg("vectors").none() = nb::none(), nb::arg("fields").none() = nb::none(),
          nb::sig("def __init__(self, id: str, score: float | None = None, "
                  "vectors: dict[str, typing.Any] | None = None, "
                  "fields: dict[str, typing.Any] | None = None) -> None"))
      .def_prop_ro("id", [](const PyDoc& d) { return d.rec->id; })
      .def_prop_ro("score",
                   [](const PyDoc& d) -> nb::object {
                     if (!d.score) return nb::none();
                     return nb::float_(*d.score);
                   })
      .def_prop_ro("fields",
                   [](const PyDoc& d) {
                     nb::dict out;
                     for (const auto& [k, v] : d.rec->fields) {
                       // The str is built with an explicit size, so a key with an embedded NUL is
                       // not cut short.
                       out[nb::str(k.data(), k.size())] = json_to_py(v);
                     }
                     return out;
                   })
      .def_prop_ro("vectors",
                   [](const PyDoc& d) {
                     nb::dict out;
                     for (const auto& [k, v] : d.rec->vectors) {
                       out[nb::str(k.data(), k.size())] = stored_vector_to_py(v);
                     }
                     return out;
                   })
      .def(
          "field",
          [](const PyDoc& d, nb::handle name) -> nb::object {
            // Looks the name up in the record and returns None when no such field exists.
            const Json* v = d.rec->field(name_arg(name, "Doc.field()"));
            return v != nullptr ? json_to_py(*v) : nb::none();
          },
          nb::arg("name").none(), nb::sig("def field(self, name: str) -> typing.Any"))
      .def(
          "vector",
          [](const PyDoc& d, nb::handle name) -> nb::object {
            // A missing vector gives None. A present vector is converted by stored_vector_to_py,
            // which gives a list or a dict according to the signature.
            const StoredVector* v = d.rec->vector(name_arg(name, "Doc.vector()"));
            return v != nullptr ? stored_vector_to_py(*v) : nb::none();
          },
          nb::arg("name").none(),
          nb::sig("def vector(self, name: str) -> list[float] | dict[str, float] | None"))
      .def(
          "has_field",
          [](const PyDoc& d, nb::handle name) {
            return d.rec->has_field(name_arg(name, "Doc.has_field()"));
          },
          nb::arg("name").none(), nb::sig("def has_field(self, name: str) -> bool"))
      .def(
          "has_vector",
          [](const PyDoc& d, nb::handle name) {
            return d.rec->has_vector(name_arg(name, "Doc.has_vector()"));
          },
          nb::arg("name").none(), nb::sig("def has_vector(self, name: str) -> bool"))
      .def("field_names",
           [](const PyDoc& d) {
             nb::list out;
             // The names follow the map's own iteration order, whereas __repr__ sorts them.
             for (const auto& entry : d.rec->fields)
               out.append(nb::str(entry.first.c_str(), entry.first.size()));
             return out;
           })
      .def("vector_names",
           [](const PyDoc& d) {
             nb::list out;
             for (const auto& entry : d.rec->vectors)
               out.append(nb::str(entry.first.c_str(), entry.first.size()));
             return out;
           })
      .def("__repr__", [](const PyDoc& d) { return doc_repr_text(*d.rec, d.score); });
}

void register_field_schema(nb::module_& m) {
  nb::class_<PyFieldSchema>(m, "FieldSchema", "Python-facing scalar field schema.")
      .def(
          "__init__",
          [](PyFieldSchema* self, nb::handle name, nb::handle data_type, nb::handle nullable,
             nb::handle index_param) {
            constexpr const char* kFunc = "FieldSchema()";
            FieldSchema f;
            f.name = arg_str(name, ArgName{kFunc, "name"});
            // The code is read as a u32 before nullable is read, but it is only validated
            // afterwards by parse_data_type. As a result, argument type errors for name, data_type
            // and nullable come before any error about an unknown data type.
            uint32_t code = arg_u32(data_type, ArgName{kFunc, "data_type"});
            f.nullable = arg_bool(nullable, ArgName{kFunc, "nullable"});
            f.data_type = parse_data_type(code);
            // A FieldSchema accepts scalar data types only; vector types belong in VectorSchema.
            if (is_vector_type(f.data_type)) {
              throw nb::value_error("FieldSchema must use a scalar (non-vector) data type");
            }
            // parse_index_param decides which values are accepted for index_param, and None is the
            // default.
            f.index_param = parse_index_param(index_param);
            new (self) PyFieldSchema{std::move(f)};
          },
          nb::arg("name").none(), nb::arg("data_type").none(), nb::arg("nullable").none() = false,
          nb::arg("index_param").none() = nb::none(),
          nb::sig("def __init__(self, name: str, data_type: int, nullable: bool = False, "
                  "index_param: typing.Any | None = None) -> None"))
      .def_prop_ro("name", [](const PyFieldSchema& f) { return f.schema.name; })
      .def_prop_ro("data_type", [](const PyFieldSchema& f) { return data_type_code(f.schema.data_type); })
      .def_prop_ro("nullable", [](const PyFieldSchema& f) { return f.schema.nullable; })
      .def_prop_ro("index_param",
                   [](const PyFieldSchema& f) { return opt_json_to_py(f.schema.index_param); });
}

void register_vector_schema(nb::module_& m) {
  nb::class_<PyVectorSchema>(m, "VectorSchema", "Python-facing vector field schema.")
      .def(
          "__init__",
          [](PyVectorSchema* self, nb::handle name, nb::handle data_type, nb::handle dimension,
             nb::handle index_param) {
            constexpr const char* kFunc = "VectorSchema()";
            VectorSchema v;
            v.name = arg_str(name, ArgName{kFunc, "name"});
            uint32_t code = arg_u32(data_type, ArgName{kFunc, "data_type"});
            // The dimension defaults to 0, and this code stores it without any further check.
            v.dimension = arg_u32(dimension, ArgName{kFunc, "dimension"});
            v.data_type = parse_data_type(code);
            // This is the reverse of FieldSchema's check: only vector data types are accepted
            // here.
            if (!is_vector_type(v.data_type)) {
              throw nb::value_error("VectorSchema must use a vector data type");
            }
            v.index_param = parse_index_param(index_param);
            new (self) PyVectorSchema{std::move(v)};
          },
          nb::arg("name").none(), nb::arg("data_type").none(), nb::arg("dimension").none() = 0,
          nb::arg("index_param").none() = nb::none(),
          nb::sig("def __init__(self, name: str, data_type: int, dimension: int = 0, "
                  "index_param: typing.Any | None = None) -> None"))
      .def_prop_ro("name", [](const PyVectorSchema& v) { return v.schema.name; })
      .def_prop_ro("data_type", [](const PyVectorSchema& v) { return data_type_code(v.schema.data_type); })
      .def_prop_ro("dimension", [](const PyVectorSchema& v) { return v.schema.dimension; })
      .def_prop_ro("index_param",
                   [](const PyVectorSchema& v) { return opt_json_to_py(v.schema.index_param_json()); });
}

void register_collection_schema(nb::module_& m) {
  nb::class_<PyCollectionSchema>(m, "CollectionSchema", "Python-facing collection schema.")
      .def(
          "__init__",
          [](PyCollectionSchema* self, nb::handle name, nb::handle fields, nb::handle vectors) {
            CollectionSchema s;
            s.name = arg_str(name, ArgName{"CollectionSchema()", "name"});
            // Both lists go through schema_items, so each argument may be None, a single object,
            // or a list of objects.
            s.fields = schema_items<PyFieldSchema, FieldSchema>(
                fields, "fields must be a FieldSchema or a list of FieldSchema objects",
                "each item in fields must be a FieldSchema");
            s.vectors = schema_items<PyVectorSchema, VectorSchema>(
                vectors, "vectors must be a VectorSchema or a list of VectorSchema objects",
                "each item in vectors must be a VectorSchema");
            // According to its error message, this check requires names to be unique across the
            // fields and vectors together.
            if (!CollectionSchema::validate_unique_names(s)) {
              throw nb::value_error("schema validate failed: field/vector names must be unique");
            }
            new (self) PyCollectionSchema{std::move(s)};
          },
          nb::arg("name").none(), nb::arg("fields").none() = nb::none(),
          nb::arg("vectors").none() = nb::none(),
          nb::sig("def __init__(self, name: str, "
                  "fields: FieldSchema | list[FieldSchema] | None = None, "
                  "vectors: VectorSchema | list[VectorSchema] | None = None) -> None"))
      .def_prop_ro("name", [](const PyCollectionSchema& s) { return s.schema.name; })
      .def_prop_ro("fields",
                   [](const PyCollectionSchema& s) {
                     // Each access builds new wrapper objects that hold copies of the schemas.
                     nb::list out;
                     for (const FieldSchema& f : s.schema.fields) out.append(field_schema_to_py(f));
                     return out;
                   })
      .def_prop_ro("vectors",
                   [](const PyCollectionSchema& s) {
                     nb::list out;
                     for (const VectorSchema& v : s.schema.vectors) out.append(vector_schema_to_py(v));
                     return out;
                   })
      .def(
          "field",
          [](const PyCollectionSchema& s, nb::handle name) -> nb::object {
            // Returns None when no field schema has that name.
            const FieldSchema* f = s.schema.find_field(name_arg(name, "CollectionSchema.field()"));
            return f != nullptr ? field_schema_to_py(*f) : nb::none();
          },
          nb::arg("name").none(), nb::sig("def field(self, name: str) -> FieldSchema | None"))
      .def(
          "vector",
          [](const PyCollectionSchema& s, nb::handle name) -> nb::object {
            // Returns None when no vector schema has that name.
            const VectorSchema* v = s.schema.find_vector(name_arg(name, "CollectionSchema.vector()"));
            return v != nullptr ? vector_schema_to_py(*v) : nb::none();
          },
          nb::arg("name").none(), nb::sig("def vector(self, name: str) -> VectorSchema | None"));
}

}  // namespace

// Builds pretty-printed JSON whose top-level keys are written in alphabetical order (fields, id,
// score, vectors). Nested keys are sorted through sorted_entries, so equal documents always print
// the same text. For example, a Doc with id "a" and nothing else prints an empty fields object, id
// "a", a null score and an empty vectors object.
std::string doc_repr_text(const Doc& doc, const std::optional<double>& score) {
  std::string out;
  JsonWriter w(&out, /*pretty=*/true);
  w.begin_object();
  w.key("fields");
  w.begin_object();
  for (const auto* e : sorted_entries(doc.fields)) {
    w.key(e->first);
    w.value(e->second);
  }
  w.end_object();
  w.key("id");
  w.string(doc.id);
  w.key("score");
  if (score) {
    w.f64(*score);  // non-finite scores are written as null
  } else {
    w.null();
  }
  w.key("vectors");
  w.begin_object();
  for (const auto* e : sorted_entries(doc.vectors)) {
    w.key(e->first);
    write_vector_sorted(w, e->second);
  }
  w.end_object();
  w.end_object();
  return out;
}

// Copies the shared record and then puts the wrapper's score on the copy; this copy is what the
// write methods consume.
Doc PyDoc::to_doc() const {
  Doc out = *rec;
  out.score = score;
  return out;
}

// Wraps a record that may already be shared, together with a score that is kept separately from
// it.
nb::object doc_to_py(std::shared_ptr<const Doc> rec, std::optional<double> score) {
  return nb::cast(PyDoc{std::move(rec), score});
}

// Moves the document into a new shared const record and keeps its score beside it.
nb::object doc_to_py(Doc doc) {
  const std::optional<double> score = doc.score;
  return doc_to_py(std::make_shared<const Doc>(std::move(doc)), score);
}

nb::list docs_to_py(std::vector<Doc> docs) {
  // The list is allocated at its exact size. A null result from PyList_New becomes the pending
  // Python error.
  nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(docs.size())));
  if (!out.is_valid()) throw nb::python_error();
  for (size_t i = 0; i < docs.size(); ++i) {
    // PyList_SET_ITEM takes over a reference, so release() hands the new object's reference to the
    // list without a decref.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                    doc_to_py(std::move(docs[i])).release().ptr());
  }
  return out;
}

void register_doc_and_schemas(nb::module_& m) {
  // The classes must be registered before the __signature__ strings are set, because m.attr looks
  // each class up by name.
  register_doc(m);
  register_field_schema(m);
  register_vector_schema(m);
  register_collection_schema(m);
  // inspect.signature() and help() read a string __signature__ on classes.
  m.attr("Doc").attr("__signature__") = "(id, score=None, vectors=None, fields=None)";
  m.attr("FieldSchema").attr("__signature__") =
      "(name, data_type, nullable=False, index_param=None)";
  m.attr("VectorSchema").attr("__signature__") = "(name, data_type, dimension=0, index_param=None)";
  m.attr("CollectionSchema").attr("__signature__") = "(name, fields=None, vectors=None)";
}

// Must run after Doc is registered. DocList becomes the generic alias list[Doc], created by
// subscripting the built-in list type.
void register_doc_list(nb::module_& m) {
  nb::object doc = m.attr("Doc");
  nb::object list = nb::module_::import_("builtins").attr("list");
  m.attr("DocList") = list[doc];
}

}  // namespace nimb::py
