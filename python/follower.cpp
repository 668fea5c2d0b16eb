// open_follower and the Follower handle: a Collection that reads beside a writer of another
// process and catches up on request or on a timer.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <optional>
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

constexpr const char* kOpenFollower = "open_follower()";

// Adds no members. Its only purpose is to give Python a Follower class that subclasses Collection,
// inheriting its methods while overriding some of them.
struct PyFollower : PyCollection {};

// None means no refresh timer. Otherwise the value must be positive and finite. The check
// !(seconds > 0) also rejects NaN, so 0, -1, inf and nan all raise, while 0.5 passes.
std::optional<double> interval_arg(nb::handle h) {
  if (h.is_none()) return std::nullopt;
  const double seconds = arg_f64(h, ArgName{kOpenFollower, "refresh_interval"});
  if (!(seconds > 0) || !std::isfinite(seconds)) {
    throw nb::value_error("open_follower() argument 'refresh_interval' must be a positive "
                          "number of seconds or None");
  }
  return seconds;
}

}  // namespace

void register_follower_class(nb::module_& m) {
  nb::class_<PyFollower, PyCollection> cls(
      m, "Follower",
      "A read-only Collection that takes no lock, reading beside a writer of another process.");
  // Direct construction always raises; instances come only from open_follower.
  cls.def("__init__", [](PyFollower*, nb::args, nb::kwargs) {
    throw nb::type_error("No constructor defined for Follower; use open_follower()");
  });
  cls.def("catch_up", guarded([](PyCollection& h) -> uint64_t {
            DrainLogLines drain;
            // Returns the count of log records applied, or raises the exception for the engine
            // error.
            return unwrap(h.db.catch_up());
          }),
          "Applies what the writer has made durable since; returns the number of log records "
          "applied.");
  // Removing the directory is a write like any other.
  auto refuse = [] { throw nb::value_error("collection is read-only"); };
  // Destroy is overridden so that a follower never removes the collection. The status twin reports
  // the same refusal through status_form.
  cls.def("destroy", guarded([refuse](PyCollection&) { refuse(); }));
  cls.def("destroy_status", guarded([refuse](PyCollection&) { return status_form(refuse); }));
  cls.def_prop_ro("loads", guarded([](PyCollection& h) -> uint64_t {
                    // When follower() returns null, the property reports 0.
                    const Follower* f = h.db.follower();
                    return f ? f->loads() : 0;
                  }),
                  "How many times it loaded a snapshot (its open and each catch-up that met a "
                  "checkpoint).");
  cls.def_prop_ro("refresh_error", guarded([](PyCollection& h) -> std::optional<std::string> {
                    const Follower* f = h.db.follower();
                    // No follower and no recorded failure both give None; otherwise the property
                    // gives the error's display text.
                    std::optional<NimbError> e = f ? f->last_refresh_error() : std::nullopt;
                    if (!e) return std::nullopt;
                    return e->display();
                  }),
                  "The failure of the last background catch-up, or None.");
}

void register_follower_function(nb::module_& m) {
  // Background refreshers stop before the interpreter shuts down, while everything they use
  // is still alive.
  nb::module_::import_("atexit").attr("register")(
      nb::cpp_function([] { Follower::stop_all_refreshing(); }));
  m.def(
      "open_follower",
      [](nb::handle path, nb::handle refresh_interval) -> nb::object {
        const std::string p = path_arg(path, kOpenFollower);
        // The interval is validated before any I/O, so a bad interval never opens anything.
        const std::optional<double> interval = interval_arg(refresh_interval);
        DrainLogLines drain;
        // The opener receives without_interpreter_lock as its runner, so the work it hands over
        // runs with the GIL released.
        return nb::cast(PyFollower{
            {unwrap(DurableCollection::open_follower(p, interval, without_interpreter_lock))}});
      },
      nb::arg("path").none(), nb::arg("refresh_interval").none() = nb::none(),
      "Opens a follower of the collection at path (see Follower).");
}

}  // namespace nimb::py
