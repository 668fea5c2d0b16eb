// flock on nimb.lock, and this process's table of the lock objects it holds by path.
#include "db/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "util/fs.h"
#include "util/quoted.h"

namespace nimb {

// Closing the descriptor also drops the flock when unlock was never called, so a holder need not
// unlock before it lets go.
ProcessLock::~ProcessLock() { ::close(fd_); }

// The descriptor stays open after this, so the object remains valid for whoever still holds it;
// the later destructor then only closes it.
void ProcessLock::unlock() { ::flock(fd_, LOCK_UN); }

namespace {

// Holds the lock weakly, so the table never keeps a lock alive. Once the last handle drops its
// ProcessLock the entry expires, and the next acquire reopens the file, flocks it again and
// reports fresh. The exclusive flag records the mode that was granted, for the
// writer-after-readers check.
struct LockEntry {
  std::weak_ptr<ProcessLock> lock;
  bool exclusive = false;
};

struct LockTable {
  std::mutex mu;
  std::unordered_map<std::string, LockEntry> entries;
};

// Never destroyed, like the engine registry.
LockTable& lock_table() {
  // A function-local static is initialised once even when several threads make the first call
  // together, so they all get one table.
  static auto* t = new LockTable;
  return *t;
}

// The wording depends on the mode that was asked for. A refused exclusive request means another
// process holds the lock in either mode. A refused shared request means another process holds it
// exclusively.
NimbError held_elsewhere(const std::string& path, bool exclusive, int err) {
  const std::string where = "Collection at " + debug_quoted(path);
  const std::string flock_error = " (flock error: " + fs::os_error_text(err) + "). ";
  if (exclusive) {
    return NimbError::invalid_argument(where + " is already open by another process" +
                                       flock_error +
                                       "Close all other processes before reopening.");
  }
  return NimbError::invalid_argument(where + " is locked for writing by another process" +
                                     flock_error +
                                     "Wait for the writer to finish before reading.");
}

NimbError open_failed(const std::string& lock_path, int err) {
  return NimbError::internal("open lock file " + debug_quoted(lock_path) +
                             " failed: " + fs::os_error_text(err));
}

// flock without waiting; the descriptor is closed when the lock is refused.
Result<std::shared_ptr<ProcessLock>> flock_now(int fd, const std::string& path, bool exclusive) {
  // With LOCK_NB, flock fails at once with EWOULDBLOCK instead of waiting when another open file
  // description holds an incompatible lock.
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    return held_elsewhere(path, exclusive, err);
  }
  return std::make_shared<ProcessLock>(fd);
}

}  // namespace

Result<ProcessLockGrant> acquire_process_lock(const std::string& path, bool exclusive) {
  LockTable& table = lock_table();
  // The whole acquire runs under the table mutex. Two threads asking for the same path cannot both
  // open and flock it; the second one finds the first one's entry.
  std::lock_guard<std::mutex> guard(table.mu);
  auto it = table.entries.find(path);
  if (it != table.entries.end()) {
    if (std::shared_ptr<ProcessLock> alive = it->second.lock.lock()) {
      // Reader after reader shares one object, and so does reader after writer (the reader gets
      // the exclusive lock). Writer after readers is refused. fresh is false because the path
      // stayed held.
      if (!exclusive || it->second.exclusive) return ProcessLockGrant{alive, false};
      return NimbError::invalid_argument(
          "Collection at " + debug_quoted(path) +
          " is already open as read-only in this process. Close all read-only handles "
          "before opening for writing.");
    }
  }
  if (Status s = fs::create_dirs(path); !s.ok()) {
    return NimbError::internal("create_dir_all failed: " + s.error().message);
  }
  const std::string lock_path = fs::join(path, "nimb.lock");
  // O_CLOEXEC keeps children started by exec from inheriting the descriptor and the flock with it.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return open_failed(lock_path, errno);
  NIMB_ASSIGN_OR_RETURN(std::shared_ptr<ProcessLock> lock, flock_now(fd, path, exclusive));
  // This overwrites an expired entry for the same path, if there is one.
  table.entries[path] = LockEntry{lock, exclusive};
  return ProcessLockGrant{std::move(lock), true};
}

Result<std::shared_ptr<ProcessLock>> lock_for_removal(const std::string& path) {
  std::shared_ptr<ProcessLock> own;
  bool own_exclusive = false;
  {
    LockTable& table = lock_table();
    std::lock_guard<std::mutex> guard(table.mu);
    auto it = table.entries.find(path);
    if (it != table.entries.end()) {
      // This may yield null when every handle is already gone; the entry is erased either way.
      own = it->second.lock.lock();
      own_exclusive = it->second.exclusive;
      table.entries.erase(it);
    }
  }
  // This process's writer lock already keeps every other process out.
  if (own && own_exclusive) return own;
  // A shared lock of this process would refuse the probe below; its handles are detached,
  // so it no longer needs the flock, while other processes' readers keep theirs.
  if (own) own->unlock();
  const std::string lock_path = fs::join(path, "nimb.lock");
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing lock file or a path component that is not a directory leaves nothing to lock,
    // which counts as success with a null lock.
    if (errno == ENOENT || errno == ENOTDIR) return std::shared_ptr<ProcessLock>();
    return open_failed(lock_path, errno);
  }
  // flock works on a read-only descriptor. A lock held in either mode by another process refuses
  // this probe. The granted lock is never put back into the table.
  return flock_now(fd, path, true);
}

}  // namespace nimb
