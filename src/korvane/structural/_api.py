"""SSIM, MS-SSIM, PSNR and MSE of single images, batches of images and colour images.

This module checks the arguments, builds the window and turns sums into metric values; every
sum comes from one call of the compiled engine (`_ssim_engine`), which reads the images in
place, cuts the work into tasks for its pool of native threads and gives, for every thread
count and cut, bitwise the sums of the kernel `ssim_plane_sums` on the float32 planes.
"""

import functools
import math
import numbers
import operator
from collections.abc import Sequence
from typing import Any, Literal, TypeAlias, overload

import numpy as np
import numpy.typing as npt

from ._defaults import MS_SSIM_WEIGHTS
from ._kernel import _ssim_engine

# A metric's value: a float for one image, float64 of the batch shape for a batch.
Value: TypeAlias = float | npt.NDArray[np.float64]
# An SSIM map, of the precision of its computation.
Map: TypeAlias = npt.NDArray[np.float32] | npt.NDArray[np.float64]
# The separable window's taps, in the precision of the passes.
Taps: TypeAlias = npt.NDArray[np.float32] | npt.NDArray[np.float64]
Precision: TypeAlias = Literal["float32", "float64"]
# Another tool whose SSIM is computed instead of the window's.
Like: TypeAlias = Literal["ffmpeg", "libvmaf"]

# The types images are stored in, whose full range is the default data range. Wider integers
# (int32, int64, ...) hold values of any scale, so their range says nothing about the data.
_IMAGE_INTEGER_TYPES: frozenset[np.dtype[Any]] = frozenset(
    map(np.dtype, (np.uint8, np.int8, np.uint16, np.int16)))

# The kernel sees the images divided by the data range. Values of at most this many data ranges
# keep its float32 sums of squares (at most 2 * 2**124 in a window) clear of overflow.
_SPAN_LIMIT = 2.0**62


@overload
def ssim(x: npt.ArrayLike, y: npt.ArrayLike, *, data_range: float | None = ...,
         win_size: int = ..., sigma: float = ..., gaussian: bool = ..., k1: float = ...,
         k2: float = ..., channel_axis: int | None = ..., num_threads: int | None = ...,
         full: Literal[False] = ..., precision: Precision = ...,
         like: Like | None = ...) -> Value: ...
@overload
def ssim(x: npt.ArrayLike, y: npt.ArrayLike, *, data_range: float | None = ...,
         win_size: int = ..., sigma: float = ..., gaussian: bool = ..., k1: float = ...,
         k2: float = ..., channel_axis: int | None = ..., num_threads: int | None = ...,
         full: Literal[True], precision: Precision = ...,
         like: None = ...) -> tuple[Value, Map]: ...
def ssim(x: npt.ArrayLike, y: npt.ArrayLike, *, data_range: float | None = None,
         win_size: int = 11, sigma: float = 1.5, gaussian: bool = True, k1: float = 0.01,
         k2: float = 0.03, channel_axis: int | None = None, num_threads: int | None = None,
         full: bool = False, precision: Precision = "float32",
         like: Like | None = None) -> Value | tuple[Value, Map]:
    """Structural similarity index of `x` and `y` (Wang, Bovik, Sheikh and Simoncelli, 2004).

    Parameters
    ----------
    x, y : array_like
        Arrays of the same shape: one image (H, W), a batch (..., H, W), or with
        `channel_axis` colour images whose channels are compared separately and averaged.
    data_range : float, optional
        The value range L of the images (max - min possible value). Images of the types
        images are stored in default to the range of their dtype (bool 1, uint8 and int8 255,
        uint16 and int16 65535); wider integers, floats and Python sequences need it. Values
        more than 2**62 times L from zero are refused (float32 would overflow).
    win_size : int, default 11
        Taps of the square window, odd.
    sigma : float, default 1.5
        The window's standard deviation when `gaussian` is true.
    gaussian : bool, default True
        A Gaussian window; otherwise the window is uniform.
    k1, k2 : float, default 0.01 and 0.03
        The constants c1 = (k1 * L)**2 and c2 = (k2 * L)**2.
    channel_axis : int, optional
        The axis of colour channels, which are compared separately and averaged.
    num_threads : int, optional
        The most threads of the computation; None means every core this process may use.
        The values are the same for every thread count.
    full : bool, default False
        Also return the SSIM map, luminance times contrast-structure of every window
        position (the "valid" region), of shape (..., H - win_size + 1, W - win_size + 1),
        with the channel axis where it is in the images, in the precision of the computation.
    precision : {"float32", "float64"}, default "float32"
        The type of every value of the computation, from the images divided by the data range
        to the map. The float64 passes are the same operations in the same order; they take
        about twice as long.
    like : {"ffmpeg", "libvmaf"}, optional
        FFmpeg's `ssim` filter's SSIM of each plane instead: 8x8 windows on a 4-pixel grid,
        from the integer sums of the 4x4 blocks inside the image (a border of fewer than 4
        rows or columns is left out), FFmpeg's constants from k1, k2 and L (64 (k1 L)**2 and
        64 * 63 (k2 L)**2 against the sums), the mean over the windows. For images of
        integers of up to 16 bits of at least 8x8 pixels, with the window's arguments at their
        defaults and without `full`; L is the largest sample value of the clip's format, e.g.
        data_range=1023 for 10-bit samples in uint16. FFmpeg's 8-bit path (5.1 on x86-64)
        counts the last column of windows as 1 when a row has 4 k + 1 windows; so does this
        for one-byte samples. Computed in float64 from exact integer sums, each row of windows
        added in column order and the rows in row order: the same for every num_threads;
        precision changes nothing.
        With "libvmaf", libvmaf's `float_ssim` of each plane (it scores the luma plane): a
        side of at least 384 pixels shrinks by round(min(H, W) / 256), each sample the mean
        of a box of that size; then the 11x11 Gaussian window of sigma 1.5 with libvmaf's
        taps (rounded to six decimals), over the valid region, and the mean over the windows.
        For images of integers of up to 16 bits whose data range is 2**bits - 1 for 8 to 16
        bits (samples are divided by 2**(bits - 8), so L is 255), of at least 11x11 pixels,
        with the window's arguments at their defaults and without `full`.
        Computed by the engine in float64, each row of the map added in column order and the
        rows in row order: the same for every num_threads; precision changes nothing.

    Returns
    -------
    float or numpy.ndarray
        A float for one image, else a float64 array of the batch shape; with `full`, the
        tuple (value, map), where the value is the same as without `full`.

    Raises
    ------
    TypeError, ValueError
        For arguments that cannot be compared, with a message that says what to pass.
    """
    if like == "libvmaf":
        return _like_libvmaf(x, y, data_range, win_size, sigma, gaussian, k1, k2, channel_axis,
                             num_threads, full, precision)
    if like is not None:
        return _like_ffmpeg(x, y, data_range, win_size, sigma, gaussian, k1, k2, channel_axis,
                            num_threads, full, precision, like)
    pair, taps, c1, c2, threads = ssim_arguments(x, y, data_range, win_size, sigma, gaussian,
                                                 k1, k2, channel_axis, num_threads, precision)
    pair.check_span(threads, taps.dtype)
    out_h, out_w = pair.height - len(taps) + 1, pair.width - len(taps) + 1
    sums = np.empty((2, pair.planes))
    maps = np.empty((pair.planes, out_h, out_w), taps.dtype) if full else None
    _ssim_engine.ssim_sums(*pair.images(), pair.data_range, taps, c1, c2, threads, sums, maps,
                           None)
    value = pair.result(sums[0] / (out_h * out_w))
    return (value, pair.map_result(maps)) if full else value


def ms_ssim(x: npt.ArrayLike, y: npt.ArrayLike, *, data_range: float | None = None,
            weights: Sequence[float] = MS_SSIM_WEIGHTS, win_size: int = 11, sigma: float = 1.5,
            k1: float = 0.01, k2: float = 0.03, channel_axis: int | None = None,
            num_threads: int | None = None, precision: Precision = "float32",
            like: Literal["libvmaf"] | None = None) -> Value:
    """Multi-scale structural similarity of `x` and `y` (Wang, Simoncelli and Bovik, 2003).

    One scale per weight: the mean contrast-structure at every scale but the last, the mean
    SSIM at the last, combined as the product of each clamped at zero and raised to its weight.
    Between scales both images are averaged over 2x2 blocks; an odd last row or column is
    averaged with itself, so a side of n pixels becomes ceil(n / 2).

    Parameters
    ----------
    x, y : array_like
        As for `ssim`.
    weights : sequence of float, default MS_SSIM_WEIGHTS
        One exponent per scale, non-negative and finite.
    data_range, win_size, sigma, k1, k2, channel_axis, num_threads, precision
        Those of `ssim` (the window is always Gaussian). The images need sides of at least
        (win_size - 1) * 2**(len(weights) - 1) + 1 pixels: 161 by default. With
        precision="float64" the coarser scales are kept in float64 too.
    like : {"libvmaf"}, optional
        libvmaf's `float_ms_ssim` of each plane instead (it scores the luma plane), without
        the downsampling of `ssim`'s like="libvmaf": between scales the 9/7 wavelet's
        low-pass filter (the planes mirrored about their edges), then every second sample from
        the first, so a side of n pixels becomes ceil(n / 2); at each scale the mean
        luminance, contrast and structure terms over the valid windows of `ssim`'s
        like="libvmaf" (structure with c3 = c2 / 2); the score is the product of every
        scale's contrast and structure means and the last scale's luminance mean, each raised
        to its scale's weight without clamping: NaN where a mean is negative, as libvmaf
        gives. Samples, data range and constants as for `ssim`'s like="libvmaf"; sides of at
        least 176 pixels, as libvmaf needs, with weights, win_size and sigma at their
        defaults. Computed by the engine in float64, each term's means added as `ssim`'s
        like="libvmaf" map: the same for every num_threads; precision changes nothing.

    Returns
    -------
    float or numpy.ndarray
        A float for one image, else a float64 array of the batch shape.

    Raises
    ------
    TypeError, ValueError
        For arguments that cannot be compared, with a message that says what to pass.
    """
    if like is not None:
        return _like_libvmaf_ms(x, y, data_range, weights, win_size, sigma, k1, k2,
                                channel_axis, num_threads, precision, like)
    pair, exponents, taps, c1, c2, threads = ms_ssim_arguments(
        x, y, data_range, weights, win_size, sigma, k1, k2, channel_axis, num_threads, precision)
    pair.check_span(threads, taps.dtype)
    sums = np.empty((len(exponents), 2, pair.planes))
    _ssim_engine.ms_ssim_sums(*pair.images(), pair.data_range, taps, c1, c2, threads, sums,
                              None)
    score = np.ones(pair.planes)
    height, width = pair.height, pair.width
    for scale, exponent in enumerate(exponents):
        last = scale == len(exponents) - 1
        mean = sums[scale, 0 if last else 1] / ((height - len(taps) + 1) * (width - len(taps) + 1))
        # A negative mean (anti-correlated structure) counts as no similarity at that scale.
        score *= np.maximum(mean, 0.0) ** exponent
        height, width = (height + 1) // 2, (width + 1) // 2
    return pair.result(score)


def _like_ffmpeg(x, y, data_range, win_size, sigma, gaussian, k1, k2, channel_axis, num_threads,
                 full, precision, like) -> Value:
    pair, constants, one_byte = _like_ffmpeg_arguments(
        x, y, data_range, win_size, sigma, gaussian, k1, k2, channel_axis, num_threads, full,
        precision, like)
    values = np.empty(pair.planes)
    _ssim_engine.block_ssim(*pair.images(), *constants, one_byte, num_threads, values, 0, None,
                            1)
    return pair.result(values)


def _like_ffmpeg_arguments(x, y, data_range, win_size, sigma, gaussian, k1, k2, channel_axis,
                           num_threads, full, precision,
                           like) -> tuple["_Pair", tuple[float, float], bool]:
    """The checked arguments of ssim(like="ffmpeg"): the images, FFmpeg's constants and
    whether its 8-bit path's last column of windows applies."""
    if like != "ffmpeg":
        raise ValueError(f'like must be "ffmpeg", "libvmaf" or None, got {like!r}')
    pair = _Pair(x, y, data_range, channel_axis)
    _constants(k1, k2)
    _threads(num_threads)
    _precision(precision)
    if (win_size, sigma, gaussian, full) != (11, 1.5, True, False):
        raise ValueError('like="ffmpeg" has its own window (8x8 pixels on a 4-pixel grid) and '
                         'no map: leave win_size, sigma, gaussian and full at their defaults')
    for name, array in (("x", pair.x), ("y", pair.y)):
        if array.dtype.kind not in "biu" or array.dtype.itemsize > 2:
            raise TypeError(f'like="ffmpeg" compares integer samples of up to 16 bits, as '
                            f'FFmpeg\'s formats hold them; {name} is {array.dtype}')
    if pair.height < 8 or pair.width < 8:
        raise ValueError(f'like="ffmpeg" needs images of at least 8x8 pixels (one window), got '
                         f'{pair.width}x{pair.height}')
    one_byte = pair.x.dtype.itemsize == 1 and pair.y.dtype.itemsize == 1
    return pair, _ffmpeg_constants(float(k1), float(k2), pair.data_range), one_byte


def _ffmpeg_constants(k1, k2, peak) -> tuple[float, float]:
    """FFmpeg's c1 and c2 against the sums of a window of 64 samples."""
    return k1 * k1 * peak * peak * 64, k2 * k2 * peak * peak * 64 * 63


def _like_libvmaf(x, y, data_range, win_size, sigma, gaussian, k1, k2, channel_axis,
                  num_threads, full, precision) -> Value:
    if (win_size, sigma, gaussian, full) != (11, 1.5, True, False):
        raise ValueError('like="libvmaf" has its own window (11x11 Gaussian taps of sigma 1.5 '
                         'after downsampling) and no map: leave win_size, sigma, gaussian and '
                         'full at their defaults')
    # A side of 384 pixels or more keeps at least 192 samples: only small images miss a window.
    pair, scale, c1, c2 = _libvmaf_arguments(x, y, data_range, k1, k2, channel_axis,
                                             num_threads, precision, 11, "one window")
    values = np.empty(pair.planes)
    _ssim_engine.libvmaf_ssim(*pair.images(), _libvmaf_factor(pair.height, pair.width), scale,
                              c1, c2, num_threads, values, 0)
    return pair.result(values)


def _libvmaf_factor(height, width) -> int:
    """libvmaf's downsampling factor of a height x width plane: round(min(H, W) / 256), halves
    up, at least 1."""
    return max(1, (min(height, width) + 128) // 256)


def _like_libvmaf_ms(x, y, data_range, weights, win_size, sigma, k1, k2, channel_axis,
                     num_threads, precision, like) -> Value:
    if like != "libvmaf":
        raise ValueError(f'ms_ssim\'s like must be "libvmaf" or None, got {like!r}')
    if tuple(weights) != MS_SSIM_WEIGHTS or (win_size, sigma) != (11, 1.5):
        raise ValueError('like="libvmaf" has its own scales and window (five scales with '
                         'Wang\'s weights, 11x11 Gaussian taps of sigma 1.5): leave weights, '
                         'win_size and sigma at their defaults')
    # libvmaf refuses smaller frames, though 161 pixels would hold a window at the fifth scale.
    pair, scale, c1, c2 = _libvmaf_arguments(x, y, data_range, k1, k2, channel_axis,
                                             num_threads, precision, 176,
                                             "libvmaf scores no smaller ones")
    means = np.empty((len(MS_SSIM_WEIGHTS), 3, pair.planes))
    _ssim_engine.libvmaf_ms_ssim(*pair.images(), scale, c1, c2, num_threads, means, 0)
    # Each scale's mean contrast and structure, and the last one's mean luminance, raised to
    # the scale's weight unclamped: a negative mean structure gives NaN, as libvmaf's.
    score = np.ones(pair.planes)
    last = len(MS_SSIM_WEIGHTS) - 1
    with np.errstate(invalid="ignore"):
        for level, weight in enumerate(MS_SSIM_WEIGHTS):
            for term in means[level, :3 if level == last else 2]:
                score *= term ** weight
    return pair.result(score)


def _libvmaf_arguments(x, y, data_range, k1, k2, channel_axis, num_threads, precision,
                       least_side, why) -> tuple["_Pair", float, float, float]:
    """The checked images of like="libvmaf", the divisor of their samples (2**(bits - 8)) and
    libvmaf's constants, those of L = 255."""
    pair = _Pair(x, y, data_range, channel_axis)
    _constants(k1, k2)
    _threads(num_threads)
    _precision(precision)
    for name, array in (("x", pair.x), ("y", pair.y)):
        if array.dtype.kind not in "biu" or array.dtype.itemsize > 2:
            raise TypeError(f'like="libvmaf" compares integer samples of up to 16 bits, as '
                            f'libvmaf\'s formats hold them; {name} is {array.dtype}')
    bits = math.log2(pair.data_range + 1)
    if not (bits.is_integer() and 8 <= bits <= 16):
        raise ValueError(f'like="libvmaf" needs the data range of samples of 8 to 16 bits, '
                         f'2**bits - 1 (e.g. 1023 for 10-bit samples), got {pair.data_range}')
    if pair.height < least_side or pair.width < least_side:
        raise ValueError(f'like="libvmaf" needs images of at least {least_side}x{least_side} '
                         f'pixels ({why}), got {pair.width}x{pair.height}')
    return pair, 2.0 ** (bits - 8), (float(k1) * 255.0) ** 2, (float(k2) * 255.0) ** 2


def mse(x: npt.ArrayLike, y: npt.ArrayLike, *, channel_axis: int | None = None,
        num_threads: int | None = None) -> Value:
    """Mean squared error of `x` and `y`: the mean of (x - y)**2 over all pixels and channels
    of each image.

    Parameters
    ----------
    x, y : array_like
        As for `ssim`: one image (H, W), a batch (..., H, W), or with `channel_axis` colour
        images, whose channels all count towards the one value per image.
    channel_axis, num_threads
        Those of `ssim`.

    Returns
    -------
    float or numpy.ndarray
        A float for one image, else a float64 array of the batch shape.

    Notes
    -----
    For bools and integers of up to 32 bits the sum of the squared differences is exact,
    rounded once to float64 before the division by the number of samples. Other images are
    widened to float64 (64-bit integers and long doubles rounded, as `astype` does), and the
    squares of the differences added in float64 in row order, then the rows in order: the
    value is the same for every thread count.

    Raises
    ------
    TypeError, ValueError
        For arguments that cannot be compared, with a message that says what to pass.
    """
    pair = _Pair(x, y, None, channel_axis, needs_range=False)
    return pair.result_per_image(_squared_error_means(pair, _threads(num_threads)))


def psnr(x: npt.ArrayLike, y: npt.ArrayLike, *, data_range: float | None = None,
         channel_axis: int | None = None, num_threads: int | None = None) -> Value:
    """Peak signal-to-noise ratio of `x` and `y` in decibels: 10 * log10(L**2 / MSE), from
    the mean squared error of each image over all its pixels and channels (see `mse`).

    Parameters
    ----------
    x, y : array_like
        As for `mse`.
    data_range : float, optional
        The value range L of the images, with the defaults and rules of `ssim`.
    channel_axis, num_threads
        Those of `ssim`.

    Returns
    -------
    float or numpy.ndarray
        A float for one image, else a float64 array of the batch shape; inf where the images
        are identical (without a warning).

    Raises
    ------
    TypeError, ValueError
        For arguments that cannot be compared, with a message that says what to pass.
    """
    pair = _Pair(x, y, data_range, channel_axis)
    means = _squared_error_means(pair, _threads(num_threads))
    return pair.result_per_image(psnr_of_mse(means, pair.data_range))


def psnr_of_mse(mse: Value, data_range: float) -> Value:
    """10 * log10(L**2 / MSE) of each mean squared error (a float for a float), inf for 0
    without a warning: psnr's values from mse's."""
    means = np.atleast_1d(np.asarray(mse, dtype=np.float64))
    with np.errstate(divide="ignore"):
        values = 10 * np.log10(data_range**2 / means)
    return float(values[0]) if isinstance(mse, float) else values


def ssim_and_mse(x: npt.ArrayLike, y: npt.ArrayLike, *, data_range: float | None = None,
                 win_size: int = 11, sigma: float = 1.5, gaussian: bool = True,
                 k1: float = 0.01, k2: float = 0.03, channel_axis: int | None = None,
                 num_threads: int | None = None, precision: Precision = "float32",
                 like: Like | None = None) -> tuple[Value, Value]:
    """`ssim(x, y, ...)` and `mse(x, y, channel_axis=channel_axis, ...)` from one reading of
    the images, each the same bits as its own call gives: the engine adds each row's squared
    differences after the SSIM passes have read it."""
    if like is not None:
        pair, constants, one_byte = _like_ffmpeg_arguments(
            x, y, data_range, win_size, sigma, gaussian, k1, k2, channel_axis, num_threads,
            False, precision, like)
        values = np.empty(pair.planes)
        errors = _error_sums_output(pair)
        _ssim_engine.block_ssim(*pair.images(), *constants, one_byte, num_threads, values, 0,
                                errors, pair.channels)
        return pair.result(values), pair.result_per_image(_means(pair, errors))
    pair, taps, c1, c2, threads = ssim_arguments(x, y, data_range, win_size, sigma, gaussian,
                                                 k1, k2, channel_axis, num_threads, precision)
    pair.check_span(threads, taps.dtype)
    out_h, out_w = pair.height - len(taps) + 1, pair.width - len(taps) + 1
    sums = np.empty((2, pair.planes))
    errors = _error_sums_output(pair)
    _ssim_engine.ssim_sums(*pair.images(), pair.data_range, taps, c1, c2, threads, sums, None,
                           None, 0, errors, pair.channels)
    return pair.result(sums[0] / (out_h * out_w)), pair.result_per_image(_means(pair, errors))


def _error_sums_output(pair: "_Pair") -> npt.NDArray[np.float64]:
    if pair.height == 0 or pair.width == 0:
        raise ValueError(f"images of {pair.width}x{pair.height} pixels have no pixels to "
                         f"compare; pass images of at least one pixel")
    return np.empty(math.prod(pair.batch))


def _means(pair: "_Pair", sums: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    return sums / (pair.channels * pair.height * pair.width)


def _squared_error_means(pair: "_Pair", threads: int | None) -> npt.NDArray[np.float64]:
    """Per image of the pair the mean of the squared differences, from the engine's sums."""
    sums = _error_sums_output(pair)
    _ssim_engine.squared_error_sums(*pair.images(), pair.channels, threads, sums)
    return _means(pair, sums)


def ssim_arguments(
        x, y, data_range, win_size, sigma, gaussian, k1, k2, channel_axis, num_threads,
        precision="float32",
) -> tuple["_Pair", Taps, float, float, int | None]:
    """The checked arguments of `ssim`, in the order its errors are raised: the images as a
    _Pair (their values not yet looked at), the window (float32 or float64, as the precision
    says: the engine computes in its type), c1, c2 and the threads."""
    pair = _Pair(x, y, data_range, channel_axis)
    win_size = _check_win_size(win_size)
    sigma = _check_sigma(sigma, gaussian)
    c1, c2 = _constants(k1, k2)
    threads = _threads(num_threads)
    dtype = _precision(precision)
    pair.check_window(win_size)
    return pair, _window(win_size, sigma, gaussian, dtype), c1, c2, threads


def ms_ssim_arguments(
        x, y, data_range, weights, win_size, sigma, k1, k2, channel_axis, num_threads,
        precision="float32",
) -> tuple["_Pair", npt.NDArray[np.float64], Taps, float, float,
           int | None]:
    """The checked arguments of `ms_ssim`: as `ssim_arguments`, with the weights after the
    images."""
    pair = _Pair(x, y, data_range, channel_axis)
    exponents = _weights(weights)
    win_size = _check_win_size(win_size)
    sigma = _check_sigma(sigma, True)
    c1, c2 = _constants(k1, k2)
    threads = _threads(num_threads)
    dtype = _precision(precision)
    pair.check_scales(win_size, len(exponents))
    return pair, exponents, _window(win_size, sigma, True, dtype), c1, c2, threads


class _Pair:
    """Two validated images and how their planes are laid out."""

    def __init__(self, x, y, data_range, channel_axis, needs_range=True):
        self.x = _real_array(x, "x")
        self.y = _real_array(y, "y")
        if self.x.shape != self.y.shape:
            raise ValueError(f"x and y must have the same shape, got {self.x.shape} and "
                             f"{self.y.shape}")
        # MSE has no range: NaN keeps any use of one from passing unseen.
        self.data_range = (_data_range(data_range, self.x, self.y, given=(x, y)) if needs_range
                           else math.nan)
        self.channel_axis = _channel_axis(channel_axis, self.x.shape)
        shape = list(self.x.shape)
        if self.channel_axis is None:
            self.channels = 1
        else:
            self.channels = shape.pop(self.channel_axis)
            if self.channels == 0:
                raise ValueError("the channel axis of x and y has length 0")
        self.batch = tuple(shape[:-2])
        self.height, self.width = shape[-2:]

    def check_span(self, threads, precision=np.float32):
        # float64 holds squares of values far beyond any that float32 does.
        if precision == np.float32:
            _check_span(self.x, "x", self.data_range, threads)
            _check_span(self.y, "y", self.data_range, threads)

    def _size_hint(self, advice):
        """The advice for images too small, led by channel_axis where the last axis looks like
        colour channels (an (N, H, W, 3) stack or an (H, W, 3) image passed without it)."""
        if self.channel_axis is None and self.x.ndim >= 3 and self.x.shape[-1] in (3, 4):
            return f"if the last axis holds colour channels, pass channel_axis=-1; else {advice}"
        return advice

    def check_window(self, taps):
        if self.height < taps or self.width < taps:
            raise ValueError(f"images of {self.width}x{self.height} pixels are smaller than the "
                             f"{taps}x{taps} window: "
                             f"{self._size_hint('pass a smaller odd win_size')}")

    def check_scales(self, taps, scales):
        # ceil(n / 2**k) >= taps exactly when n > (taps - 1) * 2**k.
        least = (taps - 1) * 2 ** (scales - 1) + 1
        if self.height < least or self.width < least:
            raise ValueError(f"MS-SSIM with {scales} scales and a {taps}x{taps} window needs "
                             f"images of at least {least}x{least} pixels, got "
                             f"{self.width}x{self.height}: "
                             f"{self._size_hint('pass fewer weights or a smaller win_size')}")

    @property
    def planes(self):
        return math.prod(self.batch) * self.channels

    def images(self) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
        """Both images as (..., H, W) views, the channel axis moved before the image axes.

        The kernel sees them divided by the data range: SSIM is unchanged when the images and
        L are scaled together, and scaled to [0, 1] the squares and products of the float32
        kernel neither overflow nor lose precision for any data range, while the constants
        become k1**2 and k2**2.
        """
        if self.channel_axis is None:
            return self.x, self.y
        return (np.moveaxis(self.x, self.channel_axis, -3),
                np.moveaxis(self.y, self.channel_axis, -3))

    def map_result(self, maps):
        """Per-plane maps laid out as the images: batch axes, and the channel axis in place."""
        maps = maps.reshape(self.batch + (self.channels,) + maps.shape[-2:])
        if self.channel_axis is None:
            return maps.reshape(self.batch + maps.shape[-2:])
        return np.moveaxis(maps, -3, self.channel_axis)

    def result(self, per_plane):
        """Per-plane values averaged over the channels; a float for a single image."""
        if not self.batch and self.channels == 1:
            return float(per_plane[0])
        values = per_plane.reshape(self.batch + (self.channels,)).mean(axis=-1)
        return float(values) if not self.batch else values

    def result_per_image(self, per_image):
        """One value per image (its channels already combined); a float for a single image."""
        return float(per_image[0]) if not self.batch else per_image.reshape(self.batch)


def _real_array(value, name):
    array = np.asarray(value)
    if array.dtype.kind == "c":
        raise TypeError(f"{name} is complex ({array.dtype}): SSIM is defined for real images; "
                        f"pass the real part or the magnitude")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {array.dtype}")
    if array.ndim < 2:
        raise ValueError(f"{name} must have at least 2 axes (height, width), got shape "
                         f"{array.shape}")
    return array


def _has_own_dtype(value):
    """Whether `value` brings its element type; NumPy guesses one for Python sequences."""
    return isinstance(value, (np.ndarray, np.generic)) or any(
        hasattr(value, attribute)
        for attribute in ("__array__", "__array_interface__", "__array_struct__")
    ) or _exports_buffer(value)


def _exports_buffer(value):
    # collections.abc.Buffer exists from Python 3.12 on; asking for a view works everywhere.
    try:
        memoryview(value).release()
    except (TypeError, BufferError):
        return False
    return True


def _is_real_number(value):
    if type(value) in (float, int):  # the usual case, without the abstract base class check
        return True
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


@functools.lru_cache(maxsize=64)  # asked for three times a call; np.iinfo takes microseconds
def default_data_range(dtype):
    """The data range that images of `dtype` default to, or None when it must be given."""
    if dtype.kind == "b":
        return 1.0
    # Byte order does not change the range: big-endian samples (netpbm, FITS) are the same.
    if dtype.newbyteorder("=") in _IMAGE_INTEGER_TYPES:
        info = np.iinfo(dtype)
        return float(int(info.max) - int(info.min))
    return None


def working_bytes(planes: int, height: int, width: int, win_size: int, scales: int,
                  num_threads: int | None) -> int:
    """Bytes the engine allocates besides the images for one call on `planes` planes of
    (height, width): what the command line weighs against the memory it may use."""
    return _ssim_engine.working_bytes(planes, height, width, win_size, scales, num_threads)


def _data_range(data_range, x, y, given):
    if data_range is None:
        return _default_range(x, y, given)
    if not _is_real_number(data_range):
        raise TypeError(f"data_range must be a real number, got {type(data_range).__name__}")
    value = float(data_range)
    if math.isnan(value):
        raise ValueError("data_range is NaN; pass the value range of the images, e.g. 255.0")
    if not 0.0 < value < math.inf:
        raise ValueError(f"data_range must be positive and finite, got {value}")
    return value


def _default_range(x, y, given):
    for name, array, value in (("x", x, given[0]), ("y", y, given[1])):
        if default_data_range(array.dtype) is not None:
            continue
        if not _has_own_dtype(value):
            raise ValueError(
                f"data_range is required for {name} given as a {type(value).__name__} of "
                f"Python numbers: its values have no image type whose range could be the "
                f"default, and a wrong guess silently changes the result; pass the range the "
                f"images use, e.g. data_range=255 for 8-bit values, or NumPy arrays of the "
                f"images' type (np.uint8, ...)")
        kind = "floating-point" if array.dtype.kind == "f" else "wide integer"
        raise ValueError(
            f"data_range is required for {kind} images ({array.dtype}): their value "
            f"range cannot be told from the dtype, and a wrong guess silently changes "
            f"the result; pass the range the images use, e.g. data_range=1.0 for [0, 1] or "
            f"255.0 for [0, 255]")
    if x.dtype.newbyteorder("=") != y.dtype.newbyteorder("="):
        raise ValueError(f"x is {x.dtype} and y is {y.dtype}, whose default data ranges differ: "
                         f"pass data_range")
    return default_data_range(x.dtype)


@functools.lru_cache(maxsize=64)
def _magnitude_bound(dtype):
    """The largest magnitude a value of `dtype` can have."""
    if dtype.kind == "f":
        return float(np.finfo(dtype).max)
    if dtype.kind == "b":
        return 1.0
    info = np.iinfo(dtype)
    return float(max(int(info.max), -int(info.min)))


def _check_span(array, name, data_range, threads):
    """Refuse values so far outside the data range that the float32 kernel would overflow.

    O(1) for the image integer types and ordinary ranges: the dtype bounds the values. Other
    inputs need their peak magnitude, one compiled pass over the pixels (NaN and infinite
    pixels are let through: they make the result NaN).
    """
    if _magnitude_bound(array.dtype) <= _SPAN_LIMIT * data_range or array.size == 0:
        return
    peak = _ssim_engine.peak_magnitude(array, threads)
    if peak > _SPAN_LIMIT * data_range:
        raise ValueError(f"{name} holds values up to {peak:.6g} in magnitude, more than 2**62 "
                         f"times data_range={data_range:g}: so far outside the range SSIM "
                         f"cannot be computed in float32; pass the value range of the images")


def _channel_axis(channel_axis, shape):
    if channel_axis is None:
        return None
    if isinstance(channel_axis, (bool, np.bool_)):
        raise TypeError("channel_axis must be an integer or None, got bool")
    try:
        axis = operator.index(channel_axis)
    except TypeError:
        raise TypeError(f"channel_axis must be an integer or None, got "
                        f"{type(channel_axis).__name__}") from None
    ndim = len(shape)
    if not -ndim <= axis < ndim:
        raise ValueError(f"channel_axis={axis} is out of range for images of shape {shape}")
    if ndim < 3:
        raise ValueError(f"with channel_axis the images need 3 or more axes (height, width and "
                         f"channels), got shape {shape}")
    return axis % ndim


def _check_win_size(win_size):
    if isinstance(win_size, (bool, np.bool_)) or not isinstance(win_size, numbers.Integral):
        raise TypeError(f"win_size must be an integer, got {type(win_size).__name__}")
    if win_size < 1 or win_size % 2 == 0:
        raise ValueError(f"win_size must be odd and positive, got {win_size}")
    return int(win_size)


def _check_sigma(sigma, gaussian):
    if not gaussian:
        return None
    if not _is_real_number(sigma):
        raise TypeError(f"sigma must be a real number, got {type(sigma).__name__}")
    if not 0.0 < float(sigma) < math.inf:
        raise ValueError(f"sigma must be positive and finite, got {sigma}")
    return float(sigma)


@functools.lru_cache(maxsize=64)
def _window(win_size, sigma, gaussian, dtype=np.float32):
    """The separable window: normalised Gaussian taps, or uniform ones, computed in float64 and
    rounded once to `dtype` (read-only, shared by the calls that use it)."""
    if not gaussian:
        taps = np.full(win_size, 1.0 / win_size, dtype=dtype)
    else:
        offsets = np.arange(win_size) - (win_size - 1) / 2
        taps = np.exp(-0.5 * (offsets / sigma) ** 2)
        taps = (taps / taps.sum()).astype(dtype)
    taps.flags.writeable = False
    return taps


_PRECISIONS = {"float32": np.float32, "float64": np.float64}


def _precision(precision):
    if not isinstance(precision, str) or precision not in _PRECISIONS:
        raise ValueError(f'precision must be "float32" or "float64", got {precision!r}')
    return _PRECISIONS[precision]


# The kernel computes in float32: c1 = k1**2 and c2 = k2**2 must stay below its largest value.
_LARGEST_K = math.sqrt(float(np.finfo(np.float32).max))


def _constants(k1, k2):
    # The planes are divided by the data range, so L is 1 here.
    for name, k in (("k1", k1), ("k2", k2)):
        if not _is_real_number(k):
            raise TypeError(f"{name} must be a real number, got {type(k).__name__}")
        if not 0.0 <= float(k) < math.inf:
            raise ValueError(f"{name} must be non-negative and finite, got {k}")
        if float(k) > _LARGEST_K:
            raise ValueError(f"{name}={k} is too large: its square, the constant "
                             f"c{name[1]} in units of the data range, must fit in float32 "
                             f"({name} <= {_LARGEST_K:.4g})")
    return float(k1) ** 2, float(k2) ** 2


def _weights(weights):
    try:
        exponents = np.asarray(weights, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError("weights must be a sequence of real numbers, one per scale") from None
    if exponents.ndim != 1 or exponents.size == 0:
        raise ValueError(f"weights must be a non-empty sequence, one per scale, got {weights!r}")
    if not np.all(np.isfinite(exponents)) or np.any(exponents < 0):
        raise ValueError(f"weights must be non-negative and finite, got {weights!r}")
    return exponents


def _threads(num_threads):
    """None (every core this process may use) or the most threads to use."""
    if num_threads is None:
        return None
    if isinstance(num_threads, (bool, np.bool_)) or not isinstance(num_threads, numbers.Integral):
        raise TypeError(f"num_threads must be an integer or None, got {type(num_threads).__name__}")
    count = int(num_threads)
    if not 1 <= count <= 2**31 - 1:
        raise ValueError(f"num_threads must be between 1 and {2**31 - 1}, got {num_threads}")
    return count
