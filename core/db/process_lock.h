// The lock that keeps other processes out of a collection directory: an flock on
// <path>/nimb.lock, taken once per process and path and shared by all handles there.
#pragma once

#include <memory>
#include <string>

#include "model/error.h"

namespace nimb {

// An open descriptor of <path>/nimb.lock holding a shared or exclusive flock; destroying it
// closes the descriptor, which releases the flock.
class ProcessLock {
 public:
  explicit ProcessLock(int fd) : fd_(fd) {}
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  // Drops the flock while the descriptor stays open (its holders no longer use the path).
  void unlock();

 private:
  int fd_;
};

struct ProcessLockGrant {
  std::shared_ptr<ProcessLock> lock;
  // True when no handle of this process has held the path since the last one went away:
  // another process may have written to the directory meanwhile.
  bool fresh = false;
};

// Takes the path's lock, exclusive for a writer and shared for a reader, creating the
// directory and lock file when missing. While this process holds a live lock object for
// the path it is returned again, except that a writer is refused when only readers hold it.
// Never waits: a lock held by another process is refused at once (InvalidArgument).
Result<ProcessLockGrant> acquire_process_lock(const std::string& path, bool exclusive);

// Before a directory is removed: forgets this process's lock object of the path (the
// handles holding it are detached) and checks that no other process holds the lock file.
// Returns the lock that keeps other processes out until the removal is done (null when the
// directory has no lock file), or the error an exclusive acquire would give. Never creates
// the lock file.
Result<std::shared_ptr<ProcessLock>> lock_for_removal(const std::string& path);

}  // namespace nimb
