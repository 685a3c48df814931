"""The engine's sums of squared differences are the model's bit for bit: for every sample type,
layout, byte order and mix of types, and for every thread count."""

import numpy as np
import pytest

import api_model
from korvane.structural._kernel import _ssim_engine as engine

THREADS = [1, 2, 3, 7, None]
DTYPES = ["?", "i1", "u1", "<i2", ">u2", "<u2", "<i4", ">i4", "<u4", ">i8", "<u8", "<f2", ">f2",
          "<f4", ">f4", "<f8", ">f8", "g"]


def samples(rng, dtype, shape):
    """Values over the whole range of integer types (their extremes included), spread floats."""
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return rng.random(shape) > 0.5
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        values = rng.integers(info.min, info.max, shape, dtype=dtype.newbyteorder("="),
                              endpoint=True)
        values.flat[:2] = [info.min, info.max]
        return values.astype(dtype)
    return rng.normal(0, 3000, shape).astype(dtype)


def engine_sums(x, y, image_planes, threads, squares32=False):
    sums = np.full(x.size // (image_planes * x.shape[-1] * x.shape[-2]) if x.size else 0, np.nan)
    engine.squared_error_sums(x, y, image_planes, threads, sums, squares32)
    return sums


def assert_bits(got, expected, err_msg=""):
    np.testing.assert_array_equal(got.view(np.uint64), expected.view(np.uint64), err_msg=err_msg)


def layouts(image):
    """(4, 2, 17, 23) images as the API hands them over: as they are, the channel axis moved,
    reversed rows and strided columns."""
    return {"contiguous": image, "channel axis moved": np.moveaxis(image, 1, 0),
            "reversed and strided": image[:, :, ::-1, ::2]}


@pytest.mark.parametrize("dtype", DTYPES)
def test_every_dtype_layout_and_byte_order(rng, dtype):
    x, y = samples(rng, dtype, (4, 2, 17, 23)), samples(rng, dtype, (4, 2, 17, 23))
    for (name, a), b in zip(layouts(x).items(), layouts(y).values()):
        expected = api_model.squared_error_sums(a, b, channel_axis=-3)
        for threads in (1, 3):
            assert_bits(engine_sums(a, b, a.shape[-3], threads), expected, err_msg=name)


# Pairs of types: exact integers of different signs and widths (the largest differences of
# 32-bit ones square beyond 64 bits), and integers against floats.
MIXED = [("u4", "i4"), ("u1", "i1"), ("u2", "i2"), ("?", "u1"), ("u1", "f4"), ("i8", "u1"),
         ("f2", "f8"), ("f2", "f4")]


@pytest.mark.parametrize(("x_type", "y_type"), MIXED, ids="-".join)
def test_images_of_different_dtypes(rng, x_type, y_type):
    x, y = samples(rng, x_type, (3, 19, 31)), samples(rng, y_type, (3, 19, 31))
    assert_bits(engine_sums(x, y, 1, 2), api_model.squared_error_sums(x, y))


def test_32_bit_extremes_are_exact():
    x = np.full((1, 3), 2**32 - 1, np.uint32)
    y = np.full((1, 3), -(2**31), np.int32)
    assert engine_sums(x, y, 1, 1)[0] == float(3 * (2**32 - 1 + 2**31) ** 2)


# (id, shape, image planes): one plane, batches of many small planes, colour, and planes big
# enough to be cut into many tasks.
SHAPES = [
    ("one plane", (37, 300), 1),
    ("1000 small planes", (1000, 8, 9), 1),
    ("colour images", (5, 3, 40, 33), 3),
    ("one image of many planes", (6, 90, 70), 6),
    ("big planes", (2, 1024, 1100), 1),
    ("tall narrow plane", (200000, 3), 1),
]


@pytest.mark.parametrize(("shape", "image_planes"), [s[1:] for s in SHAPES],
                         ids=[s[0] for s in SHAPES])
@pytest.mark.parametrize("dtype", ["u1", "i2", "f4", "f8"])
def test_every_thread_count_gives_the_models_bits(rng, dtype, shape, image_planes):
    x = samples(rng, dtype, shape)
    y = samples(rng, dtype, shape)
    as_images = (-1, image_planes, *shape[-2:])
    expected = api_model.squared_error_sums(x.reshape(as_images), y.reshape(as_images),
                                            channel_axis=-3)
    for threads in THREADS:
        assert_bits(engine_sums(x, y, image_planes, threads), expected, err_msg=str(threads))


@pytest.mark.parametrize("dtypes", [("f4", "f4"), ("f2", ">f4"), ("f2", "f2")], ids="-".join)
def test_float32_squares(rng, dtypes):
    x, y = samples(rng, dtypes[0], (2, 50, 61)), samples(rng, dtypes[1], (2, 50, 61))
    expected = api_model.squared_error_sums(x, y, squares32=True)
    assert_bits(engine_sums(x, y, 1, 3, squares32=True), expected)
    assert not np.array_equal(expected, api_model.squared_error_sums(x, y))


def test_no_planes_and_empty_rows():
    assert engine_sums(np.zeros((0, 4, 4)), np.zeros((0, 4, 4)), 1, 2).shape == (0,)
    sums = np.full(2, np.nan)
    engine.squared_error_sums(np.zeros((2, 0, 4)), np.zeros((2, 0, 4)), 1, 2, sums)
    assert sums.tolist() == [0.0, 0.0]


U8 = np.zeros((2, 4, 4), np.uint8)


@pytest.mark.parametrize(("args", "error", "message"), [
    ((U8, np.zeros((2, 4, 5), np.uint8), 1, 1, np.zeros(2)), ValueError, "same shape"),
    ((U8, np.zeros((4, 4), np.uint8), 1, 1, np.zeros(2)), ValueError, "same shape"),
    ((U8, U8, 3, 1, np.zeros(2)), ValueError, "divide the 2 planes"),
    ((U8, U8, 0, 1, np.zeros(2)), ValueError, "positive"),
    ((U8, U8, 1, 1, np.zeros(3)), ValueError, r"\(2,\)"),
    ((U8, U8, 1, 1, np.zeros(2, np.float32)), ValueError, "float64"),
    ((U8, U8, 1, 0, np.zeros(2)), ValueError, "num_threads"),
    ((U8, U8, 1, 1, np.zeros(2), True), ValueError, "float16 or float32"),
    ((np.zeros((4, 4), complex), np.zeros((4, 4), complex), 1, 1, np.zeros(1)), TypeError,
     "real numbers"),
    ((U8, U8), TypeError, "5 or 6 arguments"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_refusals(args, error, message):
    with pytest.raises(error, match=message):
        engine.squared_error_sums(*args)


@pytest.mark.parametrize("dtype", ["u1", ">u2", "<f4", ">f8"])
def test_ssim_sums_add_every_row_once_for_every_cut(rng, dtype):
    x, y = samples(rng, dtype, (2, 3, 57, 40)), samples(rng, dtype, (2, 3, 57, 40))
    expected = engine_sums(x, y, 3, 1)
    kernel = np.full(7, 1 / 7, np.float32)
    for threads in (1, 2, 7, None):
        for cut in (None, (1, 0, 0, 0, 0), (5, 0, 0, 0, 0), (50, 0, 0, 0, 0), (0, 4, 0, 0, 0)):
            errors = np.full(2, np.nan)
            engine.ssim_sums(x, y, 1.0, kernel, 1e-4, 9e-4, threads, np.empty((2, 6)), None, cut,
                             0, errors, 3)
            assert_bits(errors, expected, f"{threads} threads, cut {cut}")


def test_ssim_sums_refuse_errors_with_a_border():
    x = np.zeros((8, 8), np.uint8)
    with pytest.raises(ValueError, match="without a border"):
        engine.ssim_sums(x, x, 1.0, np.ones(3, np.float32), 0.1, 0.1, 1, np.empty((2, 1)), None,
                         None, 1, np.empty(1), 1)
