"""The 0.1.0 path of `ssim` and `ms_ssim`, frozen as the benchmark's baseline.

korvane 0.1.0's API module as it was, checks included: both images divided by the data range
in float64 into float32 (SSIM) or float64 (MS-SSIM) planes, the window built on every call,
2x2 block means in float64 and a float32 copy per scale, one kernel call per scale. It calls
the installed kernel directly, so it stays the same whatever the installed API does; the
benchmark times the API against it to show that nothing got slower. Not to be changed.
"""

import math
import numbers
import operator
import os

import numpy as np

from korvane.structural._kernel._ssim_kernels import ssim_plane_sums

MS_SSIM_WEIGHTS = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)


def ssim(x, y, *, data_range=None, win_size=11, sigma=1.5, gaussian=True, k1=0.01, k2=0.03,
         channel_axis=None, num_threads=None):
    """Structural similarity index of `x` and `y` (Wang, Bovik, Sheikh and Simoncelli, 2004).

    x, y: arrays of the same shape: one image (H, W), a batch (..., H, W), or with
        `channel_axis` colour images whose channels are compared separately and averaged.
    data_range: the value range L of the images (max - min possible value). Integer images
        default to the range of their dtype (255 for uint8); floating-point images need it.
    win_size: taps of the square window, odd. sigma: its standard deviation when `gaussian`
        is true; otherwise the window is uniform.
    k1, k2: the constants c1 = (k1 * L)**2 and c2 = (k2 * L)**2.
    num_threads: threads of the computation; None means every core this process may use.

    Returns a float for one image, else a float64 array of the batch shape.
    """
    pair = _Pair(x, y, data_range, channel_axis)
    taps = _window(_check_win_size(win_size), sigma, gaussian)
    c1, c2 = _constants(k1, k2)
    threads = _threads(num_threads)
    pair.check_window(len(taps))
    l_cs, _ = _means(pair.planes(np.float32), taps, c1, c2, threads)
    return pair.result(l_cs)


def ms_ssim(x, y, *, data_range=None, weights=MS_SSIM_WEIGHTS, win_size=11, sigma=1.5,
            k1=0.01, k2=0.03, channel_axis=None, num_threads=None):
    """Multi-scale structural similarity of `x` and `y` (Wang, Simoncelli and Bovik, 2003).

    One scale per weight: the mean contrast-structure at every scale but the last, the mean
    SSIM at the last, combined as the product of each clamped at zero and raised to its weight.
    Between scales both images are averaged over 2x2 blocks; an odd last row or column is
    averaged with itself, so a side of n pixels becomes ceil(n / 2).

    The other arguments are those of `ssim` (the window is always Gaussian). The images need
    sides of at least (win_size - 1) * 2**(len(weights) - 1) + 1 pixels: 161 by default.
    """
    pair = _Pair(x, y, data_range, channel_axis)
    exponents = _weights(weights)
    taps = _window(_check_win_size(win_size), sigma, True)
    c1, c2 = _constants(k1, k2)
    threads = _threads(num_threads)
    pair.check_scales(len(taps), len(exponents))
    planes1, planes2 = pair.planes(np.float64)
    score = np.ones(planes1.shape[0])
    for scale, exponent in enumerate(exponents):
        if scale:
            planes1, planes2 = _halve(planes1), _halve(planes2)
        l_cs, cs = _means((planes1.astype(np.float32), planes2.astype(np.float32)),
                          taps, c1, c2, threads)
        last = scale == len(exponents) - 1
        # A negative mean (anti-correlated structure) counts as no similarity at that scale.
        score *= np.maximum(l_cs if last else cs, 0.0) ** exponent
    return pair.result(score)


class _Pair:
    """Two validated images and how their planes are laid out."""

    def __init__(self, x, y, data_range, channel_axis):
        self.x = _real_array(x, "x")
        self.y = _real_array(y, "y")
        if self.x.shape != self.y.shape:
            raise ValueError(f"x and y must have the same shape, got {self.x.shape} and "
                             f"{self.y.shape}")
        self.data_range = _data_range(data_range, self.x.dtype, self.y.dtype)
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

    def _size_hint(self):
        if self.channel_axis is None and self.x.ndim == 3 and self.x.shape[-1] in (3, 4):
            return " (if the last axis holds colour channels, pass channel_axis=-1)"
        return ""

    def check_window(self, taps):
        if self.height < taps or self.width < taps:
            raise ValueError(f"images of {self.height}x{self.width} pixels are smaller than the "
                             f"{taps}x{taps} window: pass a smaller odd win_size"
                             f"{self._size_hint()}")

    def check_scales(self, taps, scales):
        # ceil(n / 2**k) >= taps exactly when n > (taps - 1) * 2**k.
        least = (taps - 1) * 2 ** (scales - 1) + 1
        if self.height < least or self.width < least:
            raise ValueError(f"MS-SSIM with {scales} scales and a {taps}x{taps} window needs "
                             f"images of at least {least}x{least} pixels, got "
                             f"{self.height}x{self.width}: pass fewer weights or a smaller "
                             f"win_size{self._size_hint()}")

    def planes(self, dtype):
        """Both images as (planes, H, W) arrays of `dtype`, divided by the data range.

        SSIM is unchanged when the images and L are scaled together; scaled to [0, 1] the
        squares and products of the float32 kernel neither overflow nor lose precision for any
        data range, and the constants become k1**2 and k2**2.
        """
        return self._scaled(self.x, dtype), self._scaled(self.y, dtype)

    def _scaled(self, image, dtype):
        if self.channel_axis is not None:
            image = np.moveaxis(image, self.channel_axis, -3)
        out = np.empty(image.shape, dtype)
        np.divide(image, self.data_range, out=out, dtype=np.float64, casting="same_kind")
        return out.reshape(-1, self.height, self.width)

    def result(self, per_plane):
        """Per-plane values averaged over the channels; a float for a single image."""
        values = per_plane.reshape(self.batch + (self.channels,)).mean(axis=-1)
        return float(values) if not self.batch else values


def _means(planes, taps, c1, c2, threads):
    """Map means of luminance*contrast-structure and of contrast-structure per plane."""
    planes1, planes2 = planes
    if planes1.shape[0] == 0:
        return np.empty(0), np.empty(0)
    sum_l_cs, sum_cs = ssim_plane_sums(planes1, planes2, taps, c1, c2, threads)
    out_pixels = (planes1.shape[1] - len(taps) + 1) * (planes1.shape[2] - len(taps) + 1)
    return sum_l_cs / out_pixels, sum_cs / out_pixels


def _halve(planes):
    """2x2 block means; an odd last row or column is paired with itself."""
    _, height, width = planes.shape
    if height % 2:
        planes = np.concatenate([planes, planes[:, -1:, :]], axis=1)
    if width % 2:
        planes = np.concatenate([planes, planes[:, :, -1:]], axis=2)
    return (planes[:, 0::2, 0::2] + planes[:, 0::2, 1::2]
            + planes[:, 1::2, 0::2] + planes[:, 1::2, 1::2]) * 0.25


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


def _is_real_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def _data_range(data_range, dtype1, dtype2):
    if data_range is None:
        for dtype in (dtype1, dtype2):
            if dtype.kind == "f":
                raise ValueError(
                    f"data_range is required for floating-point images ({dtype}): their value "
                    f"range cannot be told from the dtype, and a wrong guess silently changes "
                    f"SSIM; pass the range the images use, e.g. data_range=1.0 for [0, 1] or "
                    f"255.0 for [0, 255]")
        if dtype1 != dtype2:
            raise ValueError(f"x is {dtype1} and y is {dtype2}, whose default data ranges differ: "
                             f"pass data_range")
        if dtype1.kind == "b":
            return 1.0
        info = np.iinfo(dtype1)
        return float(int(info.max) - int(info.min))
    if not _is_real_number(data_range):
        raise TypeError(f"data_range must be a real number, got {type(data_range).__name__}")
    value = float(data_range)
    if math.isnan(value):
        raise ValueError("data_range is NaN; pass the value range of the images, e.g. 255.0")
    if not 0.0 < value < math.inf:
        raise ValueError(f"data_range must be positive and finite, got {value}")
    return value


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


def _window(win_size, sigma, gaussian):
    """The separable window: normalised Gaussian taps, or uniform ones."""
    if not gaussian:
        return np.full(win_size, 1.0 / win_size, dtype=np.float32)
    if not _is_real_number(sigma):
        raise TypeError(f"sigma must be a real number, got {type(sigma).__name__}")
    if not 0.0 < float(sigma) < math.inf:
        raise ValueError(f"sigma must be positive and finite, got {sigma}")
    offsets = np.arange(win_size) - (win_size - 1) / 2
    taps = np.exp(-0.5 * (offsets / float(sigma)) ** 2)
    return (taps / taps.sum()).astype(np.float32)


def _constants(k1, k2):
    # The planes are divided by the data range, so L is 1 here.
    for name, k in (("k1", k1), ("k2", k2)):
        if not _is_real_number(k):
            raise TypeError(f"{name} must be a real number, got {type(k).__name__}")
        if not 0.0 <= float(k) < math.inf:
            raise ValueError(f"{name} must be non-negative and finite, got {k}")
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
    if num_threads is None:
        return len(os.sched_getaffinity(0))
    if isinstance(num_threads, (bool, np.bool_)) or not isinstance(num_threads, numbers.Integral):
        raise TypeError(f"num_threads must be an integer or None, got {type(num_threads).__name__}")
    if not 1 <= num_threads <= 2**31 - 1:
        raise ValueError(f"num_threads must be between 1 and {2**31 - 1}, got {num_threads}")
    return int(num_threads)
