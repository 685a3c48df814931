"""psnr and mse: one value per image, bit for bit the model's for every dtype, batch, colour
layout and thread count; the drop-ins behave as scikit-image's functions, and their values lie
within the measured bound of its."""

import warnings

import numpy as np
import pytest
from skimage.metrics import mean_squared_error as skimage_mse
from skimage.metrics import peak_signal_noise_ratio as skimage_psnr

import api_model
from korvane.structural import mean_squared_error, mse, peak_signal_noise_ratio, psnr, ssim
from korvane.structural._api import ssim_and_mse

THREADS = [1, 2, 3, 7, None]
DTYPES = ["uint8", "uint16", "int8", "int16", "int32", "float16", "float32", "float64"]


def pair(rng, dtype, shape):
    """An image over its dtype's range (floats in [0, 1]) and a noisy copy."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        x = rng.random(shape)
        return x.astype(dtype), np.clip(x + rng.normal(0, 0.05, shape), 0, 1).astype(dtype)
    info = np.iinfo(dtype)
    x = rng.integers(info.min, info.max, shape, endpoint=True)
    noise = rng.normal(0, (int(info.max) - int(info.min)) / 20, shape)
    return x.astype(dtype), np.clip(x + noise, info.min, info.max).astype(dtype)


def data_range(dtype):
    dtype = np.dtype(dtype)
    return 1.0 if dtype.kind == "f" else float(int(np.iinfo(dtype).max) - int(np.iinfo(dtype).min))


def model_mse(x, y, channel_axis):
    batch = list(x.shape)
    channels = 1 if channel_axis is None else batch.pop(channel_axis)
    sums = api_model.squared_error_sums(x, y, channel_axis)
    means = sums / (channels * batch[-1] * batch[-2])
    return float(means[0]) if len(batch) == 2 else means.reshape(batch[:-2])


def assert_bits(got, expected, threads):
    np.testing.assert_array_equal(np.asarray(got).view(np.uint64),
                                  np.asarray(expected).view(np.uint64), err_msg=str(threads))


# (id, shape, channel_axis)
CASES = [
    ("one image", (61, 47), None),
    ("batch", (4, 30, 41), None),
    ("nested batch", (2, 3, 20, 21), None),
    ("colour last axis", (50, 40, 3), -1),
    ("colour first axis of a batch", (3, 2, 25, 31), 0),
    ("big enough for many tasks", (2, 700, 800), None),
]


@pytest.mark.parametrize(("shape", "channel_axis"), [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
@pytest.mark.parametrize("dtype", DTYPES)
def test_values_are_the_models_bits_for_every_thread_count(rng, dtype, shape, channel_axis):
    x, y = pair(rng, dtype, shape)
    expected_mse = model_mse(x, y, channel_axis)
    with np.errstate(divide="ignore"):
        expected_psnr = 10 * np.log10(data_range(dtype) ** 2 / np.asarray(expected_mse))
    if isinstance(expected_mse, float):
        expected_psnr = float(expected_psnr)
    # The image types' ranges are the default; wider integers and floats need theirs.
    image_type = dtype in ("uint8", "uint16", "int8", "int16")
    ranges = {} if image_type else {"data_range": data_range(dtype)}
    for threads in THREADS:
        got = mse(x, y, channel_axis=channel_axis, num_threads=threads)
        assert type(got) is type(expected_mse)
        assert_bits(got, expected_mse, threads)
        assert_bits(psnr(x, y, channel_axis=channel_axis, num_threads=threads, **ranges),
                    expected_psnr, threads)


def test_batch_values_are_each_images_own(rng):
    x, y = pair(rng, "uint8", (3, 2, 24, 20))
    values = psnr(x, y, channel_axis=1)
    for i in range(3):
        assert values[i] == psnr(np.moveaxis(x[i], 0, -1), np.moveaxis(y[i], 0, -1),
                                 channel_axis=-1)


def test_identical_images_give_inf_without_a_warning(rng):
    x, y = pair(rng, "uint8", (3, 20, 20))
    y[1] = x[1]
    values = psnr(x, y)  # warnings are errors in the suite
    assert values[1] == np.inf and np.isfinite(values[[0, 2]]).all()
    assert psnr(x[1], x[1]) == np.inf
    assert mse(x[1], x[1]) == 0.0


def test_integer_sums_are_exact_where_float64_sums_would_round():
    # Beside 2**54 float64 rounds each added 9 to 8: only the exact sum rounds to 2**54 + 28.
    x = np.array([[2**27, 3, 3, 3]], np.int32)
    y = np.zeros_like(x)
    assert mse(x, y) == float(2**54 + 27) / 4
    assert mse(x, y) != np.mean(x.astype(np.float64) ** 2)


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda: psnr(np.zeros((4, 4)), np.zeros((4, 4))), ValueError, "data_range is required"),
    (lambda: psnr(np.zeros((4, 4), np.int32), np.zeros((4, 4), np.int32)), ValueError,
     "data_range is required"),
    (lambda: psnr([[1, 2]], [[1, 3]]), ValueError, "data_range is required"),
    (lambda: psnr(np.zeros((4, 4), np.uint8), np.zeros((4, 4), np.int16)), ValueError,
     "pass data_range"),
    (lambda: psnr(np.zeros((4, 4)), np.zeros((4, 4)), data_range=0), ValueError,
     "positive and finite"),
    (lambda: psnr(np.zeros((4, 4)), np.zeros((4, 4)), data_range="1"), TypeError,
     "real number"),
    (lambda: mse(np.zeros((4, 4)), np.zeros((4, 5))), ValueError, "same shape"),
    (lambda: mse(np.zeros(4), np.zeros(4)), ValueError, "at least 2 axes"),
    (lambda: mse(np.zeros((4, 4), complex), np.zeros((4, 4), complex)), TypeError, "complex"),
    (lambda: mse(np.zeros((4, 0)), np.zeros((4, 0))), ValueError, "no pixels"),
    (lambda: mse(np.zeros((4, 4)), np.zeros((4, 4)), channel_axis=0), ValueError, "3 or more"),
    (lambda: mse(np.zeros((4, 4)), np.zeros((4, 4)), num_threads=0), ValueError, "num_threads"),
    (lambda: mse(np.zeros((4, 4)), np.zeros((4, 4)), num_threads=1.5), TypeError,
     "num_threads"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def outcome(function, *args, **kwargs):
    """What a call gives: its value (its repr, NaN included) or its exception, and the
    warnings it issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = repr(function(*args, **kwargs))
        except Exception as error:  # noqa: BLE001 - the exception is the outcome
            result = f"{type(error).__name__}: {error}"
    return result, [(type(w.message), str(w.message)) for w in caught]


ZEROS = np.zeros((4, 4))
SPOT = np.zeros((4, 4))
SPOT[0, 0] = 0.5

# Calls whose values are exact in both (sums of few small squares), their warnings and errors.
BEHAVIOURS = [
    ("uint8", (ZEROS.astype(np.uint8), (SPOT * 8).astype(np.uint8)), {}),
    ("identical", (ZEROS.astype(np.uint8), ZEROS.astype(np.uint8)), {}),
    ("int8 without negative values", (ZEROS.astype(np.int8), (SPOT * 8).astype(np.int8)), {}),
    ("int16 with negative values", (ZEROS.astype(np.int16) - 5, (SPOT * 8).astype(np.int16)),
     {}),
    ("int32", (ZEROS.astype(np.int32), (SPOT * 8).astype(np.int32)), {}),
    ("int64", (ZEROS.astype(np.int64), (SPOT * 8).astype(np.int64)), {}),
    ("bool", (ZEROS.astype(bool), (SPOT * 2).astype(bool)), {}),
    ("float in [0, 1]", (ZEROS, SPOT), {}),
    ("float in [-1, 1]", (ZEROS - 0.5, SPOT), {}),
    ("float beyond 1", (ZEROS + 2, SPOT), {}),
    ("float32 pair", (ZEROS.astype(np.float32), SPOT.astype(np.float32)), {}),
    ("float16 beyond 1", (ZEROS.astype(np.float16) + 2, SPOT), {}),
    ("mismatched dtypes", (ZEROS.astype(np.uint8), (SPOT * 8).astype(np.uint16)), {}),
    ("byte orders", (ZEROS.astype(">u2"), (SPOT * 8).astype("<u2")), {}),
    ("mismatched with data_range", (ZEROS, (SPOT * 8).astype(np.uint8)), {"data_range": 10}),
    ("data_range 0", (ZEROS, SPOT), {"data_range": 0}),
    ("negative data_range", (ZEROS, SPOT), {"data_range": -1}),
    ("data_range a string", (ZEROS, SPOT), {"data_range": "x"}),
    ("other shapes", (ZEROS, SPOT[:3]), {}),
    ("complex", (ZEROS + 1j, SPOT), {"data_range": 1}),
    ("complex without data_range", (ZEROS + 1j, SPOT), {}),
    ("one axis", (np.zeros(5, np.uint8), np.arange(5, dtype=np.uint8)), {}),
    ("no axis", (np.array(5, np.uint8), np.array(7, np.uint8)), {}),
    ("three axes", (np.zeros((2, 3, 4), np.uint8), np.ones((2, 3, 4), np.uint8)), {}),
    ("empty", (np.zeros(0, np.uint8), np.zeros(0, np.uint8)), {}),
    ("empty with data_range", (np.zeros((0, 3)), np.zeros((0, 3))), {"data_range": 1}),
    ("NaN", (np.full((2, 2), np.nan), ZEROS[:2, :2]), {"data_range": 1}),
    ("infinite against infinite", (np.full((1, 1), np.inf), np.full((1, 1), np.inf)),
     {"data_range": 1}),
    ("infinite against finite", (np.full((1, 1), -np.inf), np.zeros((1, 1))), {"data_range": 1}),
]


@pytest.mark.parametrize(("images", "options"), [b[1:] for b in BEHAVIOURS],
                         ids=[b[0] for b in BEHAVIOURS])
def test_drop_ins_behave_as_scikit_image(images, options):
    assert (outcome(peak_signal_noise_ratio, *images, **options)
            == outcome(skimage_psnr, *images, **options))
    assert outcome(mean_squared_error, *images) == outcome(skimage_mse, *images)


# scikit-image adds the squares in NumPy's pairwise order, the drop-in in its fixed order (or
# exactly); over 20 random pairs of up to 1100x1300 pixels per dtype the largest relative
# difference of the MSEs was 1.7e-15 (float16), and 0 for integers of up to 16 bits.
MSE_BOUND = 1e-14


@pytest.mark.parametrize("dtype", DTYPES)
def test_drop_ins_agree_with_scikit_image_within_the_bound(rng, dtype):
    x, y = pair(rng, dtype, (613, 1021))
    ours, theirs = mean_squared_error(x, y), skimage_mse(x, y)
    assert type(ours) is np.float64
    assert abs(ours - theirs) <= MSE_BOUND * theirs
    if np.dtype(dtype).itemsize <= 2 and np.dtype(dtype).kind in "iu":
        assert ours == theirs
    ours, theirs = peak_signal_noise_ratio(x, y), skimage_psnr(x, y)
    assert abs(ours - theirs) <= 1e-12


@pytest.mark.parametrize(("shape", "channel_axis"), [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
@pytest.mark.parametrize("dtype", DTYPES)
def test_ssim_and_mse_are_each_calls_own_bits(rng, dtype, shape, channel_axis):
    # The squared errors that the SSIM call adds as its passes read the rows: every row once,
    # whether the planes go whole or in bands, the rows below the last window too.
    x, y = pair(rng, dtype, shape)
    options = {"data_range": data_range(dtype), "channel_axis": channel_axis}
    expected_mse = model_mse(x, y, channel_axis)
    likes = [None, "ffmpeg"] if np.dtype(dtype).kind in "iu" and x.itemsize <= 2 else [None]
    for like in likes:
        expected_ssim = ssim(x, y, like=like, num_threads=1, **options)
        for threads in THREADS:
            got_ssim, got_mse = ssim_and_mse(x, y, like=like, num_threads=threads, **options)
            assert type(got_mse) is type(expected_mse)
            assert_bits(got_ssim, expected_ssim, (like, threads))
            assert_bits(got_mse, expected_mse, (like, threads))


def test_ssim_and_mse_in_float64_and_with_other_windows(rng):
    x, y = pair(rng, "float32", (3, 90, 70))
    for options in ({"precision": "float64"}, {"win_size": 7, "gaussian": False}):
        got_ssim, got_mse = ssim_and_mse(x, y, data_range=1.0, **options)
        assert_bits(got_ssim, ssim(x, y, data_range=1.0, **options), options)
        assert_bits(got_mse, model_mse(x, y, None), options)
