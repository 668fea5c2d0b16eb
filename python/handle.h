// The Collection handle: a Python object over a durable collection of the engine. Opening,
// creating and destroying live in open.cpp; the document operations in handle.cpp.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>

#include "db/durable_collection.h"
#include "engine/collection.h"
#include "engine/stats.h"

namespace nimb::py {

namespace nb = nanobind;

// A Python handle over a durable collection; the engine side (log, checkpoints, registry,
// process lock) lives in the DurableCollection.
struct PyCollection {
  DurableCollection db;
};

struct PyCollectionOption {
  bool read_only = false;
  bool enable_mmap = true;
  uint32_t segment_num = 0;
};

struct PyCollectionStats {
  CollectionStats stats;
};

// The blocking hook of every durable collection of the module: the interpreter lock is
// released while the engine waits for a busy lock or runs a logged write, so other Python
// threads keep running.
void without_interpreter_lock(const std::function<void()>& work);

// Module functions open/create_and_open/destroy (+ _status) and CollectionOption.
void register_open_functions(nb::module_& m);
void register_collection_option(nb::module_& m);
void register_collection_stats(nb::module_& m);
void register_collection_class(nb::module_& m);

nb::object collection_option_to_py(const Collection& engine);
// query, query_status and GroupByQuery (query_ops.cpp).
void register_query_methods(nb::class_<PyCollection>& cls);
// destroy(path) through the engine, raising its error.
void destroy_path(const std::string& path);

}  // namespace nimb::py
