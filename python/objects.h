// The Python value classes that wrap one engine record each: Doc, the three schema classes,
// Fts, Query and VectorQuery. Each object owns its record and never exposes it for mutation.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <vector>

#include "model/doc.h"
#include "model/query.h"
#include "model/schema.h"

namespace nimb::py {

namespace nb = nanobind;

// Docs are immutable, so Docs that differ only in score share one record: a reranker's
// output and its input, a projection that keeps everything. `score` is the Doc's own; the
// record's score is never read.
struct PyDoc {
  std::shared_ptr<const Doc> rec;
  std::optional<double> score;

  // A copy of the document carrying this Doc's score.
  Doc to_doc() const;
};

struct PyFieldSchema {
  FieldSchema schema;
};

struct PyVectorSchema {
  VectorSchema schema;
};

struct PyCollectionSchema {
  CollectionSchema schema;
};

struct PyFts {
  Fts fts;
};

struct PyQuery {
  Query query;
};

// Same record; the Python class is a subclass of Query.
struct PyVectorQuery : PyQuery {};

// __getstate__ and __setstate__ of Doc, the schemas, Fts, Query and VectorQuery (pickling.cpp),
// once those classes are registered.
void register_pickling();

// Wraps engine documents (moved in) as Python Doc objects.
nb::object doc_to_py(Doc doc);
nb::list docs_to_py(std::vector<Doc> docs);
// A Doc sharing `rec`, with its own score.
nb::object doc_to_py(std::shared_ptr<const Doc> rec, std::optional<double> score);

// The pretty JSON text Doc's repr shows: keys sorted at every level, score null when absent.
std::string doc_repr_text(const Doc& doc, const std::optional<double>& score);

void register_doc_and_schemas(nb::module_& m);
void register_query_classes(nb::module_& m);
void register_doc_list(nb::module_& m);

}  // namespace nimb::py
