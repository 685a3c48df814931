"""Argument checking, layouts of inputs and results, and thread-count independence."""

import re
import tracemalloc

import numpy as np
import pytest
from skimage.metrics import structural_similarity

from korvane.structural import ms_ssim, ssim

SEED = 11


@pytest.fixture
def pair():
    rng = np.random.default_rng(SEED)
    x = rng.integers(0, 256, (40, 48), dtype=np.uint8)
    y = np.clip(x + rng.normal(0, 20, x.shape), 0, 255).astype(np.uint8)
    return x, y


U8 = np.zeros((20, 20), np.uint8)
F64 = np.zeros((20, 20))
U8_161 = np.zeros((161, 161), np.uint8)
F64_161 = np.zeros((161, 161))

BOTH = [
    ("shape-mismatch", (U8, np.zeros((20, 21), np.uint8)), {}, ValueError,
     r"same shape, got \(20, 20\) and \(20, 21\)"),
    ("complex", (U8.astype(complex), U8.astype(complex)), {}, TypeError, "x is complex"),
    ("strings", (U8.astype(str), U8.astype(str)), {}, TypeError, r"real numbers, got dtype <U\d"),
    ("one-axis", (U8[0], U8[0]), {}, ValueError, r"at least 2 axes.*\(20,\)"),
    ("float-no-range", (F64, F64), {}, ValueError, "data_range is required for floating-point"),
    ("nan-range", (F64, F64), {"data_range": float("nan")}, ValueError, "data_range is NaN"),
    ("zero-range", (F64, F64), {"data_range": 0}, ValueError, "positive and finite, got 0.0"),
    ("inf-range", (F64, F64), {"data_range": float("inf")}, ValueError, "positive and finite"),
    ("text-range", (F64, F64), {"data_range": "255"}, TypeError, "data_range must be a real"),
    ("mixed-ints", (U8, U8.astype(np.uint16)), {}, ValueError, "uint8 and y is uint16"),
    ("lists-no-range", (U8.tolist(), U8.tolist()), {}, ValueError,
     "data_range is required for x given as a list of Python numbers"),
    ("array-and-tuple", (U8, tuple(map(tuple, U8.tolist()))), {}, ValueError,
     "data_range is required for y given as a tuple"),
    *((f"{t.__name__}-no-range", (U8.astype(t), U8.astype(t)), {}, ValueError,
       rf"required for wide integer images \({t.__name__}\)")
      for t in (np.int32, np.uint32, np.int64, np.uint64)),
    # The values are looked at last, after every argument check: images that MS-SSIM can take.
    ("tiny-range", (U8_161 + 255, U8_161), {"data_range": 1e-17}, ValueError,
     r"x holds values up to 255 in magnitude, more than 2\*\*62 times data_range=1e-17"),
    ("tiny-range-float", (F64_161, F64_161 - 1e300), {"data_range": 1.0}, ValueError,
     r"y holds values up to 1e\+300 .* cannot be computed in float32"),
    ("wide-int-beyond-range", (np.full((161, 161), -2**63), U8_161.astype(np.int64)),
     {"data_range": 1.0}, ValueError, r"x holds values up to 9\.22337e\+18"),
    ("even-window", (U8, U8), {"win_size": 8}, ValueError, "odd and positive, got 8"),
    ("float-window", (U8, U8), {"win_size": 7.0}, TypeError, "win_size must be an integer"),
    ("zero-sigma", (U8, U8), {"sigma": 0.0}, ValueError, "sigma must be positive"),
    ("negative-k1", (U8, U8), {"k1": -0.01}, ValueError, "k1 must be non-negative"),
    ("zero-threads", (U8, U8), {"num_threads": 0}, ValueError, "num_threads must be between 1"),
    ("bool-threads", (U8, U8), {"num_threads": True}, TypeError, "num_threads must be an int"),
    ("axis-out-of-range", (U8[None], U8[None]), {"channel_axis": 3}, ValueError,
     r"channel_axis=3 is out of range"),
    ("axis-on-2d", (U8, U8), {"channel_axis": -1}, ValueError, "need 3 or more axes"),
    ("axis-not-int", (U8[None], U8[None]), {"channel_axis": "c"}, TypeError,
     "channel_axis must be an integer"),
]


@pytest.mark.parametrize("metric", [ssim, ms_ssim], ids=["ssim", "ms_ssim"])
@pytest.mark.parametrize(("args", "options", "error", "message"),
                         [pytest.param(*case[1:], id=case[0]) for case in BOTH])
def test_bad_arguments_are_refused_with_a_clear_message(metric, args, options, error, message):
    with pytest.raises(error, match=message):
        metric(*args, **options)


@pytest.mark.parametrize(("metric", "args", "options", "message"), [
    pytest.param(ssim, (U8[:8], U8[:8]), {}, "images of 20x8 pixels are smaller than the 11x11 "
                 "window", id="ssim-window-too-large"),
    pytest.param(ssim, (np.zeros((20, 8, 3), np.uint8),) * 2, {},
                 r"3x8 pixels .* pass channel_axis=-1", id="ssim-colour-hint"),
    pytest.param(ssim, (np.zeros((4, 20, 30, 3), np.uint8),) * 2, {},
                 r"3x30 pixels are smaller than the 11x11 window: if the last axis holds colour "
                 r"channels, pass channel_axis=-1; else pass a smaller odd win_size$",
                 id="ssim-stack-of-colour-images"),
    pytest.param(ms_ssim, (np.zeros((2, 200, 200, 4), np.uint8),) * 2, {},
                 r"got 4x200: if the last axis holds colour channels, pass channel_axis=-1",
                 id="ms-ssim-stack-of-colour-images"),
    pytest.param(ms_ssim, (U8, U8), {"weights": ()}, "non-empty sequence", id="no-weights"),
    pytest.param(ms_ssim, (U8, U8), {"weights": (0.5, -0.5)}, "non-negative", id="neg-weight"),
    pytest.param(ms_ssim, (U8, U8), {}, r"5 scales and a 11x11 window needs images of at "
                 r"least 161x161 pixels, got 20x20", id="ms-too-small"),
])
def test_window_and_scale_limits(metric, args, options, message):
    with pytest.raises(ValueError, match=message):
        metric(*args, **options)


def test_two_scales_fit_thirteen_pixels():
    image = np.random.default_rng(SEED).integers(0, 256, (13, 13), dtype=np.uint8)
    assert ms_ssim(image, image, weights=(0.5, 0.5), win_size=7) == pytest.approx(1.0)
    with pytest.raises(ValueError, match="at least 13x13 pixels, got 13x12"):
        ms_ssim(image[:12], image[:12], weights=(0.5, 0.5), win_size=7)


@pytest.mark.parametrize("metric", [ssim, ms_ssim], ids=["ssim", "ms_ssim"])
def test_result_layouts(metric, pair):
    x, y = (np.tile(a, (5, 5)) for a in pair)  # 200x240, large enough for five scales
    single = metric(x, y)
    assert type(single) is float
    batch = metric(np.stack([x, y, x]), np.stack([y, y, x]))
    assert batch.shape == (3,) and batch.dtype == np.float64
    assert batch[0] == single  # each plane's sums do not depend on the others
    assert batch[1] == metric(y, y) and batch[2] == metric(x, x)
    grid = metric(np.stack([x, y, x, y]).reshape(2, 2, *x.shape),
                  np.stack([y, y, x, x]).reshape(2, 2, *x.shape))
    assert grid.shape == (2, 2) and grid[0, 0] == single
    colour = metric(np.stack([x, y, x], axis=-1), np.stack([y, y, x], axis=-1), channel_axis=-1)
    assert colour == pytest.approx(np.mean(batch), abs=1e-15)
    colour_batch = metric(np.stack([x, y, x], axis=-1)[None].repeat(2, 0),
                          np.stack([y, y, x], axis=-1)[None].repeat(2, 0), channel_axis=3)
    assert colour_batch.shape == (2,) and colour_batch[0] == colour
    empty = metric(np.zeros((0,) + x.shape, np.uint8), np.zeros((0,) + x.shape, np.uint8))
    assert empty.shape == (0,)


@pytest.mark.parametrize("metric", [ssim, ms_ssim], ids=["ssim", "ms_ssim"])
def test_thread_counts_give_identical_bits(metric, pair):
    x, y = (np.tile(a, (5, 5)) for a in pair)
    values = {metric(x, y, num_threads=n) for n in (1, 2, 3, 7, None)}
    assert len(values) == 1


def test_integer_defaults_and_array_likes(pair):
    x, y = pair
    assert ssim(x, y) == ssim(x, y, data_range=255)
    signed = (x.astype(np.int16) - 128).astype(np.int8), (y.astype(np.int16) - 128).astype(np.int8)
    assert ssim(*signed) == ssim(*signed, data_range=255)  # int8 spans -128..127
    assert ssim(x.tolist(), y.tolist(), data_range=255) == ssim(x, y)
    assert ssim(memoryview(x), memoryview(y)) == ssim(x, y)  # buffers bring their type
    assert ssim([x, x], [y, x]).tolist() == [ssim(x, y), 1.0]  # a list of uint8 images
    assert ssim((x > 127).tolist(), (y > 127).tolist()) == ssim(x > 127, y > 127)
    assert ssim(x > 127, y > 127) == ssim((x > 127).astype(np.uint8), (y > 127).astype(np.uint8),
                                          data_range=1)


@pytest.mark.parametrize("metric", [ssim, ms_ssim], ids=["ssim", "ms_ssim"])
@pytest.mark.parametrize("dtype", [">u2", ">i2", "<u2", ">u1"])
def test_byte_order_keeps_the_default_data_range(metric, pair, dtype):
    """Big-endian 16-bit samples (netpbm, FITS, tifffile) default to the range of their type,
    and give the native-order value, also against a native-order copy."""
    x, y = (np.tile(a.astype(np.uint16) * 200, (5, 5)) for a in pair)
    native = np.dtype(dtype).newbyteorder("=")
    if native.kind == "i":
        x, y = x // 2, y // 2
    if native.itemsize == 1:
        x, y = x // 256, y // 256
    expected = metric(x.astype(native), y.astype(native))
    assert metric(x.astype(dtype), y.astype(dtype)) == expected
    assert metric(x.astype(dtype), y.astype(native)) == expected
    assert expected == metric(x.astype(native), y.astype(native),
                              data_range=float(np.iinfo(native).max - np.iinfo(native).min))


@pytest.mark.parametrize("metric", [ssim, ms_ssim], ids=["ssim", "ms_ssim"])
@pytest.mark.parametrize("where", [(0, 0), (-1, -1), (-1, 0)], ids=["first", "last", "last-row"])
def test_a_value_beyond_the_span_anywhere_in_the_batch_is_refused(metric, where):
    """The peak check looks at every sample, the last row of the last plane included."""
    x = np.zeros((3, 161, 170))
    x[where[0], where[1], 5] = 1e30
    with pytest.raises(ValueError, match=r"x holds values up to 1e\+30 in magnitude"):
        metric(x, np.zeros_like(x), data_range=1.0)


def test_strided_and_read_only_inputs(pair):
    x, y = (np.tile(a, (2, 2)) for a in pair)
    x.flags.writeable = False
    assert ssim(x[::2, 1::2], y[::2, 1::2]) == ssim(x[::2, 1::2].copy(), y[::2, 1::2].copy())
    assert ssim(x.T, y.T) == ssim(np.ascontiguousarray(x.T), np.ascontiguousarray(y.T))


def test_extreme_data_ranges_neither_overflow_nor_underflow(pair):
    x, y = (a.astype(np.float64) / 255.0 for a in pair)
    expected = ssim(x, y, data_range=1.0)
    for scale in (1e30, 1e-30):
        assert ssim(x * scale, y * scale, data_range=scale) == pytest.approx(expected, abs=1e-7)
    big = (x * 2.0**63).astype(np.uint64), (y * 2.0**63).astype(np.uint64)
    assert ssim(*big, data_range=2.0**63) == pytest.approx(expected, abs=1e-7)


@pytest.mark.parametrize("scale", [2.0**61, 2.0**62], ids=["2**61", "2**62"])
def test_values_far_beyond_the_data_range_up_to_the_limit_give_numbers(pair, scale):
    # The limit is where the float32 squares could overflow: up to it, SSIM is that of the
    # float64 model with the same tiny constants, never NaN.
    x, y = (a.astype(np.float64) for a in pair)
    tiny = 255.0 / scale
    expected = structural_similarity(x, y, data_range=tiny, gaussian_weights=True, sigma=1.5,
                                     use_sample_covariance=False)
    assert ssim(x, y, data_range=tiny) == pytest.approx(expected, abs=1e-5)
    assert np.isnan(ssim(np.full_like(x, np.inf), y, data_range=tiny))  # infinities: not refused



def peak_bytes(call):
    """The result of `call` and the peak of memory traced while it ran (NumPy's arrays too)."""
    tracemalloc.start()
    try:
        return call(), tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("num_threads", [10**6, 2**31 - 1])
def test_absurd_thread_counts_cost_no_memory(pair, num_threads):
    x, y = (np.tile(a, (13, 86))[:512, :4096] for a in pair)
    value, peak = peak_bytes(lambda: ssim(x, y, num_threads=num_threads))
    assert value == ssim(x, y, num_threads=1)
    assert peak < 200 * 2**20  # the one-thread scratch is 42 MiB


@pytest.mark.parametrize("win_size", [2**27 + 1, 2**40 + 1])
@pytest.mark.parametrize("metric", [ssim, ms_ssim], ids=["ssim", "ms_ssim"])
def test_a_window_larger_than_the_images_is_refused_before_it_is_built(metric, win_size):
    image = np.zeros((32, 32), np.uint8)
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="smaller than the|needs images of at least") as info:
            metric(image, image, win_size=win_size)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(win_size) in str(info.value)
    assert peak < 2**20  # the window alone would take gigabytes


@pytest.mark.parametrize(("name", "value"), [("k1", 1e20), ("k2", 1e20), ("k2", 1e155)])
@pytest.mark.parametrize("metric", [ssim, ms_ssim], ids=["ssim", "ms_ssim"])
def test_constants_beyond_float32_are_refused(metric, pair, name, value):
    message = re.escape(f"{name}={value:g} is too large: ") + ".*float32"
    with pytest.raises(ValueError, match=message):
        metric(*pair, **{name: value})


def test_the_largest_constants_give_a_number(pair):
    largest = float(np.sqrt(np.finfo(np.float32).max)) * (1 - 1e-7)
    assert np.isfinite(ssim(*pair, k1=largest, k2=largest))
