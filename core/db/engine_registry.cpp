// The process-wide map from path to shared engine.
#include "db/engine_registry.h"

#include <mutex>
#include <unordered_map>

namespace nimb {
namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<SharedEngine>> engines;
};

// Never destroyed: engines must outlive every handle, including those freed at exit.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

std::shared_ptr<SharedEngine> registered_engine(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mu);
  auto it = r.engines.find(path);
  return it == r.engines.end() ? nullptr : it->second;
}

void register_engine(const std::string& path, std::shared_ptr<SharedEngine> engine) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mu);
  r.engines[path] = std::move(engine);
}

std::shared_ptr<SharedEngine> unregister_engine(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mu);
  auto it = r.engines.find(path);
  if (it == r.engines.end()) return nullptr;
  std::shared_ptr<SharedEngine> removed = std::move(it->second);
  r.engines.erase(it);
  return removed;
}

}  // namespace nimb
