// The Collection handle: a Python object over a durable collection of the engine. Opening,
// creating and destroying live in open.cpp; the document operations in handle.cpp.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <set>
#include <string>

#include "log_bridge.h"
#include "convert.h"
#include "db/durable_collection.h"
#include "engine/collection.h"
#include "engine/stats.h"
#include "errors.h"
#include "status.h"

namespace nimb::py {

namespace nb = nanobind;

// A Python handle over a durable collection; the engine side (log, checkpoints, registry,
// process lock) lives in the DurableCollection.
struct PyCollection {
  DurableCollection db;
  // Calls of this handle in progress, on any thread; only changed with the interpreter lock
  // held. set_index_option refuses to run beside another call ("Already borrowed").
  uint32_t calls = 0;
  // The concurrency recorded by create_index when it is given no option.
  uint32_t default_concurrency = 0;
  // Columns this handle has warned about an index that is not built (once each).
  std::set<std::string, std::less<>> unbuilt_warned{};
  // Columns this handle has warned about many documents their index does not hold.
  std::set<std::string, std::less<>> unindexed_warned{};
};

// Counts one call of a handle for its duration.
class CallGuard {
 public:
  explicit CallGuard(PyCollection& h) : h_(h) { ++h_.calls; }
  ~CallGuard() {
    --h_.calls;
    drain_log_lines();
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  PyCollection& h_;
};

// Wraps a method body taking the handle first so that the call is counted; every method and
// property of Collection goes through it.
template <typename F, typename R, typename... A>
auto guarded_impl(F f, R (F::*)(PyCollection&, A...) const) {
  return [f = std::move(f)](PyCollection& h, A... a) -> R {
    CallGuard guard(h);
    return f(h, std::forward<A>(a)...);
  };
}
template <typename F>
auto guarded(F f) {
  return guarded_impl(std::move(f), &F::operator());
}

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
// open_follower (a function) and the Follower class, a read-only Collection that follows a
// writer of another process (follower.cpp).
void register_follower_function(nb::module_& m);
void register_follower_class(nb::module_& m);

nb::object collection_option_to_py(const Collection& engine);
// insert_arrays and upsert_arrays (bulk_ops.cpp).
void register_array_writes(nb::class_<PyCollection>& cls);
// query, query_status and GroupByQuery (query_ops.cpp).
void register_query_methods(nb::class_<PyCollection>& cls);
// A method body's two forms: the plain one raises, the `_status` twin returns the Status.
template <typename Body>
nb::object plain_or_status(bool twin, Body&& body) {
  if (!twin) {
    body();
    return nb::none();
  }
  return status_form(body);
}

// Index and column operations refuse a read-only handle before they look at any argument:
// the refusal as the method reports it (raised, or the Status of a `_status` twin), or
// nothing when the handle may write.
inline std::optional<nb::object> refuse_read_only(const PyCollection& h, bool twin) {
  if (!h.db.read_only()) return std::nullopt;
  return plain_or_status(twin, [&] { unwrap(h.db.writable()); });
}

// An option class whose one attribute, `concurrency` (u32, default 0), is carried, not used.
// T holds `uint32_t concurrency`.
template <typename T>
void def_concurrency_option(nb::module_& m, const char* name) {
  static const std::string doc = std::string(name) + "(concurrency=0)\n--\n\n";
  static const std::string func = std::string(name) + "()";
  nb::class_<T>(m, name, doc.c_str())
      .def(
          "__init__",
          [](T* self, nb::handle concurrency) {
            new (self) T{arg_u32(concurrency, ArgName{func.c_str(), "concurrency"})};
          },
          nb::arg("concurrency").none() = 0)
      .def_ro("concurrency", &T::concurrency);
}

// IndexOption and OptimizeOption; create_index, drop_index, optimize, set_index_option and
// their twins (index_ops.cpp).
void register_index_options(nb::module_& m);
void register_index_methods(nb::class_<PyCollection>& cls);
// AddColumnOption and AlterColumnOption; add_column, alter_column, drop_column and their
// twins (column_ops.cpp).
void register_column_options(nb::module_& m);
void register_column_methods(nb::class_<PyCollection>& cls);
// destroy(path) through the engine, raising its error.
void destroy_path(const std::string& path);

}  // namespace nimb::py
