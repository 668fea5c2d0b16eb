// Index and column operations of a durable collection: create_index, drop_index, optimize
// and column changes. They are not logged; each is made durable by the checkpoint it ends
// with (a column change also by a record that makes it survive a crash in that checkpoint).
#include "db/durable_collection.h"
#include "index/index_builder.h"
#include "storage/persistence.h"
#include "util/progress.h"
#include "util/quoted.h"

namespace nimb {
namespace {

// The parameter of an inverted or full-text index would replace a vector column's metric.
bool is_scalar_index(const Json& obj) {
  const Json* type = obj.is_object() ? obj.find("type") : nullptr;
  return type != nullptr && type->is_unsigned() &&
         (type->as_unsigned() == 10 || type->as_unsigned() == 11);
}

// The log line of a column change.
std::string describe_change(const SchemaChange& c) {
  using Op = SchemaChange::DocOp;
  switch (c.op) {
    case Op::kBackfillField: return "adding field column '" + c.name + "'";
    case Op::kBackfillVector: return "adding vector column '" + c.name + "'";
    case Op::kRenameField:
    case Op::kRenameVector: return "renaming column '" + c.name + "' to '" + c.new_name + "'";
    case Op::kDrop: return "dropping column '" + c.name + "'";
    case Op::kNone: break;
  }
  return "changing column '" + c.name + "'";
}

}  // namespace

Status DurableCollection::checkpoint_now(const Collection& engine) {
  NIMB_RETURN_IF_ERROR(checkpoint(engine, path_));
  counters_->ops.store(0);
  counters_->bytes.store(0);
  return Status::OK();
}

Status DurableCollection::create_index(std::string_view field, std::optional<Json> param,
                                       uint32_t concurrency) {
  NIMB_RETURN_IF_ERROR(writable());
  auto lock = lock_for_writing(*engine_, options_.blocking);
  if (engine_->destroyed) return destroyed_error();
  Collection& engine = engine_->engine;
  Json obj = param ? std::move(*param) : Json(Json::Object{});
  // The column is checked before anything is built, so a failed call changes nothing.
  VectorSchema* vector = engine.schema.find_vector(field);
  FieldSchema* scalar = vector == nullptr ? engine.schema.find_field(field) : nullptr;
  if (vector == nullptr && scalar == nullptr) {
    return NimbError::invalid_argument("column not found for build_index: " + std::string(field));
  }
  if (vector != nullptr && is_scalar_index(obj)) {
    return NimbError::invalid_argument(
        "field_name '" + std::string(field) +
        "' is a vector column; inverted and full-text indexes apply to scalar fields");
  }
  IndexMetadata meta;
  {
    WritableScope writable_engine(engine);
    NIMB_RETURN_IF_ERROR(build_index_for_type(engine, field, &obj, &meta, path_));
    apply_quantization(engine, field, obj);
  }
  obj.as_object().insert_or_assign("built", Json(true));
  obj.as_object().insert_or_assign("concurrency", Json(uint64_t{concurrency}));
  // Builders never add or remove schema columns: the pointers found above are still valid.
  if (vector != nullptr) {
    vector->set_index(std::move(obj), std::move(meta));
    engine.ann_metadata_changed();
  } else {
    scalar->index_param = std::move(obj);
  }
  return checkpoint_now(engine);
}

Status DurableCollection::drop_index(std::string_view field) {
  NIMB_RETURN_IF_ERROR(writable());
  auto lock = lock_for_writing(*engine_, options_.blocking);
  if (engine_->destroyed) return destroyed_error();
  NIMB_RETURN_IF_ERROR(engine_->engine.drop_index(field));
  return checkpoint_now(engine_->engine);
}

Status DurableCollection::optimize(const OptimizeSteps& steps) {
  NIMB_RETURN_IF_ERROR(writable());
  auto lock = lock_for_writing(*engine_, options_.blocking);
  if (engine_->destroyed) return destroyed_error();
  Collection& engine = engine_->engine;
  Progress progress("optimizing the collection at " + debug_quoted(path_),
                    with_commas(engine.size()) + " documents");
  Status s = optimize_locked(engine, steps);
  if (!s.ok()) progress.failed();
  return s;
}

Status DurableCollection::optimize_locked(Collection& engine, const OptimizeSteps& steps) {
  {
    WritableScope writable_engine(engine);
    if (steps.compact_docs) engine.compact_keep_latest_by_id();
    if (steps.sort_by_id) engine.sort_docs_by_id();
    if (steps.prune_orphan_columns) engine.prune_orphan_columns();
    if (steps.rebuild_ann_metadata) NIMB_RETURN_IF_ERROR(rebuild_all_ann_metadata(engine, path_));
  }
  if (steps.checkpoint) return checkpoint_now(engine);
  return Status::OK();
}

Status DurableCollection::change_schema(const SchemaChangePlan& plan) {
  NIMB_RETURN_IF_ERROR(writable());
  auto lock = lock_for_writing(*engine_, options_.blocking);
  if (engine_->destroyed) return destroyed_error();
  Collection& engine = engine_->engine;
  NIMB_ASSIGN_OR_RETURN(SchemaChange change, plan(engine));
  Progress progress(describe_change(change), with_commas(engine.size()) + " documents");
  Status s = apply_change_locked(engine, change);
  if (!s.ok()) progress.failed();
  return s;
}

Status DurableCollection::apply_change_locked(Collection& engine, const SchemaChange& change) {
  // The record is the commit point, and one checkpoint follows it. After a crash, loading
  // replays the log over whatever part of that checkpoint reached the disk and then applies
  // the record: a logged write made with the old columns lands before the change, and
  // applying a change to a document that already holds it changes nothing.
  NIMB_RETURN_IF_ERROR(record_schema_change(change, path_));
  {
    WritableScope writable_engine(engine);
    engine.apply_schema_change(change);
  }
  NIMB_RETURN_IF_ERROR(finish_schema_change(engine, path_));
  counters_->ops.store(0);
  counters_->bytes.store(0);
  return Status::OK();
}

}  // namespace nimb
