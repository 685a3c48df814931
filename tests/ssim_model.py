"""An independent NumPy model of the kernel's arithmetic, operation for operation.

Every float32 operation below is one NumPy float32 ufunc call (one IEEE operation per
element, no contraction); the float64 sums run strictly in order through ``np.cumsum``. With
``dtype=np.float64`` the same operations in float64 model the engine's float64 passes.
"""

import numpy as np

F32 = np.float32


def _ordered_sum(values: np.ndarray, axis: int) -> np.ndarray:
    """Sum along ``axis`` one term after another, starting from +0.0."""
    shape = list(values.shape)
    shape[axis] = 1
    start = np.zeros(shape, np.float64)
    return np.cumsum(np.concatenate([start, values], axis=axis), axis=axis).take(-1, axis=axis)


def _filter_rows(s: np.ndarray, kernel: np.ndarray, out_w: int) -> np.ndarray:
    acc = s[:, 0:out_w] * kernel[0]
    for j in range(1, len(kernel)):
        acc = acc + s[:, j : j + out_w] * kernel[j]
    return acc


def _filter_columns(s: np.ndarray, kernel: np.ndarray, out_h: int) -> np.ndarray:
    acc = s[0:out_h] * kernel[0]
    for j in range(1, len(kernel)):
        acc = acc + s[j : j + out_h] * kernel[j]
    return acc


def ssim_maps(a, b, kernel, c1, c2, dtype=F32):
    """The luminance and contrast-structure maps of one plane pair, in float32 or float64."""
    a = np.asarray(a, dtype)
    b = np.asarray(b, dtype)
    kernel = np.asarray(kernel, dtype)
    c1, c2, two = dtype(c1), dtype(c2), dtype(2.0)
    taps = len(kernel)
    out_h, out_w = a.shape[0] - taps + 1, a.shape[1] - taps + 1
    channels = (a, b, a * a, b * b, a * b)
    mu1, mu2, e11, e22, e12 = (
        _filter_columns(_filter_rows(s, kernel, out_w), kernel, out_h) for s in channels
    )
    mu11, mu22, mu12 = mu1 * mu1, mu2 * mu2, mu1 * mu2
    lum = (two * mu12 + c1) / ((mu11 + mu22) + c1)
    cs = ((e12 - mu12) * two + c2) / (((e11 - mu11) + (e22 - mu22)) + c2)
    return lum, cs


def plane_sums(planes1, planes2, kernel, c1, c2, dtype=F32):
    """The model of ``ssim_plane_sums``: per plane pair, the sums of lum*cs and of cs."""
    planes1 = np.asarray(planes1, dtype)
    planes2 = np.asarray(planes2, dtype)
    n_planes = planes1.shape[0]
    sum_l_cs = np.empty(n_planes, np.float64)
    sum_cs = np.empty(n_planes, np.float64)
    with np.errstate(all="ignore"):
        for n in range(n_planes):
            lum, cs = ssim_maps(planes1[n], planes2[n], kernel, c1, c2, dtype)
            l_cs = (lum * cs).astype(np.float64)
            sum_l_cs[n] = _ordered_sum(_ordered_sum(l_cs, axis=1), axis=0)
            sum_cs[n] = _ordered_sum(_ordered_sum(cs.astype(np.float64), axis=1), axis=0)
    return sum_l_cs, sum_cs


def reflected(planes, border):
    """Planes (n, H, W) reflected about their edges by `border` samples: row -1 is row 0."""
    return np.pad(planes, ((0, 0), (border, border), (border, border)), mode="symmetric")


def gaussian_kernel(taps: int = 11, sigma: float = 1.5) -> np.ndarray:
    x = np.arange(taps, dtype=np.float64) - (taps - 1) / 2
    w = np.exp(-(x**2) / (2 * sigma**2))
    return (w / w.sum()).astype(F32)


def gradient(plane1, plane2, kernel, c1, c2, cov_norm, scale, dtype=F32):
    """The model of the engine's gradient of one plane pair (scikit-image's formula), in the
    engine's order of operations: the planes reflected by the kernel's radius, the five moments
    filtered along the rows then the columns, the three maps per pixel, each reflected and
    filtered the same way, then ((F1 x + F2 y) + F3) * scale."""
    kernel = np.asarray(kernel, dtype)
    radius = len(kernel) // 2
    height, width = plane1.shape
    c1, c2, cov_norm, scale, two = dtype(c1), dtype(c2), dtype(cov_norm), dtype(scale), dtype(2)
    a = np.asarray(plane1, dtype)
    b = np.asarray(plane2, dtype)
    pa, pb = reflected(a[None], radius)[0], reflected(b[None], radius)[0]

    def window(padded):
        return _filter_columns(_filter_rows(padded, kernel, width), kernel, height)

    with np.errstate(all="ignore"):
        ux, uy, uxx, uyy, uxy = (window(s) for s in (pa, pb, pa * pa, pb * pb, pa * pb))
        vx = cov_norm * (uxx - ux * ux)
        vy = cov_norm * (uyy - uy * uy)
        vxy = cov_norm * (uxy - ux * uy)
        a1, a2 = two * ux * uy + c1, two * vxy + c2
        b1, b2 = (ux * ux + uy * uy) + c1, (vx + vy) + c2
        d = b1 * b2
        s = (a1 * a2) / d
        maps = (a1 / d, -s / b2, (ux * (a2 - a1) - (uy * (b2 - b1)) * s) / d)
        f1, f2, f3 = (window(reflected(m[None], radius)[0]) for m in maps)
        return ((f1 * a + f2 * b) + f3) * scale


def mean_gradient(plane1, plane2, kernel, c1, c2, ws, wc, dtype=F32):
    """The model of the engine's gradient of ws * sum(lum * cs) + wc * sum(cs) over the valid
    map of one plane pair, with respect to each plane, in the engine's order of operations:
    the moments as ``ssim_maps`` filters them, the derivatives of each position's value with
    respect to its five moments, each derivative map padded with taps - 1 zeros on every side
    and filtered by the reversed window (rows then columns), then combined with the pixels."""
    kernel = np.asarray(kernel, dtype)
    taps = len(kernel)
    height, width = plane1.shape
    out_h, out_w = height - taps + 1, width - taps + 1
    c1, c2, ws, wc, two = dtype(c1), dtype(c2), dtype(ws), dtype(wc), dtype(2)
    a = np.asarray(plane1, dtype)
    b = np.asarray(plane2, dtype)
    with np.errstate(all="ignore"):
        ux, uy, exx, eyy, exy = (_filter_columns(_filter_rows(s, kernel, out_w), kernel, out_h)
                                 for s in (a, b, a * a, b * b, a * b))
        mu11, mu22, mu12 = ux * ux, uy * uy, ux * uy
        a1, b1 = two * mu12 + c1, (mu11 + mu22) + c1
        a2 = (exy - mu12) * two + c2
        b2 = ((exx - mu11) + (eyy - mu22)) + c2
        lum, cs = a1 / b1, a2 / b2
        t1 = (ws * cs) / b1
        t2 = (ws * lum + wc) / b2
        d_square, d_cross = -(t2 * cs), two * t2
        d_mx = two * (t1 * (uy - ux * lum) + t2 * (ux * cs - uy))
        d_my = two * (t1 * (ux - uy * lum) + t2 * (uy * cs - ux))
        reversed_kernel = kernel[::-1]

        def spread(values):
            padded = np.pad(values, taps - 1)
            return _filter_columns(_filter_rows(padded, reversed_kernel, width),
                                   reversed_kernel, height)

        f_square, f_cross, f_mx, f_my = map(spread, (d_square, d_cross, d_mx, d_my))
        gx = (f_mx + (a + a) * f_square) + b * f_cross
        gy = (f_my + (b + b) * f_square) + a * f_cross
    return gx, gy
