// The registry of engines by path: handles of the process that open one path share one
// engine, so they see each other's writes at once and append to the log under one lock.
#pragma once

#include <memory>
#include <string>

#include "db/shared_engine.h"

namespace nimb {

// Keys are the path strings exactly as passed ("a" and "a/" are different keys). The
// registry lives until the process ends, so no engine is torn down during shutdown.

// The engine registered under path, or null.
std::shared_ptr<SharedEngine> registered_engine(const std::string& path);
void register_engine(const std::string& path, std::shared_ptr<SharedEngine> engine);
// Removes the entry and returns its engine (null when none was registered).
std::shared_ptr<SharedEngine> unregister_engine(const std::string& path);

}  // namespace nimb
