"""Runs the kernel over a batch as its plan cuts it, and turns the sums into map means.

Every chunk prepares its own float32 planes (the compiled preparation writes the rows of its
bands or planes, scaled by the data range, straight from the caller's images) and hands them
to the kernel with one thread, so that the chunks of a batch run side by side on the pool.
"""

import functools
import math

import numpy as np

from . import _plan, _pool
from ._kernel._ssim_kernels import ssim_plane_sums
from ._kernel._ssim_maps import ssim_maps
from ._kernel._ssim_prepare import halve_planes, scale_planes

WHOLE = (0, 1, 0, 0)  # units that are the whole planes, in order


class _UnitSums:
    """The kernel's two sums for every unit of a plan, and the planes' sums made of them."""

    def __init__(self, plan):
        self.plan = plan
        self.by_group = {g: np.empty((2, plan.n_planes * g.per_plane)) for g in plan.groups}

    def store(self, chunk, sums):
        block = self.by_group[chunk.bands][:, chunk.first_unit:chunk.first_unit + chunk.units]
        block[0], block[1] = sums

    def means(self):
        """Per plane, the mean of lum * cs and of cs: its bands' sums added in band order."""
        out_pixels = self.plan.out_h * self.plan.out_w
        if len(self.plan.groups) == 1 and self.plan.groups[0].per_plane == 1:
            return self.by_group[self.plan.groups[0]] / out_pixels
        total = np.zeros((2, self.plan.n_planes))
        for group in self.plan.groups:
            per_plane = self.by_group[group].reshape(2, self.plan.n_planes, group.per_plane)
            for k in range(group.per_plane):
                total = total + per_plane[:, :, k]
        return total / out_pixels


class _RowSums:
    """The float64 sums of every map row of every plane, and the planes' sums made of them in
    the order of the kernel's: each band's rows in row order, then the bands in band order."""

    def __init__(self, plan):
        self.plan = plan
        self.rows = np.empty((2, plan.n_planes, plan.out_h))

    def means(self):
        total = np.zeros((2, self.plan.n_planes))
        for bands in self.plan.groups:
            for k in range(bands.per_plane):
                start = bands.row0 + k * bands.step
                band = self.rows[:, :, start:start + bands.out_rows]
                total = total + _ordered_sum(band)
        return total / (self.plan.out_h * self.plan.out_w)


def _ordered_sum(values):
    """The sums along the last axis, one term after another from +0.0 (cumsum adds in order,
    where sum would add in pairs)."""
    start = np.zeros(values.shape[:-1] + (1,))
    return np.cumsum(np.concatenate([start, values], axis=-1), axis=-1)[..., -1]


def _units(chunk):
    bands = chunk.bands
    return (chunk.first_unit, bands.per_plane, bands.row0, bands.step)


def _from_images(x, y, data_range, taps, c1, c2, sums, chunk):
    """The kernel on the rows of one chunk, prepared from the caller's images."""
    shape = (chunk.units, chunk.bands.rows, x.shape[-1])
    planes1 = np.empty(shape, np.float32)
    planes2 = np.empty(shape, np.float32)
    scale_planes(x, planes1, None, data_range, _units(chunk), 1)
    scale_planes(y, planes2, None, data_range, _units(chunk), 1)
    sums.store(chunk, ssim_plane_sums(planes1, planes2, taps, c1, c2, 1))


def _maps_from_images(x, y, data_range, taps, c1, c2, maps, rows, chunk):
    """The SSIM map and row sums of the rows of one chunk."""
    shape = (chunk.units, chunk.bands.rows, x.shape[-1])
    planes1 = np.empty(shape, np.float32)
    planes2 = np.empty(shape, np.float32)
    scale_planes(x, planes1, None, data_range, _units(chunk), 1)
    scale_planes(y, planes2, None, data_range, _units(chunk), 1)
    ssim_maps(planes1, planes2, taps, c1, c2, _units(chunk), maps, rows.rows[0], rows.rows[1], 1)


def _from_planes(planes1, planes2, taps, c1, c2, sums, chunk):
    """The kernel on ready float32 planes: a run of whole planes at once, bands one by one
    (they overlap in memory, so each is its own batch of one)."""
    bands = chunk.bands
    first, last = chunk.first_unit, chunk.first_unit + chunk.units
    if bands.rows == planes1.shape[1]:
        sums.store(chunk, ssim_plane_sums(planes1[first:last], planes2[first:last], taps, c1,
                                          c2, 1))
        return
    out = np.empty((2, chunk.units))
    for k, u in enumerate(range(first, last)):
        p = u // bands.per_plane
        r = bands.row0 + (u % bands.per_plane) * bands.step
        rows = slice(r, r + bands.rows)
        l_cs, cs = ssim_plane_sums(planes1[p:p + 1, rows], planes2[p:p + 1, rows], taps, c1,
                                   c2, 1)
        out[0, k], out[1, k] = l_cs[0], cs[0]
    sums.store(chunk, out)


def _halving(source, out32, out64, data_range, first, count):
    halve_planes(source, out32[first:first + count], out64[first:first + count], data_range,
                 (first, 1, 0, 0), 1)


def _halving_chunks(source, out32, out64, data_range, threads):
    """Chunks of whole planes for the 2x2 block means of `source`, one per thread at least."""
    n = out32.shape[0]
    count = max(1, n // (threads * _plan.CHUNKS_PER_THREAD))
    return [functools.partial(_halving, source, out32, out64, data_range, first,
                              min(count, n - first)) for first in range(0, n, count)]


def working_bytes(n_planes, height, width, taps, scales, threads, cores):
    """The memory a comparison of two batches of n_planes planes allocates at its peak, roughly:
    every running chunk's float32 rows and the kernel's scratch of a unit, and for MS-SSIM the
    next scale's float64 and float32 planes of both images while a scale is compared."""
    plan = _plan.plan(n_planes, height, width, taps, threads, cores)
    unit_rows = max(g.rows for g in plan.groups)
    largest_chunk = max((c.units for c in plan.chunks), default=0)
    out_w = width - taps + 1
    per_chunk = largest_chunk * unit_rows * width * 2 * 4 + unit_rows * 5 * out_w * 4
    total = plan.threads * per_chunk
    if scales > 1:
        quarter = n_planes * ((height + 1) // 2) * ((width + 1) // 2)
        total += 2 * quarter * (8 + 4) * 5 // 4  # two scales alive at once: 1 + 1/4
    return total


def ssim_means(x, y, data_range, taps, c1, c2, threads, cores):
    """Per plane of the images (..., H, W): the means of lum * cs and of cs."""
    n_planes = math.prod(x.shape[:-2])
    plan = _plan.plan(n_planes, *x.shape[-2:], len(taps), threads, cores)
    sums = _UnitSums(plan)
    work = functools.partial(_from_images, x, y, data_range, taps, c1, c2, sums)
    _pool.run([functools.partial(work, chunk) for chunk in plan.chunks], plan.threads)
    return sums.means()


def ssim_maps_and_means(x, y, data_range, taps, c1, c2, threads, cores):
    """Per plane of the images (..., H, W): the SSIM map (n, out_h, out_w) in float32, and the
    means of lum * cs and of cs, the same bits as `ssim_means` gives."""
    n_planes = math.prod(x.shape[:-2])
    plan = _plan.plan(n_planes, *x.shape[-2:], len(taps), threads, cores)
    maps = np.empty((n_planes, plan.out_h, plan.out_w), np.float32)
    rows = _RowSums(plan)
    work = functools.partial(_maps_from_images, x, y, data_range, taps, c1, c2, maps, rows)
    _pool.run([functools.partial(work, chunk) for chunk in plan.chunks], plan.threads)
    return maps, rows.means()


def ms_ssim_means(x, y, data_range, taps, c1, c2, scales, threads, cores):
    """Per scale and plane, the means of lum * cs and of cs: the images, then their 2x2 block
    means in float64 (rounded to float32 once for the kernel), scale after scale."""
    n_planes = math.prod(x.shape[:-2])
    height, width = x.shape[-2:]
    means = []
    planes1 = planes2 = None
    for scale in range(scales):
        plan = _plan.plan(n_planes, height, width, len(taps), threads, cores)
        sums = _UnitSums(plan)
        if scale == 0:
            work = functools.partial(_from_images, x, y, data_range, taps, c1, c2, sums)
        else:
            work = functools.partial(_from_planes, planes1[1], planes2[1], taps, c1, c2, sums)
        chunks = [functools.partial(work, chunk) for chunk in plan.chunks]
        if scale + 1 < scales:
            # The next scale's planes are made while this one's are compared.
            source1, source2, source_range = (
                (x, y, data_range) if scale == 0 else (planes1[0], planes2[0], 1.0))
            shape = (n_planes, (height + 1) // 2, (width + 1) // 2)
            next1 = np.empty(shape), np.empty(shape, np.float32)
            next2 = np.empty(shape), np.empty(shape, np.float32)
            for source, (out64, out32) in ((source1, next1), (source2, next2)):
                chunks += _halving_chunks(source, out32, out64, source_range, plan.threads)
        _pool.run(chunks, max(plan.threads, 1))
        means.append(sums.means())
        if scale + 1 < scales:
            planes1, planes2 = next1, next2
            height, width = shape[1:]
    return means
