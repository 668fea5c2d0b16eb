// The durable write path (log, apply, checkpoint decision), flush, reads and statistics of
// a durable collection handle.
#include "db/durable_collection.h"

#include <algorithm>
#include <utility>

#include "storage/manifest.h"
#include "storage/persistence.h"
#include "filter/filter_parser.h"
#include "util/unicode_class.h"

namespace nimb {

// The engine and its lock are shared by all handles of the path, but the log counters belong to
// this handle.
DurableCollection::DurableCollection(std::string path, DurableOptions options,
                                     DurabilityMode mode, std::shared_ptr<SharedEngine> engine,
                                     std::shared_ptr<ProcessLock> lock)
    : path_(std::move(path)),
      options_(std::move(options)),
      mode_(mode),
      engine_(std::move(engine)),
      process_lock_(std::move(lock)),
      counters_(std::make_unique<LogCounters>()) {}

// Takes the engine's shared lock directly, not through lock_for_reading, so the blocking hook is
// not used here.
Result<std::optional<std::vector<Doc>>> DurableCollection::query_diskann(
    const Query& q, uint64_t topk, const DocProjection& projection) const {
  std::shared_lock<std::shared_mutex> lock(engine_->mu);
  return diskann_files_->query(path_, engine_->engine, q, topk, projection);
}

DurableCollection::DurableCollection(DurableCollection&&) noexcept = default;
DurableCollection& DurableCollection::operator=(DurableCollection&&) noexcept = default;
DurableCollection::~DurableCollection() = default;

std::shared_lock<std::shared_mutex> DurableCollection::lock_for_reading() const {
  return nimb::lock_for_reading(*engine_, options_.blocking);
}

// Checks only the read_only option; a destroyed engine is detected separately, under the engine
// lock.
Status DurableCollection::writable() const {
  if (options_.read_only) return NimbError::invalid_argument("collection is read-only");
  return Status::OK();
}

NimbError DurableCollection::destroyed_error() const {
  return NimbError::failed_precondition("collection at " + path_ +
                                        " was destroyed; open it again to write");
}

Status DurableCollection::insert(std::vector<Doc> docs) {
  return write_docs(WalOp::kInsert, std::move(docs));
}

Status DurableCollection::upsert(std::vector<Doc> docs) {
  return write_docs(WalOp::kUpsert, std::move(docs));
}

Status DurableCollection::update(std::vector<Doc> patches) {
  return write_docs(WalOp::kUpdate, std::move(patches));
}

Status DurableCollection::delete_ids(std::vector<std::string> ids) {
  WalRecord record;
  record.op = WalOp::kDelete;
  record.ids = std::move(ids);
  return write_record(std::move(record));
}

// Deletes carry only ids, so only inserting ops get their vectors validated before logging.
Status DurableCollection::write_once(WalRecord record) {
  if (record.token.empty()) return NimbError::invalid_argument("write token must not be empty");
  if (record.op != WalOp::kDelete) {
    auto lock = lock_for_reading();
    NIMB_RETURN_IF_ERROR(engine_->engine.validate_doc_vectors(record.docs));
  }
  return write_record(std::move(record));
}

bool DurableCollection::token_applied(std::string_view token) const {
  auto lock = lock_for_reading();
  return engine_->engine.write_tokens.contains(token);
}

// A blank filter matches nothing and is not parsed. The ids are gathered under the read lock,
// which is released before delete_ids takes the write lock; the result is the number of ids
// matched by that scan.
Result<size_t> DurableCollection::delete_by_filter(std::string_view filter) {
  NIMB_RETURN_IF_ERROR(writable());
  if (is_blank(filter)) return size_t{0};
  Result<FilterExpr> parsed = parse_filter(filter);
  if (!parsed.ok()) return NimbError::invalid_argument(parsed.error().display());
  std::vector<std::string> ids;
  {
    auto lock = lock_for_reading();
    ids = engine_->engine.ids_matching(*parsed);
  }
  if (ids.empty()) return size_t{0};
  const size_t n = ids.size();
  NIMB_RETURN_IF_ERROR(delete_ids(std::move(ids)));
  return n;
}

// Validated before logging, so a batch with bad vectors never reaches the log.
Status DurableCollection::write_docs(WalOp op, std::vector<Doc> docs) {
  {
    auto lock = lock_for_reading();
    NIMB_RETURN_IF_ERROR(engine_->engine.validate_doc_vectors(docs));
  }
  WalRecord record;
  record.op = op;
  record.docs = std::move(docs);
  return write_record(std::move(record));
}

// run_blocking lets the caller's runtime keep running while this thread waits for the lock and the
// append.
Status DurableCollection::write_record(WalRecord record) {
  Status status;
  run_blocking(options_.blocking, [&] { status = log_and_apply(std::move(record)); });
  return status;
}

// Log order is apply order: the append, the apply and the checkpoint decision all happen
// under the write lock.
Status DurableCollection::log_and_apply(WalRecord record) {
  NIMB_RETURN_IF_ERROR(writable());
  // Serialised before the lock is taken, so other threads wait only for the append.
  const std::string json = wal_record_to_json(record);
  std::unique_lock<std::shared_mutex> lock(engine_->mu);
  // Checked under the write lock, because destroy_collection sets destroyed under that same lock.
  if (engine_->destroyed) return destroyed_error();
  Collection& engine = engine_->engine;
  // A retried write whose first attempt was applied: its outcome is already durable.
  if (!record.token.empty() && engine.write_tokens.contains(record.token)) return Status::OK();
  // The flag is true only in always mode.
  NIMB_ASSIGN_OR_RETURN(uint64_t appended,
                        append_wal_json(path_, json, mode_ == DurabilityMode::kAlways));
  // Bytes accumulate toward max_wal_bytes until the next checkpoint resets them.
  counters_->bytes.fetch_add(appended);
  {
    WritableScope writable_engine(engine);
    // Applied as the caller asked, not as a replay: a live insert keeps duplicate ids.
    switch (record.op) {
      case WalOp::kInsert: engine.insert(std::move(record.docs)); break;
      case WalOp::kUpsert: engine.upsert(std::move(record.docs)); break;
      case WalOp::kUpdate: engine.update(std::move(record.docs)); break;
      case WalOp::kDelete: engine.delete_ids(record.ids); break;
    }
    // The token is recorded only after the apply, so a retry that reaches the check above finds it
    // only once the write has been applied.
    if (!record.token.empty()) engine.write_tokens.add(std::move(record.token));
  }
  // Runs while the write lock is still held, so no write can land between the apply and the
  // checkpoint.
  return maybe_checkpoint(engine);
}

// Example: with max_wal_ops 3, the third write sees ops 3 and checkpoints. In modes other than
// manual, a checkpoint_interval of 0 counts as 1, so every write checkpoints. When checkpoint
// fails, the counters are not reset, so the next write tries again.
Status DurableCollection::maybe_checkpoint(const Collection& engine) {
  const uint64_t ops = counters_->ops.fetch_add(1) + 1;
  const uint64_t bytes = counters_->bytes.load();
  bool run = (options_.max_wal_ops && ops >= *options_.max_wal_ops) ||
             (options_.max_wal_bytes && bytes >= *options_.max_wal_bytes);
  if (mode_ != DurabilityMode::kManual) {
    run = run || ops >= std::max<uint64_t>(options_.checkpoint_interval, 1);
  }
  if (!run) return Status::OK();
  NIMB_RETURN_IF_ERROR(checkpoint(engine, path_));
  counters_->ops.store(0);
  counters_->bytes.store(0);
  return Status::OK();
}

// The read lock is enough because the checkpoint only reads the engine; it still excludes writers,
// so the state written is the state the counters describe.
Status DurableCollection::flush() {
  NIMB_RETURN_IF_ERROR(writable());
  auto lock = lock_for_reading();
  if (engine_->destroyed) return destroyed_error();
  NIMB_RETURN_IF_ERROR(checkpoint(engine_->engine, path_));
  counters_->ops.store(0);
  counters_->bytes.store(0);
  return Status::OK();
}

Result<uint64_t> DurableCollection::catch_up() {
  if (!follower_) {
    return NimbError::failed_precondition("catch_up() needs a follower handle (open_follower)");
  }
  // Stays 0 unless follower_->catch_up replaces it.
  Result<uint64_t> applied = uint64_t{0};
  run_blocking(options_.blocking,
               [&] { applied = follower_->catch_up(*engine_, *diskann_files_, {}); });
  return applied;
}

std::optional<Doc> DurableCollection::get(std::string_view id) const {
  auto lock = lock_for_reading();
  return engine_->engine.get(id);
}

std::vector<std::optional<Doc>> DurableCollection::fetch(const std::vector<std::string>& ids,
                                                         const DocProjection& projection) const {
  std::vector<std::optional<Doc>> out;
  out.reserve(ids.size());
  // One lock over the whole batch, so all results come from one state; the entry for an absent id
  // is whatever get_projected returns for it.
  auto lock = lock_for_reading();
  for (const std::string& id : ids) out.push_back(engine_->engine.get_projected(id, projection));
  return out;
}

size_t DurableCollection::count() const {
  auto lock = lock_for_reading();
  return engine_->engine.size();
}

CollectionStats DurableCollection::stats() const {
  CollectionStats s;
  {
    auto lock = lock_for_reading();
    s = collection_stats(engine_->engine);
    // A destroyed path must not get a manifest back, which loading one would write.
    if (!engine_->destroyed) {
      // A follower never writes into the directory, so it reads the manifest as stored.
      Result<Manifest> m = follower_ ? read_manifest(files_in(path_)) : load_or_init_manifest(path_);
      if (m.ok()) {
        s.wal_active_seq = m.value().wal_active_seq;
        s.wal_checkpoint_seq = m.value().wal_checkpoint_seq;
      }
    }
  }
  // Read after the lock is released; these are this handle's atomic counters, not the engine's.
  s.wal_ops_since_checkpoint = counters_->ops.load();
  s.wal_bytes_since_checkpoint = counters_->bytes.load();
  return s;
}

}  // namespace nimb
