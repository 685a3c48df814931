"""The rivals' SSIM recipes, with the constants, window and images that every contender shares.

SSIM of float32 planes in [0, 255] with the 11-tap Gaussian (sigma 1.5) in "valid" mode: the
OpenCV recipe, scikit-image's `structural_similarity` and a SciPy version. Each takes two
(N, H, W) arrays and returns the SSIM of every plane pair.
"""

import cv2
import numpy as np
import scipy.ndimage as ndi
from skimage.metrics import structural_similarity

TAPS, SIGMA, DATA_RANGE = 11, 1.5, 255.0
C1, C2 = (0.01 * DATA_RANGE) ** 2, (0.03 * DATA_RANGE) ** 2


def gaussian_kernel(taps=TAPS, sigma=SIGMA):
    x = np.arange(taps, dtype=np.float64) - (taps - 1) / 2
    w = np.exp(-(x**2) / (2 * sigma**2))
    return (w / w.sum()).astype(np.float32)


KERNEL = gaussian_kernel()


def image_pairs(shape, seed=1):
    """Two float32 batches of `shape` in [0, 255]: random planes and the same with noise."""
    rng = np.random.default_rng(seed)
    a = (rng.random(shape, dtype=np.float32) * np.float32(DATA_RANGE)).astype(np.float32)
    b = np.clip(a + rng.normal(0.0, 20.0, shape), 0, DATA_RANGE).astype(np.float32)
    return a, b


def ssim_map_mean(mu1, mu2, s11, s22, s12, crop):
    mu11, mu22, mu12 = mu1 * mu1, mu2 * mu2, mu1 * mu2
    num = (2 * mu12 + C1) * (2 * (s12 - mu12) + C2)
    den = (mu11 + mu22 + C1) * ((s11 - mu11) + (s22 - mu22) + C2)
    return float((num / den)[crop, crop].mean(dtype=np.float64))


def opencv_ssim(a, b):
    crop = slice(TAPS // 2, -(TAPS // 2))
    blur = lambda x: cv2.GaussianBlur(x, (TAPS, TAPS), SIGMA)  # noqa: E731
    out = []
    for x, y in zip(a, b):
        out.append(ssim_map_mean(blur(x), blur(y), blur(x * x), blur(y * y), blur(x * y), crop))
    return np.array(out)


def scipy_ssim(a, b):
    crop = slice(TAPS // 2, -(TAPS // 2))

    def filt(x):
        return ndi.correlate1d(ndi.correlate1d(x, KERNEL, axis=1), KERNEL, axis=0)

    out = []
    for x, y in zip(a, b):
        out.append(ssim_map_mean(filt(x), filt(y), filt(x * x), filt(y * y), filt(x * y), crop))
    return np.array(out)


def skimage_ssim(a, b):
    return np.array([
        structural_similarity(x, y, gaussian_weights=True, sigma=SIGMA,
                              use_sample_covariance=False, data_range=DATA_RANGE)
        for x, y in zip(a, b)
    ])
