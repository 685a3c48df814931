"""How much memory the process may still take: checked before a file is decoded or a pair is
compared, so that a damaged header or a huge pair is an error row instead of a process that
swells until the system kills it."""

import math
import resource

_GIB = 2**30


def available_bytes():
    """The least of what the system has free (MemAvailable), what the address-space limit
    leaves and what the memory cgroup leaves; None when none of them can be told."""
    limits = [_meminfo_available(), _address_space_left(), _cgroup_left()]
    known = [limit for limit in limits if limit is not None]
    return min(known) if known else None


def shortage(needed):
    """None when `needed` bytes fit in what is available, else the text 'about X GiB needed,
    Y GiB available'."""
    available = available_bytes()
    if available is None or needed <= available:
        return None
    return f"about {gib(needed)} GiB needed, {gib_floor(available)} GiB available"


def gib(size):
    """A size in bytes as GiB with one decimal, rounded up."""
    return f"{math.ceil(size / _GIB * 10) / 10:.1f}"


def gib_floor(size):
    return f"{math.floor(size / _GIB * 10) / 10:.1f}"


def _meminfo_available():
    return _status_value("/proc/meminfo", "MemAvailable:")


def _address_space_left():
    limit, _ = resource.getrlimit(resource.RLIMIT_AS)
    if limit == resource.RLIM_INFINITY:
        return None
    held = _status_value("/proc/self/status", "VmSize:")
    return max(limit - (held or 0), 0)


def _cgroup_left():
    try:
        with open("/sys/fs/cgroup/memory.max") as file:
            text = file.read().strip()
        if text == "max":
            return None
        with open("/sys/fs/cgroup/memory.current") as file:
            return max(int(text) - int(file.read()), 0)
    except (OSError, ValueError):
        return None


def _status_value(path, key):
    """A 'Key:   123 kB' line of a /proc file, in bytes."""
    try:
        with open(path) as file:
            for line in file:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        return None
    return None
