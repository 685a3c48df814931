"""ssim and ms_ssim with precision="float64": bit for bit the float64 NumPy model of the same
operations, for every thread count; the default float32 is untouched by it."""

import numpy as np
import pytest

import api_model
import ssim_model
from kernel_checks import assert_same_bits
from korvane.structural import ms_ssim, ssim


def float64_means(planes1, planes2, taps, c1, c2):
    """Map means of the float64 model on whole planes."""
    sums = ssim_model.plane_sums(planes1, planes2, taps.astype(np.float64), c1, c2, np.float64)
    out = (planes1.shape[1] - len(taps) + 1) * (planes1.shape[2] - len(taps) + 1)
    return np.array(sums) / out


def float64_window(taps, sigma=1.5):
    offsets = np.arange(taps) - (taps - 1) / 2
    window = np.exp(-0.5 * (offsets / sigma) ** 2)
    return window / window.sum()


@pytest.mark.parametrize(("dtype", "shape", "channel_axis"), [
    (np.uint8, (70, 90), None), (np.uint16, (3, 64, 50), None), (np.float32, (40, 45, 3), -1),
], ids=str)
def test_float64_ssim_is_the_float64_model(rng, dtype, shape, channel_axis):
    x = (rng.random(shape) * 200).astype(dtype)
    y = (x + rng.normal(0, 20, shape)).clip(0, 255).astype(dtype)
    planes1 = api_model.planes(x, 255.0, np.float64, channel_axis)
    planes2 = api_model.planes(y, 255.0, np.float64, channel_axis)
    per_plane = float64_means(planes1, planes2, float64_window(11), 1e-4, 9e-4)[0]
    if channel_axis is not None:
        want = per_plane.mean()
    else:
        want = per_plane.reshape(shape[:-2]) if len(shape) > 2 else per_plane[0]
    for threads in (1, 3, None):
        got = ssim(x, y, data_range=255, channel_axis=channel_axis, num_threads=threads,
                   precision="float64")
        assert_same_bits(np.atleast_1d(got), np.atleast_1d(want))


def test_float64_ms_ssim_is_the_float64_model(rng):
    x = rng.integers(0, 256, (2, 170, 180)).astype(np.uint8)
    y = (x + rng.normal(0, 15, x.shape)).clip(0, 255).astype(np.uint8)
    planes1 = api_model.planes(x, 255.0, np.float64)
    planes2 = api_model.planes(y, 255.0, np.float64)
    weights = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)
    score = np.ones(2)
    for scale, weight in enumerate(weights):
        if scale:
            planes1, planes2 = api_model.halve(planes1), api_model.halve(planes2)
        l_cs, cs = float64_means(planes1, planes2, float64_window(11), 1e-4, 9e-4)
        score *= np.maximum(l_cs if scale == len(weights) - 1 else cs, 0.0) ** weight
    for threads in (1, 4, None):
        assert_same_bits(ms_ssim(x, y, num_threads=threads, precision="float64"), score)


def test_float64_map_and_value(rng):
    x = rng.integers(0, 256, (50, 60)).astype(np.uint8)
    y = rng.integers(0, 256, (50, 60)).astype(np.uint8)
    value, ssim_map = ssim(x, y, full=True, precision="float64")
    assert ssim_map.dtype == np.float64 and ssim_map.shape == (40, 50)
    assert value == ssim(x, y, precision="float64") != ssim(x, y)
    assert ssim(x, y, full=True)[1].dtype == np.float32


@pytest.mark.parametrize("precision", ["float16", "double", np.float64, None])
def test_precision_must_be_named(precision):
    x = np.zeros((16, 16), np.uint8)
    with pytest.raises(ValueError, match='precision must be "float32" or "float64"'):
        ssim(x, x, precision=precision)
    with pytest.raises(ValueError, match='precision must be "float32" or "float64"'):
        ms_ssim(np.zeros((161, 161), np.uint8), np.zeros((161, 161), np.uint8),
                precision=precision)
