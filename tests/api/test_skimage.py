"""ssim against scikit-image's structural_similarity on photographs and distorted copies."""

import io

import numpy as np
import pytest
import skimage.data
from PIL import Image
from scipy import ndimage
from skimage.metrics import structural_similarity

from korvane.structural import ssim

SEED = 8
TOLERANCE = 1e-6


def noisy(image, sigma, seed=SEED):
    rng = np.random.default_rng(seed)
    limit = np.iinfo(image.dtype).max
    values = np.rint(image + rng.normal(0.0, sigma, image.shape))
    return np.clip(values, 0, limit).astype(image.dtype)


def blurred(image, sigma, channel_axis=None):
    sigmas = [sigma] * image.ndim
    if channel_axis is not None:
        sigmas[channel_axis] = 0.0
    return ndimage.gaussian_filter(image.astype(np.float64), sigmas)


def reference_ssim(x, y, data_range, channel_axis=None, win_size=None, gaussian=True):
    """scikit-image in float64: the population-covariance SSIM with the same window."""
    options = {"gaussian_weights": True, "sigma": 1.5} if gaussian else {"win_size": win_size}
    return structural_similarity(x.astype(np.float64), y.astype(np.float64), data_range=data_range,
                                 channel_axis=channel_axis, use_sample_covariance=False, **options)


def camera():
    return skimage.data.camera()


def astronaut():
    return skimage.data.astronaut()


def cases():
    grey = camera()
    colour = astronaut()
    float_grey = grey / 255.0
    colour_first = np.moveaxis(colour, -1, 0) / 255.0
    return [
        pytest.param(grey, noisy(grey, 20), {}, 255, {}, id="grey-uint8-noise"),
        pytest.param(float_grey, blurred(float_grey, 1.2), {"data_range": 1.0}, 1.0, {},
                     id="grey-float64-blur"),
        pytest.param(float_grey.astype(np.float32), (noisy(grey, 8) / 255.0).astype(np.float32),
                     {"data_range": 1.0}, 1.0, {}, id="grey-float32-noise"),
        pytest.param(colour, noisy(colour, 15), {"channel_axis": -1}, 255,
                     {"channel_axis": -1}, id="colour-uint8-noise"),
        pytest.param(colour_first, blurred(colour_first, 2.0, channel_axis=0),
                     {"channel_axis": 0, "data_range": 1.0}, 1.0, {"channel_axis": 0},
                     id="colour-float-channels-first-blur"),
        pytest.param(grey, noisy(grey, 30), {"win_size": 7, "gaussian": False}, 255,
                     {"win_size": 7, "gaussian": False}, id="grey-uint8-uniform7"),
        pytest.param(colour / 255.0, blurred(colour / 255.0, 1.0, channel_axis=-1),
                     {"win_size": 7, "gaussian": False, "channel_axis": -1, "data_range": 1.0},
                     1.0, {"win_size": 7, "gaussian": False, "channel_axis": -1},
                     id="colour-float-uniform7"),
        pytest.param(grey.astype(np.uint16) * 257, noisy(grey.astype(np.uint16) * 257, 3000), {},
                     65535, {}, id="grey-uint16-noise"),
        pytest.param(grey[150:451, 200:377], noisy(grey, 10)[150:451, 200:377], {}, 255, {},
                     id="grey-odd-crop"),
        pytest.param(grey[100:140, 200:260], 255 - grey[100:140, 200:260], {}, 255, {},
                     id="grey-small-inverted"),
    ]


@pytest.mark.parametrize(("x", "y", "options", "data_range", "reference_options"), cases())
def test_ssim_agrees_with_scikit_image(x, y, options, data_range, reference_options):
    expected = reference_ssim(x, y, data_range, **reference_options)
    got = ssim(x, y, **options)
    assert isinstance(got, float)
    assert got == pytest.approx(expected, abs=TOLERANCE, rel=0)


def test_batch_items_agree_with_scikit_image_one_by_one():
    grey = camera()
    batch_x = np.stack([grey, grey, noisy(grey, 5, seed=1)])
    batch_y = np.stack([noisy(grey, 10), grey, np.flipud(grey)])
    got = ssim(batch_x, batch_y)
    expected = [reference_ssim(a, b, 255) for a, b in zip(batch_x, batch_y)]
    assert got.shape == (3,) and got.dtype == np.float64
    np.testing.assert_allclose(got, expected, rtol=0, atol=TOLERANCE)


def test_signed_integers_use_the_full_dtype_range_as_scikit_image_does():
    grey = camera().astype(np.int16) * 200 - 25000
    other = noisy(camera(), 12).astype(np.int16) * 200 - 25000
    expected = reference_ssim(grey, other, 65535)
    assert ssim(grey, other) == pytest.approx(expected, abs=TOLERANCE, rel=0)


def test_flat_bright_regions_show_the_float32_limit():
    # The kernel works in float32: where a window is nearly flat and bright, the variance
    # e11 - mu1**2 is a small difference of two numbers near 1 (in units of the data range),
    # whose rounding is large next to c2. The sky of the photograph is such a region; the
    # deviation from the float64 reference stays a few 1e-6 there.
    sky = camera()[:301, :177]
    other = noisy(camera(), 10)[:301, :177]
    expected = reference_ssim(sky, other, 255)
    assert ssim(sky, other) == pytest.approx(expected, abs=1e-5, rel=0)


def jpeg(image, quality):
    buffer = io.BytesIO()
    Image.fromarray(image).save(buffer, format="JPEG", quality=quality)
    return np.array(Image.open(buffer))


def flat(level, sigma, seed):
    rng = np.random.default_rng(seed)
    values = np.rint(np.full((128, 128), float(level)) + rng.normal(0, sigma, (128, 128)))
    return np.clip(values, 0, 255).astype(np.uint8)


# The bounds the README states, from benchmarks/skimage_agreement.py: JPEG-compressed
# photographs differ by up to 1.5e-5, bright, nearly flat images by up to 5e-5.
@pytest.mark.parametrize(("x", "y", "channel_axis", "bound"), [
    pytest.param(camera(), jpeg(camera(), 15), None, 1.5e-5, id="grey-jpeg-q15"),
    pytest.param(astronaut(), jpeg(astronaut(), 30), -1, 1.5e-5, id="colour-jpeg-q30"),
    pytest.param(flat(230, 0.6, 1), flat(230, 0.6, 2), None, 5e-5, id="bright-flat"),
])
def test_jpeg_and_bright_flat_images_stay_within_the_stated_bound(x, y, channel_axis, bound):
    expected = reference_ssim(x, y, 255, channel_axis=channel_axis)
    assert ssim(x, y, channel_axis=channel_axis) == pytest.approx(expected, abs=bound, rel=0)
