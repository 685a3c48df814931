"""The engine's FFmpeg SSIM (block_ssim) is the model's bit for bit, for every sample type,
byte order, layout and mix of types, every thread count and every band of rows; its squared
errors, read with the same samples, are squared_error_sums' bits."""

import numpy as np
import pytest

import api_model
from kernel_checks import caller_layouts
from korvane.structural._kernel import _ssim_engine as engine

K1, K2 = 0.01, 0.03


def samples(rng, dtype, shape):
    """Values over the whole range of the type, its extremes included."""
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return rng.random(shape) > 0.5
    info = np.iinfo(dtype)
    values = rng.integers(info.min, info.max, shape, dtype=dtype.newbyteorder("="),
                          endpoint=True)
    values.flat[:2] = [info.min, info.max]
    return values.astype(dtype)


def engine_values(x, y, peak, threads=None, band_rows=0, errors=None, image_planes=1):
    c1, c2 = K1 * K1 * peak * peak * 64, K2 * K2 * peak * peak * 64 * 63
    values = np.full(x.size // (x.shape[-1] * x.shape[-2]), np.nan)
    one_byte = x.dtype.itemsize == 1 and y.dtype.itemsize == 1
    engine.block_ssim(x, y, c1, c2, one_byte, threads, values, band_rows, errors, image_planes)
    return values


def model_values(x, y, peak):
    h, w = x.shape[-2:]
    a, b = x.reshape(-1, h, w), y.reshape(-1, h, w)
    one_byte = x.dtype.itemsize == 1 and y.dtype.itemsize == 1
    return api_model.ffmpeg_plane_ssim(a, b, K1, K2, peak, one_byte)


def assert_bits(got, expected, err_msg=""):
    np.testing.assert_array_equal(got.view(np.uint64), expected.view(np.uint64), err_msg=err_msg)


# (x dtype, y dtype): unsigned, signed and bools, both byte orders, mixed types.
TYPES = [("u1", "u1"), ("i1", "i1"), ("<u2", "<u2"), (">u2", ">u2"), ("<i2", ">i2"),
         ("?", "?"), ("u1", "<u2"), ("?", "u1"), ("i1", "u1")]


@pytest.mark.parametrize(("x_type", "y_type"), TYPES, ids=lambda t: t)
@pytest.mark.parametrize(("height", "width"), [(8, 8), (45, 67), (20, 24), (37, 123), (64, 81)],
                         ids=lambda s: str(s))
def test_values_are_the_models(rng, x_type, y_type, height, width):
    x = samples(rng, x_type, (3, height, width))
    y = samples(rng, y_type, (3, height, width))
    peak = 65535.0 if max(x.itemsize, y.itemsize) == 2 else 255.0
    assert_bits(engine_values(x, y, peak), model_values(x, y, peak))


def test_similar_images_over_the_whole_range(rng):
    # Near-identical 16-bit images make the largest sums and the least cancelling.
    x = samples(rng, "<u2", (2, 40, 52))
    y = np.clip(x.astype(np.int64) + rng.integers(-3, 4, x.shape), 0, 65535).astype("<u2")
    assert_bits(engine_values(x, y, 65535.0), model_values(x, y, 65535.0))


def test_video_depths_with_some_larger_samples(rng):
    # 10- and 12-bit samples take other sums than full-range ones: some groups of columns of a
    # row one way, the others the other, the last columns of a row as full-range ones.
    x = rng.integers(0, 4096, (2, 45, 123)).astype("<u2")
    y = np.clip(x + rng.integers(-20, 20, x.shape), 0, 4095).astype("<u2")
    x[0, 5, 17], x[0, 20, 70], y[1, 9, 33], y[1, 30, 100] = 4096, 4095, 65535, 4096
    assert_bits(engine_values(x, y, 4095.0), model_values(x, y, 4095.0))


@pytest.mark.parametrize("dtype", ["u1", "<u2", ">i2"])
def test_every_layout_gives_the_same_bits(rng, dtype):
    x, y = samples(rng, dtype, (4, 3, 29, 61)), samples(rng, dtype, (4, 3, 29, 61))
    peak = 255.0 if np.dtype(dtype).itemsize == 1 else 65535.0
    expected = model_values(x, y, peak)
    for (name, a), (_, b) in zip(caller_layouts(x), caller_layouts(y)):
        assert_bits(engine_values(a, b, peak), expected, name)


@pytest.mark.parametrize("dtype", ["u1", "<u2"])
def test_every_thread_count_and_band_gives_the_same_bits(rng, dtype):
    x, y = samples(rng, dtype, (2, 203, 97)), samples(rng, dtype, (2, 203, 97))
    expected = model_values(x, y, 255.0)
    for threads in (1, 2, 3, 7, None):
        for band_rows in (0, 1, 2, 5, 49, 50, 51):
            got = engine_values(x, y, 255.0, threads, band_rows)
            assert_bits(got, expected, f"{threads} threads, bands of {band_rows}")


@pytest.mark.parametrize(("x_type", "y_type"), [("u1", "u1"), ("<u2", ">u2"), ("i1", "<i2"),
                                                ("?", "?")], ids=lambda t: t)
@pytest.mark.parametrize(("height", "width"), [(8, 8), (203, 97), (43, 66)],
                         ids=lambda s: str(s))
def test_squared_errors_are_squared_error_sums(rng, x_type, y_type, height, width):
    # Rows and columns beyond the last whole block count towards the errors too.
    x = samples(rng, x_type, (2, 3, height, width))
    y = samples(rng, y_type, (2, 3, height, width))
    expected = np.empty(2)
    engine.squared_error_sums(x, y, 3, 1, expected)
    for threads, band_rows in ((1, 0), (None, 0), (3, 1), (7, 13)):
        errors = np.full(2, np.nan)
        engine_values(x, y, 255.0, threads, band_rows, errors, 3)
        assert_bits(errors, expected)


U8 = np.zeros((8, 8), np.uint8)


@pytest.mark.parametrize(("images", "outputs", "error", "message"), [
    ((U8, U8[:, :7]), (np.empty(1), None, 1), ValueError, "same shape"),
    ((U8[:7], U8[:7]), (np.empty(1), None, 1), ValueError, "8x8"),
    ((U8.astype(np.int32),) * 2, (np.empty(1), None, 1), TypeError, "up to 2 bytes"),
    ((U8.astype(np.float16),) * 2, (np.empty(1), None, 1), TypeError, "up to 2 bytes"),
    ((U8, U8), (np.empty(2), None, 1), ValueError, "values must have the shape"),
    ((U8, U8), (np.empty(1), np.empty(2), 1), ValueError, "one value per image"),
    ((np.zeros((3, 8, 8), np.uint8),) * 2, (np.empty(3), None, 2), ValueError, "divide"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_refusals(images, outputs, error, message):
    values, errors, image_planes = outputs
    with pytest.raises(error, match=message):
        engine.block_ssim(*images, 1.0, 1.0, True, 1, values, 0, errors, image_planes)
