// Allocator tuning with mallopt where the C library has it.
#include "util/allocator.h"

#include <mutex>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nimb {

void tune_allocator_once() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
  });
#endif
}

}  // namespace nimb
