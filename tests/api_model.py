"""The API's path from images to metric values, written plainly with NumPy around the kernel:
every plane converted by one NumPy expression, and the kernel called once on the whole planes,
with one thread. However the API cuts a batch, its values must be these, bit for bit.

The kernel module is built for CPython 3.13 only; on other interpreters the NumPy model of its
arithmetic (tests/ssim_model.py, which the kernel's own tests hold it to bit for bit) takes its
place."""

import numpy as np

from kernel_checks import KERNEL_BUILT

if KERNEL_BUILT:
    from korvane.structural._kernel._ssim_kernels import ssim_plane_sums
else:
    from ssim_model import plane_sums

    def ssim_plane_sums(planes1, planes2, kernel, c1, c2, num_threads):
        return plane_sums(planes1, planes2, kernel, c1, c2)


def gaussian(taps=11, sigma=1.5):
    offsets = np.arange(taps) - (taps - 1) / 2
    window = np.exp(-0.5 * (offsets / sigma) ** 2)
    return (window / window.sum()).astype(np.float32)


def planes(image, data_range, dtype, channel_axis=None):
    """(n, H, W) planes of `dtype`: the image divided by the data range in float64."""
    if channel_axis is not None:
        image = np.moveaxis(image, channel_axis, -3)
    out = np.empty(image.shape, dtype)
    np.divide(image, data_range, out=out, dtype=np.float64, casting="same_kind")
    return out.reshape(-1, *image.shape[-2:])


def halve(planes):
    """2x2 block means; an odd last row or column is paired with itself."""
    _, height, width = planes.shape
    if height % 2:
        planes = np.concatenate([planes, planes[:, -1:, :]], axis=1)
    if width % 2:
        planes = np.concatenate([planes, planes[:, :, -1:]], axis=2)
    return (planes[:, 0::2, 0::2] + planes[:, 0::2, 1::2]
            + planes[:, 1::2, 0::2] + planes[:, 1::2, 1::2]) * 0.25


def whole_plane_means(planes1, planes2, taps, c1, c2):
    """Map means from one kernel call on whole planes."""
    sums = ssim_plane_sums(planes1.astype(np.float32), planes2.astype(np.float32), taps, c1, c2,
                           1)
    out = (planes1.shape[1] - len(taps) + 1) * (planes1.shape[2] - len(taps) + 1)
    return np.array(sums) / out


def ssim(x, y, data_range, taps, k1=0.01, k2=0.03, channel_axis=None, means=whole_plane_means):
    """Per plane (channels not averaged), the mean SSIM."""
    planes1 = planes(x, data_range, np.float32, channel_axis)
    planes2 = planes(y, data_range, np.float32, channel_axis)
    return means(planes1, planes2, taps, k1**2, k2**2)[0]


def ms_ssim(x, y, data_range, taps, weights, k1=0.01, k2=0.03, channel_axis=None,
            means=whole_plane_means):
    """Per plane, MS-SSIM: float64 planes halved in float64, rounded to float32 per scale."""
    planes1 = planes(x, data_range, np.float64, channel_axis)
    planes2 = planes(y, data_range, np.float64, channel_axis)
    score = np.ones(planes1.shape[0])
    for scale, weight in enumerate(weights):
        if scale:
            planes1, planes2 = halve(planes1), halve(planes2)
        l_cs, cs = means(planes1, planes2, taps, k1**2, k2**2)
        score *= np.maximum(l_cs if scale == len(weights) - 1 else cs, 0.0) ** weight
    return score


def squared_error_sums(x, y, channel_axis=None, squares32=False):
    """Per image, the sum of the squared differences of all its samples. Bools and integers of
    up to 32 bits: the exact integer sum, rounded once to float64. Others: the samples as
    float64 (or, with squares32, the differences and squares in float32), each row's squares
    added in column order, then the rows' sums in order, plane after plane."""
    if channel_axis is not None:
        x, y = np.moveaxis(x, channel_axis, -3), np.moveaxis(y, channel_axis, -3)
        batch = x.shape[:-3]
    else:
        batch = x.shape[:-2]
    rows_x = x.reshape(-1, x.shape[-1])
    rows_y = y.reshape(-1, y.shape[-1])
    images = max(1, int(np.prod(batch, dtype=np.int64)))
    if all(a.dtype.kind in "biu" and a.dtype.itemsize <= 4 for a in (x, y)):
        d = rows_x.astype(np.int64) - rows_y.astype(np.int64)
        # Squares of 16-bit differences stay below 2**34: int64 holds sums of 2**29 of them.
        narrow = x.dtype.itemsize <= 2 and y.dtype.itemsize <= 2 and d.size < 2**29
        squares = (d * d if narrow else d.astype(object) ** 2).reshape(images, -1)
        return np.array([float(int(s)) for s in squares.sum(axis=1)])
    float_type = np.float32 if squares32 else np.float64
    d = rows_x.astype(float_type) - rows_y.astype(float_type)
    squares = (d * d).astype(np.float64)
    row_sums = np.cumsum(squares, axis=1)[:, -1].reshape(images, -1)
    return np.cumsum(row_sums, axis=1)[:, -1]


def ffmpeg_plane_ssim(a, b, k1, k2, peak, one_byte):
    """Per plane of the (n, H, W) integer stacks FFmpeg's ssim filter's SSIM: 8x8 windows on the
    4-pixel grid, each from the integer sums of its four 4x4 blocks (a border of fewer than 4
    rows or columns left out), in float64; each row of windows added in column order, the rows
    in row order, over the number of windows. With one_byte the last column of windows counts
    as 1 in rows of 4 k + 1 windows, as FFmpeg's 8-bit path does."""
    planes, height, width = a.shape
    rows, columns = height // 4, width // 4

    def block_sums(values):
        blocks = values[:, :rows * 4, :columns * 4].reshape(planes, rows, 4, columns, 4)
        sums = blocks.sum(axis=(2, 4))
        return (sums[:, :-1, :-1] + sums[:, 1:, :-1]) + (sums[:, :-1, 1:] + sums[:, 1:, 1:])

    a, b = a.astype(np.int64), b.astype(np.int64)
    s1, s2 = block_sums(a), block_sums(b)
    ss, s12 = block_sums(a * a + b * b), block_sums(a * b)
    # Integers below 2**45 for 16-bit samples: exact in int64 and in float64.
    variances = (ss * 64 - s1 * s1 - s2 * s2).astype(np.float64)
    covariance = (s12 * 64 - s1 * s2).astype(np.float64)
    s1, s2 = s1.astype(np.float64), s2.astype(np.float64)
    c1 = k1 * k1 * peak * peak * 64
    c2 = k2 * k2 * peak * peak * 64 * 63
    ssim_map = ((2 * s1 * s2 + c1) * (2 * covariance + c2)
                / ((s1 * s1 + s2 * s2 + c1) * (variances + c2)))
    if one_byte and ssim_map.shape[2] % 4 == 1:
        ssim_map[:, :, -1] = 1.0
    row_sums = np.cumsum(ssim_map, axis=2)[:, :, -1]
    return np.cumsum(row_sums, axis=1)[:, -1] / (ssim_map.shape[1] * ssim_map.shape[2])


def torch_halve(planes):
    """PyTorch's 2x2 average pooling of MS-SSIM's pyramid, of (n, H, W) planes: odd sides padded
    with a zero on both ends, the padding counted; each block's samples within the plane added
    one by one to 0, in row then column order, in the planes' type, then divided by 4."""
    n, height, width = planes.shape
    kind = planes.dtype.type
    out = np.empty((n, (height + 1) // 2, (width + 1) // 2), planes.dtype)
    for i in range(out.shape[1]):
        for j in range(out.shape[2]):
            total = np.zeros(n, kind)
            for r in (2 * i - height % 2, 2 * i + 1 - height % 2):
                for c in (2 * j - width % 2, 2 * j + 1 - width % 2):
                    if 0 <= r < height and 0 <= c < width:
                        total = total + planes[:, r, c]
            out[:, i, j] = total / kind(4)
    return out


def through_halves(grads, weights, coarse):
    """The gradient of the finer scale of `torch_halve`: each plane's weight (rounded to the
    type) times its own gradient, plus the coarser scale's gradient of its block divided by 4."""
    kind = grads.dtype.type
    _, height, width = grads.shape
    out = weights.astype(kind)[:, None, None] * grads
    if coarse is None:
        return out
    rows = (np.arange(height) + height % 2) // 2
    columns = (np.arange(width) + width % 2) // 2
    return out + coarse[:, rows][:, :, columns] / kind(4)
