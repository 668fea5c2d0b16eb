// Named crash points on the storage engine's durable paths. Production code never installs a
// hook; the crash-safety tests install one that kills the process at a chosen point.
#pragma once

namespace nimb {

using CrashHook = void (*)(const char* point);

// The installed hook, or nullptr (the default).
extern CrashHook g_crash_hook;

inline void crash_point(const char* point) {
  if (g_crash_hook != nullptr) g_crash_hook(point);
}

}  // namespace nimb
