"""The NumPy model of libvmaf's `float_ssim` and `float_ms_ssim` (as measured from libvmaf's
outputs), in float64 and in the engine's grouping of every operation, so that its values are
the engine's bit for bit.

float_ssim: Wang's recommended preprocessing first: a plane shrinks by the factor
f = round(min(H, W) / 256) (halves up, at least 1), each sample the mean of an f x f box (its
samples added down the columns, then across); then the SSIM of 11x11 Gaussian windows (sigma
1.5) over the valid region, with libvmaf's taps, each rounded to six decimals (their product
sums to 1 + 4.0e-6, which shows in flat mid-grey areas). Samples deeper than 8 bits are divided
by 2**(bits - 8) first, so the constants stay those of L = 255.

float_ms_ssim skips that preprocessing: five scales, each the next one's planes through the 9/7
wavelet's low-pass (9 taps along the rows, then the columns, the planes mirrored half-sample
about their edges) and every second sample from the first (a side of n gives ceil(n / 2)). At
every scale the same window gives the means of the contrast, structure (c3 = c2 / 2) and
luminance terms; the score is the product of each scale's contrast and structure means and the
last scale's luminance mean, each raised to Wang's weight of its scale, unclamped.

Every filter adds its taps' products in tap order from 0.0; every mean adds each row of its map
in column order, then the rows' sums in row order.
"""

import numpy as np

# The 11 taps of the normalised Gaussian of sigma 1.5, as libvmaf holds them.
_GAUSSIAN = np.exp(-((np.arange(11) - 5.0) ** 2) / (2 * 1.5**2))
TAPS = np.round(_GAUSSIAN / _GAUSSIAN.sum(), 6)

# The low-pass analysis taps of the Cohen-Daubechies-Feauveau 9/7 wavelet.
LOW_PASS = np.array([0.026748757411, -0.016864118443, -0.078223266529, 0.266864118443,
                     0.602949018236, 0.266864118443, -0.078223266529, -0.016864118443,
                     0.026748757411])

MS_WEIGHTS = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)


def factor(height, width):
    """The downsampling factor of a height x width plane."""
    return max(1, (min(height, width) + 128) // 256)


def scaled_side(side, f):
    """Samples along a side of `side` pixels after downsampling by `f`."""
    return side if f == 1 else side // f + (side & 1)


def downsample(planes, f):
    """Means of the f x f boxes from offset -(f // 2) on an f-pixel grid from (0, 0), the
    planes mirrored half-sample about their edges where a box reaches past them."""
    if f == 1:
        return planes
    _, height, width = planes.shape
    out_h, out_w = scaled_side(height, f), scaled_side(width, f)
    lead = f // 2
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


def _window_sums(planes):
    """The separable window at every valid position: along the rows, then down the columns."""
    span = len(TAPS)
    _, height, width = planes.shape
    across = np.zeros((len(planes), height, width - span + 1))
    for k, tap in enumerate(TAPS):
        across += tap * planes[:, :, k:width - span + 1 + k]
    window = np.zeros((len(planes), height - span + 1, width - span + 1))
    for k, tap in enumerate(TAPS):
        window += tap * across[:, k:height - span + 1 + k]
    return window


def _moments(x, y):
    """The window's means, variances (clamped at 0) and covariance (0 where a variance is)."""
    mu_x, mu_y = _window_sums(x), _window_sums(y)
    var_x = np.maximum(_window_sums(x * x) - mu_x * mu_x, 0.0)
    var_y = np.maximum(_window_sums(y * y) - mu_y * mu_y, 0.0)
    cov = np.where((var_x > 0) & (var_y > 0), _window_sums(x * y) - mu_x * mu_y, 0.0)
    return mu_x, mu_y, var_x, var_y, cov


def map_means(maps):
    """Per plane the mean of its map: each row added in column order, the rows in row order."""
    rows = np.cumsum(maps, axis=2)[:, :, -1]
    return np.cumsum(rows, axis=1)[:, -1] / (maps.shape[1] * maps.shape[2])


def low_pass(planes):
    """The next scale: the 9/7 low-pass along the rows, then down the columns, then every
    second sample from the first."""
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


def scaled(a, bits):
    return a.astype(np.float64) / 2.0 ** (bits - 8)


def plane_ssim(a, b, k1, k2, bits, f=None):
    """Per plane of the (n, H, W) stacks of samples of `bits` bits libvmaf's `float_ssim`, the
    downsampling factor `f` libvmaf's unless given."""
    if f is None:
        f = factor(*a.shape[1:])
    x, y = downsample(scaled(a, bits), f), downsample(scaled(b, bits), f)
    mu_x, mu_y, var_x, var_y, cov = _moments(x, y)
    c1, c2 = (k1 * 255.0) ** 2, (k2 * 255.0) ** 2
    ssim_map = ((2 * mu_x * mu_y + c1) * (2 * cov + c2)
                / ((mu_x * mu_x + mu_y * mu_y + c1) * (var_x + var_y + c2)))
    return map_means(ssim_map)


def ms_terms(a, b, k1, k2, bits):
    """(5, 3, n): per scale the means of the contrast, structure and luminance terms."""
    x, y = scaled(a, bits), scaled(b, bits)
    c1, c2 = (k1 * 255.0) ** 2, (k2 * 255.0) ** 2
    c3 = c2 / 2
    means = []
    for level in range(len(MS_WEIGHTS)):
        if level:
            x, y = low_pass(x), low_pass(y)
        mu_x, mu_y, var_x, var_y, cov = _moments(x, y)
        sigmas = np.sqrt(var_x * var_y)
        means.append([map_means((2 * sigmas + c2) / (var_x + var_y + c2)),
                      map_means((cov + c3) / (sigmas + c3)),
                      map_means((2 * mu_x * mu_y + c1) / (mu_x * mu_x + mu_y * mu_y + c1))])
    return np.array(means)


def ms_score(means):
    """float_ms_ssim from the (5, 3, n) means of ms_terms: NaN where a scale's mean structure is
    negative, as libvmaf's."""
    score = np.ones(means.shape[2])
    last = len(MS_WEIGHTS) - 1
    for level, weight in enumerate(MS_WEIGHTS):
        for term in means[level, :3 if level == last else 2]:
            with np.errstate(invalid="ignore"):
                score *= term ** weight
    return score


def plane_ms_ssim(a, b, k1, k2, bits):
    """Per plane of the (n, H, W) stacks of samples of `bits` bits libvmaf's `float_ms_ssim`."""
    return ms_score(ms_terms(a, b, k1, k2, bits))
