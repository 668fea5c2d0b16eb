// The reranker classes and the fusion they perform: reciprocal rank fusion, a weighted sum of
// min-max normalised scores, and a user callback that fuses the lists itself.
#include "rerank.h"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "convert.h"
#include "objects.h"

namespace nimb::py {
namespace {

struct PyReRanker {};

struct PyRrfReRanker : PyReRanker {
  uint32_t rank_constant = 60;
};

struct PyWeightedReRanker : PyReRanker {
  std::vector<double> weights;
};

struct PyCallbackReRanker : PyReRanker {
  nb::object callback;
};

// Ranked lists of Python Docs owned elsewhere; Docs are immutable.
using DocLists = std::vector<std::vector<const PyDoc*>>;

struct Fused {
  const PyDoc* first;  // the id's earliest occurrence: earliest list, earliest position
  double score;
};

// One entry per distinct id, in first-occurrence order; gain(list, position) is what each
// occurrence adds, so an id repeated within a list counts once per occurrence.
template <typename Gain>
std::vector<Fused> accumulate(const DocLists& lists, Gain&& gain) {
  std::vector<Fused> out;
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < lists.size(); ++i) {
    for (size_t r = 0; r < lists[i].size(); ++r) {
      const PyDoc* doc = lists[i][r];
      auto [it, inserted] = index.try_emplace(doc->rec->id, out.size());
      if (inserted) out.push_back(Fused{doc, 0.0});
      out[it->second].score += gain(i, r);
    }
  }
  return out;
}

// Fused score descending, then id ascending byte-wise (a prefix first). NaN compares false
// with everything, which would break the strict weak ordering a sort relies on, so NaN ranks
// after every number and NaNs among themselves by id.
bool ranks_before(const Fused& a, const Fused& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return std::string_view(a.first->rec->id) < std::string_view(b.first->rec->id);
}

void sort_and_keep(std::vector<Fused>* fused, uint64_t topn) {
  std::stable_sort(fused->begin(), fused->end(), ranks_before);
  if (fused->size() > topn) fused->resize(static_cast<size_t>(topn));
}

// Reciprocal Rank Fusion: an id at 0-based position r of a list gains
// 1 / (r + rank_constant + 1) per occurrence. At most `topn` entries, ordered by ranks_before.
std::vector<Fused> rrf(const DocLists& lists, double rank_constant, uint64_t topn) {
  std::vector<Fused> fused = accumulate(lists, [&](size_t, size_t r) {
    return 1.0 / (static_cast<double>(r) + rank_constant + 1.0);
  });
  sort_and_keep(&fused, topn);
  return fused;
}

// Weighted sum of per-list min-max normalised scores (a missing score counts 0). List i weighs
// weights[i], or 1 past the end of `weights`; a list whose scores span no more than the double
// epsilon normalises every entry to 1. At most `topn` entries, ordered by ranks_before.
std::vector<Fused> weighted(const DocLists& lists, const std::vector<double>& weights,
                            uint64_t topn) {
  struct Scale {
    double min;
    double range;
  };
  std::vector<Scale> scales;
  scales.reserve(lists.size());
  for (const auto& list : lists) {
    double lo = DBL_MAX;
    double hi = -DBL_MAX;
    for (const PyDoc* d : list) {
      const double s = d->score.value_or(0.0);
      if (std::isnan(s)) continue;
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
    scales.push_back(Scale{lo, hi - lo});
  }
  std::vector<Fused> fused = accumulate(lists, [&](size_t i, size_t r) {
    const double weight = i < weights.size() ? weights[i] : 1.0;
    const Scale& sc = scales[i];
    const double s = lists[i][r]->score.value_or(0.0);
    const double normalised = sc.range > DBL_EPSILON ? (s - sc.min) / sc.range : 1.0;
    return normalised * weight;
  });
  sort_and_keep(&fused, topn);
  return fused;
}

// ---------------------------------------------------------------------------------------
// Argument readers

[[noreturn]] void raise_overflow(ArgName where, std::string_view expected, nb::handle got) {
  std::string message = std::string(where.func) + " argument '" + where.arg + "' must be " +
                        std::string(expected) + ", got " +
                        nb::borrow<nb::str>(nb::repr(got)).c_str();
  PyErr_SetString(PyExc_OverflowError, message.c_str());
  throw nb::python_error();
}

// An int (or an object with __index__, bool excluded) in 0..max: TypeError for another type,
// OverflowError for a negative or too large value.
uint64_t index_arg(nb::handle h, ArgName where, uint64_t max, std::string_view expected) {
  PyObject* v = h.ptr();
  if (PyBool_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v)) {
    raise_arg_type_error(where, expected, h);
  }
  PyObject* index = PyNumber_Index(v);
  if (index == nullptr) {
    PyErr_Clear();
    raise_arg_type_error(where, expected, h);
  }
  nb::object owner = nb::steal(index);
  unsigned long long u = PyLong_AsUnsignedLongLong(index);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_overflow(where, expected, owner);
  }
  if (u > max) raise_overflow(where, expected, owner);
  return u;
}

uint64_t topn_arg(nb::handle h, const char* func) {
  return index_arg(h, ArgName{func, "topn"}, UINT64_MAX, "a non-negative int that fits 64 bits");
}

// The documents of query_results, with references that keep them alive while in use.
struct QueryResults {
  std::vector<nb::object> owners;
  DocLists lists;
};

QueryResults read_query_results(nb::handle h, const char* func) {
  const ArgName where{func, "query_results"};
  constexpr std::string_view kExpected = "a sequence of sequences of Doc";
  QueryResults out;
  for_each_sequence_item(h, where, kExpected, [&](nb::handle list, size_t) {
    std::vector<const PyDoc*> docs;
    for_each_sequence_item(list, where, kExpected, [&](nb::handle item, size_t) {
      if (!nb::isinstance<PyDoc>(item) || !nb::inst_ready(item)) {
        raise_arg_type_error(where, kExpected, item);
      }
      out.owners.push_back(nb::borrow(item));
      docs.push_back(nb::inst_ptr<PyDoc>(item));
    });
    out.lists.push_back(std::move(docs));
  });
  return out;
}

// New Docs with the fused scores, each sharing the record of the id's first occurrence (no
// document is copied).
nb::list fused_to_py(const std::vector<Fused>& fused) {
  nb::list out;
  for (const Fused& f : fused) out.append(doc_to_py(f.first->rec, f.score));
  return out;
}

// Keeps the callback visible to the cycle collector: a callback that refers back to its
// reranker would otherwise never be freed.
int callback_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  Py_VISIT(nb::inst_ptr<PyCallbackReRanker>(self)->callback.ptr());
  return 0;
}

int callback_clear(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<PyCallbackReRanker>(self)->callback.reset();
  return 0;
}

PyType_Slot callback_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(callback_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(callback_clear)},
                                {0, nullptr}};

// rerank(query_results, topn=10, *, fields=None) on a concrete class; `fuse` gets the
// reranker, the arguments and the method's name for error messages.
template <typename T, typename Fuse>
void def_rerank(nb::class_<T, PyReRanker>& cls, Fuse fuse) {
  cls.def("rerank", fuse, nb::arg("query_results").none(), nb::arg("topn").none() = 10,
          nb::kw_only(), nb::arg("fields").none() = nb::none(),
          nb::sig("def rerank(self, query_results: collections.abc.Sequence["
                  "collections.abc.Sequence[Doc]], topn: int = 10, *, "
                  "fields: list[str] | None = None) -> list[Doc]"));
}

}  // namespace

bool rrf_rank_constant(nb::handle reranker, double* out) {
  if (!nb::isinstance<PyRrfReRanker>(reranker) || !nb::inst_ready(reranker)) return false;
  *out = nb::inst_ptr<PyRrfReRanker>(reranker)->rank_constant;
  return true;
}

bool weighted_weights(nb::handle reranker, std::vector<double>* out) {
  if (!nb::isinstance<PyWeightedReRanker>(reranker) || !nb::inst_ready(reranker)) return false;
  *out = nb::inst_ptr<PyWeightedReRanker>(reranker)->weights;
  return true;
}

void register_reranker_classes(nb::module_& m) {
  nb::class_<PyReRanker>(m, "ReRanker",
                         "Abstract base so user code can `isinstance`-check and subclass "
                         "rerankers.")
      .def(nb::init<>());

  nb::class_<PyRrfReRanker, PyReRanker> rrf_cls(m, "RrfReRanker",
                                                "Reciprocal Rank Fusion reranker.");
  rrf_cls
      .def(
          "__init__",
          [](PyRrfReRanker* self, nb::handle rank_constant) {
            uint64_t k = index_arg(rank_constant, ArgName{"RrfReRanker()", "rank_constant"},
                                   UINT32_MAX, "an int in 0..4294967295");
            PyRrfReRanker value;
            value.rank_constant = static_cast<uint32_t>(k);
            new (self) PyRrfReRanker(value);
          },
          nb::arg("rank_constant").none() = 60,
          nb::sig("def __init__(self, rank_constant: int = 60) -> None"))
      .def_prop_ro("rank_constant", [](const PyRrfReRanker& r) { return r.rank_constant; });
  def_rerank(rrf_cls, [](const PyRrfReRanker& self, nb::handle query_results, nb::handle topn,
                         nb::handle /*fields: not used by this fusion*/) {
    constexpr const char* kFunc = "RrfReRanker.rerank()";
    QueryResults results = read_query_results(query_results, kFunc);
    const uint64_t n = topn_arg(topn, kFunc);
    return fused_to_py(rrf(results.lists, self.rank_constant, n));
  });

  nb::class_<PyWeightedReRanker, PyReRanker> weighted_cls(
      m, "WeightedReRanker", "Weighted-sum reranker over per-sub-query min-max normalized scores.");
  weighted_cls
      .def(
          "__init__",
          [](PyWeightedReRanker* self, nb::handle weights) {
            const ArgName where{"WeightedReRanker()", "weights"};
            std::vector<double> w;
            if (!read_f64_sequence(weights, &w)) {
              raise_arg_type_error(where, "a sequence of numbers", weights);
            }
            for (double x : w) {
              if (!std::isfinite(x)) {
                throw nb::value_error(
                    "WeightedReRanker() argument 'weights' must hold finite numbers");
              }
            }
            PyWeightedReRanker value;
            value.weights = std::move(w);
            new (self) PyWeightedReRanker(std::move(value));
          },
          nb::arg("weights").none(),
          nb::sig("def __init__(self, weights: collections.abc.Sequence[float]) -> None"))
      .def_prop_ro("weights", [](const PyWeightedReRanker& r) {
        nb::list out;
        for (double x : r.weights) out.append(nb::float_(x));
        return out;
      });
  def_rerank(weighted_cls, [](const PyWeightedReRanker& self, nb::handle query_results,
                              nb::handle topn, nb::handle /*fields: not used by this fusion*/) {
    constexpr const char* kFunc = "WeightedReRanker.rerank()";
    QueryResults results = read_query_results(query_results, kFunc);
    const uint64_t n = topn_arg(topn, kFunc);
    return fused_to_py(weighted(results.lists, self.weights, n));
  });

  nb::class_<PyCallbackReRanker, PyReRanker> callback_cls(
      m, "CallbackReRanker",
      "Reranker that delegates fusion to a user-supplied Python callable\n"
      "`(query_results, fields, topn) -> list[Doc]`.",
      nb::type_slots(callback_slots));
  callback_cls.def(
      "__init__",
      [](PyCallbackReRanker* self, nb::handle callback) {
        // Callability is left to the call: a non-callable fails there with the usual error.
        PyCallbackReRanker value;
        value.callback = nb::borrow(callback);
        new (self) PyCallbackReRanker(std::move(value));
      },
      nb::arg("callback").none(),
      nb::sig("def __init__(self, callback: collections.abc.Callable[..., list[Doc]]) -> None"));
  def_rerank(callback_cls, [](const PyCallbackReRanker& self, nb::handle query_results,
                              nb::handle topn, nb::handle fields) -> nb::object {
    constexpr const char* kFunc = "CallbackReRanker.rerank()";
    read_query_results(query_results, kFunc);
    const uint64_t n = topn_arg(topn, kFunc);
    // A local reference: the callback may drop the last other one while it runs.
    nb::object callback = self.callback;
    if (!callback.is_valid()) throw nb::type_error("CallbackReRanker has no callback");
    return callback(query_results, fields, nb::int_(n));
  });

  // inspect.signature() and help() read a string __signature__ on classes.
  m.attr("ReRanker").attr("__signature__") = "()";
  m.attr("RrfReRanker").attr("__signature__") = "(rank_constant=60)";
  m.attr("WeightedReRanker").attr("__signature__") = "(weights)";
  m.attr("CallbackReRanker").attr("__signature__") = "(callback)";
}

}  // namespace nimb::py
