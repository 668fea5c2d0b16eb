// A collection directory opened for durable writes: every write is appended to the log
// before it is applied, and checkpoints follow the handle's durability policy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/diskann_files.h"
#include "db/durable_options.h"
#include "db/follower.h"
#include "db/process_lock.h"
#include "db/shared_engine.h"
#include "engine/collection.h"
#include "engine/stats.h"
#include "storage/wal.h"
#include "model/error.h"

namespace nimb {

// The maintenance steps of optimize, each run only when set, in this order.
struct OptimizeSteps {
  bool compact_docs = false;          // keep the latest document of each id
  bool sort_by_id = false;            // sort documents by id
  bool prune_orphan_columns = false;  // drop values of columns the schema no longer has
  bool rebuild_ann_metadata = true;   // recompute every vector index's metadata
  bool checkpoint = true;
};

// A handle. Handles of one process on one path share the engine (see engine_registry.h) and
// the process lock (process_lock.h); each keeps its own options and log counters. One handle
// may be used from several threads at once.
class DurableCollection {
 public:
  // Opens the collection stored at path: takes the process lock (shared when read_only),
  // reuses the engine of this process when the process has held the lock since loading it
  // and reload is off, and otherwise reads the directory (into the registered engine, in
  // place, when there is one). Sets the engine's read_only and enable_mmap options and a
  // segment count of 0.
  static Result<DurableCollection> open(const std::string& path, DurableOptions options);
  // Opens the collection stored at path, or creates it with schema when the directory holds
  // none. Always takes the exclusive lock; sets the engine's options from `options`.
  static Result<DurableCollection> create_and_open(const std::string& path,
                                                   const CollectionSchema& schema,
                                                   DurableOptions options);

  // Opens a follower of the collection at path: a read-only handle that takes no lock, never
  // writes into the directory and has an engine of its own (see follower.h). With
  // refresh_interval (seconds, > 0) it catches up in the background.
  static Result<DurableCollection> open_follower(const std::string& path,
                                                 std::optional<double> refresh_interval,
                                                 BlockingHook blocking, bool enable_mmap = true);

  DurableCollection(DurableCollection&&) noexcept;
  DurableCollection& operator=(DurableCollection&&) noexcept;
  ~DurableCollection();

  // The path exactly as opened.
  const std::string& path() const { return path_; }
  // Whether this handle refuses writes (the engine's read_only option may differ).
  bool read_only() const { return options_.read_only; }
  bool is_follower() const { return follower_ != nullptr; }
  // A follower's catch-up (see Follower::catch_up); FailedPrecondition on other handles.
  Result<uint64_t> catch_up();
  // A follower's engine side; nullptr on other handles.
  const Follower* follower() const { return follower_.get(); }
  // "collection is read-only" (invalid argument) for a read-only handle, else OK.
  Status writable() const;

  // Writes. Documents are validated first; then a read-only handle fails with "collection is
  // read-only" and a handle whose path was destroyed with FailedPrecondition. The record is
  // appended to the log, applied and followed by the checkpoint decision, all under the
  // engine's write lock and inside the blocking hook.
  Status insert(std::vector<Doc> docs);
  Status upsert(std::vector<Doc> docs);
  Status update(std::vector<Doc> patches);
  Status delete_ids(std::vector<std::string> ids);
  // A write that applies once: record.token (non-empty) is logged with it, and a write whose
  // token the collection already holds (see WriteTokens) succeeds without applying again.
  Status write_once(WalRecord record);
  // Whether a write carrying the token was applied (among the latest WriteTokens::kMax).
  bool token_applied(std::string_view token) const;
  // Deletes the documents matching filter and returns how many were deleted (duplicates
  // count). A blank filter deletes nothing; one that does not parse is InvalidArgument.
  Result<size_t> delete_by_filter(std::string_view filter);
  // Checkpoints now, under the engine's read lock, and restarts this handle's log counters.
  Status flush();

  // Index operations. Each refuses a read-only handle ("collection is read-only") and a
  // destroyed path, holds the engine's write lock throughout (waiting through the blocking
  // hook, running with the caller's thread state otherwise) and ends with a checkpoint that
  // restarts this handle's log counters. A failure before the checkpoint changes nothing.
  //
  // Builds the index that param describes (none: an empty object) on the vector column or
  // field named field, applies its quantization, and records it with `built` and
  // `concurrency` as the column's index_param.
  Status create_index(std::string_view field, std::optional<Json> param, uint32_t concurrency);
  // Clears the column's index_param; the secondary indexes built for it stay.
  Status drop_index(std::string_view field);
  Status optimize(const OptimizeSteps& steps);

  // A column change: plan (run on the engine under the write lock) checks it and returns it
  // without changing anything; then the change is recorded (from then on it counts as made,
  // even after a crash), applied, and made durable by one checkpoint that restarts this
  // handle's log counters. Refused like index operations.
  using SchemaChangePlan = std::function<Result<SchemaChange>(const Collection&)>;
  Status change_schema(const SchemaChangePlan& plan);

  // Reads, each under the engine's read lock.
  std::optional<Doc> get(std::string_view id) const;
  // One entry per id, empty where no document has it.
  std::vector<std::optional<Doc>> fetch(const std::vector<std::string>& ids,
                                        const DocProjection& projection) const;
  size_t count() const;
  // Engine statistics, the manifest's log sequence numbers (unless destroyed) and this
  // handle's log counters.
  CollectionStats stats() const;

  // The DiskANN route of a single query (see DiskAnnFiles::query): this handle's opened
  // DiskANN files, searched under the engine's read lock. The caller is outside its runtime
  // (the lock is taken without the blocking hook), as for any query.
  Result<std::optional<std::vector<Doc>>> query_diskann(const Query& q, uint64_t topk,
                                                        const DocProjection& projection) const;
  // This handle's opened DiskANN files; index operations make it forget what they replace.
  DiskAnnFiles& diskann_files() const { return *diskann_files_; }

  // The engine shared with the other handles of the path. Hold its lock while using it:
  // lock_for_reading waits through the blocking hook; a caller that is already outside its
  // runtime (e.g. running a query with the interpreter lock released) may lock `mu` itself.
  SharedEngine& shared_engine() const { return *engine_; }
  std::shared_lock<std::shared_mutex> lock_for_reading() const;

 private:
  struct LogCounters {
    std::atomic<uint64_t> ops{0};
    std::atomic<uint64_t> bytes{0};
  };

  DurableCollection(std::string path, DurableOptions options, DurabilityMode mode,
                    std::shared_ptr<SharedEngine> engine, std::shared_ptr<ProcessLock> lock);

  Status write_docs(WalOp op, std::vector<Doc> docs);
  // Runs log_and_apply inside the blocking hook.
  Status write_record(WalRecord record);
  Status log_and_apply(WalRecord record);
  // After each logged write, with the write lock held.
  Status maybe_checkpoint(const Collection& engine);
  NimbError destroyed_error() const;
  // A checkpoint after an index operation, with the write lock held.
  Status checkpoint_now(const Collection& engine);
  // The bodies of optimize and change_schema once the write lock is held.
  Status optimize_locked(Collection& engine, const OptimizeSteps& steps);
  Status apply_change_locked(Collection& engine, const SchemaChange& change);

  std::string path_;
  DurableOptions options_;
  DurabilityMode mode_ = DurabilityMode::kAlways;
  std::shared_ptr<SharedEngine> engine_;
  std::shared_ptr<ProcessLock> process_lock_;
  std::unique_ptr<LogCounters> counters_;
  std::unique_ptr<DiskAnnFiles> diskann_files_ = std::make_unique<DiskAnnFiles>();
  // Last, so that its refresher stops before the members it uses go.
  std::unique_ptr<Follower> follower_;
};

// Removes the collection at path. Handles of this process on it are detached first: they
// keep reading from memory, but their writes and flush fail. A missing path succeeds; a path
// that does not hold a collection (unless its only entry is the lock file a failed open left
// behind), or whose lock another process holds, fails and nothing is removed.
Status destroy_collection(const std::string& path, const BlockingHook& blocking = {});

}  // namespace nimb
