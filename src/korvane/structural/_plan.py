"""How the API cuts a batch of planes among threads: runs of whole planes, or runs of rows.

Every value is the kernel's own, bit for bit, however a batch is cut. A run of whole planes
goes to the kernel (`ssim_plane_sums`) as one batch. A tall plane is cut into runs of output
rows, each computed by the kernel's passes from its rows plus the taps - 1 input rows below
them (`_ssim_maps.ssim_row_sums`); the sums of one output row do not depend on the run that
computes them, and the plane's sums are its rows' sums added in row order, as the kernel adds
them. So the cut is free to follow the threads: it decides only who computes what.

Threads share the work in one of two ways. Small planes go in runs to the threads of the pool
(`_pool`), each run on one thread. Tall planes, when more than one thread is wanted, go one
after another to the kernel with a team of threads sized to their rows: the kernel's teams
start and meet far faster than the pool's Python threads take up chunks (at 15 threads a
1080p pair took 6 ms so against 14 ms in runs of rows on the pool). On one thread a tall
plane is one run of rows, whose passes keep their scratch in the caches.
"""

import functools
import math
from dataclasses import dataclass

# Planes of more output rows than this go down in runs of rows: the passes then go down each
# run in steps that keep their scratch in the caches, instead of holding the window sums of a
# whole plane. A run filters taps - 1 input rows of the next one again, so runs are as long as
# the threads and a prompt Ctrl-C allow, and never shorter than the shortest.
TALL = 128
SHORTEST_RUN = 64
# Work in units of input samples times taps: a chunk below this costs more to hand out than to
# compute, so work smaller than it runs on one thread; a chunk above the largest delays a
# Ctrl-C (handled between chunks) by tens of milliseconds on one core.
SMALLEST_CHUNK = 2**19
LARGEST_CHUNK = 2**25
# Chunks per thread, so that a thread slowed down by other work on the machine is helped out.
CHUNKS_PER_THREAD = 3
# Output rows of a tall plane per member of its team, at the least.
TEAM_ROWS = 16


@dataclass(frozen=True)
class Chunk:
    """Whole planes first_plane .. first_plane + planes - 1 (rows is then out_h, row0 0), or
    the output rows row0 .. row0 + rows - 1 of plane first_plane (planes is then 1)."""

    first_plane: int
    planes: int
    row0: int
    rows: int


@dataclass(frozen=True)
class Plan:
    n_planes: int
    out_h: int
    out_w: int
    whole: bool  # runs of whole planes, else runs of rows
    chunks: tuple
    threads: int  # threads of the pool that runs the chunks
    team: int = 1  # threads of each chunk's compiled calls


@functools.lru_cache(maxsize=256)
def plan(n_planes, height, width, taps, threads, cores, teams=True):
    """Cuts `n_planes` planes of height x width for a window of `taps`, with at most `threads`
    threads on a machine where the process may use `cores`; tall planes go to teams unless
    `teams` is false (the SSIM maps, whose passes take one thread per run)."""
    out_h, out_w = height - taps + 1, width - taps + 1
    work = n_planes * height * width * taps
    if work == 0:
        return Plan(n_planes, out_h, out_w, True, (), 1)
    threads = max(1, min(threads, cores, work // SMALLEST_CHUNK))
    if teams and threads > 1 and out_h > TALL:
        team = max(1, min(threads, out_h // TEAM_ROWS))
        chunks = tuple(Chunk(p, 1, 0, out_h) for p in range(n_planes))
        return Plan(n_planes, out_h, out_w, True, chunks, 1, team)
    wanted = max(threads * CHUNKS_PER_THREAD if threads > 1 else 1,
                 math.ceil(work / LARGEST_CHUNK))
    if out_h > TALL or (n_planes < wanted and out_h >= 2 * SHORTEST_RUN):
        chunks = _runs_of_rows(n_planes, out_h, wanted)
        return Plan(n_planes, out_h, out_w, False, chunks, threads)
    plane_work = height * width * taps
    size = max(1, math.ceil(n_planes / wanted))
    if threads > 1:
        size = max(size, min(n_planes, math.ceil(SMALLEST_CHUNK / plane_work)))
    chunks = tuple(Chunk(first, min(size, n_planes - first), 0, out_h)
                   for first in range(0, n_planes, size))
    return Plan(n_planes, out_h, out_w, True, chunks, threads)


def _runs_of_rows(n_planes, out_h, wanted):
    """Runs of nearly equal length, about `wanted` of them over all planes."""
    length = max(SHORTEST_RUN, math.ceil(n_planes * out_h / wanted))
    runs = max(1, round(out_h / length))
    bounds = [out_h * k // runs for k in range(runs + 1)]
    return tuple(Chunk(p, 1, bounds[k], bounds[k + 1] - bounds[k])
                 for p in range(n_planes) for k in range(runs))
