// The Collection handle's document operations, durability policy and statistics.
#include "handle.h"

#include <nanobind/stl/string.h>

#include <utility>
#include <vector>

#include "convert.h"
#include "engine/manifest.h"
#include "engine/persistence.h"
#include "engine/wal.h"
#include "errors.h"
#include "filter_validation.h"
#include "objects.h"
#include "status.h"
#include "util/unicode_class.h"

namespace nimb::py {

std::shared_lock<std::shared_mutex> read_lock(SharedEngine& e) {
  std::shared_lock<std::shared_mutex> lock(e.mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    nb::gil_scoped_release release;
    lock.lock();
  }
  return lock;
}

std::unique_lock<std::shared_mutex> write_lock(SharedEngine& e) {
  std::unique_lock<std::shared_mutex> lock(e.mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    nb::gil_scoped_release release;
    lock.lock();
  }
  return lock;
}

namespace {

NimbError destroyed_error(const std::string& path) {
  return NimbError::failed_precondition("collection at " + path +
                                        " was destroyed; open it again to write");
}

// A log limit is reached (checked with the write lock held).
bool log_limit_reached(const PyCollection& h, uint64_t ops, uint64_t bytes) {
  return (h.max_wal_ops && ops >= *h.max_wal_ops) || (h.max_wal_bytes && bytes >= *h.max_wal_bytes);
}

// After each logged write, with the write lock held.
Status maybe_checkpoint(PyCollection& h, Collection& engine) {
  const uint64_t ops = h.counters->wal_ops.fetch_add(1) + 1;
  const uint64_t bytes = h.counters->wal_bytes.load();
  bool run = log_limit_reached(h, ops, bytes);
  if (h.durability_mode != DurabilityMode::kManual) {
    run = run || ops >= std::max<uint64_t>(h.checkpoint_interval, 1);
  }
  if (!run) return Status::OK();
  NIMB_RETURN_IF_ERROR(checkpoint(engine, h.path));
  h.counters->wal_ops.store(0);
  h.counters->wal_bytes.store(0);
  return Status::OK();
}

// Appends the record to the log, then applies it and runs the checkpoint decision, all under
// the write lock so that log order is apply order. Runs without the interpreter lock: it
// touches only owned C++ data.
Status durable_write(PyCollection& h, WalRecord record) {
  if (h.read_only) return NimbError::invalid_argument("collection is read-only");
  // Serialised before the lock is taken, so other threads wait only for the append.
  const std::string json = wal_record_to_json(record);
  SharedEngine& shared = *h.engine;
  std::unique_lock<std::shared_mutex> lock(shared.mu);
  if (shared.destroyed) return destroyed_error(h.path);
  NIMB_ASSIGN_OR_RETURN(uint64_t appended,
                        append_wal_json(h.path, json, h.durability_mode == DurabilityMode::kAlways));
  h.counters->wal_bytes.fetch_add(appended);
  Collection& engine = shared.engine;
  // This handle is writable; the engine's read_only option may have been set by a read-only
  // handle sharing the engine, and must not turn a logged write into a silent no-op.
  const bool engine_read_only = engine.read_only;
  engine.read_only = false;
  switch (record.op) {
    case WalOp::kInsert: engine.insert(std::move(record.docs)); break;
    case WalOp::kUpsert: engine.upsert(std::move(record.docs)); break;
    case WalOp::kUpdate: engine.update(std::move(record.docs)); break;
    case WalOp::kDelete: engine.delete_ids(record.ids); break;
  }
  engine.read_only = engine_read_only;
  return maybe_checkpoint(h, engine);
}

Status durable_write_nogil(PyCollection& h, WalRecord record) {
  nb::gil_scoped_release release;
  return durable_write(h, std::move(record));
}

std::vector<Doc> docs_arg(nb::handle seq, const char* func) {
  std::vector<Doc> out;
  ArgName where{func, "docs"};
  for_each_sequence_item(seq, where, "a sequence of Doc", [&](nb::handle item, size_t n) {
    if (out.empty()) out.reserve(n);
    if (!nb::isinstance<PyDoc>(item)) raise_arg_type_error(where, "a sequence of Doc", item);
    out.push_back(nb::inst_ptr<PyDoc>(item)->doc);
  });
  return out;
}

Status write_docs(PyCollection& h, std::vector<Doc> docs, WalOp op) {
  {
    auto lock = read_lock(*h.engine);
    NIMB_RETURN_IF_ERROR(h.engine->engine.validate_doc_vectors(docs));
  }
  WalRecord record;
  record.op = op;
  record.docs = std::move(docs);
  return durable_write_nogil(h, std::move(record));
}

// insert / upsert / update and their twins: both forms return a Status.
void def_doc_write(nb::class_<PyCollection>& cls, const char* name, const char* status_name,
                   WalOp op) {
  auto body = [op, func = std::string(name) + "()"](PyCollection& h, nb::handle docs) {
    std::vector<Doc> list = docs_arg(docs, func.c_str());
    return status_form([&] { unwrap(write_docs(h, std::move(list), op)); });
  };
  cls.def(name, body, nb::arg("docs").none());
  cls.def(status_name, body, nb::arg("docs").none());
}

size_t delete_by_filter_count(PyCollection& h, const std::string& filter) {
  if (h.read_only) pyerr_from_core_err(NimbError::invalid_argument("collection is read-only"));
  if (is_blank(filter)) return 0;
  validate_filter_expr(filter);
  std::vector<std::string> ids;
  {
    auto lock = read_lock(*h.engine);
    ids = unwrap(h.engine->engine.ids_matching_filter(filter));
  }
  if (ids.empty()) return 0;
  const size_t n = ids.size();
  WalRecord record;
  record.op = WalOp::kDelete;
  record.ids = std::move(ids);
  unwrap(durable_write_nogil(h, std::move(record)));
  return n;
}

void flush(PyCollection& h) {
  if (h.read_only) pyerr_from_core_err(NimbError::invalid_argument("collection is read-only"));
  auto lock = read_lock(*h.engine);
  if (h.engine->destroyed) pyerr_from_core_err(destroyed_error(h.path));
  unwrap(checkpoint(h.engine->engine, h.path));
  h.counters->wal_ops.store(0);
  h.counters->wal_bytes.store(0);
}

nb::object collect_stats(PyCollection& h) {
  CollectionStats s;
  {
    auto lock = read_lock(*h.engine);
    s = collection_stats(h.engine->engine);
    if (!h.engine->destroyed) {
      Result<Manifest> m = load_or_init_manifest(h.path);
      if (m.ok()) {
        s.wal_active_seq = m.value().wal_active_seq;
        s.wal_checkpoint_seq = m.value().wal_checkpoint_seq;
      }
    }
  }
  s.wal_ops_since_checkpoint = h.counters->wal_ops.load();
  s.wal_bytes_since_checkpoint = h.counters->wal_bytes.load();
  return nb::cast(PyCollectionStats{std::move(s)});
}

// Operations that later work adds; until then they say so instead of returning nothing.
void def_unavailable(nb::class_<PyCollection>& cls, const char* name, const char* what) {
  std::string message = std::string("Collection.") + name + " is not available yet: " + what +
                        " is not implemented in this build";
  cls.def(name, [message](PyCollection&, nb::args, nb::kwargs) {
    pyerr_from_core_err(NimbError::not_supported(message));
  });
}

}  // namespace

void register_collection_stats(nb::module_& m) {
  nb::class_<PyCollectionStats> cls(m, "CollectionStats",
                                    "Python-facing snapshot of collection runtime statistics.");
  cls.def(nb::init<>());
  cls.def_prop_ro("collection_name", [](const PyCollectionStats& s) { return s.stats.collection_name; });
#define NIMB_STAT(field) \
  cls.def_prop_ro(#field, [](const PyCollectionStats& s) { return s.stats.field; })
  NIMB_STAT(doc_count);
  NIMB_STAT(read_only);
  NIMB_STAT(wal_active_seq);
  NIMB_STAT(wal_checkpoint_seq);
  NIMB_STAT(wal_ops_since_checkpoint);
  NIMB_STAT(wal_bytes_since_checkpoint);
  NIMB_STAT(indexed_field_count);
  NIMB_STAT(ivf_index_count);
  NIMB_STAT(hnsw_index_count);
  NIMB_STAT(diskann_index_count);
  NIMB_STAT(ivf_centroid_count);
  NIMB_STAT(ivf_posting_count);
  NIMB_STAT(hnsw_graph_node_count);
  NIMB_STAT(hnsw_graph_edge_count);
  NIMB_STAT(query_count);
  NIMB_STAT(fts_query_count);
  NIMB_STAT(ann_hnsw_query_count);
  NIMB_STAT(ann_ivf_query_count);
  NIMB_STAT(ann_linear_query_count);
  NIMB_STAT(ann_queries_with_filter_count);
  NIMB_STAT(ann_queries_with_radius_count);
  NIMB_STAT(ann_queries_with_refiner_count);
  NIMB_STAT(ann_prefetch_query_count);
  NIMB_STAT(ann_candidates_scanned_total);
  NIMB_STAT(ann_candidates_scanned_max);
  NIMB_STAT(ann_diskann_query_count);
  NIMB_STAT(ann_recent_window_size);
  NIMB_STAT(ann_recent_candidates_avg);
  NIMB_STAT(ann_recent_candidates_max);
  NIMB_STAT(ann_hnsw_recent_candidates_avg);
  NIMB_STAT(ann_hnsw_recent_candidates_max);
  NIMB_STAT(ann_ivf_recent_candidates_avg);
  NIMB_STAT(ann_ivf_recent_candidates_max);
  NIMB_STAT(ann_linear_recent_candidates_avg);
  NIMB_STAT(ann_linear_recent_candidates_max);
  NIMB_STAT(ann_diskann_recent_candidates_avg);
  NIMB_STAT(ann_diskann_recent_candidates_max);
#undef NIMB_STAT
}

void register_collection_class(nb::module_& m) {
  nb::class_<PyCollection> cls(m, "Collection", "Python-facing collection handle.");
  cls.def("__init__", [](PyCollection*, nb::args, nb::kwargs) {
    throw nb::type_error("No constructor defined for Collection");
  });
  cls.def_prop_ro("path", [](const PyCollection& h) { return h.path; });
  cls.def_prop_ro("option", [](PyCollection& h) {
    auto lock = read_lock(*h.engine);
    return collection_option_to_py(h.engine->engine);
  });
  cls.def_prop_ro("schema", [](PyCollection& h) {
    auto lock = read_lock(*h.engine);
    const CollectionSchema& s = h.engine->engine.schema;
    return nb::cast(PyCollectionSchema{CollectionSchema{s.name, s.fields, s.vectors}});
  });
  cls.def("destroy", [](PyCollection& h) { destroy_path(h.path); });
  cls.def("destroy_status", [](PyCollection& h) { return status_form([&] { destroy_path(h.path); }); });

  def_doc_write(cls, "insert", "insert_status", WalOp::kInsert);
  def_doc_write(cls, "upsert", "upsert_status", WalOp::kUpsert);
  def_doc_write(cls, "update", "update_status", WalOp::kUpdate);
  auto delete_body = [](PyCollection& h, nb::handle ids) {
    std::vector<std::string> list = str_sequence_arg(ids, ArgName{"delete()", "ids"});
    return status_form([&] {
      WalRecord record;
      record.op = WalOp::kDelete;
      record.ids = std::move(list);
      unwrap(durable_write_nogil(h, std::move(record)));
    });
  };
  cls.def("delete", delete_body, nb::arg("ids").none());
  cls.def("delete_status", delete_body, nb::arg("ids").none());
  cls.def(
      "delete_by_filter",
      [](PyCollection& h, nb::handle filter) {
        delete_by_filter_count(h, arg_str(filter, ArgName{"delete_by_filter()", "filter"}));
      },
      nb::arg("filter").none());
  cls.def(
      "delete_by_filter_status",
      [](PyCollection& h, nb::handle filter) {
        std::string f = arg_str(filter, ArgName{"delete_by_filter_status()", "filter"});
        return result_form<ResultKind::kWithCount>(
            [&] { return nb::int_(delete_by_filter_count(h, f)); }, nb::int_(0));
      },
      nb::arg("filter").none());

  cls.def(
      "get",
      [](PyCollection& h, nb::handle id) -> nb::object {
        std::string key = arg_str(id, ArgName{"get()", "id"});
        auto lock = read_lock(*h.engine);
        std::optional<Doc> d = h.engine->engine.get(key);
        return d ? doc_to_py(std::move(*d)) : nb::none();
      },
      nb::arg("id").none());
  cls.def(
      "get_status",
      [](PyCollection& h, nb::handle id) -> nb::object {
        std::string key = arg_str(id, ArgName{"get_status()", "id"});
        auto lock = read_lock(*h.engine);
        std::optional<Doc> d = h.engine->engine.get(key);
        if (!d) {
          return make_result<ResultKind::kWithDoc>(
              status_with_code(kNotFound, "document not found: " + key), nb::none());
        }
        return make_result<ResultKind::kWithDoc>(status_ok(), doc_to_py(std::move(*d)));
      },
      nb::arg("id").none());
  cls.def(
      "fetch",
      [](PyCollection& h, nb::handle ids, nb::handle output_fields, nb::handle include_vector) {
        std::vector<std::string> keys = str_sequence_arg(ids, ArgName{"fetch()", "ids"});
        std::optional<std::vector<std::string>> fields;
        if (!output_fields.is_none()) {
          fields = str_sequence_arg(output_fields, ArgName{"fetch()", "output_fields"});
        }
        const bool vectors = arg_bool(include_vector, ArgName{"fetch()", "include_vector"});
        nb::dict out;
        auto lock = read_lock(*h.engine);
        for (const std::string& key : keys) {
          std::optional<Doc> d =
              h.engine->engine.get_projected(key, DocProjection{fields ? &*fields : nullptr, vectors});
          if (!d) continue;
          out[nb::str(key.data(), key.size())] = doc_to_py(std::move(*d));
        }
        return out;
      },
      nb::arg("ids").none(), nb::kw_only(), nb::arg("output_fields").none() = nb::none(),
      nb::arg("include_vector").none() = true,
      "Retrieves documents by id, returning an id → `Doc` mapping.");
  cls.def("count", [](PyCollection& h) {
    auto lock = read_lock(*h.engine);
    return h.engine->engine.size();
  });
  cls.def("count_status", [](PyCollection& h) {
    return result_form<ResultKind::kWithCount>(
        [&] {
          auto lock = read_lock(*h.engine);
          return nb::int_(h.engine->engine.size());
        },
        nb::int_(0));
  });
  cls.def("flush", [](PyCollection& h) { flush(h); });
  cls.def("flush_status", [](PyCollection& h) { return status_form([&] { flush(h); }); });

  cls.def_prop_ro("stats", [](PyCollection& h) { return collect_stats(h); });
  cls.def("collect_stats", [](PyCollection& h) { return collect_stats(h); });
  cls.def("stats_status", [](PyCollection& h) {
    return result_form<ResultKind::kWithStats>([&] { return collect_stats(h); }, nb::none());
  });

  register_query_methods(cls);
  for (const char* name : {"create_index", "create_index_status", "drop_index", "drop_index_status",
                           "optimize", "optimize_status", "set_index_option",
                           "set_index_option_status"}) {
    def_unavailable(cls, name, "index management");
  }
  for (const char* name : {"add_column", "add_column_status", "alter_column", "alter_column_status",
                           "drop_column", "drop_column_status"}) {
    def_unavailable(cls, name, "column evolution");
  }
}

}  // namespace nimb::py
