// Collection.query, query_status and GroupByQuery: the query source, validation, metric
// resolution, and the engine query run with the interpreter lock released.
#include <nanobind/stl/string.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "index/diskann/diskann_query.h"
#include "query/scoring.h"
#include "util/fs.h"
#include "util/quoted.h"
#include "errors.h"
#include "filter_validation.h"
#include "handle.h"
#include "objects.h"
#include "rerank.h"
#include "status.h"

namespace nimb::py {
namespace {

// The queries the call names: `queries` or the deprecated `vectors`, as core records.
std::vector<Query> queries_from_args(nb::handle queries, nb::handle vectors) {
  // Passing both arguments is refused, even when one of them is an empty list.
  if (!queries.is_none() && !vectors.is_none()) {
    throw nb::value_error("Cannot specify both 'queries' and 'vectors'.");
  }
  nb::handle source = queries;
  if (!vectors.is_none()) {
    if (PyErr_WarnEx(PyExc_DeprecationWarning,
                     "The 'vectors' parameter is deprecated; use 'queries' instead.", 1) != 0) {
      PyErr_Clear();  // a failing warning does not stop the query
    }
    source = vectors;
  }
  std::vector<Query> out;
  // None yields no queries; do_query and do_group_by then raise "No query to execute".
  if (source.is_none()) return out;
  if (nb::isinstance<PyQuery>(source)) {
    // A single Query is accepted on its own; its record is copied into the call's list.
    out.push_back(nb::inst_ptr<PyQuery>(source)->query);
    return out;
  }
  const char* kMessage = "queries must be a Query or a list of Query objects";
  // str and bytes are sequences, but they are rejected here so that they are not iterated
  // character by character.
  if (PyUnicode_Check(source.ptr()) || PyBytes_Check(source.ptr()) ||
      !PySequence_Check(source.ptr())) {
    throw nb::value_error(kMessage);
  }
  // PySequence_Fast gives a list or tuple view of any sequence. A failure while building it is
  // cleared and reported as the same ValueError.
  nb::object fast = nb::steal(PySequence_Fast(source.ptr(), ""));
  if (!fast.is_valid()) {
    PyErr_Clear();
    throw nb::value_error(kMessage);
  }
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    nb::handle item = PySequence_Fast_GET_ITEM(fast.ptr(), i);
    // One non-Query element rejects the whole call before any query runs.
    if (!nb::isinstance<PyQuery>(item)) throw nb::value_error(kMessage);
    out.push_back(nb::inst_ptr<PyQuery>(item)->query);
  }
  return out;
}

// Checks what the engine cannot rank: a non-finite query component would order documents
// arbitrarily.
void check_runnable(const Query& q) {
  if (q.vector) {
    for (size_t i = 0; i < q.vector->size(); ++i) {
      // Each component must be finite as a double and must also stay finite when narrowed to
      // float. Sparse weights below are checked only as doubles.
      if (!std::isfinite((*q.vector)[i]) || !std::isfinite(static_cast<float>((*q.vector)[i]))) {
        throw nb::value_error(("query argument 'vector' for field '" + q.field_name +
                               "' has a non-finite component at index " + std::to_string(i))
                                  .c_str());
      }
    }
  }
  if (q.sparse_vector) {
    for (const auto& [key, w] : *q.sparse_vector) {
      if (!std::isfinite(w)) {
        throw nb::value_error(("query argument 'sparse_vector' for field '" + q.field_name +
                               "' has a non-finite weight for key '" + key + "'")
                                  .c_str());
      }
    }
  }
}

// The column's metric_type, IP when the column or the code is missing.
Result<uint32_t> resolve_metric(const Collection& c, std::string_view field_name) {
  // The default is IP. A metric_type that is not an unsigned JSON number, such as a negative or a
  // string, leaves that default in place.
  uint64_t code = kMetricIp;
  if (const VectorSchema* v = c.schema.find_vector(field_name)) {
    if (v->index_param && v->index_param->is_object()) {
      const Json* m = v->index_param->find("metric_type");
      if (m != nullptr && m->is_unsigned()) code = m->as_unsigned();
    }
  }
  // This bound also makes the narrowing to uint32_t below lossless.
  if (code > kMaxMetricCode) {
    return NimbError::invalid_argument("unsupported MetricType value: " + std::to_string(code));
  }
  return static_cast<uint32_t>(code);
}

struct CallOptions {
  std::optional<std::string> filter;  // validated; replaces each query's filter_expr
  // This separates an omitted filter (None) from a given one. Only a given filter replaces each
  // query's own filter_expr.
  bool filter_given = false;
  bool include_vector = false;
  // The list is absent when output_fields is None, and the DocProjection built from it then
  // receives nullptr.
  std::optional<std::vector<std::string>> output_fields;
};

CallOptions call_options(const char* func, nb::handle filter, nb::handle include_vector,
                         nb::handle output_fields) {
  CallOptions o;
  std::optional<std::string> text = arg_opt_str(filter, ArgName{func, "filter"});
  // This is read before the string is moved into o.filter at the end.
  o.filter_given = text.has_value();
  o.include_vector = arg_bool(include_vector, ArgName{func, "include_vector"});
  if (!output_fields.is_none()) {
    o.output_fields = str_sequence_arg(output_fields, ArgName{func, "output_fields"});
  }
  o.filter = std::move(text);
  return o;
}

// Engine query records run with the interpreter lock released under the collection's read
// lock; run(c) returns the documents or the error of metric resolution.
template <typename Run>
std::vector<Doc> run_in_engine(PyCollection& h, Run run) {
  // The Result starts holding an empty vector so that it can be assigned inside the block.
  Result<std::vector<Doc>> docs = std::vector<Doc>{};
  {
    // The GIL is released before blocking on the shared lock, so waiting for a writer does not
    // stall other Python threads. `run` must not touch Python objects.
    nb::gil_scoped_release release;
    SharedEngine& shared = h.db.shared_engine();
    std::shared_lock<std::shared_mutex> lock(shared.mu);
    docs = run(shared.engine);
  }
  // Errors become Python exceptions only here, after the lock is released and the GIL is held
  // again.
  return unwrap(std::move(docs));
}

// The DiskANN route of a single query, when the column has a built DiskANN file and the
// query a dense vector; nothing otherwise. Runs with the interpreter lock released, like the
// engine route.
std::optional<std::vector<Doc>> run_diskann(PyCollection& h, const Query& q, uint64_t topk,
                                            const DocProjection& projection) {
  // The result is declared empty so it can be assigned inside the block where the GIL is released.
  std::optional<Result<std::optional<std::vector<Doc>>>> out;
  {
    nb::gil_scoped_release release;
    out = h.db.query_diskann(q, topk, projection);
  }
  // unwrap raises an engine error. An inner nullopt means DiskANN did not take the query, and the
  // caller falls back to the engine.
  return unwrap(std::move(*out));
}

// Sizes of a fused call come from users: 2 x max(topk, 10), saturating.
uint64_t per_query_topk(uint64_t topk) {
  // For example, topk 3 gives 20 and topk 50 gives 100. A topk above UINT64_MAX / 2 returns
  // UINT64_MAX instead of wrapping.
  const uint64_t t = std::max<uint64_t>(topk, 10);
  return t > UINT64_MAX / 2 ? UINT64_MAX : 2 * t;
}

// The engine-fusion record for a built-in or absent reranker; nothing for any other reranker.
std::optional<MultiQuery> build_native_multi_query(nb::handle reranker, std::vector<Query> queries,
                                                   uint64_t topk, uint64_t sub_topk,
                                                   const std::optional<std::string>& filter) {
  MultiQuery multi;
  std::vector<double> weights;
  double rank_constant = 60.0;
  // With no reranker, each query weighs 1.0 (weights stays empty) and raw scores are summed
  // without normalisation.
  if (reranker.is_none()) {
    multi.fusion = "weighted";
    multi.normalization = "none";
  } else if (weighted_weights(reranker, &weights)) {
    multi.fusion = "weighted";
    multi.normalization = "minmax";
  } else if (rrf_rank_constant(reranker, &rank_constant)) {
    multi.fusion = "rrf";
    multi.normalization = "none";
  } else {
    // Any other reranker, such as a CallbackReRanker or a user subclass of ReRanker, gets no
    // native record; do_query then calls its Python rerank method.
    return std::nullopt;
  }
  // 60.0 stays in place unless an RRF reranker supplied its own constant.
  multi.rank_constant = rank_constant;
  for (size_t i = 0; i < queries.size(); ++i) {
    // Every sub-query asks for sub_topk candidates; the queries are moved out of this function's
    // own by-value copy.
    multi.queries.push_back(SubQuery{std::move(queries[i]), i < weights.size() ? weights[i] : 1.0, sub_topk});
  }
  // do_query passes nullopt unless the caller gave a filter.
  multi.filter_expr = filter;
  multi.topk = topk;
  return multi;
}

nb::list exec_native_multi_query(PyCollection& h, const MultiQuery& multi, const DocProjection& p) {
  return docs_to_py(run_in_engine(h, [&](const Collection& c) -> Result<std::vector<Doc>> {
    // The metric comes from the first query's column and applies to the whole fusion; do_query
    // guarantees at least two queries.
    NIMB_ASSIGN_OR_RETURN(uint32_t metric, resolve_metric(c, multi.queries.front().query.field_name));
    return c.multi_query(multi, metric, p);
  }));
}

// A reranker written in Python: every query runs in the engine with the interpreter lock held
// (the lists become Python objects), then rerank(lists, topk) orders them.
nb::list exec_custom_reranker_query(PyCollection& h, std::vector<Query> queries, uint64_t topk,
                                    uint64_t sub_topk, const CallOptions& o,
                                    const std::optional<std::string>& filter, nb::handle reranker) {
  if (reranker.is_none()) {
    throw nb::value_error(
        "A reranker is required for multiple queries with custom fusion. For built-in weighted "
        "or RRF fusion pass reranker=WeightedReRanker(...) or reranker=RrfReRanker(...), or omit "
        "reranker for equal-weight fusion.");
  }
  nb::list lists;
  {
    // The read lock is taken with the GIL held, because each result list becomes Python objects
    // inside the loop.
    auto lock = h.db.lock_for_reading();
    const Collection& c = h.db.shared_engine().engine;
    for (Query& q : queries) {
      // Here the override applies per query. The metric comes from each query's own column, unlike
      // the native path, which uses only the first column.
      if (o.filter_given) q.filter_expr = filter;
      // An error raised here unwinds through the lock guard, which releases the read lock.
      const uint32_t metric = unwrap(resolve_metric(c, q.field_name));
      // Sub-queries run without a projection, so the reranker sees whole documents; output_fields
      // and include_vector are applied to its output below.
      lists.append(docs_to_py(c.query(q, sub_topk, metric)));
    }
  }
  // rerank runs after the lock is released, so Python code never runs while the collection lock is
  // held. topk is passed as the second positional argument, topn for the built-in rerankers.
  nb::object result = reranker.attr("rerank")(lists, topk);
  // A str or bytes result is rejected even though it is a sequence.
  if (PyUnicode_Check(result.ptr()) || PyBytes_Check(result.ptr()) || !PySequence_Check(result.ptr())) {
    raise_arg_type_error(ArgName{"query()", "reranker"}, "a rerank() that returns a sequence of Doc",
                         result);
  }
  const std::vector<std::string>* fields = o.output_fields ? &*o.output_fields : nullptr;
  nb::list out;
  // -1 means the size lookup raised, and that Python error is propagated.
  const Py_ssize_t n = PySequence_Size(result.ptr());
  if (n < 0) throw nb::python_error();
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(result.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    // One non-Doc item fails the whole call, and the documents gathered so far are dropped.
    if (!nb::isinstance<PyDoc>(item)) {
      raise_arg_type_error(ArgName{"query()", "reranker"},
                           "a rerank() that returns a sequence of Doc (an item is not a Doc)", item);
    }
    const PyDoc& doc = *nb::inst_ptr<PyDoc>(item);
    // Any other combination builds a projected copy and carries the reranked score over to it.
    if (fields == nullptr && o.include_vector) {
      out.append(doc_to_py(doc.rec, doc.score));  // the projection keeps everything: share
    } else {
      Doc projected = projected_copy(*doc.rec, fields, o.include_vector);
      projected.score = doc.score;
      out.append(doc_to_py(std::move(projected)));
    }
  }
  return out;
}

// Tells the user, once per handle and column, that a query saw only part of the collection
// because the column's graph or IVF index is not built.
void warn_unbuilt(PyCollection& h, const std::string& column, const QueryNotes& notes) {
  // Also, once per handle and column, that many documents are outside the index.
  if (notes.unindexed > 0 && h.unindexed_warned.insert(column).second) {
    // set::insert reports false for a column already warned on this handle, so this text appears
    // at most once per handle and column.
    const std::string text = std::to_string(notes.unindexed) + " documents of column '" + column +
                             "' are not in its index (written after it was built); each query "
                             "scores them exactly. Call optimize() to rebuild the index.";
    // If warnings are filters set to raise, the exception propagates and the query's documents are
    // lost.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw nb::python_error();
  }
  // A null kind means the query saw the whole index, so nothing more is reported.
  if (notes.unbuilt_kind == nullptr || !h.unbuilt_warned.insert(column).second) return;
  const std::string kind = notes.unbuilt_kind;
  // A non-IVF kind reports the first `seen` documents scanned. A built IVF reports that it
  // proposed none. An unbuilt IVF reports clustering on the fly and proposing `seen`.
  const std::string how =
      kind != "IVF" ? "scanned only the first " + std::to_string(notes.seen)
      : notes.built ? "proposed none"
                    : "clustered the documents for this query and proposed " + std::to_string(notes.seen);
  // notes.built means an index exists but contains no full-precision document, as opposed to no
  // index at all.
  const std::string what =
      notes.built ? "the " + kind + (kind == "IVF" ? " lists" : " graph") + " of column '" + column +
                        "' hold no document stored at full precision (graph and IVF search skip "
                        "quantized vectors)"
                  : "column '" + column + "' has no built " + kind + " index";
  const std::string fix = notes.built ? "Build the index without quantize_type"
                                      : "Call create_index('" + column + "', ...) or optimize() after loading documents";
  // For example, an unbuilt non-IVF index with seen 100 and total 5000 reads "column 'emb' has no
  // built … index: the query scanned only the first 100 of 5000 documents. Call create_index(…"
  // and then ends with the is_linear hint.
  const std::string text = what + ": the query " + how + " of " + std::to_string(notes.total) +
                           " documents. " + fix + ", or pass is_linear=True to scan every document.";
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw nb::python_error();
}

// The body of query and query_status after argument conversion.
nb::list do_query(PyCollection& h, std::vector<Query> queries, uint64_t topk, CallOptions& o,
                  nb::handle reranker) {
  // Reached for None, an empty list, or an empty 'vectors'.
  if (queries.empty()) throw nb::value_error("No query to execute");
  // The call's filter is validated once, even when it is then applied to many sub-queries.
  std::optional<std::string> filter = validate_filter_expr(o.filter);
  // The projection points into o.output_fields, so `o` must outlive every use of the projection.
  DocProjection projection{o.output_fields ? &*o.output_fields : nullptr, o.include_vector};
  if (queries.size() == 1) {
    // With one query a reranker has nothing to fuse and is ignored.
    Query q = std::move(queries.front());
    if (o.filter_given) q.filter_expr = filter;
    check_runnable(q);
    // When DiskANN answers, the engine never runs, and no notes or unbuilt-index warnings are
    // produced.
    if (std::optional<std::vector<Doc>> docs = run_diskann(h, q, topk, projection)) {
      return docs_to_py(std::move(*docs));
    }
    QueryNotes notes;
    // The engine fills `notes` while the GIL is released; they are read only after run_in_engine
    // returns.
    std::vector<Doc> docs = run_in_engine(h, [&](const Collection& c) -> Result<std::vector<Doc>> {
      NIMB_ASSIGN_OR_RETURN(uint32_t metric, resolve_metric(c, q.field_name));
      return c.query(q, topk, metric, projection, &notes);
    });
    warn_unbuilt(h, q.field_name, notes);
    return docs_to_py(std::move(docs));
  }
  // Every sub-query is checked before any of them runs.
  for (const Query& q : queries) check_runnable(q);
  // Sub-queries fetch more candidates than the final topk, and never fewer than 20.
  const uint64_t sub_topk = per_query_topk(topk);
  std::optional<MultiQuery> multi =
      build_native_multi_query(reranker, queries, topk, sub_topk, o.filter_given ? filter : std::nullopt);
  if (multi) return exec_native_multi_query(h, *multi, projection);
  // A missing attribute yields None, which fails the callable check with a type error naming the
  // reranker.
  nb::object rerank = nb::getattr(reranker, "rerank", nb::none());
  if (!PyCallable_Check(rerank.ptr())) {
    raise_arg_type_error(ArgName{"query()", "reranker"}, "a reranker with a callable rerank method",
                         reranker);
  }
  return exec_custom_reranker_query(h, std::move(queries), topk, sub_topk, o, filter, reranker);
}

nb::dict do_group_by(PyCollection& h, std::vector<Query> queries, const std::string& group_field,
                     uint64_t group_topk, uint64_t max_groups, CallOptions& o) {
  if (queries.empty()) throw nb::value_error("No query to execute for GroupByQuery");
  if (group_field.empty()) throw nb::value_error("group_field must not be empty");
  std::optional<std::string> filter = validate_filter_expr(o.filter);
  // Only the first query is grouped; any further queries in the list are ignored.
  GroupByQuery g;
  g.query = std::move(queries.front());
  if (o.filter_given) g.query.filter_expr = filter;
  check_runnable(g.query);
  g.group_field = group_field;
  // A group_topk of 0 is raised to 1. max_groups passes through unchanged, including its default
  // of 0.
  g.group_topk = std::max<uint64_t>(group_topk, 1);
  g.max_groups = max_groups;
  DocProjection projection{o.output_fields ? &*o.output_fields : nullptr, o.include_vector};
  std::vector<std::pair<std::string, std::vector<Doc>>> groups;
  // The metric error is stored rather than raised, because raising needs the GIL, which is
  // released in the block.
  Status status = Status::OK();
  QueryNotes notes;
  {
    nb::gil_scoped_release release;
    SharedEngine& shared = h.db.shared_engine();
    std::shared_lock<std::shared_mutex> lock(shared.mu);
    const Collection& c = shared.engine;
    Result<uint32_t> metric = resolve_metric(c, g.query.field_name);
    if (metric.ok()) {
      groups = c.group_by_query(g, metric.value(), projection, &notes);
    } else {
      status = std::move(metric).error();
    }
  }
  // This raises the stored metric error only after the lock is released and the GIL is reacquired.
  unwrap(std::move(status));
  warn_unbuilt(h, g.query.field_name, notes);
  nb::dict out;
  // The dict keeps the order of the groups returned by group_by_query.
  for (auto& [key, docs] : groups) out[nb::str(key.data(), key.size())] = docs_to_py(std::move(docs));
  return out;
}

}  // namespace

void register_query_methods(nb::class_<PyCollection>& cls) {
  // The figures a split collection adds up so that each part scores full-text queries like
  // the whole (Collection::fts_corpus_stats).
  cls.def(
      "fts_stats",
      guarded([](PyCollection& h, nb::handle query) -> nb::object {
        // Anything other than a Query, including None, raises a type error.
        if (!nb::isinstance<PyQuery>(query)) {
          raise_arg_type_error(ArgName{"fts_stats()", "query"}, "a Query", query);
        }
        std::optional<Json> stats;
        {
          // The read lock is held with the GIL held for the stats call.
          auto lock = h.db.lock_for_reading();
          stats = h.db.shared_engine().engine.fts_corpus_stats(nb::inst_ptr<PyQuery>(query)->query);
        }
        // When the engine returns no stats, the result is None.
        if (!stats) return nb::none();
        return json_to_py(*stats);
      }),
      nb::arg("query").none());

  // topk, filter, include_vector and output_fields are converted before queries_from_args runs, so
  // an error in one of them is reported before any error in the queries.
  auto query_args = [](const char* func, nb::handle queries, nb::handle vectors, nb::handle topk,
                       nb::handle filter, nb::handle include_vector, nb::handle output_fields) {
    struct Args {
      nb::handle queries, vectors;
      uint64_t topk;
      CallOptions options;
    };
    return Args{queries, vectors, arg_u64(topk, ArgName{func, "topk"}),
                call_options(func, filter, include_vector, output_fields)};
  };
  cls.def(
      "query",
      guarded([query_args](PyCollection& h, nb::handle queries, nb::handle vectors, nb::handle topk,
                   nb::handle filter, nb::handle include_vector, nb::handle output_fields,
                   nb::handle reranker) {
        auto a = query_args("query()", queries, vectors, topk, filter, include_vector, output_fields);
        return do_query(h, queries_from_args(a.queries, a.vectors), a.topk, a.options, reranker);
      }),
      nb::arg("queries").none() = nb::none(), nb::kw_only(), nb::arg("vectors").none() = nb::none(),
      nb::arg("topk").none() = 10, nb::arg("filter").none() = nb::none(),
      nb::arg("include_vector").none() = false, nb::arg("output_fields").none() = nb::none(),
      nb::arg("reranker").none() = nb::none(),
      "Vector similarity search with optional filtering and re-ranking.");
  cls.def(
      "query_status",
      guarded([query_args](PyCollection& h, nb::handle queries, nb::handle vectors, nb::handle topk,
                   nb::handle filter, nb::handle include_vector, nb::handle output_fields,
                   nb::handle reranker) {
        auto a = query_args("query_status()", queries, vectors, topk, filter, include_vector,
                            output_fields);
        // query_status runs the same body as query; only result_form decides how the outcome is
        // returned, with an empty list passed alongside.
        return result_form<ResultKind::kWithDocs>(
            [&]() -> nb::object {
              return do_query(h, queries_from_args(a.queries, a.vectors), a.topk, a.options,
                              reranker);
            },
            nb::list());
      }),
      nb::arg("queries").none() = nb::none(), nb::kw_only(), nb::arg("vectors").none() = nb::none(),
      nb::arg("topk").none() = 10, nb::arg("filter").none() = nb::none(),
      nb::arg("include_vector").none() = false, nb::arg("output_fields").none() = nb::none(),
      nb::arg("reranker").none() = nb::none());
  cls.def(
      "GroupByQuery",
      guarded([](PyCollection& h, nb::handle queries, nb::handle vectors, nb::handle group_field,
         nb::handle group_topk, nb::handle max_groups, nb::handle filter,
         nb::handle include_vector, nb::handle output_fields) {
        constexpr const char* kFunc = "GroupByQuery()";
        // The group arguments and options are all converted before the queries are read.
        std::string field = arg_str(group_field, ArgName{kFunc, "group_field"});
        uint64_t per_group = arg_u64(group_topk, ArgName{kFunc, "group_topk"});
        uint64_t groups = arg_u64(max_groups, ArgName{kFunc, "max_groups"});
        CallOptions o = call_options(kFunc, filter, include_vector, output_fields);
        return do_group_by(h, queries_from_args(queries, vectors), field, per_group, groups, o);
      }),
      nb::arg("queries").none() = nb::none(), nb::kw_only(), nb::arg("vectors").none() = nb::none(),
      nb::arg("group_field").none(), nb::arg("group_topk").none() = 3,
      nb::arg("max_groups").none() = 0, nb::arg("filter").none() = nb::none(),
      nb::arg("include_vector").none() = false, nb::arg("output_fields").none() = nb::none());
}

}  // namespace nimb::py
