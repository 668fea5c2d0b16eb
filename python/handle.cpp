// The Collection handle's methods: argument conversion around the durable collection's
// document operations, flush and statistics.
#include "handle.h"

#include <nanobind/stl/string.h>

#include <utility>
#include <vector>

#include "convert.h"
#include "errors.h"
#include "objects.h"
#include "status.h"

namespace nimb::py {

// Releases the GIL while work runs. The guard takes the GIL back when it is destroyed, even if
// work throws, so work must not touch Python objects.
void without_interpreter_lock(const std::function<void()>& work) {
  nb::gil_scoped_release release;
  work();
}

namespace {

// Iterates the sequence and reserves space when the first item is seen, using the n that
// for_each_sequence_item passes in. Each item must be a Doc. to_doc copies its record, so the
// Python object is left unchanged.
std::vector<Doc> docs_arg(nb::handle seq, const char* func) {
  std::vector<Doc> out;
  ArgName where{func, "docs"};
  for_each_sequence_item(seq, where, "a sequence of Doc", [&](nb::handle item, size_t n) {
    if (out.empty()) out.reserve(n);
    if (!nb::isinstance<PyDoc>(item)) raise_arg_type_error(where, "a sequence of Doc", item);
    out.push_back(nb::inst_ptr<PyDoc>(item)->to_doc());
  });
  return out;
}

using DocWrite = Status (DurableCollection::*)(std::vector<Doc>);

// insert / upsert / update and their twins: both forms return a Status.
void def_doc_write(nb::class_<PyCollection>& cls, const char* name, const char* status_name,
                   DocWrite write) {
  // One body serves both method names. The "name()" label is captured by value so that its c_str
  // stays valid while docs_arg uses it.
  auto body = [write, func = std::string(name) + "()"](PyCollection& h, nb::handle docs) {
    std::vector<Doc> list = docs_arg(docs, func.c_str());
    // Calls the chosen DurableCollection member through the member pointer and lets status_form
    // turn any error into a status.
    return status_form([&] { unwrap((h.db.*write)(std::move(list))); });
  };
  cls.def(name, guarded(body), nb::arg("docs").none());
  cls.def(status_name, guarded(body), nb::arg("docs").none());
}

size_t delete_by_filter_count(PyCollection& h, const std::string& filter) {
  // unwrap either returns the deleted count or raises the exception that matches the engine error.
  return unwrap(h.db.delete_by_filter(filter));
}

void flush(PyCollection& h) { unwrap(h.db.flush()); }

// Each call takes a new stats snapshot and copies it into the Python object.
nb::object collect_stats(PyCollection& h) { return nb::cast(PyCollectionStats{h.db.stats()}); }

}  // namespace

void register_collection_stats(nb::module_& m) {
  nb::class_<PyCollectionStats> cls(m, "CollectionStats",
                                    "Python-facing snapshot of collection runtime statistics.");
  cls.def(nb::init<>());
  cls.def_prop_ro("collection_name", [](const PyCollectionStats& s) { return s.stats.collection_name; });
// Each NIMB_STAT line adds a read-only property whose Python name matches the stats member. To
// expose a new statistic, add one line here.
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
  // Direct construction always raises, so handles come only from functions that create them from
  // C++.
  cls.def("__init__", [](PyCollection*, nb::args, nb::kwargs) {
    throw nb::type_error("No constructor defined for Collection");
  });
  cls.def_prop_ro("path", guarded([](PyCollection& h) { return h.db.path(); }));
  cls.def_prop_ro("option", guarded([](PyCollection& h) {
    // The read lock is held while the engine's option is converted, and it is released when the
    // lambda returns.
    auto lock = h.db.lock_for_reading();
    return collection_option_to_py(h.db.shared_engine().engine);
  }));
  cls.def_prop_ro("schema", guarded([](PyCollection& h) {
    auto lock = h.db.lock_for_reading();
    const CollectionSchema& s = h.db.shared_engine().engine.schema;
    // Builds a new CollectionSchema from only the name, fields and vectors of the engine's schema,
    // and wraps the copy.
    return nb::cast(PyCollectionSchema{CollectionSchema{s.name, s.fields, s.vectors}});
  }));
  // Removes the collection's directory by path. Nothing shown here closes or invalidates the
  // handle.
  cls.def("destroy", guarded([](PyCollection& h) { destroy_path(h.db.path()); }));
  cls.def("destroy_status", guarded([](PyCollection& h) {
            return status_form([&] { destroy_path(h.db.path()); });
          }));

  def_doc_write(cls, "insert", "insert_status", &DurableCollection::insert);
  def_doc_write(cls, "upsert", "upsert_status", &DurableCollection::upsert);
  def_doc_write(cls, "update", "update_status", &DurableCollection::update);
  register_array_writes(cls);
  // Shared by delete and delete_status. The ids must form a sequence of str.
  auto delete_body = [](PyCollection& h, nb::handle ids) {
    std::vector<std::string> list = str_sequence_arg(ids, ArgName{"delete()", "ids"});
    return status_form([&] { unwrap(h.db.delete_ids(std::move(list))); });
  };
  cls.def("delete", guarded(delete_body), nb::arg("ids").none());
  cls.def("delete_status", guarded(delete_body), nb::arg("ids").none());
  // A write that applies once however often it is retried with its token.
  cls.def(
      "write_once",
      guarded([](PyCollection& h, nb::handle op, nb::handle items, nb::handle token) {
        constexpr const char* kFunc = "write_once()";
        const std::string name = arg_str(op, ArgName{kFunc, "op"});
        WalRecord record;
        // The op string is matched exactly. An unknown op raises before items or token are read.
        if (name == "insert") {
          record.op = WalOp::kInsert;
        } else if (name == "upsert") {
          record.op = WalOp::kUpsert;
        } else if (name == "update") {
          record.op = WalOp::kUpdate;
        } else if (name == "delete") {
          record.op = WalOp::kDelete;
        } else {
          throw nb::value_error(
              "write_once() argument 'op' must be one of: insert, upsert, update, delete");
        }
        // A delete reads str ids from items, and the other ops read Docs from items.
        if (record.op == WalOp::kDelete) {
          record.ids = str_sequence_arg(items, ArgName{kFunc, "items"});
        } else {
          record.docs = docs_arg(items, kFunc);
        }
        record.token = arg_str(token, ArgName{kFunc, "token"});
        // An empty token is refused, since the token is what makes a retried write apply only
        // once.
        if (record.token.empty()) throw nb::value_error("write_once() argument 'token' must not be empty");
        return status_form([&] { unwrap(h.db.write_once(std::move(record))); });
      }),
      nb::arg("op").none(), nb::arg("items").none(), nb::arg("token").none());
  cls.def(
      "token_applied",
      guarded([](PyCollection& h, nb::handle token) {
        return h.db.token_applied(arg_str(token, ArgName{"token_applied()", "token"}));
      }),
      nb::arg("token").none());
  cls.def(
      "delete_by_filter",
      guarded([](PyCollection& h, nb::handle filter) {
        // The deleted count is discarded, so delete_by_filter returns None. The status form
        // reports the count, or 0 on failure.
        delete_by_filter_count(h, arg_str(filter, ArgName{"delete_by_filter()", "filter"}));
      }),
      nb::arg("filter").none());
  cls.def(
      "delete_by_filter_status",
      guarded([](PyCollection& h, nb::handle filter) {
        std::string f = arg_str(filter, ArgName{"delete_by_filter_status()", "filter"});
        return result_form<ResultKind::kWithCount>(
            [&] { return nb::int_(delete_by_filter_count(h, f)); }, nb::int_(0));
      }),
      nb::arg("filter").none());

  cls.def(
      "get",
      guarded([](PyCollection& h, nb::handle id) -> nb::object {
        std::string key = arg_str(id, ArgName{"get()", "id"});
        // A missing id gives None. get_status instead reports kNotFound with the id in its
        // message.
        std::optional<Doc> d = h.db.get(key);
        return d ? doc_to_py(std::move(*d)) : nb::none();
      }),
      nb::arg("id").none());
  cls.def(
      "get_status",
      guarded([](PyCollection& h, nb::handle id) -> nb::object {
        std::string key = arg_str(id, ArgName{"get_status()", "id"});
        std::optional<Doc> d = h.db.get(key);
        if (!d) {
          return make_result<ResultKind::kWithDoc>(
              status_with_code(kNotFound, "document not found: " + key), nb::none());
        }
        return make_result<ResultKind::kWithDoc>(status_ok(), doc_to_py(std::move(*d)));
      }),
      nb::arg("id").none());
  cls.def(
      "fetch",
      guarded([](PyCollection& h, nb::handle ids, nb::handle output_fields, nb::handle include_vector) {
        std::vector<std::string> keys = str_sequence_arg(ids, ArgName{"fetch()", "ids"});
        std::optional<std::vector<std::string>> fields;
        if (!output_fields.is_none()) {
          fields = str_sequence_arg(output_fields, ArgName{"fetch()", "output_fields"});
        }
        const bool vectors = arg_bool(include_vector, ArgName{"fetch()", "include_vector"});
        // A null field list in the projection means no field restriction. The results line up with
        // keys by index. Missing ids are left out of the dict, and a repeated id ends up as a
        // single key.
        std::vector<std::optional<Doc>> found =
            h.db.fetch(keys, DocProjection{fields ? &*fields : nullptr, vectors});
        nb::dict out;
        for (size_t i = 0; i < keys.size(); ++i) {
          if (!found[i]) continue;
          out[nb::str(keys[i].data(), keys[i].size())] = doc_to_py(std::move(*found[i]));
        }
        return out;
      }),
      nb::arg("ids").none(), nb::kw_only(), nb::arg("output_fields").none() = nb::none(),
      nb::arg("include_vector").none() = true,
      "Retrieves documents by id, returning an id → `Doc` mapping.");
  cls.def("count", guarded([](PyCollection& h) { return h.db.count(); }));
  // Every document's id in collection order (an id written twice appears twice).
  cls.def("ids", guarded([](PyCollection& h) {
    std::vector<std::string> out;
    {
      // The ids are copied into a C++ vector inside this scope. The lock is therefore released
      // before the Python list is built.
      auto lock = h.db.lock_for_reading();
      const DocStore& store = h.db.shared_engine().engine.store();
      out.reserve(store.size());
      for (size_t pos = 0; pos < store.size(); ++pos) out.push_back(store.doc(pos).id);
    }
    nb::list list;
    for (const std::string& id : out) list.append(nb::str(id.data(), id.size()));
    return list;
  }));
  cls.def("count_status", guarded([](PyCollection& h) {
            return result_form<ResultKind::kWithCount>([&] { return nb::int_(h.db.count()); },
                                                       nb::int_(0));
          }));
  cls.def("flush", guarded([](PyCollection& h) { flush(h); }));
  cls.def("flush_status",
          guarded([](PyCollection& h) { return status_form([&] { flush(h); }); }));

  // The stats property and collect_stats both take a new snapshot on every call.
  cls.def_prop_ro("stats", guarded([](PyCollection& h) { return collect_stats(h); }));
  cls.def("collect_stats", guarded([](PyCollection& h) { return collect_stats(h); }));
  cls.def("stats_status", guarded([](PyCollection& h) {
            return result_form<ResultKind::kWithStats>([&] { return collect_stats(h); },
                                                       nb::none());
          }));

  register_query_methods(cls);
  register_index_methods(cls);
  register_column_methods(cls);
}

}  // namespace nimb::py
