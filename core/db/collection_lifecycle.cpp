// Opening, creating and destroying durable collections: the process lock first, then the
// engine from the registry or from the directory.
#include <filesystem>
#include <utility>

#include "db/durable_collection.h"
#include "db/engine_registry.h"
#include "storage/persistence.h"
#include "storage/layout.h"
#include "util/fs.h"
#include "util/quoted.h"

namespace nimb {
namespace {

void set_engine_options(Collection& c, uint32_t segment_num, const DurableOptions& o) {
  c.segment_num = segment_num;
  c.read_only = o.read_only;
  c.enable_mmap = o.enable_mmap;
}

// Installs a freshly loaded or created engine under path. When the path is already
// registered, the registered engine's state is replaced in place (under its write lock), so
// that every handle of the process keeps writing through one engine and one lock: two
// engines over one directory would each checkpoint without the other's writes. When make
// fails, the registered state is kept.
template <typename Make>
Result<std::shared_ptr<SharedEngine>> install_engine(const std::string& path, Make make,
                                                     uint32_t segment_num,
                                                     const DurableOptions& o) {
  if (std::shared_ptr<SharedEngine> existing = registered_engine(path)) {
    auto guard = lock_for_writing(*existing, o.blocking);
    // Built under the lock, so no write through another handle can land between reading the
    // directory and replacing the state.
    NIMB_ASSIGN_OR_RETURN(Collection fresh, make());
    set_engine_options(fresh, segment_num, o);
    existing->engine = std::move(fresh);
    return existing;
  }
  NIMB_ASSIGN_OR_RETURN(Collection fresh, make());
  set_engine_options(fresh, segment_num, o);
  auto engine = std::make_shared<SharedEngine>(std::move(fresh));
  register_engine(path, engine);
  return engine;
}

}  // namespace

Result<DurableCollection> DurableCollection::open(const std::string& path,
                                                  DurableOptions options) {
  NIMB_ASSIGN_OR_RETURN(DurabilityMode mode, parse_durability_mode(options.durability_mode));
  NIMB_ASSIGN_OR_RETURN(ProcessLockGrant grant, acquire_process_lock(path, !options.read_only));
  std::shared_ptr<SharedEngine> engine;
  // A registered engine is reused only while this process has held the path's lock since
  // it was loaded; otherwise the directory may hold writes of another process.
  if (!options.reload && !grant.fresh) {
    engine = registered_engine(path);
    if (engine) {
      auto guard = lock_for_writing(*engine, options.blocking);
      set_engine_options(engine->engine, 0, options);
      // Loaded by a reader, which could not finish a column change on disk.
      if (engine->engine.schema_change_pending && !options.read_only) {
        NIMB_RETURN_IF_ERROR(finish_schema_change(engine->engine, path));
      }
    }
  }
  if (!engine) {
    auto load = [&]() -> Result<Collection> {
      NIMB_ASSIGN_OR_RETURN(Collection c, load_from_path(path));
      // A reader keeps the unfinished change in memory; a writer finishes it on disk.
      if (c.schema_change_pending && !options.read_only) {
        NIMB_RETURN_IF_ERROR(finish_schema_change(c, path));
      }
      return c;
    };
    NIMB_ASSIGN_OR_RETURN(engine, install_engine(path, load, 0, options));
  }
  return DurableCollection(path, std::move(options), mode, std::move(engine),
                           std::move(grant.lock));
}

Result<DurableCollection> DurableCollection::open_follower(const std::string& path,
                                                           std::optional<double> refresh_interval,
                                                           BlockingHook blocking, bool enable_mmap) {
  if (refresh_interval && !(*refresh_interval > 0 && *refresh_interval <= 1e9)) {
    return NimbError::invalid_argument("refresh_interval must be a positive number of seconds");
  }
  DurableOptions options;
  options.read_only = true;
  options.enable_mmap = enable_mmap;
  options.blocking = blocking;
  std::shared_ptr<SharedEngine> engine;
  // Loading may take long: the caller's runtime runs meanwhile.
  Result<std::unique_ptr<Follower>> follower = NimbError::internal("not loaded");
  run_blocking(blocking, [&] { follower = Follower::open(path, &engine); });
  NIMB_RETURN_IF_ERROR(follower);
  set_engine_options(engine->engine, 0, options);
  DurableCollection handle(path, std::move(options), DurabilityMode::kManual, engine, nullptr);
  handle.follower_ = std::move(follower).value();
  if (refresh_interval) {
    handle.follower_->start_refreshing(*refresh_interval, engine, handle.diskann_files_.get());
  }
  return handle;
}

Result<DurableCollection> DurableCollection::create_and_open(const std::string& path,
                                                             const CollectionSchema& schema,
                                                             DurableOptions options) {
  NIMB_ASSIGN_OR_RETURN(DurabilityMode mode, parse_durability_mode(options.durability_mode));
  NIMB_ASSIGN_OR_RETURN(ProcessLockGrant grant, acquire_process_lock(path, true));
  auto make = [&]() -> Result<Collection> {
    if (holds_collection(path)) {
      NIMB_ASSIGN_OR_RETURN(Collection c, load_from_path(path));
      if (c.schema_change_pending) NIMB_RETURN_IF_ERROR(finish_schema_change(c, path));
      return c;
    }
    Collection fresh(CollectionSchema{schema.name, schema.fields, schema.vectors});
    NIMB_RETURN_IF_ERROR(init_storage(fresh, path));
    return fresh;
  };
  NIMB_ASSIGN_OR_RETURN(std::shared_ptr<SharedEngine> engine,
                        install_engine(path, make, options.segment_num, options));
  return DurableCollection(path, std::move(options), mode, std::move(engine),
                           std::move(grant.lock));
}

namespace {

// A directory whose only entry is the lock file a failed open left behind.
bool holds_only_lock(const std::string& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return false;
  bool lock = false;
  for (const std::filesystem::directory_entry& e : it) {
    if (e.path().filename() != layout::kLockFile || !e.is_regular_file(ec)) return false;
    lock = true;
  }
  return lock;
}

}  // namespace

Status destroy_collection(const std::string& path, const BlockingHook& blocking) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (exists && !holds_collection(path) && !holds_only_lock(path)) {
    return NimbError::invalid_argument("destroy() argument 'path': " + debug_quoted(path) +
                                       " does not hold a collection; nothing was removed");
  }
  // Detached before the lock check, so that this process's own handles do not count as
  // holders: from now on they read from memory and their writes fail.
  if (std::shared_ptr<SharedEngine> removed = unregister_engine(path)) {
    auto guard = lock_for_writing(*removed, blocking);
    removed->destroyed = true;
  }
  // Also forgets this process's lock of a path that is gone; held until the removal ends.
  Result<std::shared_ptr<ProcessLock>> removal_lock = lock_for_removal(path);
  if (!exists) return Status::OK();
  NIMB_RETURN_IF_ERROR(removal_lock);
  std::filesystem::remove_all(path, ec);
  if (ec) {
    return NimbError::internal("failed to destroy collection: " + fs::os_error_text(ec.value()));
  }
  return Status::OK();
}

}  // namespace nimb
