"""How a batch of planes is cut for the kernel: into row bands, chunks and threads.

A plane taller than a band is cut into overlapping row bands; each band is a plane of its own
for the kernel, and a plane's sums are its bands' sums added in band order. Bands keep the
kernel's scratch small enough to stay in the caches instead of being faulted in for every
call. The band height depends only on the plane's size, never on the thread count, so the
values are the same for every `num_threads`; chunks and threads decide only who computes
which band or plane, and every band's sums are the same whoever computes them.
"""

import functools
import math
from dataclasses import dataclass

# Output rows per band, aimed at: the kernel's scratch of one band of a 1080p plane is then
# about 3 MB, while the rows a band shares with the next add only taps - 1 rows to the
# horizontal filter. Planes up to half as tall again are not cut.
BAND_ROWS = 64
# Work in units of input samples times taps: a chunk below this costs more to hand out than to
# compute, so work smaller than it runs on one thread; a chunk above the largest delays a
# Ctrl-C (handled between chunks) by about 50 ms on one core.
SMALLEST_CHUNK = 2**19
LARGEST_CHUNK = 2**25
# Chunks per thread, so that a thread slowed down by other work on the machine is helped out.
CHUNKS_PER_THREAD = 3


@dataclass(frozen=True)
class Bands:
    """Units of equal height, `per_plane` of them per plane: unit u holds input rows
    row0 + (u % per_plane) * step onwards of plane u // per_plane, `rows` of them."""

    per_plane: int
    row0: int
    step: int
    rows: int
    out_rows: int


@dataclass(frozen=True)
class Chunk:
    bands: Bands
    first_unit: int
    units: int


@dataclass(frozen=True)
class Plan:
    n_planes: int
    out_h: int
    out_w: int
    groups: tuple  # Bands, in row order within each plane
    chunks: tuple
    threads: int

    @property
    def bands_per_plane(self):
        return sum(g.per_plane for g in self.groups)


def band_groups(height, taps):
    """The bands of a plane: one or two groups of equal height, in row order."""
    out_h = height - taps + 1
    count = round(out_h / BAND_ROWS)
    if count <= 1:
        return (Bands(1, 0, 0, height, out_h),)
    low, taller = divmod(out_h, count)  # `taller` bands get low + 1 rows
    groups = []
    if taller:
        groups.append(Bands(taller, 0, low + 1, low + taps, low + 1))
    groups.append(Bands(count - taller, taller * (low + 1), low, low + taps - 1, low))
    return tuple(groups)


@functools.lru_cache(maxsize=256)
def plan(n_planes, height, width, taps, threads, cores):
    """Cuts `n_planes` planes of height x width for a window of `taps`, with at most `threads`
    threads on a machine where the process may use `cores`."""
    out_w = width - taps + 1
    groups = band_groups(height, taps)
    work = n_planes * height * width * taps
    if work == 0:
        return Plan(n_planes, height - taps + 1, out_w, groups, (), 1)
    threads = max(1, min(threads, cores, work // SMALLEST_CHUNK))
    wanted = threads * CHUNKS_PER_THREAD if threads > 1 else 1
    wanted = max(wanted, math.ceil(work / LARGEST_CHUNK))
    chunks = []
    for bands in groups:
        units = n_planes * bands.per_plane
        unit_work = bands.rows * width * taps
        share = units * unit_work / work
        size = max(1, math.ceil(units / max(1, round(wanted * share))),
                   math.ceil(SMALLEST_CHUNK / unit_work) if threads > 1 else 1)
        chunks.extend(Chunk(bands, first, min(size, units - first))
                      for first in range(0, units, size))
    return Plan(n_planes, height - taps + 1, out_w, groups, tuple(chunks), threads)
