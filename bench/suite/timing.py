"""Repeated measurements and their summaries."""

import statistics
import time
from dataclasses import dataclass


@dataclass
class Summary:
    median: float
    minimum: float
    maximum: float
    p99: float = float("nan")

    @staticmethod
    def of(values):
        ordered = sorted(values)
        p99 = ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]
        return Summary(statistics.median(ordered), ordered[0], ordered[-1], p99)


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def rss_bytes():
    """Resident memory of this process."""
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    import os
    return pages * os.sysconf("SC_PAGE_SIZE")


def malloc_trim():
    """Asks glibc's allocator to hand freed memory back to the system: RSS after it tells
    memory still held from memory freed but kept by the allocator. False where there is no
    glibc."""
    import ctypes
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        return True
    except (OSError, AttributeError):
        return False


def dir_bytes(path):
    import os
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(root, name))
            except OSError:
                pass
    return total


def peak_rss_bytes():
    """The process's peak resident memory so far (VmHWM)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak_rss():
    """Resets VmHWM to the current RSS (Linux 4.0+); False when the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False
