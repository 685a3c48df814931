"""Runs the kernel over a batch as its plan cuts it, and turns the sums into map means.

Every chunk prepares its own float32 rows (the compiled preparation writes the rows of its
planes or of its run of rows, scaled by the data range, straight from the caller's images) and
computes them with one thread, so that the chunks of a batch run side by side on the pool, or,
for a tall plane, on the plan's team, one chunk after another. Whole planes go to the kernel;
a run of rows goes to the kernel's passes in `_ssim_maps`, which give its rows' sums; a
plane's sums are its rows' sums added in row order, as the kernel adds them, so every value
is the kernel's whatever the cut.
"""

import functools
import math

import numpy as np

from . import _plan, _pool
from ._kernel._ssim_kernels import ssim_plane_sums
from ._kernel._ssim_maps import ssim_maps, ssim_row_sums
from ._kernel._ssim_prepare import halve_pyramid, scale_planes


class _Sums:
    """The sums of a plan's chunks: per plane from the kernel, or per output row, and the
    planes' map means made of them."""

    def __init__(self, plan):
        self.plan = plan
        if plan.whole:
            self.planes = np.empty((2, plan.n_planes))
        else:
            self.rows = np.empty((2, plan.n_planes, plan.out_h))

    def store(self, chunk, sums):
        block = self.planes[:, chunk.first_plane:chunk.first_plane + chunk.planes]
        block[0], block[1] = sums

    def means(self):
        """Per plane, the mean of lum * cs and of cs."""
        sums = self.planes if self.plan.whole else _ordered_sum(self.rows)
        return sums / (self.plan.out_h * self.plan.out_w)


def _ordered_sum(values):
    """The sums along the last axis, one term after another from +0.0, as the kernel adds its
    rows (cumsum adds in order, where sum would add in pairs)."""
    start = np.zeros(values.shape[:-1] + (1,))
    return np.cumsum(np.concatenate([start, values], axis=-1), axis=-1)[..., -1]


def _rows_in(chunk, taps):
    return chunk.rows + len(taps) - 1


def _prepared(x, y, data_range, taps, chunk, first_plane, threads):
    """The float32 rows of one chunk of both images, whose planes from `first_plane` on the
    plan covers, and the units that say where they lie."""
    shape = (chunk.planes, _rows_in(chunk, taps), x.shape[-1])
    planes1 = np.empty(shape, np.float32)
    planes2 = np.empty(shape, np.float32)
    units = (first_plane + chunk.first_plane, 1, chunk.row0, 0)
    scale_planes(x, planes1, data_range, units, threads)
    scale_planes(y, planes2, data_range, units, threads)
    return planes1, planes2, units


def _from_images(x, y, data_range, taps, c1, c2, sums, chunk, first_plane=0):
    """The sums of one chunk, its rows prepared from the caller's images, whose planes from
    `first_plane` on the plan covers."""
    planes1, planes2, _ = _prepared(x, y, data_range, taps, chunk, first_plane, sums.plan.team)
    _sums_of(planes1, planes2, taps, c1, c2, sums, chunk)


def _from_planes(planes1, planes2, taps, c1, c2, sums, chunk):
    """The sums of one chunk of ready float32 planes (n, H, W): its planes, or its rows."""
    at = (slice(chunk.first_plane, chunk.first_plane + chunk.planes),
          slice(chunk.row0, chunk.row0 + _rows_in(chunk, taps)))
    _sums_of(planes1[at], planes2[at], taps, c1, c2, sums, chunk)


def _sums_of(planes1, planes2, taps, c1, c2, sums, chunk):
    if sums.plan.whole:
        sums.store(chunk, ssim_plane_sums(planes1, planes2, taps, c1, c2, sums.plan.team))
    else:
        ssim_row_sums(planes1, planes2, taps, c1, c2, (chunk.first_plane, 1, chunk.row0, 0),
                      sums.rows[0], sums.rows[1], 1)


def _maps_from_images(x, y, data_range, taps, c1, c2, maps, rows, chunk):
    """The SSIM map and row sums of the rows of one chunk."""
    planes1, planes2, units = _prepared(x, y, data_range, taps, chunk, 0, 1)
    ssim_maps(planes1, planes2, taps, c1, c2, units, maps, rows[0], rows[1], 1)


def _pyramid(x, y, levels1, levels2, data_range, first_plane, blocks, threads=1):
    """The coarser scales of a run of blocks of rows of both images."""
    halve_pyramid(x, levels1, data_range, first_plane, blocks, threads)
    halve_pyramid(y, levels2, data_range, first_plane, blocks, threads)


def _pyramid_blocks(height, levels, count):
    """Blocks of 2**levels source rows: (blocks of `count` planes, per plane, rows)."""
    block_rows = 2 ** levels
    per_plane = -(-height // block_rows)
    return count * per_plane, per_plane, block_rows


def _pyramid_chunks(x, y, levels1, levels2, data_range, first_plane, count, threads):
    """Chunks for the coarser scales of planes first_plane .. first_plane + count - 1, in
    runs of blocks of 2**levels source rows. Every value comes from its block alone, so the
    cut does not matter to the bits."""
    height, width = x.shape[-2:]
    blocks, per_plane, block_rows = _pyramid_blocks(height, len(levels1), count)
    work = count * height * width * 2 * 8  # two images, a few operations per sample
    wanted = max(1, min(threads * _plan.CHUNKS_PER_THREAD, work // _plan.SMALLEST_CHUNK),
                 work // _plan.LARGEST_CHUNK)
    size = -(-blocks // wanted)
    return [functools.partial(_pyramid, x, y, levels1, levels2, data_range, first_plane,
                              (b, min(size, blocks - b), per_plane, block_rows))
            for b in range(0, blocks, size)]


def working_bytes(n_planes, height, width, taps, scales, threads, cores):
    """The memory a comparison of two batches of n_planes planes allocates at its peak, roughly:
    every running chunk's float32 rows and the passes' scratch, the row sums, and for MS-SSIM
    the float32 planes of every coarser scale of a group of planes."""
    plan = _plan.plan(n_planes, height, width, taps, threads, cores)
    largest = max((c.planes * (c.rows + taps - 1) for c in plan.chunks), default=0)
    out_w = width - taps + 1
    per_chunk = largest * width * 2 * 4 + largest * 5 * out_w * 4
    total = plan.threads * per_chunk + (0 if plan.whole else 16 * n_planes * plan.out_h)
    if scales > 1:
        per_plane = _pyramid_bytes(height, width, scales)
        total += min(n_planes, _group_size(per_plane)) * per_plane
    return total


def ssim_means(x, y, data_range, taps, c1, c2, threads, cores):
    """Per plane of the images (..., H, W): the means of lum * cs and of cs."""
    n_planes = math.prod(x.shape[:-2])
    with _pool.TeamSlot() as teams:
        plan = _plan.plan(n_planes, *x.shape[-2:], len(taps), threads, cores, teams)
        sums = _Sums(plan)
        work = functools.partial(_from_images, x, y, data_range, taps, c1, c2, sums)
        _pool.run([functools.partial(work, chunk) for chunk in plan.chunks], plan.threads)
    return sums.means()


def ssim_maps_and_means(x, y, data_range, taps, c1, c2, threads, cores):
    """Per plane of the images (..., H, W): the SSIM map (n, out_h, out_w) in float32, and the
    means of lum * cs and of cs, the same bits as `ssim_means` gives."""
    n_planes = math.prod(x.shape[:-2])
    plan = _plan.plan(n_planes, *x.shape[-2:], len(taps), threads, cores, teams=False)
    maps = np.empty((n_planes, plan.out_h, plan.out_w), np.float32)
    rows = np.empty((2, n_planes, plan.out_h))
    work = functools.partial(_maps_from_images, x, y, data_range, taps, c1, c2, maps, rows)
    _pool.run([functools.partial(work, chunk) for chunk in plan.chunks], plan.threads)
    return maps, _ordered_sum(rows) / (plan.out_h * plan.out_w)


# The coarser scales of a batch are held at once up to about this many bytes; a larger batch
# is compared in groups of planes, one after another.
PYRAMID_BYTES = 2**28


def _scale_shapes(height, width, scales):
    shapes = [(height, width)]
    for _ in range(1, scales):
        height, width = (height + 1) // 2, (width + 1) // 2
        shapes.append((height, width))
    return shapes


def _pyramid_bytes(height, width, scales):
    """Both images' float32 planes of every coarser scale of one plane."""
    return 2 * 4 * sum(h * w for h, w in _scale_shapes(height, width, scales)[1:])


def _group_size(pyramid_bytes):
    return max(1, PYRAMID_BYTES // max(1, pyramid_bytes))


def ms_ssim_means(x, y, data_range, taps, c1, c2, scales, threads, cores):
    """Per scale and plane, the means of lum * cs and of cs: the images, then their 2x2 block
    means in float64 (rounded to float32 once for the kernel), scale after scale."""
    n_planes = math.prod(x.shape[:-2])
    shapes = _scale_shapes(*x.shape[-2:], scales)
    group = _group_size(_pyramid_bytes(*x.shape[-2:], scales))
    with _pool.TeamSlot() as teams:
        parts = [_ms_ssim_group(x, y, first, min(group, n_planes - first), data_range, taps,
                                c1, c2, shapes, threads, cores, teams)
                 for first in range(0, max(1, n_planes), group)]
    return [np.concatenate([part[s] for part in parts], axis=1) for s in range(scales)]


def _ms_ssim_group(x, y, first, count, data_range, taps, c1, c2, shapes, threads, cores,
                   teams):
    """The means of every scale of the planes first .. first + count - 1, in one computation:
    first the coarser scales' planes, all of them from blocks of source rows, then the full
    scale's chunks, which need only the images, then the coarser scales' chunks, largest
    first, each of which waits until those planes are made."""
    plans = [_plan.plan(count, h, w, len(taps), threads, cores, teams) for h, w in shapes]
    workers = max(p.threads for p in plans)
    levels1 = tuple(np.empty((count, h, w), np.float32) for h, w in shapes[1:])
    levels2 = tuple(np.empty((count, h, w), np.float32) for h, w in shapes[1:])
    sums = [_Sums(p) for p in plans]
    if plans[0].team > 1:
        _ms_ssim_in_teams(x, y, first, count, data_range, taps, c1, c2, levels1, levels2,
                          sums)
        return [s.means() for s in sums]
    making = _pyramid_chunks(x, y, levels1, levels2, data_range, first, count, workers) if (
        levels1 and count) else []
    made = _pool.Gate(len(making))
    chunks = [made.opening(chunk) for chunk in making]
    chunks += [functools.partial(_from_images, x, y, data_range, taps, c1, c2, sums[0], chunk,
                                 first) for chunk in plans[0].chunks]
    for s in range(1, len(shapes)):
        work = functools.partial(_from_planes, levels1[s - 1], levels2[s - 1], taps, c1, c2,
                                 sums[s])
        chunks += [made.waiting(functools.partial(work, chunk)) for chunk in plans[s].chunks]
    _pool.run(chunks, workers)
    return [s.means() for s in sums]


def _ms_ssim_in_teams(x, y, first, count, data_range, taps, c1, c2, levels1, levels2, sums):
    """As `_ms_ssim_group` when the full scale goes to teams: the coarser scales' planes made
    by a team, then each scale as its plan says, one after another."""
    if levels1 and count:
        blocks, per_plane, block_rows = _pyramid_blocks(x.shape[-2], len(levels1), count)
        _pyramid(x, y, levels1, levels2, data_range, first, (0, blocks, per_plane, block_rows),
                 sums[0].plan.team)
    work = functools.partial(_from_images, x, y, data_range, taps, c1, c2, sums[0])
    _pool.run([functools.partial(work, chunk, first) for chunk in sums[0].plan.chunks], 1)
    for s in range(1, len(sums)):
        work = functools.partial(_from_planes, levels1[s - 1], levels2[s - 1], taps, c1, c2,
                                 sums[s])
        _pool.run([functools.partial(work, chunk) for chunk in sums[s].plan.chunks],
                  sums[s].plan.threads)
