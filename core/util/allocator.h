// Tuning of the C allocator for an engine whose loads and checkpoints allocate and free
// hundreds of megabytes on worker threads.
#pragma once

namespace nimb {

// Fixes glibc's mmap threshold at 32 MiB and its trim threshold at 8 MiB, once per process.
// Left dynamic, freeing one large parse buffer raises the trim threshold to 64 MiB, and the
// worker threads' heaps then keep tens of megabytes resident after every load for good
// (malloc_trim does not release a thread heap's top). Fixed, every heap gives back what
// exceeds 8 MiB at its top as soon as it is freed. Other programs in the process see the
// same allocator with those two settings.
void tune_allocator_once();

}  // namespace nimb
