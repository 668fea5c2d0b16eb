// The module functions open, create_and_open and destroy (argument conversion around the
// engine's durable collection) and CollectionOption.
#include <nanobind/stl/string.h>

#include <utility>

#include "convert.h"
#include "db/durable_collection.h"
#include "errors.h"
#include "handle.h"
#include "log_bridge.h"
#include "objects.h"
#include "status.h"

namespace nimb::py {

namespace {

// These module functions are not Collection methods and have no CallGuard, so DrainLogLines writes
// the queued progress lines when the function returns or raises. A failed open raises through
// unwrap. A successful one is moved into a new PyCollection whose call count and default
// concurrency start at 0.
nb::object open_impl(const std::string& path, DurableOptions o) {
  DrainLogLines drain;
  return nb::cast(PyCollection{unwrap(DurableCollection::open(path, std::move(o)))});
}

nb::object create_and_open_impl(const std::string& path, const CollectionSchema& schema,
                                DurableOptions o) {
  DrainLogLines drain;
  return nb::cast(
      PyCollection{unwrap(DurableCollection::create_and_open(path, schema, std::move(o)))});
}

// The engine receives without_interpreter_lock as its blocking hook, so other Python threads run
// while destroy waits on a lock.
void destroy_impl(const std::string& path) {
  unwrap(destroy_collection(path, without_interpreter_lock));
}

// Argument readers of the module functions.
constexpr const char* kCreate = "create_and_open()";
constexpr const char* kOpen = "open()";

struct OpenArgs {
  std::string path;
  DurableOptions options;
};

// The shared argument reader of open and create_and_open. Arguments are converted in this order,
// so the first bad one is the one reported: path, durability_mode, checkpoint_interval,
// max_wal_ops, max_wal_bytes.
OpenArgs common_args(const char* func, nb::handle path, nb::handle durability_mode,
                     nb::handle checkpoint_interval, nb::handle max_wal_ops,
                     nb::handle max_wal_bytes) {
  OpenArgs a;
  a.path = path_arg(path, func);
  DurableOptions& o = a.options;
  // The durability mode text is checked by the engine when the call runs, before anything
  // on disk is touched.
  o.durability_mode = arg_str(durability_mode, ArgName{func, "durability_mode"});
  o.checkpoint_interval = arg_u64(checkpoint_interval, ArgName{func, "checkpoint_interval"});
  o.max_wal_ops = arg_opt_u64(max_wal_ops, ArgName{func, "max_wal_ops"});
  o.max_wal_bytes = arg_opt_u64(max_wal_bytes, ArgName{func, "max_wal_bytes"});
  // Every handle opened here uses the same hook, so engine waits and logged writes release the
  // interpreter lock.
  o.blocking = without_interpreter_lock;
  return a;
}

// A None option yields nullptr, so the caller keeps the DurableOptions defaults. The pointer
// refers into the Python object and is used only while the argument is alive.
const PyCollectionOption* option_arg(nb::handle h, const char* func) {
  if (h.is_none()) return nullptr;
  if (!nb::isinstance<PyCollectionOption>(h)) {
    raise_arg_type_error(ArgName{func, "option"}, "a CollectionOption or None", h);
  }
  return &nb::cast<const PyCollectionOption&>(h);
}

// The call of create_and_open / create_and_open_status after argument conversion.
auto create_call(nb::handle path, nb::handle schema, nb::handle option, nb::handle durability_mode,
                 nb::handle checkpoint_interval, nb::handle max_wal_ops, nb::handle max_wal_bytes) {
  OpenArgs a = common_args(kCreate, path, durability_mode, checkpoint_interval, max_wal_ops,
                           max_wal_bytes);
  if (!nb::isinstance<PyCollectionSchema>(schema)) {
    raise_arg_type_error(ArgName{kCreate, "schema"}, "a CollectionSchema", schema);
  }
  // The lambda below captures `s` by value, so the deferred call owns its own copy of the schema.
  const CollectionSchema& s = nb::cast<const PyCollectionSchema&>(schema).schema;
  if (const PyCollectionOption* opt = option_arg(option, kCreate)) {
    a.options.read_only = opt->read_only;
    a.options.enable_mmap = opt->enable_mmap;
    // Only create copies segment_num; open_call takes read_only and enable_mmap alone.
    a.options.segment_num = opt->segment_num;
  }
  // The engine call is deferred so that, after every argument has been checked, the `_status` form
  // can run it inside result_form. The lambda is mutable because the options are moved out when it
  // runs.
  return [a = std::move(a), s]() mutable {
    return create_and_open_impl(a.path, s, std::move(a.options));
  };
}

auto open_call(nb::handle path, nb::handle option, nb::handle reload, nb::handle durability_mode,
               nb::handle checkpoint_interval, nb::handle max_wal_ops, nb::handle max_wal_bytes) {
  OpenArgs a = common_args(kOpen, path, durability_mode, checkpoint_interval, max_wal_ops,
                           max_wal_bytes);
  if (const PyCollectionOption* opt = option_arg(option, kOpen)) {
    a.options.read_only = opt->read_only;
    a.options.enable_mmap = opt->enable_mmap;
  }
  // reload is read after the option, so a wrong option type is reported before a wrong reload.
  a.options.reload = arg_bool(reload, ArgName{kOpen, "reload"});
  return [a = std::move(a)]() mutable { return open_impl(a.path, std::move(a.options)); };
}

// Both forms convert the arguments first (a wrong type raises TypeError in the _status form
// too), then run the call; the _status form turns what the call raises into a status.
void def_create(nb::module_& m, const char* name, bool status) {
  // Defaults: durability_mode "always", checkpoint_interval 100, and None for option and both WAL
  // limits.
  m.def(
      name,
      [status](nb::handle path, nb::handle schema, nb::handle option, nb::handle durability_mode,
               nb::handle checkpoint_interval, nb::handle max_wal_ops,
               nb::handle max_wal_bytes) -> nb::object {
        auto call = create_call(path, schema, option, durability_mode, checkpoint_interval,
                                max_wal_ops, max_wal_bytes);
        if (!status) return call();
        return result_form<ResultKind::kWithCollection>(call, nb::none());
      },
      nb::arg("path").none(), nb::arg("schema").none(), nb::arg("option").none() = nb::none(),
      nb::arg("durability_mode").none() = "always", nb::arg("checkpoint_interval").none() = 100,
      nb::arg("max_wal_ops").none() = nb::none(), nb::arg("max_wal_bytes").none() = nb::none());
}

void def_open(nb::module_& m, const char* name, bool status) {
  m.def(
      name,
      [status](nb::handle path, nb::handle option, nb::handle reload, nb::handle durability_mode,
               nb::handle checkpoint_interval, nb::handle max_wal_ops,
               nb::handle max_wal_bytes) -> nb::object {
        auto call = open_call(path, option, reload, durability_mode, checkpoint_interval,
                              max_wal_ops, max_wal_bytes);
        if (!status) return call();
        return result_form<ResultKind::kWithCollection>(call, nb::none());
      },
      nb::arg("path").none(), nb::arg("option").none() = nb::none(), nb::arg("reload").none() = false,
      nb::arg("durability_mode").none() = "always", nb::arg("checkpoint_interval").none() = 100,
      nb::arg("max_wal_ops").none() = nb::none(), nb::arg("max_wal_bytes").none() = nb::none());
}

uint64_t option_u64(nb::handle h, const char* arg, uint64_t max) {
  // bool is rejected explicitly because Python's bool passes PyLong_Check. None also fails
  // PyLong_Check and raises TypeError.
  if (PyBool_Check(h.ptr()) || !PyLong_Check(h.ptr())) {
    raise_arg_type_error(ArgName{"CollectionOption()", arg}, "an int", h);
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  unsigned long long u = 0;
  // A positive overflow means the value is above LLONG_MAX. It is re-read as unsigned, which
  // raises OverflowError above 2**64-1; for example, 2**63 reads as 9223372036854775808 and passes
  // when max is UINT64_MAX.
  if (overflow > 0) {
    u = PyLong_AsUnsignedLongLong(h.ptr());
    if (PyErr_Occurred()) throw nb::python_error();
  } else if (overflow < 0 || v < 0) {
    PyErr_SetString(PyExc_OverflowError,
                    (std::string("CollectionOption() argument '") + arg + "' must not be negative").c_str());
    throw nb::python_error();
  } else {
    u = static_cast<unsigned long long>(v);
  }
  // For example, segment_num=2**32 gives u=4294967296, which is above UINT32_MAX and raises
  // OverflowError "is too large"; segment_num=-1 has already raised "must not be negative".
  if (u > max) {
    PyErr_SetString(PyExc_OverflowError,
                    (std::string("CollectionOption() argument '") + arg + "' is too large").c_str());
    throw nb::python_error();
  }
  return u;
}

}  // namespace

// The raising forms are registered before their `_status` twins.
void register_open_functions(nb::module_& m) {
  def_create(m, "create_and_open", false);
  def_open(m, "open", false);
  def_create(m, "create_and_open_status", true);
  def_open(m, "open_status", true);
  m.def(
      "destroy", [](nb::handle path) { destroy_impl(path_arg(path, "destroy()")); },
      nb::arg("path").none());
  m.def(
      "destroy_status",
      [](nb::handle path) {
        // The path is converted outside status_form, so a wrong path type raises even in
        // destroy_status.
        std::string p = path_arg(path, "destroy_status()");
        return status_form([&] { destroy_impl(p); });
      },
      nb::arg("path").none());
}

void destroy_path(const std::string& path) { destroy_impl(path); }

void register_collection_option(nb::module_& m) {
  nb::class_<PyCollectionOption>(m, "CollectionOption", "Options for opening a collection.")
      .def(
          "__init__",
          [](PyCollectionOption* self, nb::handle read_only, nb::handle enable_mmap,
             nb::handle index_cache_size, nb::handle max_doc_id, nb::handle segment_num,
             nb::handle latency_mode) {
            constexpr const char* kFunc = "CollectionOption()";
            PyCollectionOption o;
            o.read_only = arg_bool(read_only, ArgName{kFunc, "read_only"});
            o.enable_mmap = arg_bool(enable_mmap, ArgName{kFunc, "enable_mmap"});
            uint64_t cache = option_u64(index_cache_size, "index_cache_size", UINT64_MAX);
            uint64_t max_doc = option_u64(max_doc_id, "max_doc_id", UINT64_MAX);
            // The cast cannot truncate, because option_u64 has already rejected anything above
            // UINT32_MAX.
            o.segment_num = static_cast<uint32_t>(option_u64(segment_num, "segment_num", UINT32_MAX));
            bool latency = arg_bool(latency_mode, ArgName{kFunc, "latency_mode"});
            std::string ignored;
            // The listed fields are checked but never stored. Any that are nonzero or true are
            // joined into one warning; for example, max_doc_id=5 with latency_mode=True lists
            // "max_doc_id, latency_mode".
            auto add = [&](bool on, const char* name) {
              if (!on) return;
              if (!ignored.empty()) ignored += ", ";
              ignored += name;
            };
            add(cache != 0, "index_cache_size");
            add(max_doc != 0, "max_doc_id");
            add(latency, "latency_mode");
            if (!ignored.empty()) {
              std::string message =
                  "CollectionOption: the following fields are accepted for API compatibility but "
                  "are not yet applied in nimb-native: " +
                  ignored + ". They will be ignored.";
              // PyErr_WarnEx returns nonzero when warnings are turned into errors; the raise then
              // leaves `self` unconstructed.
              if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw nb::python_error();
            }
            new (self) PyCollectionOption(o);
          },
          nb::arg("read_only").none() = false, nb::arg("enable_mmap").none() = true,
          nb::arg("index_cache_size").none() = 0, nb::arg("max_doc_id").none() = 0, nb::arg("segment_num").none() = 0,
          nb::arg("latency_mode").none() = false,
          nb::sig("def __init__(self, read_only: bool = False, enable_mmap: bool = True, "
                  "index_cache_size: int = 0, max_doc_id: int = 0, segment_num: int = 0, "
                  "latency_mode: bool = False) -> None"))
      .def_ro("read_only", &PyCollectionOption::read_only)
      .def_ro("enable_mmap", &PyCollectionOption::enable_mmap)
      .def_ro("segment_num", &PyCollectionOption::segment_num);
  m.attr("CollectionOption").attr("__signature__") =
      "(read_only=False, enable_mmap=True, index_cache_size=0, max_doc_id=0, segment_num=0, "
      "latency_mode=False)";
}

// Only the three stored fields are rebuilt from the engine; the checked-but-ignored constructor
// arguments take their defaults in the new object.
nb::object collection_option_to_py(const Collection& engine) {
  return nb::cast(PyCollectionOption{engine.read_only, engine.enable_mmap, engine.segment_num});
}

}  // namespace nimb::py
