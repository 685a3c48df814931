"""`structural_similarity`, `peak_signal_noise_ratio` and `mean_squared_error`: scikit-image's
functions of those names, argument for argument, with their defaults, return values, errors and
warnings.

scikit-image computes in float64 for integer and float64 images and in float32 for float32 and
float16 ones. Float64 computations of planes run on the engine's float64 passes. Its filters
read the images reflected about their edges (row -1 is row 0); its full-size map is the
engine's valid map of the images with that reflected border, which the engine reads in place.
Sample covariance scales each variance and the covariance by N / (N - 1) for an N-pixel window;
in the SSIM formula that is the population formula with c2 divided by the same factor. The
gradient is the engine's too: the moments, the three maps of scikit-image's formula and their
filtering, band by band.

Float32 computations, volumes and windows wider than a side are computed by NumPy with
scipy's filters in scipy's order of operations (each pass adds in float64 and is stored in the
computation's type) and scikit-image's formula in its order, so that float32 results are
scikit-image's bit for bit.
"""

import math
import warnings
from typing import Any

import numpy as np
import numpy.typing as npt

from ._kernel import _ssim_engine

# scikit-image's Gaussian window: its radius is int(truncate * sigma + 0.5).
_TRUNCATE = 3.5
_OPTIONS = ("K1", "K2", "sigma", "use_sample_covariance")
# Pairs of images of these types are compared in float32 by mean_squared_error.
_FLOAT32_PAIR = (np.dtype(np.float16), np.dtype(np.float32))


def structural_similarity(
        im1: npt.ArrayLike, im2: npt.ArrayLike, *, win_size: int | None = None,
        gradient: bool = False, data_range: float | None = None, channel_axis: int | None = None,
        gaussian_weights: bool = False, full: bool = False, **kwargs: Any,
) -> np.float64 | tuple[Any, ...]:
    """Mean structural similarity of `im1` and `im2`, as scikit-image 0.26's
    `skimage.metrics.structural_similarity` defines it, with the same arguments.

    Parameters
    ----------
    im1, im2 : array_like
        Images of the same shape, of real numbers.
    win_size : int, optional
        Side of the window, odd; None for 7 (uniform window) or, with `gaussian_weights`,
        2 * int(3.5 * sigma + 0.5) + 1. With `gaussian_weights` the window is always that
        Gaussian; win_size only sets the border left out of the mean.
    gradient : bool, default False
        Also return scikit-image's gradient: that of the mean of the full-size map (its border
        included, not the cropped mean returned) with respect to `im2`; exact with population
        covariance, within about 1% with sample covariance.
    data_range : float, optional
        Max - min possible value; required for float images; for integer images the range of
        their dtype by default (with a warning for other than uint8).
    channel_axis : int, optional
        The axis of colour channels, compared separately and averaged.
    gaussian_weights : bool, default False
        A Gaussian window of standard deviation `sigma` (default 1.5).
    full : bool, default False
        Also return the full-size SSIM map (the border computed on the images reflected about
        their edges).
    **kwargs
        `K1`, `K2` (0.01, 0.03), `sigma` (1.5) and `use_sample_covariance` (True: variances
        and covariance normalised by N - 1); any other keyword is a TypeError.

    Returns
    -------
    mssim : numpy.float64
        The mean structural similarity; alone, or first of the tuple (mssim, grad),
        (mssim, S) or (mssim, grad, S).
    grad : numpy.ndarray
        With `gradient`: the gradient, of the images' shape.
    S : numpy.ndarray
        With `full`: the full-size SSIM map, of the images' shape.

    Notes
    -----
    Integer and float64 images are computed in float64, float32 and float16 ones in float32
    (maps and gradients are of that type); the mean is a float64 in both.
    """
    im1, im2 = np.asarray(im1), np.asarray(im2)
    if im1.shape != im2.shape:
        raise ValueError("Input images must have the same dimensions.")
    for name, image in (("im1", im1), ("im2", im2)):
        # scikit-image's error, for either image (it drops the imaginary part of im2's).
        if image.dtype.kind == "c":
            raise ValueError("complex valued input is not supported")
        if image.dtype.kind not in "biuf":
            raise TypeError(f"{name} must hold real numbers, got dtype {image.dtype}")
    k1, k2, sigma, sample_covariance = _options(kwargs)
    float_type = np.float32 if im1.dtype in (np.float16, np.float32) else np.float64
    x, y, axis = _planes(im1, im2, channel_axis)
    plane_shape = x.shape[1:]

    if win_size is None:
        win_size = 2 * _radius(sigma) + 1 if gaussian_weights else 7
    if any(side < win_size for side in plane_shape):
        raise ValueError("win_size exceeds image extent. Either ensure that your images are "
                         "at least 7x7; or pass win_size explicitly in the function call, with "
                         "an odd value less than or equal to the smaller side of your images. "
                         "If your images are multichannel (with color channels), set "
                         "channel_axis to the axis number corresponding to the channels.")
    if win_size % 2 != 1:
        raise ValueError("Window size must be odd.")
    data_range = _data_range(data_range, im1, im2)

    pad = (win_size - 1) // 2
    radius = _radius(sigma) if gaussian_weights else pad
    # Taps wider than every side are never applied in full (such passes fold them).
    taps = None if radius >= max(plane_shape) else (
        _gaussian_taps(sigma) if gaussian_weights else np.full(win_size, 1.0 / win_size))
    window = _Window(not gaussian_weights, radius, sigma, taps)
    window_pixels = win_size ** len(plane_shape)
    if sample_covariance and window_pixels == 1:
        raise ValueError("use_sample_covariance=True needs a window of more than one pixel "
                         "(the sample covariance of one value divides by zero); pass "
                         "use_sample_covariance=False or a larger win_size")
    cov_norm = window_pixels / (window_pixels - 1) if sample_covariance else 1.0
    constants = _Constants(k1, k2, data_range, cov_norm)

    # float32 computations take scipy's rounding (float64 sums stored in float32 after every
    # pass), which only NumPy reproduces; the engine computes float64 ones.
    grads = None
    if float_type is np.float64 and len(plane_shape) == 2 and radius <= min(plane_shape):
        means, maps = _engine_ssim(x, y, taps, constants, pad, full)
        if gradient:
            grads = _engine_gradient(x, y, taps, constants)
    else:
        means, grads, maps = _numpy_ssim(x, y, window, constants, pad, float_type, gradient,
                                         full)
    mssim = np.float64(means.mean())
    out = [mssim]
    if gradient:
        out.append(_restore(grads, axis, im1.ndim))
    if full:
        out.append(_restore(maps, axis, im1.ndim))
    return out[0] if len(out) == 1 else tuple(out)


def mean_squared_error(image0: npt.ArrayLike, image1: npt.ArrayLike) -> np.float64:
    """Mean squared error of `image0` and `image1`, as scikit-image 0.26's
    `skimage.metrics.mean_squared_error` defines it: the mean of the squared differences of
    the images widened to float64.

    Parameters
    ----------
    image0, image1 : array_like
        Images of the same shape, of real numbers, of any number of axes.

    Returns
    -------
    mse : numpy.float64
        The mean squared error.

    Notes
    -----
    As scikit-image, two float16 or float32 images have their differences and squares
    computed in float32, all others in float64; the squares are added in float64. The sum is
    exact for integers of up to 32 bits, in a fixed order otherwise; scikit-image's, in NumPy's
    pairwise order, can differ from it in the last few bits.
    """
    image0, image1 = np.asarray(image0), np.asarray(image1)
    if image0.shape != image1.shape:
        raise ValueError("Input images must have the same dimensions.")
    if image0.dtype.kind == "c" or image1.dtype.kind == "c":
        raise ValueError("complex valued input is not supported")
    for name, image in (("image0", image0), ("image1", image1)):
        if image.dtype.kind not in "biuf":
            raise TypeError(f"{name} must hold real numbers, got dtype {image.dtype}")
    squares32 = image0.dtype in _FLOAT32_PAIR and image1.dtype in _FLOAT32_PAIR
    if image0.size == 0:
        return _numpy_mean_squared_error(image0, image1, squares32)
    x, y = _as_planes(image0), _as_planes(image1)
    sums = np.empty(1)
    _ssim_engine.squared_error_sums(x, y, math.prod(x.shape[:-2]), None, sums, squares32)
    value = np.float64(sums[0] / image0.size)
    if not np.isfinite(value):
        # Infinite or NaN samples: NumPy's own arithmetic, with the warnings it gives.
        return _numpy_mean_squared_error(image0, image1, squares32)
    return value


def peak_signal_noise_ratio(image_true: npt.ArrayLike, image_test: npt.ArrayLike, *,
                            data_range: float | None = None) -> np.float64:
    """Peak signal-to-noise ratio in decibels of `image_test` against `image_true`, as
    scikit-image 0.26's `skimage.metrics.peak_signal_noise_ratio` defines it:
    10 * log10(data_range**2 / MSE).

    Parameters
    ----------
    image_true, image_test : array_like
        Images of the same shape, of real numbers, of any number of axes.
    data_range : float, optional
        Max - min possible value. By default the range of image_true's dtype (with a warning
        when the two dtypes differ), from 0 when image_true holds no negative value: 255 for
        uint8, 127 for int8 images without negative values, 1 for float images in [0, 1] and
        2 for float images in [-1, 1]; float images outside [-1, 1] need it.

    Returns
    -------
    psnr : numpy.float64
        The PSNR: inf, with NumPy's divide-by-zero warning, for identical images.
    """
    image_true, image_test = np.asarray(image_true), np.asarray(image_test)
    if image_true.shape != image_test.shape:
        raise ValueError("Input images must have the same dimensions.")
    if data_range is None:
        if image_true.dtype != image_test.dtype:
            warnings.warn("Inputs have mismatched dtype.  Setting data_range based on "
                          "image_true.", stacklevel=2)
        low, high = _dtype_range(image_true.dtype)
        true_min, true_max = np.min(image_true), np.max(image_true)
        if true_max > high or true_min < low:
            raise ValueError("image_true has intensity values outside the range expected for "
                             "its data type. Please manually specify the data_range.")
        data_range = high if true_min >= 0 else high - low
    err = mean_squared_error(image_true, image_test)
    return np.float64(10 * np.log10(float(data_range) ** 2 / err))


def _dtype_range(dtype):
    """The least and the largest value of images of `dtype`: the extremes of integers, -1 and 1
    for floats. A KeyError for any other kind, as scikit-image raises."""
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return int(info.min), int(info.max)
    if dtype.kind == "b":
        return False, True
    if dtype.kind == "f":
        return -1, 1
    raise KeyError(dtype.type)


def _as_planes(image):
    """The image as (..., H, W), a view: a line of samples is one row, a sample one pixel."""
    return image.reshape((1,) * (2 - image.ndim) + image.shape) if image.ndim < 2 else image


def _numpy_mean_squared_error(image0, image1, squares32):
    float_type = np.float32 if squares32 else np.float64
    return np.mean((image0.astype(float_type) - image1.astype(float_type)) ** 2,
                   dtype=np.float64)


def _options(kwargs):
    unknown = sorted(set(kwargs) - set(_OPTIONS))
    if unknown:
        raise TypeError(f"structural_similarity() got an unexpected keyword argument "
                        f"{unknown[0]!r}")
    k1 = kwargs.get("K1", 0.01)
    k2 = kwargs.get("K2", 0.03)
    sigma = kwargs.get("sigma", 1.5)
    if k1 < 0:
        raise ValueError("K1 must be positive")
    if k2 < 0:
        raise ValueError("K2 must be positive")
    if sigma < 0:
        raise ValueError("sigma must be positive")
    return float(k1), float(k2), float(sigma), bool(kwargs.get("use_sample_covariance", True))


def _planes(im1, im2, channel_axis):
    """Both images as (channels, ...) stacks of planes (views), and the channel axis."""
    if channel_axis is None:
        return im1[np.newaxis], im2[np.newaxis], None
    axis = np.lib.array_utils.normalize_axis_index(channel_axis, im1.ndim)
    return np.moveaxis(im1, axis, 0), np.moveaxis(im2, axis, 0), axis


def _restore(stack, axis, ndim):
    """A (channels, ...) stack laid out as the images."""
    if axis is None:
        return stack[0]
    return np.moveaxis(stack, 0, axis)


def _radius(sigma):
    return int(_TRUNCATE * sigma + 0.5)


def _gaussian_taps(sigma):
    """The normalised Gaussian of scipy.ndimage's gaussian_filter (truncated at 3.5 sigma);
    one tap of 1 for sigma 0, which leaves the image as it is."""
    radius = _radius(sigma)
    if radius == 0:
        return np.ones(1)
    offsets = np.arange(-radius, radius + 1, dtype=np.float64)
    taps = np.exp(-0.5 / (sigma * sigma) * offsets**2)
    return taps / taps.sum()


def _data_range(data_range, im1, im2):
    if data_range is None:
        if im1.dtype.kind == "f" or im2.dtype.kind == "f":
            raise ValueError("Since image dtype is floating point, you must specify the "
                             "data_range parameter. Please read the documentation carefully "
                             "(including the note). It is recommended that you always specify "
                             "the data_range anyway.")
        if im1.dtype != im2.dtype:
            warnings.warn("Inputs have mismatched dtypes. Setting data_range based on "
                          "im1.dtype.", stacklevel=3)
        if im1.dtype.kind == "b":
            return 1.0
        info = np.iinfo(im1.dtype)
        data_range = float(int(info.max) - int(info.min))
        if im1.dtype != np.uint8:
            warnings.warn(f"Setting data_range based on im1.dtype. data_range = "
                          f"{data_range:.0f}. Please specify data_range explicitly to avoid "
                          f"mistakes.", stacklevel=3)
        return data_range
    value = float(data_range)
    if not 0.0 < value < math.inf:
        raise ValueError(f"data_range must be positive and finite, got {data_range}: the "
                         f"value range of the images (max - min possible value)")
    return value


class _Constants:
    """c1 and c2 of the images divided by the data range (the engine's units), and those of
    the images as they are (NumPy's)."""

    def __init__(self, k1, k2, data_range, cov_norm):
        self.k1, self.k2, self.data_range, self.cov_norm = k1, k2, data_range, cov_norm

    def engine(self):
        # ((2 n vxy + C2) / (n (vx + vy) + C2)) = ((2 vxy + C2 / n) / ((vx + vy) + C2 / n)).
        return self.k1**2, self.k2**2 / self.cov_norm

    def raw(self):
        return (self.k1 * self.data_range) ** 2, (self.k2 * self.data_range) ** 2


def _ordered_mean(maps, pad):
    """Per plane the mean of the maps cropped by `pad`, added as the engine adds its sums: each
    row in column order, then the rows in order, from +0.0 (which only turns a sum of -0.0
    into +0.0). Where the crop is the window's valid region that is the engine's own mean, so
    a mean is the same with and without the map."""
    _, height, width = maps.shape
    crop = maps[:, pad:height - pad, pad:width - pad].astype(np.float64)
    rows = np.cumsum(crop, axis=2)[:, :, -1] + 0.0
    return (np.cumsum(rows, axis=1)[:, -1] + 0.0) / (crop.shape[1] * crop.shape[2])


def _engine_ssim(x, y, taps, constants, pad, full):
    """Per channel the mean SSIM over the map cropped by `pad`, and the full-size maps if asked
    (else None). Where the crop is the valid region of the window, the engine's sums give the
    mean; otherwise it is that of the full-size map's crop."""
    planes, height, width = x.shape
    radius = len(taps) // 2
    c1, c2 = constants.engine()
    with_map = full or pad != radius
    border = radius if with_map else 0
    sums = np.empty((2, planes))
    maps = np.empty((planes, height, width), taps.dtype) if with_map else None
    _ssim_engine.ssim_sums(x, y, constants.data_range, taps, c1, c2, None, sums, maps, None,
                           border)
    if not with_map:
        return sums[0] / ((height - 2 * radius) * (width - 2 * radius)), None
    return _ordered_mean(maps, pad), maps if full else None


def _engine_gradient(x, y, taps, constants):
    """Per channel scikit-image's gradient, from the engine: its formula in the units of the
    images divided by the data range, then scaled back (the gradient of a value against
    images scaled by 1 / L is L times that against the images)."""
    planes, height, width = x.shape
    grads = np.empty(x.shape, taps.dtype)
    scale = 2 / (height * width) / constants.data_range
    _ssim_engine.ssim_gradient(x, y, constants.data_range, taps, constants.k1**2,
                               constants.k2**2, None, grads, None, constants.cov_norm, scale)
    return grads


def _filter(image, window, float_type):
    """The window along every axis in turn, as scipy.ndimage's filters compute it on the image
    reflected about its edges: each pass adds in float64 and is stored in float_type."""
    out = image
    for axis in range(image.ndim):
        plane = out.astype(np.float64)
        if window.radius >= plane.shape[axis]:
            plane = _folded_pass(plane, axis, window)
        elif window.uniform:
            plane = _running_mean_pass(plane, axis, window.radius)
        else:
            plane = _symmetric_pass(plane, axis, window.taps)
        out = plane.astype(float_type)
    return out


def _span(ndim, axis, start, stop):
    """The index of positions start to stop along `axis`."""
    return (slice(None),) * axis + (slice(start, stop),) + (slice(None),) * (ndim - axis - 1)


def _reflected(plane, axis, radius):
    widths = [(radius, radius) if a == axis else (0, 0) for a in range(plane.ndim)]
    return np.pad(plane, widths, mode="symmetric")


def _symmetric_pass(plane, axis, taps):
    """scipy's order for a symmetric window: the centre tap, then the outermost pair of pixels
    (added before their tap multiplies them) inwards."""
    radius = len(taps) // 2
    n = plane.shape[axis]
    padded = _reflected(plane, axis, radius)
    acc = plane * taps[radius]
    pair = np.empty_like(plane)
    for j in range(radius, 0, -1):
        np.add(padded[_span(plane.ndim, axis, radius - j, radius - j + n)],
               padded[_span(plane.ndim, axis, radius + j, radius + j + n)], out=pair)
        pair *= taps[radius + j]
        acc += pair
    return acc


def _running_mean_pass(plane, axis, radius):
    """scipy's uniform filter: the first window added pixel by pixel, then a running sum that
    takes in the entering pixel less the leaving one, each sum divided by the window's size."""
    size = 2 * radius + 1
    n, ndim = plane.shape[axis], plane.ndim
    padded = _reflected(plane, axis, radius)
    sums = np.empty_like(plane)
    first = sums[_span(ndim, axis, 0, 1)]
    first[...] = 0.0
    for k in range(size):
        first += padded[_span(ndim, axis, k, k + 1)]
    np.subtract(padded[_span(ndim, axis, size, size + n - 1)],
                padded[_span(ndim, axis, 0, n - 1)], out=sums[_span(ndim, axis, 1, n)])
    # NumPy's accumulation is sequential, and fast along the rows in memory; across them a loop
    # over the rows is faster (the accumulation would stride through memory).
    if axis == ndim - 1:
        np.cumsum(sums, axis=axis, out=sums)
    else:
        for i in range(1, n):
            sums[_span(ndim, axis, i, i + 1)] += sums[_span(ndim, axis, i - 1, i)]
    sums /= size
    return sums


def _folded_pass(plane, axis, window):
    """A Gaussian window at least as wide as the line: the reflected line repeats with period
    2n, so every tap lands on one of the 2n positions of a period; their summed weights filter
    the line, in memory of the line's size whatever the window's."""
    n = plane.shape[axis]
    folded = window.folded(2 * n)
    # Three periods' worth of the reflected line hold every run of 2n positions from 0 to n-1.
    extended = np.concatenate([plane, np.flip(plane, axis), plane], axis=axis)
    acc = np.zeros_like(plane)
    term = np.empty_like(plane)
    for t in range(2 * n):
        np.multiply(extended[_span(plane.ndim, axis, t, t + n)], folded[t], out=term)
        acc += term
    return acc


_FOLD_CHUNK = 1 << 16


def _folded_taps(sigma, radius, period):
    """The normalised Gaussian of `radius` summed modulo `period`: entry t holds the weights of
    the taps at the offsets o = t (mod period) from the output pixel. Built a chunk of taps at a
    time so that the window is never held whole."""
    folded = np.zeros(period)
    total = 0.0
    for begin in range(-radius, radius + 1, _FOLD_CHUNK):
        offsets = np.arange(begin, min(begin + _FOLD_CHUNK, radius + 1), dtype=np.float64)
        taps = np.exp(-0.5 / (sigma * sigma) * offsets**2)
        total += taps.sum()
        positions = offsets.astype(np.int64) % period
        folded += np.bincount(positions, weights=taps, minlength=period)
    return folded / total


class _Window:
    """The filter of scikit-image's window: uniform of 2 * radius + 1 pixels, or the Gaussian
    of `sigma` whose normalised taps are `taps`; one per call."""

    def __init__(self, uniform, radius, sigma, taps):
        self.uniform, self.radius, self.sigma, self.taps = uniform, radius, sigma, taps
        self._folded = {}

    def folded(self, period):
        """The taps folded modulo `period`, kept for the call's other passes of that period
        (a wide window's taps cost more to fold than the passes cost)."""
        if period not in self._folded:
            self._folded[period] = _folded_taps(self.sigma, self.radius, period)
        return self._folded[period]


def _numpy_ssim(x, y, window, constants, pad, float_type, gradient, full):
    """scikit-image's computation channel by channel, in float_type: the means, and the
    gradients and full-size maps if asked (else None)."""
    c1, c2 = constants.raw()
    cov_norm = constants.cov_norm
    means, grads, maps = [], [], []
    for a, b in zip(x, y):
        a, b = a.astype(float_type), b.astype(float_type)
        ux, uy = _filter(a, window, float_type), _filter(b, window, float_type)
        uxx, uyy = _filter(a * a, window, float_type), _filter(b * b, window, float_type)
        uxy = _filter(a * b, window, float_type)
        vx = cov_norm * (uxx - ux * ux)
        vy = cov_norm * (uyy - uy * uy)
        vxy = cov_norm * (uxy - ux * uy)
        a1, a2 = 2 * ux * uy + c1, 2 * vxy + c2
        b1, b2 = ux**2 + uy**2 + c1, vx + vy + c2
        d = b1 * b2
        s = (a1 * a2) / d
        crop = tuple(slice(pad, side - pad) for side in s.shape)
        means.append(s[crop].mean(dtype=np.float64))
        if gradient:
            grad = _filter(a1 / d, window, float_type) * a
            grad += _filter(-s / b2, window, float_type) * b
            grad += _filter((ux * (a2 - a1) - uy * (b2 - b1) * s) / d, window, float_type)
            grad *= 2 / a.size
            grads.append(grad)
        maps.append(s)
    return (np.array(means), np.stack(grads) if gradient else None,
            np.stack(maps) if full else None)
