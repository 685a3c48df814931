"""ms_ssim against an independent float64 model of the 2003 multi-scale definition."""

import numpy as np
import pytest
import skimage.data
from numpy.lib.stride_tricks import sliding_window_view

from korvane.structural import ms_ssim

SEED = 2003
TOLERANCE = 1e-6
WEIGHTS = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)


def gaussian(taps, sigma):
    offsets = np.arange(taps) - (taps - 1) / 2
    window = np.exp(-(offsets**2) / (2 * sigma**2))
    return window / window.sum()


def valid_filter(image, window):
    rows = sliding_window_view(image, len(window), axis=1) @ window
    return sliding_window_view(rows, len(window), axis=0) @ window


def mean_terms(a, b, window, c1, c2):
    """Map means of SSIM and of contrast-structure, all in float64."""
    mu1, mu2 = valid_filter(a, window), valid_filter(b, window)
    var1 = valid_filter(a * a, window) - mu1 * mu1
    var2 = valid_filter(b * b, window) - mu2 * mu2
    cov = valid_filter(a * b, window) - mu1 * mu2
    luminance = (2 * mu1 * mu2 + c1) / (mu1 * mu1 + mu2 * mu2 + c1)
    cs = (2 * cov + c2) / (var1 + var2 + c2)
    return np.mean(luminance * cs), np.mean(cs)


def halve(image):
    """2x2 means; an odd last row or column is repeated, i.e. averaged with itself."""
    padded = np.pad(image, ((0, image.shape[0] % 2), (0, image.shape[1] % 2)), mode="edge")
    h, w = padded.shape
    return padded.reshape(h // 2, 2, w // 2, 2).mean(axis=(1, 3))


def model(a, b, data_range, weights=WEIGHTS, taps=11, sigma=1.5, clamp=True):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    window = gaussian(taps, sigma)
    c1, c2 = (0.01 * data_range) ** 2, (0.03 * data_range) ** 2
    value = 1.0
    for scale, weight in enumerate(weights):
        if scale:
            a, b = halve(a), halve(b)
        ssim_mean, cs_mean = mean_terms(a, b, window, c1, c2)
        term = ssim_mean if scale == len(weights) - 1 else cs_mean
        value *= (max(term, 0.0) if clamp else term) ** weight
    return value


def noisy(image, sigma, seed=SEED):
    rng = np.random.default_rng(seed)
    return np.clip(np.rint(image + rng.normal(0.0, sigma, image.shape)), 0, 255).astype(np.uint8)


def test_camera_uint8_with_noise():
    grey = skimage.data.camera()
    other = noisy(grey, 25)
    assert ms_ssim(grey, other) == pytest.approx(model(grey, other, 255), abs=TOLERANCE, rel=0)


@pytest.mark.parametrize("shape", [(333, 250), (161, 161), (200, 177)], ids=str)
def test_odd_sizes_float_images(shape):
    grey = skimage.data.camera()[: shape[0], 100 : 100 + shape[1]] / 255.0
    other = noisy(skimage.data.camera(), 15)[: shape[0], 100 : 100 + shape[1]] / 255.0
    got = ms_ssim(grey, other, data_range=1.0)
    assert got == pytest.approx(model(grey, other, 1.0), abs=TOLERANCE, rel=0)


def test_colour_channels_are_averaged():
    colour = skimage.data.astronaut()[:300, 50:400]
    other = noisy(colour, 20)
    expected = np.mean([model(colour[..., c], other[..., c], 255) for c in range(3)])
    got = ms_ssim(colour, other, channel_axis=-1)
    assert got == pytest.approx(expected, abs=TOLERANCE, rel=0)


def test_custom_weights_window_and_batch():
    grey = skimage.data.camera()[200:241, 180:230]
    batch_x = np.stack([grey, np.fliplr(grey)])
    batch_y = np.stack([noisy(grey, 10), noisy(grey, 40, seed=SEED + 1)])
    weights = (0.2, 0.3, 0.5)
    got = ms_ssim(batch_x, batch_y, weights=weights, win_size=7, sigma=1.0)
    expected = [model(a, b, 255, weights, taps=7, sigma=1.0) for a, b in zip(batch_x, batch_y)]
    assert got.shape == (2,)
    np.testing.assert_allclose(got, expected, rtol=0, atol=TOLERANCE)


def test_negative_contrast_structure_at_a_coarse_scale_counts_as_zero():
    # Same fine texture, opposite coarse shading: positive cs at fine scales, negative at
    # coarse ones, where the unclamped product would be NaN.
    rng = np.random.default_rng(SEED)
    rows = np.linspace(-1.0, 1.0, 192)[:, None] * np.ones((1, 192))
    texture = rng.normal(0.0, 0.03, (192, 192))
    x = 0.5 + 0.3 * rows + texture
    y = 0.5 - 0.3 * rows + texture
    with np.errstate(invalid="ignore"):
        assert np.isnan(model(x, y, 1.0, clamp=False))
    assert model(x, y, 1.0) == 0.0
    assert ms_ssim(x, y, data_range=1.0) == 0.0
    batch = ms_ssim(np.stack([x, x]), np.stack([y, x]), data_range=1.0)
    assert batch[0] == 0.0 and batch[1] == pytest.approx(1.0, abs=TOLERANCE)


def test_smallest_image_for_five_scales():
    grey = skimage.data.camera()
    assert np.isfinite(ms_ssim(grey[:161, :161], noisy(grey, 5)[:161, :161]))
    with pytest.raises(ValueError, match=r"needs images of at least 161x161 pixels, got 161x160"):
        ms_ssim(grey[:160, :161], grey[:160, :161])
