"""The engine's libvmaf SSIM and MS-SSIM (libvmaf_ssim, libvmaf_ms_ssim) are the NumPy model's
bit for bit: 8-, 10- and 12-bit samples (and the other integers the API lets through), odd and
even sides, every downsampling factor, every layout, every thread count and band of rows, and
batches of planes in one call."""

import numpy as np
import pytest

import libvmaf_model
from kernel_checks import caller_layouts
from korvane.structural._kernel import _ssim_engine as engine

K1, K2 = 0.01, 0.03
C1, C2 = (K1 * 255.0) ** 2, (K2 * 255.0) ** 2


def pair(rng, dtype, shape, bits):
    """Samples of `bits` bits over the whole range (its extremes included) and a distorted copy
    near them, so that windows of every contrast occur; flat rows give clamped variances."""
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return rng.random(shape) > 0.5, rng.random(shape) > 0.5
    low, high = (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1) if dtype.kind == "i" else (0, 2**bits - 1)
    x = rng.integers(low, high, shape, endpoint=True)
    x.flat[:2] = [low, high]
    x[..., 3, :] = high // 2
    y = np.clip(x + rng.integers(-(2 ** (bits - 3)), 2 ** (bits - 3), shape), low, high)
    y[..., 3, :] = high // 2
    return x.astype(dtype), y.astype(dtype)


def ssim_values(x, y, bits, factor, threads=None, band_rows=0):
    values = np.full(x.size // (x.shape[-1] * x.shape[-2]), np.nan)
    engine.libvmaf_ssim(x, y, factor, 2.0 ** (bits - 8), C1, C2, threads, values, band_rows)
    return values


def ms_means(x, y, bits, threads=None, band_rows=0):
    means = np.full((5, 3, x.size // (x.shape[-1] * x.shape[-2])), np.nan)
    engine.libvmaf_ms_ssim(x, y, 2.0 ** (bits - 8), C1, C2, threads, means, band_rows)
    return means


def planes(a):
    return a.reshape(-1, *a.shape[-2:])


def model_ssim(x, y, bits, factor):
    return libvmaf_model.plane_ssim(planes(x), planes(y), K1, K2, bits, factor)


def model_ms(x, y, bits):
    return libvmaf_model.ms_terms(planes(x), planes(y), K1, K2, bits)


def assert_bits(got, expected, err_msg=""):
    np.testing.assert_array_equal(got.view(np.uint64), expected.view(np.uint64), err_msg=err_msg)


# (id, x dtype, y dtype, bits, (planes, H, W), factor): every factor on sides of both parities.
SSIM_CASES = [
    ("u8 factor 1", "u1", "u1", 8, (3, 30, 41), 1),
    ("u8 factor 2, odd sides", "u1", "u1", 8, (2, 45, 67), 2),
    ("u8 factor 2, even sides", "u1", "u1", 8, (2, 46, 64), 2),
    ("u8 factor 3, odd height", "u1", "u1", 8, (2, 67, 72), 3),
    ("u8 factor 4, odd width", "u1", "u1", 8, (1, 88, 93), 4),
    ("u8 factor 5", "u1", "u1", 8, (1, 57, 60), 5),
    ("10-bit factor 1", "<u2", "<u2", 10, (2, 23, 35), 1),
    ("10-bit factor 3, odd sides", "<u2", "<u2", 10, (2, 67, 71), 3),
    ("12-bit factor 2, swapped bytes", ">u2", ">u2", 12, (2, 51, 48), 2),
    ("12-bit factor 4", "<u2", ">u2", 12, (1, 89, 100), 4),
    ("16-bit factor 2", "<u2", "<u2", 16, (2, 40, 43), 2),
    ("int8", "i1", "i1", 8, (2, 31, 29), 2),
    ("int16 10-bit", "<i2", "<i2", 10, (2, 25, 27), 1),
    ("bools", "?", "?", 8, (2, 24, 22), 2),
    ("u8 against 10-bit", "u1", "<u2", 8, (2, 24, 22), 1),
]


@pytest.mark.parametrize(("x_type", "y_type", "bits", "shape", "factor"),
                         [c[1:] for c in SSIM_CASES], ids=[c[0] for c in SSIM_CASES])
def test_ssim_is_the_models(rng, x_type, y_type, bits, shape, factor):
    x, _ = pair(rng, x_type, shape, bits)
    _, y = pair(rng, y_type, shape, bits)
    assert_bits(ssim_values(x, y, bits, factor), model_ssim(x, y, bits, factor))


# (id, dtype, bits, (planes, H, W)): the least sides, odd ones, a 4-D batch.
MS_CASES = [
    ("u8 least sides", "u1", 8, (2, 161, 161)),
    ("u8 odd and even", "u1", 8, (2, 177, 190)),
    ("10-bit odd sides", "<u2", 10, (2, 179, 163)),
    ("12-bit swapped bytes", ">u2", 12, (1, 170, 181)),
    ("int8", "i1", 8, (1, 165, 168)),
    ("4-D batch", "u1", 8, (2, 2, 161, 166)),
]


@pytest.mark.parametrize(("dtype", "bits", "shape"), [c[1:] for c in MS_CASES],
                         ids=[c[0] for c in MS_CASES])
def test_ms_ssim_is_the_models(rng, dtype, bits, shape):
    x, y = pair(rng, dtype, shape, bits)
    expected = model_ms(x, y, bits)
    assert_bits(ms_means(x, y, bits), expected)
    # The score of the model's means is the API's: NaN only where a mean structure is negative.
    scores = libvmaf_model.ms_score(expected)
    assert np.isnan(scores).tolist() == (expected[:, 1] < 0).any(axis=0).tolist()


def test_identical_and_anticorrelated_planes(rng):
    # Identical planes: every term 1 (flat windows included); negated ones: structure below 0
    # at the finest scale.
    x, _ = pair(rng, "u1", (1, 170, 170), 8)
    y = (255 - x).astype(np.uint8)
    both, flips = np.concatenate([x, x]), np.concatenate([x, y])
    means = ms_means(both, flips, 8)
    assert_bits(means, model_ms(both, flips, 8))
    np.testing.assert_allclose(means[:, :, 0], 1.0, rtol=0, atol=1e-12)
    assert means[0, 1, 1] < 0


@pytest.mark.parametrize(("dtype", "bits"), [("u1", 8), ("<u2", 10)])
def test_every_layout_gives_the_same_bits(rng, dtype, bits):
    x, y = pair(rng, dtype, (2, 3, 162, 165), bits)
    ssim_expected, ms_expected = model_ssim(x, y, bits, 2), model_ms(x, y, bits)
    for (name, a), (_, b) in zip(caller_layouts(x), caller_layouts(y)):
        assert_bits(ssim_values(a, b, bits, 2), ssim_expected, name)
        assert_bits(ms_means(a, b, bits), ms_expected, name)


@pytest.mark.parametrize(("dtype", "bits"), [("u1", 8), ("<u2", 10), ("<u2", 12)])
def test_every_thread_count_and_band_gives_the_same_bits(rng, dtype, bits):
    x, y = pair(rng, dtype, (2, 203, 170), bits)
    expected = {f: model_ssim(x, y, bits, f) for f in (1, 3)}
    ms_expected = model_ms(x, y, bits)
    for threads in (1, 2, 3, None):
        for band_rows in (0, 1, 2, 5, 16, 97, 500):
            where = f"{threads} threads, bands of {band_rows}"
            for f, values in expected.items():
                assert_bits(ssim_values(x, y, bits, f, threads, band_rows), values, where)
            assert_bits(ms_means(x, y, bits, threads, band_rows), ms_expected, where)


def test_a_large_batch_in_one_call(rng):
    # More planes than MS-SSIM holds the coarser scales of at once, and than threads.
    x, y = pair(rng, "u1", (40, 161, 162), 8)
    ms_expected = model_ms(x, y, 8)
    for threads in (1, None):
        assert_bits(ms_means(x, y, 8, threads), ms_expected)
        assert_bits(ssim_values(x, y, 8, 1, threads), model_ssim(x, y, 8, 1))


def test_an_empty_batch_gives_no_values():
    empty = np.zeros((0, 2, 170, 170), np.uint8)
    assert ssim_values(empty, empty, 8, 2).shape == (0,)
    assert ms_means(empty, empty, 8).shape == (5, 3, 0)


U8 = np.zeros((1, 161, 161), np.uint8)


# (id, function, images, extra arguments, output, error, words)
REFUSALS = [
    ("shapes differ", "ssim", (U8, U8[:, :, :160]), {}, np.empty(1), ValueError, "same shape"),
    ("floats", "ssim", (U8.astype(np.float32),) * 2, {}, np.empty(1), TypeError,
     "integers of up to 2 bytes"),
    ("32-bit integers", "ms", (U8.astype(np.int32),) * 2, {}, np.empty((5, 3, 1)), TypeError,
     "integers of up to 2 bytes"),
    ("factor 0", "ssim", (U8, U8), {"factor": 0}, np.empty(1), ValueError, "at least 1"),
    ("window misses the downsampled planes", "ssim", (U8, U8), {"factor": 20}, np.empty(1),
     ValueError, "does not fit"),
    ("scale 0", "ssim", (U8, U8), {"scale": 0.0}, np.empty(1), ValueError, "scale must be"),
    ("values of another batch", "ssim", (U8, U8), {}, np.empty(2), ValueError,
     r"values must have the shape \(1,\)"),
    ("float32 values", "ssim", (U8, U8), {}, np.empty(1, np.float32), ValueError,
     "C-contiguous float64"),
    ("sides under 161", "ms", (U8[:, :160], U8[:, :160]), {}, np.empty((5, 3, 1)), ValueError,
     "at least 161"),
    ("means of 4 scales", "ms", (U8, U8), {}, np.empty((4, 3, 1)), ValueError,
     r"means must have the shape \(5, 3, 1,\)"),
]


@pytest.mark.parametrize(("function", "images", "extra", "output", "error", "words"),
                         [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals(function, images, extra, output, error, words):
    scale = extra.get("scale", 1.0)
    with pytest.raises(error, match=words):
        if function == "ssim":
            engine.libvmaf_ssim(*images, extra.get("factor", 1), scale, C1, C2, 1, output, 0)
        else:
            engine.libvmaf_ms_ssim(*images, scale, C1, C2, 1, output, 0)
