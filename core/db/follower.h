// A follower: a reader of a collection directory that takes no lock and never writes there,
// so it can read beside a writer of another process. It sees the last checkpoint plus every
// complete log record after it, and catches up on request or on a timer.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/shared_engine.h"
#include "engine/collection.h"
#include "model/error.h"

namespace nimb {

class DiskAnnFiles;

// What identifies one version of a file: a checkpoint replaces files by renaming new ones
// over them (a new inode) or extends documents files in place (a new size).
struct FileStamp {
  std::string name;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The snapshot files of a directory (manifest, schema, documents, index files, the column
// change record and the append journal; not the log), sorted by name. Two equal stamps
// mean no checkpoint or column change touched the directory in between.
using DirStamp = std::vector<FileStamp>;
Result<DirStamp> stamp_snapshot_files(const std::string& dir);

// The engine side of a follower handle. Loads keep every file they read open, taken while
// the directory held still, so a checkpoint replacing the files or removing log segments
// during a load cannot change what it reads.
class Follower {
 public:
  // Loads the collection at dir into a new engine; fails when dir holds no collection.
  static Result<std::unique_ptr<Follower>> open(const std::string& dir,
                                                std::shared_ptr<SharedEngine>* engine);
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Applies what the writer has made durable since the last catch-up: the complete log
  // records after the position reached, or, once a checkpoint or column change replaced the
  // snapshot, a new load swapped in whole. Returns the number of log records applied (after a
  // new load, those replayed over its snapshot). Readers of the engine see each record's
  // documents all at once or not at all.
  Result<uint64_t> catch_up(SharedEngine& engine, DiskAnnFiles& files, const BlockingHook& blocking);

  // Calls catch_up every interval seconds on a thread of its own until stop_refreshing or
  // destruction. A failed round is retried at the next one; the last failure is kept.
  void start_refreshing(double interval_seconds, std::shared_ptr<SharedEngine> engine,
                        DiskAnnFiles* files);
  void stop_refreshing();
  // Stops the refreshers of every follower of the process, for good: an embedding runtime
  // calls it before it shuts down, so no refresher runs while the process's statics go.
  static void stop_all_refreshing();
  // The failure of the last background round, if it failed.
  std::optional<NimbError> last_refresh_error() const;

  // The number of loads (the first one included) and of records applied so far.
  uint64_t loads() const;
  uint64_t records_applied() const;

  struct Pinned;  // the files of one load, held open

 private:
  explicit Follower(std::string dir);
  void join_refresher();

  // A load from pinned files, retried while the directory changes under it.
  Result<Collection> load(std::unique_ptr<Pinned>* pinned, uint64_t* replayed);

  const std::string dir_;
  std::mutex mu_;  // one catch-up at a time
  std::unique_ptr<Pinned> pinned_;
  // Read without mu_, so that asking does not wait for a catch-up in progress.
  std::atomic<uint64_t> loads_{0};
  std::atomic<uint64_t> applied_{0};

  mutable std::mutex refresh_mu_;
  std::condition_variable refresh_cv_;
  bool stop_ = false;
  std::optional<NimbError> refresh_error_;
  std::thread refresher_;
};

}  // namespace nimb
