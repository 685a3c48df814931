"""libvmaf's `float_ssim` of stacks of luma planes, as measured from its outputs.

Wang's recommended preprocessing first: a side of at least 384 pixels shrinks by the factor
f = round(min(H, W) / 256) (halves up), each sample the mean of an f x f box; then the SSIM
of 11x11 Gaussian windows (sigma 1.5) over the valid region, with libvmaf's taps, each
rounded to six decimals (their product sums to 1 + 4.0e-6, which shows in flat mid-grey
areas), and the mean over the windows. Samples deeper than 8 bits are divided by
2**(bits - 8) first, so the constants stay those of L = 255.

Its `float_ms_ssim` skips that preprocessing: five scales, each the next one's planes through
the 9/7 wavelet's low-pass (9 taps, the planes mirrored half-sample symmetric about their
edges) and every second sample from the first (a side of n gives ceil(n / 2)). At every scale
the same window gives the means of the luminance, contrast and structure terms (structure with
c3 = c2 / 2); the score is the product of each scale's contrast and structure means and the
last scale's luminance mean, each raised to Wang's weight of its scale, unclamped.
"""

import numpy as np
import numpy.typing as npt

# The 11 taps of the normalised Gaussian of sigma 1.5, as libvmaf holds them.
_GAUSSIAN = np.exp(-((np.arange(11) - 5.0) ** 2) / (2 * 1.5**2))
TAPS = np.round(_GAUSSIAN / _GAUSSIAN.sum(), 6)
TAPS.flags.writeable = False

# The low-pass analysis taps of the Cohen-Daubechies-Feauveau 9/7 wavelet.
LOW_PASS = np.array([0.026748757411, -0.016864118443, -0.078223266529, 0.266864118443,
                     0.602949018236, 0.266864118443, -0.078223266529, -0.016864118443,
                     0.026748757411])
LOW_PASS.flags.writeable = False

MS_WEIGHTS = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)


def factor(height: int, width: int) -> int:
    """The downsampling factor of a height x width plane."""
    return max(1, (min(height, width) + 128) // 256)


def scaled_side(side: int, f: int) -> int:
    """Samples along a side of `side` pixels after downsampling by `f`. An odd side gets one
    sample more than side // f: its last box reaches past the edge."""
    return side if f == 1 else side // f + (side & 1)


def downsample(planes: npt.NDArray[np.float64], f: int) -> npt.NDArray[np.float64]:
    """Means of the f x f boxes from offset -(f // 2) on an f-pixel grid from (0, 0), the
    planes mirrored about their edges (half-sample symmetric) where a box reaches past them."""
    if f == 1:
        return planes
    _, height, width = planes.shape
    out_h, out_w = scaled_side(height, f), scaled_side(width, f)
    lead = f // 2
    # Rows and columns past the edge that the last boxes reach (none where the side is even).
    past_h = max(0, out_h * f - lead - height)
    past_w = max(0, out_w * f - lead - width)
    padded = np.pad(planes, ((0, 0), (lead, past_h), (lead, past_w)), mode="symmetric")
    rows = padded[:, 0:(out_h - 1) * f + 1:f].copy()
    for i in range(1, f):
        rows += padded[:, i:i + (out_h - 1) * f + 1:f]
    boxes = rows[:, :, 0:(out_w - 1) * f + 1:f].copy()
    for j in range(1, f):
        boxes += rows[:, :, j:j + (out_w - 1) * f + 1:f]
    return boxes / (f * f)


def _window_sums(planes: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The separable window applied to every valid position: columns, then rows."""
    span = len(TAPS)
    _, height, width = planes.shape
    across = np.zeros((len(planes), height, width - span + 1))
    for k, tap in enumerate(TAPS):
        across += tap * planes[:, :, k:width - span + 1 + k]
    window = np.zeros((len(planes), height - span + 1, width - span + 1))
    for k, tap in enumerate(TAPS):
        window += tap * across[:, k:height - span + 1 + k]
    return window


def _moments(x: npt.NDArray[np.float64], y: npt.NDArray[np.float64]
             ) -> tuple[npt.NDArray[np.float64], ...]:
    """The window's means, variances and covariance at every valid position."""
    mu_x, mu_y = _window_sums(x), _window_sums(y)
    # The taps' sum above 1 makes a flat window's variance slightly negative; libvmaf scores
    # such a window as one without contrast or structure.
    var_x = np.maximum(_window_sums(x * x) - mu_x * mu_x, 0.0)
    var_y = np.maximum(_window_sums(y * y) - mu_y * mu_y, 0.0)
    cov = np.where((var_x > 0) & (var_y > 0), _window_sums(x * y) - mu_x * mu_y, 0.0)
    return mu_x, mu_y, var_x, var_y, cov


def _low_pass(planes: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The next scale: the 9/7 low-pass across and down, then every second sample from the
    first."""
    reach = len(LOW_PASS) // 2
    _, height, width = planes.shape
    padded = np.pad(planes, ((0, 0), (reach, reach), (reach, reach)), mode="symmetric")
    across = np.zeros((len(planes), height + 2 * reach, width))
    for k, tap in enumerate(LOW_PASS):
        across += tap * padded[:, :, k:k + width]
    down = np.zeros((len(planes), height, width))
    for k, tap in enumerate(LOW_PASS):
        down += tap * across[:, k:k + height]
    return down[:, ::2, ::2]


def plane_ms_ssim(a: npt.NDArray[np.generic], b: npt.NDArray[np.generic], k1: float, k2: float,
                  bits: int) -> npt.NDArray[np.float64]:
    """Per plane of the (n, H, W) stacks of samples of `bits` bits libvmaf's `float_ms_ssim`;
    NaN where a scale's mean structure is negative, as libvmaf's."""
    scale = 2.0 ** (bits - 8)
    x, y = a.astype(np.float64) / scale, b.astype(np.float64) / scale
    c1, c2 = (k1 * 255.0) ** 2, (k2 * 255.0) ** 2
    c3 = c2 / 2
    score = np.ones(len(x))
    for level, weight in enumerate(MS_WEIGHTS):
        if level:
            x, y = _low_pass(x), _low_pass(y)
        mu_x, mu_y, var_x, var_y, cov = _moments(x, y)
        sigmas = np.sqrt(var_x * var_y)
        terms = [(2 * sigmas + c2) / (var_x + var_y + c2), (cov + c3) / (sigmas + c3)]
        if level == len(MS_WEIGHTS) - 1:
            terms.append((2 * mu_x * mu_y + c1) / (mu_x * mu_x + mu_y * mu_y + c1))
        for term in terms:
            with np.errstate(invalid="ignore"):
                score *= term.reshape(len(term), -1).mean(axis=1) ** weight
    return score


def plane_ssim(a: npt.NDArray[np.generic], b: npt.NDArray[np.generic], k1: float, k2: float,
               bits: int) -> npt.NDArray[np.float64]:
    """Per plane of the (n, H, W) stacks of samples of `bits` bits libvmaf's `float_ssim`."""
    f = factor(*a.shape[1:])
    scale = 2.0 ** (bits - 8)
    x = downsample(a.astype(np.float64) / scale, f)
    y = downsample(b.astype(np.float64) / scale, f)
    mu_x, mu_y, var_x, var_y, cov = _moments(x, y)
    c1, c2 = (k1 * 255.0) ** 2, (k2 * 255.0) ** 2
    ssim_map = ((2 * mu_x * mu_y + c1) * (2 * cov + c2)
                / ((mu_x * mu_x + mu_y * mu_y + c1) * (var_x + var_y + c2)))
    return ssim_map.reshape(len(ssim_map), -1).mean(axis=1)
