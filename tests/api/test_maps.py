"""SSIM maps: `ssim(..., full=True)` gives the value of `ssim` and the per-pixel terms that the
kernel sums (the engine's maps against the NumPy model are in tests/kernel/test_engine.py)."""

import numpy as np
import pytest
from skimage.metrics import structural_similarity

import api_model
import ssim_model
from korvane.structural import ms_ssim, ssim


@pytest.mark.parametrize("threads", [1, 2, None])
@pytest.mark.parametrize(("shape", "channel_axis"), [((300, 257), None), ((2, 90, 80), None),
                                                     ((170, 160, 3), -1), ((3, 150, 140), 0)],
                         ids=str)
def test_full_gives_the_same_value_and_the_map(rng, shape, channel_axis, threads):
    x = rng.integers(0, 256, shape, dtype=np.uint8)
    y = np.clip(x + rng.normal(0, 25, shape), 0, 255).astype(np.uint8)
    value, ssim_map = ssim(x, y, channel_axis=channel_axis, num_threads=threads, full=True)
    assert np.array_equal(value, ssim(x, y, channel_axis=channel_axis), equal_nan=True)
    taps = api_model.gaussian()
    planes1 = api_model.planes(x, 255.0, np.float32, channel_axis)
    planes2 = api_model.planes(y, 255.0, np.float32, channel_axis)
    expected = np.stack([np.multiply(*ssim_model.ssim_maps(p, q, taps, 1e-4, 9e-4))
                         for p, q in zip(planes1, planes2)])
    if channel_axis is not None:
        expected = np.moveaxis(expected, 0, channel_axis)
    else:
        expected = expected.reshape(shape[:-2] + expected.shape[-2:])
    assert ssim_map.dtype == np.float32 and ssim_map.shape == expected.shape
    np.testing.assert_array_equal(ssim_map.view(np.uint32), expected.view(np.uint32))


# The float32 map against scikit-image's float64 one, cropped to the valid region: per pixel
# the variances' float32 rounding next to c2 shows in flat windows. Measured on scikit-image's
# photographs with noise (sigma 20) and blur (sigma 2): at most 2.0e-4 and 5.7e-4.
SKIMAGE_BOUND = 1e-3


@pytest.mark.parametrize("distortion", ["noise", "blur"])
def test_full_map_against_scikit_image(distortion):
    import skimage.data
    import skimage.filters

    grey = skimage.data.camera()[:240, :300]
    if distortion == "noise":
        rng = np.random.default_rng(5)
        other = np.clip(grey + rng.normal(0, 20, grey.shape), 0, 255).astype(np.uint8)
    else:
        other = (skimage.filters.gaussian(grey, 2.0) * 255).astype(np.uint8)
    value, ssim_map = ssim(grey, other, full=True)
    ref_value, ref_map = structural_similarity(grey, other, data_range=255, full=True,
                                               gaussian_weights=True, sigma=1.5,
                                               use_sample_covariance=False)
    np.testing.assert_allclose(ssim_map, ref_map[5:-5, 5:-5], rtol=0, atol=SKIMAGE_BOUND)
    assert value == pytest.approx(ref_value, abs=1e-5)


def test_ms_ssim_offers_no_map():
    with pytest.raises(TypeError, match="full"):
        ms_ssim(np.zeros((200, 200), np.uint8), np.zeros((200, 200), np.uint8), full=True)
