"""Memory gauges of the benchmarks: process memory as the kernel sees it
(resident and peak resident bytes), the C heap in use as glibc counts it, and
the heap's trimming switched on or off. The core's allocations are invisible
to tracemalloc, hence these."""

from __future__ import annotations

import ctypes


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def resident_bytes() -> int:
    return _status_kib("VmRSS") * 1024


def peak_resident_bytes() -> int:
    return _status_kib("VmHWM") * 1024


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")


_libc = ctypes.CDLL(None)
M_TRIM_THRESHOLD = -1


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_libc.mallinfo2.restype = _MallInfo2


def heap_in_use() -> int:
    """Bytes of the C heap handed out and not freed (glibc's count). Python's
    own small objects live in its arenas outside this count, so its growth
    during a compute is the core's allocations."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def warm_heap(on: bool) -> None:
    """Off (the default): freed memory goes back to the system and the next
    compute faults it in again, as a first compute in a process does. On: the
    heap keeps it, as in a long session."""
    _libc.mallopt(M_TRIM_THRESHOLD, (1 << 30) if on else 128 * 1024)
    if not on:
        _libc.malloc_trim(0)
