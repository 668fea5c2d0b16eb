// Taking a shared engine's locks without waiting while the caller's runtime is blocked.
#include "db/shared_engine.h"

namespace nimb {

std::shared_lock<std::shared_mutex> lock_for_reading(SharedEngine& e, const BlockingHook& hook) {
  std::shared_lock<std::shared_mutex> lock(e.mu, std::try_to_lock);
  if (!lock.owns_lock()) run_blocking(hook, [&] { lock.lock(); });
  return lock;
}

std::unique_lock<std::shared_mutex> lock_for_writing(SharedEngine& e, const BlockingHook& hook) {
  std::unique_lock<std::shared_mutex> lock(e.mu, std::try_to_lock);
  if (!lock.owns_lock()) run_blocking(hook, [&] { lock.lock(); });
  return lock;
}

}  // namespace nimb
