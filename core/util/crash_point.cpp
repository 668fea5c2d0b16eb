// Storage for the crash-point hook.
#include "util/crash_point.h"

namespace nimb {

CrashHook g_crash_hook = nullptr;

}  // namespace nimb
