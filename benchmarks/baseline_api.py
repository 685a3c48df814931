"""The 0.1.0 path of `ssim` and `ms_ssim` on integer images, frozen as the benchmark's baseline.

What korvane 0.1.0 did around the kernel, step for step and in the same NumPy operations:
the argument checks that touch NumPy, the window built on every call, both images divided by
the data range in float64 into float32 (SSIM) or float64 (MS-SSIM) planes, 2x2 block means in
float64 and a float32 copy per scale, one kernel call per scale. It calls the installed
kernel directly, so it stays the same whatever the installed API does; the benchmark times
the API against it to show that nothing got slower.
"""

import os

import numpy as np

from korvane.structural._kernel._ssim_kernels import ssim_plane_sums

WEIGHTS = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)


def ssim(x, y, num_threads=None, win_size=11, sigma=1.5, k1=0.01, k2=0.03):
    x, y, data_range = _checked(x, y)
    taps = _window(win_size, sigma)
    c1, c2 = k1**2, k2**2
    threads = _threads(num_threads)
    l_cs, _ = _means(_planes(x, data_range, np.float32), _planes(y, data_range, np.float32),
                     taps, c1, c2, threads)
    return _result(l_cs, x.shape[:-2])


def ms_ssim(x, y, num_threads=None, weights=WEIGHTS, win_size=11, sigma=1.5, k1=0.01, k2=0.03):
    x, y, data_range = _checked(x, y)
    exponents = np.asarray(weights, dtype=np.float64)
    if not np.all(np.isfinite(exponents)) or np.any(exponents < 0):
        raise ValueError("weights must be non-negative and finite")
    taps = _window(win_size, sigma)
    c1, c2 = k1**2, k2**2
    threads = _threads(num_threads)
    planes1, planes2 = _planes(x, data_range, np.float64), _planes(y, data_range, np.float64)
    score = np.ones(planes1.shape[0])
    for scale, exponent in enumerate(exponents):
        if scale:
            planes1, planes2 = _halve(planes1), _halve(planes2)
        l_cs, cs = _means(planes1.astype(np.float32), planes2.astype(np.float32),
                          taps, c1, c2, threads)
        last = scale == len(exponents) - 1
        score *= np.maximum(l_cs if last else cs, 0.0) ** exponent
    return _result(score, x.shape[:-2])


def _checked(x, y):
    x, y = np.asarray(x), np.asarray(y)
    if x.shape != y.shape or x.dtype != y.dtype or x.dtype.kind not in "iu":
        raise ValueError("the baseline takes two integer images of one shape and dtype")
    info = np.iinfo(x.dtype)
    return x, y, float(int(info.max) - int(info.min))


def _window(win_size, sigma):
    offsets = np.arange(win_size) - (win_size - 1) / 2
    taps = np.exp(-0.5 * (offsets / float(sigma)) ** 2)
    return (taps / taps.sum()).astype(np.float32)


def _threads(num_threads):
    return len(os.sched_getaffinity(0)) if num_threads is None else num_threads


def _planes(image, data_range, dtype):
    out = np.empty(image.shape, dtype)
    np.divide(image, data_range, out=out, dtype=np.float64, casting="same_kind")
    return out.reshape(-1, *image.shape[-2:])


def _means(planes1, planes2, taps, c1, c2, threads):
    sum_l_cs, sum_cs = ssim_plane_sums(planes1, planes2, taps, c1, c2, threads)
    out_pixels = (planes1.shape[1] - len(taps) + 1) * (planes1.shape[2] - len(taps) + 1)
    return sum_l_cs / out_pixels, sum_cs / out_pixels


def _halve(planes):
    _, height, width = planes.shape
    if height % 2:
        planes = np.concatenate([planes, planes[:, -1:, :]], axis=1)
    if width % 2:
        planes = np.concatenate([planes, planes[:, :, -1:]], axis=2)
    return (planes[:, 0::2, 0::2] + planes[:, 0::2, 1::2]
            + planes[:, 1::2, 0::2] + planes[:, 1::2, 1::2]) * 0.25


def _result(per_plane, batch):
    values = per_plane.reshape(batch + (1,)).mean(axis=-1)
    return float(values) if not batch else values
