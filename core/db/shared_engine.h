// One engine collection shared by every handle of the process on one path, with the
// reader/writer lock that serialises their writes, and the hook callers wait through.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>

#include "engine/collection.h"

namespace nimb {

// Runs work that waits for a busy lock or takes long. An embedding runtime can let its own
// threads run meanwhile (the Python binding releases its interpreter lock around `work`).
// The work never throws. An empty hook runs the work directly.
using BlockingHook = std::function<void(const std::function<void()>& work)>;

inline void run_blocking(const BlockingHook& hook, const std::function<void()>& work) {
  if (hook) {
    hook(work);
  } else {
    work();
  }
}

struct SharedEngine {
  explicit SharedEngine(Collection c) : engine(std::move(c)) {}

  std::shared_mutex mu;
  Collection engine;
  // Set by destroy: the directory is gone (or belongs to a new collection), so handles
  // still holding this engine may read it but no longer write to the path.
  bool destroyed = false;
};

// Lets a writable handle change the engine for one scope. The engine's read_only option may
// have been set by a read-only handle sharing it, and must not turn a logged write or an
// index operation into a silent no-op. Hold the write lock for the whole scope.
class WritableScope {
 public:
  explicit WritableScope(Collection& engine) : engine_(engine), was_(engine.read_only) {
    engine.read_only = false;
  }
  ~WritableScope() { engine_.read_only = was_; }
  WritableScope(const WritableScope&) = delete;
  WritableScope& operator=(const WritableScope&) = delete;

 private:
  Collection& engine_;
  bool was_;
};

// The engine's locks. The lock is tried first; only when it is busy does the caller wait,
// through the hook.
std::shared_lock<std::shared_mutex> lock_for_reading(SharedEngine& e, const BlockingHook& hook);
std::unique_lock<std::shared_mutex> lock_for_writing(SharedEngine& e, const BlockingHook& hook);

}  // namespace nimb
