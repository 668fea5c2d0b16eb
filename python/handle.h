// The Collection handle: a Python object over an engine collection shared by every handle of
// the process that opened the same path, plus the process lock that keeps other processes
// out. Opening, creating and destroying live in open.cpp; the document operations in
// handle.cpp.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "engine/collection.h"
#include "engine/stats.h"

namespace nimb::py {

namespace nb = nanobind;

// One engine collection and the reader/writer lock around it. Every handle of the process
// on the same registered path holds the same SharedEngine, so all of them see every write
// and their log appends are serialised by one lock.
struct SharedEngine {
  explicit SharedEngine(Collection c) : engine(std::move(c)) {}
  std::shared_mutex mu;
  Collection engine;
  // Set by destroy(): the directory is gone (or belongs to a new collection), so handles
  // still holding this engine may read it but no longer write to the path.
  bool destroyed = false;
};

// An open descriptor of <path>/nimb.lock holding a shared or exclusive flock; closing it
// releases the flock.
class ProcessLock {
 public:
  explicit ProcessLock(int fd) : fd_(fd) {}
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

 private:
  int fd_;
};

enum class DurabilityMode { kAlways, kInterval, kManual };

struct HandleCounters {
  std::atomic<uint64_t> wal_ops{0};
  std::atomic<uint64_t> wal_bytes{0};
};

struct PyCollection {
  std::optional<uint64_t> max_wal_ops;
  std::optional<uint64_t> max_wal_bytes;
  std::string path;
  DurabilityMode durability_mode = DurabilityMode::kAlways;
  std::shared_ptr<SharedEngine> engine;
  std::shared_ptr<HandleCounters> counters;
  std::shared_ptr<ProcessLock> process_lock;
  size_t checkpoint_interval = 100;
  uint32_t index_concurrency = 0;
  bool read_only = false;
};

struct PyCollectionOption {
  bool read_only = false;
  bool enable_mmap = true;
  uint32_t segment_num = 0;
};

struct PyCollectionStats {
  CollectionStats stats;
};

// Engine locks taken while the interpreter lock is held: if the lock is busy, the
// interpreter lock is released while waiting, so a writer running without it can finish.
std::shared_lock<std::shared_mutex> read_lock(SharedEngine& e);
std::unique_lock<std::shared_mutex> write_lock(SharedEngine& e);

// Module functions open/create_and_open/destroy (+ _status) and CollectionOption.
void register_open_functions(nb::module_& m);
void register_collection_option(nb::module_& m);
void register_collection_stats(nb::module_& m);
void register_collection_class(nb::module_& m);

nb::object collection_option_to_py(const Collection& engine);
// query, query_status and GroupByQuery (query_ops.cpp).
void register_query_methods(nb::class_<PyCollection>& cls);
// destroy(path): drops the registry entries, stops handles on the old engine from writing,
// removes the directory.
void destroy_path(const std::string& path);

}  // namespace nimb::py
