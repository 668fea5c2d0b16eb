// Index management of the Collection handle: the option classes and create_index,
// drop_index, optimize and set_index_option with their `_status` twins. They run with the
// interpreter lock held, builds included; only a wait for a busy engine lock releases it.
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "config.h"
#include "convert.h"
#include "index/index_builder.h"
#include "model/index_type.h"
#include "errors.h"
#include "functions.h"
#include "handle.h"
#include "params.h"
#include "status.h"

namespace nimb::py {
namespace {

// The IndexOption record. def_concurrency_option needs exactly this one `uint32_t concurrency`
// member; create_index hands it to the engine, and set_index_option stores it as the handle's
// default.
struct PyIndexOption {
  uint32_t concurrency = 0;
};

// The OptimizeOption record. Only `steps` reaches h.db.optimize; `concurrency` is converted and
// exposed as an attribute, but optimize never passes it on.
struct PyOptimizeOption {
  uint32_t concurrency = 0;
  OptimizeSteps steps;
};

// The process-wide memory budget is read before each build; no limit is enforced yet, so any
// budget passes.
void check_memory_budget() { (void)memory_limit_mb(); }

// The returned reference points into the Python object `h`, so it is valid only while the caller's
// argument is alive. Anything that is not a T raises through raise_arg_type_error, None included;
// callers that accept None test for it first.
template <typename T>
const T& option_arg(nb::handle h, ArgName where, const char* type_name) {
  if (!nb::isinstance<T>(h)) raise_arg_type_error(where, type_name, h);
  return *nb::inst_ptr<T>(h);
}

// The concurrency handed to the engine is the explicit IndexOption's value if one was given,
// otherwise the handle's current default. For example, after set_index_option(IndexOption(4)), a
// create_index call with no option builds with 4.
void create_index(PyCollection& h, const std::string& field, nb::handle index_param,
                  std::optional<uint32_t> concurrency) {
  check_memory_budget();
  std::optional<Json> param = parse_index_param(index_param);
  // This is decided before `param` is moved into the engine call, because the moved-from optional
  // can no longer be inspected.
  const bool diskann = param && built_index_kind(*param) == VectorIndexKind::kDiskAnn;
  Status built = h.db.create_index(field, std::move(param), concurrency.value_or(h.default_concurrency));
  // The next query maps the new file (a failed build may already have replaced it).
  if (diskann) h.db.diskann_files().forget(field);
  unwrap(std::move(built));
  // Only a call that succeeded leaves a trace, the process-wide runtime flag included.
  if (diskann) diskann_loaded().store(true);
}

// The option of create_index: None (or omitted) means the handle's default concurrency.
std::optional<uint32_t> create_index_concurrency(nb::handle option, const char* func) {
  // None yields nullopt rather than 0, so value_or in create_index reads the handle default at the
  // moment of the call.
  if (option.is_none()) return std::nullopt;
  return option_arg<PyIndexOption>(option, ArgName{func, "option"}, "IndexOption").concurrency;
}

// The option is converted before the borrow check, so a wrong type raises TypeError even while
// other calls are running. Because this method is not guarded, `calls` counts only other calls of
// the handle, such as one on another thread that has released the interpreter lock.
void set_index_option(PyCollection& h, nb::handle option, const char* func) {
  const uint32_t value =
      option_arg<PyIndexOption>(option, ArgName{func, "option"}, "IndexOption").concurrency;
  // The caller's own call is not counted: it must be the only one.
  if (h.calls != 0) throw nb::builtin_exception(nb::exception_type::runtime_error, "Already borrowed");
  // The new value affects only later create_index calls that pass no option.
  h.default_concurrency = value;
}

}  // namespace

// IndexOption goes through the shared one-attribute helper. OptimizeOption has six arguments, so
// it is built by hand here.
void register_index_options(nb::module_& m) {
  def_concurrency_option<PyIndexOption>(m, "IndexOption");

  nb::class_<PyOptimizeOption>(
      m, "OptimizeOption",
      "OptimizeOption(concurrency=0, compact_docs=False, sort_by_id=False, "
      "prune_orphan_columns=False, rebuild_ann_metadata=True, checkpoint=True)\n--\n\n")
      .def(
          "__init__",
          [](PyOptimizeOption* self, nb::handle concurrency, nb::handle compact_docs,
             nb::handle sort_by_id, nb::handle prune, nb::handle rebuild, nb::handle checkpoint) {
            constexpr const char* kFunc = "OptimizeOption()";
            PyOptimizeOption o;
            // Every argument is converted into a local before `self` is touched, so the first bad
            // argument raises with its own name and `self` stays unconstructed.
            o.concurrency = arg_u32(concurrency, ArgName{kFunc, "concurrency"});
            o.steps.compact_docs = arg_bool(compact_docs, ArgName{kFunc, "compact_docs"});
            o.steps.sort_by_id = arg_bool(sort_by_id, ArgName{kFunc, "sort_by_id"});
            o.steps.prune_orphan_columns = arg_bool(prune, ArgName{kFunc, "prune_orphan_columns"});
            o.steps.rebuild_ann_metadata = arg_bool(rebuild, ArgName{kFunc, "rebuild_ann_metadata"});
            o.steps.checkpoint = arg_bool(checkpoint, ArgName{kFunc, "checkpoint"});
            // Placement new runs only after every conversion has succeeded.
            new (self) PyOptimizeOption(o);
          },
          nb::arg("concurrency").none() = 0, nb::arg("compact_docs").none() = false,
          nb::arg("sort_by_id").none() = false, nb::arg("prune_orphan_columns").none() = false,
          nb::arg("rebuild_ann_metadata").none() = true, nb::arg("checkpoint").none() = true)
      .def_ro("concurrency", &PyOptimizeOption::concurrency)
      .def_prop_ro("compact_docs", [](const PyOptimizeOption& o) { return o.steps.compact_docs; })
      .def_prop_ro("sort_by_id", [](const PyOptimizeOption& o) { return o.steps.sort_by_id; })
      .def_prop_ro("prune_orphan_columns",
                   [](const PyOptimizeOption& o) { return o.steps.prune_orphan_columns; })
      .def_prop_ro("rebuild_ann_metadata",
                   [](const PyOptimizeOption& o) { return o.steps.rebuild_ann_metadata; })
      .def_prop_ro("checkpoint", [](const PyOptimizeOption& o) { return o.steps.checkpoint; });
}

// Each loop builds two methods from one body: twin=false raises on failure, and twin=true returns
// the Status instead.
void register_index_methods(nb::class_<PyCollection>& cls) {
  for (bool twin : {false, true}) {
    const char* func = twin ? "create_index_status()" : "create_index()";
    cls.def(
        twin ? "create_index_status" : "create_index",
        guarded([=](PyCollection& h, nb::handle field_name, nb::handle index_param,
                    nb::handle option) -> nb::object {
          // The read-only refusal comes before any argument conversion, so on a read-only handle
          // even a bad field_name reports the read-only error.
          if (auto refused = refuse_read_only(h, twin)) return *refused;
          std::string field = arg_str(field_name, ArgName{func, "field_name"});
          // The option is converted outside plain_or_status, so a wrong option type raises
          // TypeError in the `_status` twin as well.
          std::optional<uint32_t> concurrency = create_index_concurrency(option, func);
          // index_param is parsed inside create_index, so a parse error is captured as a Status by
          // the twin.
          return plain_or_status(twin, [&] { create_index(h, field, index_param, concurrency); });
        }),
        nb::arg("field_name").none(), nb::arg("index_param").none(),
        nb::arg("option").none() = nb::none(),
        nb::sig(twin ? "def create_index_status(self, field_name, index_param, option=IndexOption())"
                     : "def create_index(self, field_name, index_param, option=IndexOption())"),
        twin ? "" : "Creates (persists) an index on a target field/vector column.");
  }
  for (bool twin : {false, true}) {
    const char* func = twin ? "drop_index_status()" : "drop_index()";
    cls.def(twin ? "drop_index_status" : "drop_index",
            guarded([=](PyCollection& h, nb::handle field_name) -> nb::object {
              if (auto refused = refuse_read_only(h, twin)) return *refused;
              std::string field = arg_str(field_name, ArgName{func, "field_name"});
              // Field-name conversion stays outside the status form; only the engine's failure
              // becomes a Status.
              return plain_or_status(twin, [&] { unwrap(h.db.drop_index(field)); });
            }),
            nb::arg("field_name").none(),
            nb::sig(twin ? "def drop_index_status(self, field_name)" : "def drop_index(self, field_name)"));
    const char* opt_func = twin ? "optimize_status()" : "optimize()";
    cls.def(twin ? "optimize_status" : "optimize",
            guarded([=](PyCollection& h, nb::handle option) -> nb::object {
              if (auto refused = refuse_read_only(h, twin)) return *refused;
              // The option has no default and no None test, so omitting it or passing None raises
              // TypeError.
              const PyOptimizeOption& o = option_arg<PyOptimizeOption>(
                  option, ArgName{opt_func, "option"}, "OptimizeOption");
              return plain_or_status(twin, [&] {
                Status done = h.db.optimize(o.steps);
                // This runs before unwrap, so the mapped DiskANN files are dropped even when
                // optimize fails, but only when rebuild_ann_metadata was requested.
                if (o.steps.rebuild_ann_metadata) h.db.diskann_files().forget_all();
                unwrap(std::move(done));
              });
            }),
            nb::arg("option").none(),
            nb::sig(twin ? "def optimize_status(self, option)" : "def optimize(self, option)"));
    const char* set_func = twin ? "set_index_option_status()" : "set_index_option()";
    // Not guarded: it checks that no other call is in progress.
    cls.def(twin ? "set_index_option_status" : "set_index_option",
            [=](PyCollection& h, nb::handle option) -> nb::object {
              set_index_option(h, option, set_func);
              // set_index_option runs outside any status form, so its TypeError and "Already
              // borrowed" raise in both forms; the twin only ever returns an OK status.
              return twin ? status_ok() : nb::none();
            },
            nb::arg("option").none(),
            nb::sig(twin ? "def set_index_option_status(self, option)"
                         : "def set_index_option(self, option)"));
  }
}

}  // namespace nimb::py
