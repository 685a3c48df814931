"""The compiled engine: one call per batch, bitwise the NumPy model's sums (the kernel's
arithmetic on the images divided by the data range) for every thread count and every cut into
bands, whole-plane tasks, tiles and steps; images of any real dtype, layout and byte order; the
maps; MS-SSIM's scales; and the refusals of its entry points."""

import threading

import numpy as np
import pytest

import api_model
import ssim_model
from kernel_checks import assert_same_bits
from korvane.structural._kernel import _ssim_engine as engine

C1, C2 = 1e-4, 9e-4
GAUSS = ssim_model.gaussian_kernel(11, 1.5)
ASYMMETRIC = np.array([0.05, 0.3, 0.1, 0.25, 0.2, 0.02, 0.08], np.float32)
THREADS = [1, 2, 3, 7, None]


def uint8_pair(rng, shape):
    x = rng.integers(0, 256, shape).astype(np.uint8)
    y = np.clip(x + rng.normal(0, 25, shape), 0, 255).astype(np.uint8)
    return x, y


def model_planes(x, y, data_range, dtype, border):
    with np.errstate(all="ignore"):
        planes1 = api_model.planes(x, data_range, dtype)
        planes2 = api_model.planes(y, data_range, dtype)
    return ssim_model.reflected(planes1, border), ssim_model.reflected(planes2, border)


def model_sums(x, y, kernel, data_range=255.0, border=0):
    """Per plane the model's (sum of lum * cs, sum of cs), the planes made by NumPy, in the
    kernel's type (float32 or float64)."""
    planes1, planes2 = model_planes(x, y, data_range, kernel.dtype.type, border)
    return np.stack(ssim_model.plane_sums(planes1, planes2, kernel, C1, C2, kernel.dtype.type))


def model_maps(x, y, kernel, data_range=255.0, border=0):
    planes1, planes2 = model_planes(x, y, data_range, kernel.dtype.type, border)
    with np.errstate(all="ignore"):
        return np.stack([np.multiply(*ssim_model.ssim_maps(p, q, kernel, C1, C2,
                                                           kernel.dtype.type))
                         for p, q in zip(planes1, planes2)])


def engine_sums(x, y, kernel, threads, cut=None, data_range=255.0, maps=False, border=0):
    n = int(np.prod(x.shape[:-2]))
    sums = np.full((2, n), np.nan)
    out = None
    if maps:
        shape = (n, x.shape[-2] + 2 * border - len(kernel) + 1,
                 x.shape[-1] + 2 * border - len(kernel) + 1)
        out = np.full(shape, np.nan, kernel.dtype)
    engine.ssim_sums(x, y, data_range, kernel, C1, C2, threads, sums, out, cut, border)
    return (sums, out) if maps else sums


# (id, shape, kernel): single planes, tall and wide planes, batches, narrow rows.
SHAPES = [
    ("16x16", (16, 16), GAUSS),
    ("300x257", (300, 257), GAUSS),
    ("two tall planes", (2, 211, 90), GAUSS),
    ("tall and narrow", (600, 40), GAUSS),
    ("300 x 32x32", (300, 32, 32), GAUSS),
    ("wide", (40, 1300), GAUSS),
    ("out_w below a vector", (3, 30, 12), ASYMMETRIC),
    ("one output pixel", (2, 11, 11), GAUSS),
    ("one tap", (2, 9, 20), np.array([0.75], np.float32)),
]
# (band_rows, planes_per_task, tile_columns, step_rows, group_planes); 0 leaves the choice to
# the engine.
CUTS = [None, (1, 0, 0, 0, 0), (7, 0, 16, 3, 0), (33, 0, 48, 1, 0), (0, 1, 0, 0, 0),
        (0, 3, 16, 64, 0), (0, 0, 32, 2, 0), (5, 0, 0, 0, 0)]


@pytest.mark.parametrize("precision", [np.float32, np.float64])
@pytest.mark.parametrize(("shape", "kernel"), [c[1:] for c in SHAPES], ids=[c[0] for c in SHAPES])
def test_sums_are_the_models_for_every_thread_count_and_cut(rng, shape, kernel, precision):
    kernel = kernel.astype(precision)
    x, y = uint8_pair(rng, shape)
    expected = model_sums(x, y, kernel)
    for threads in THREADS:
        for cut in CUTS:
            assert_same_bits(engine_sums(x, y, kernel, threads, cut), expected,
                             err_msg=f"threads {threads}, cut {cut}")


def test_rows_beyond_one_segment_of_sums(rng):
    """A plane of more output rows than a band holds sums of at once."""
    x, y = uint8_pair(rng, (4200, 19))
    expected = model_sums(x, y, ASYMMETRIC)
    for threads, cut in [(1, None), (4, None), (3, (1500, 0, 0, 0, 0)), (2, (0, 0, 16, 100, 0))]:
        assert_same_bits(engine_sums(x, y, ASYMMETRIC, threads, cut), expected)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(("shape", "kernel", "border"), [
    ((2, 40, 53), ASYMMETRIC, 3),
    ((1, 12, 9), GAUSS, 5),
    ((1, 300, 70), ssim_model.gaussian_kernel(7, 1.0), 3),
    ((2, 7, 30), np.full(7, 1 / 7, np.float32), 7),
], ids=["asymmetric 7", "window wider than the image", "tall, 7 taps", "border of the side"])
def test_maps_of_reflected_images_are_the_models(rng, dtype, shape, kernel, border):
    """With a border, the images are read reflected about their edges, as NumPy's symmetric
    padding makes them, in both precisions and for every thread count and cut."""
    kernel = kernel.astype(dtype)
    x, y = uint8_pair(rng, shape)
    expected_sums = model_sums(x, y, kernel, border=border)
    expected_maps = model_maps(x, y, kernel, border=border)
    for threads in [1, 3, None]:
        for cut in CUTS[:5]:
            sums, maps = engine_sums(x, y, kernel, threads, cut, maps=True, border=border)
            assert_same_bits(maps, expected_maps, err_msg=f"threads {threads}, cut {cut}")
            assert_same_bits(sums, expected_sums, err_msg=f"threads {threads}, cut {cut}")


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(("shape", "kernel"), [
    ((2, 40, 53), ASYMMETRIC), ((1, 9, 12), ssim_model.gaussian_kernel(11, 1.5)),
    ((1, 130, 37), np.full(7, 1 / 7, np.float32)), ((3, 5, 5), np.array([0.75], np.float32)),
], ids=["asymmetric 7", "radius of the side", "tall, uniform 7", "one tap"])
def test_gradients_are_the_models_for_every_thread_count_and_band(rng, dtype, shape, kernel):
    kernel = kernel.astype(dtype)
    x, y = uint8_pair(rng, shape)
    planes1, planes2 = model_planes(x, y, 255.0, dtype, 0)
    scale = 2 / (shape[-2] * shape[-1]) / 255
    expected = np.stack([ssim_model.gradient(p, q, kernel, C1, C2, 1.02, scale, dtype)
                         for p, q in zip(planes1, planes2)])
    for threads in THREADS:
        for cut in [None, (1, 0, 0, 0, 0), (7, 0, 0, 0, 0), (200, 0, 0, 0, 0)]:
            grads = np.full(x.shape, np.nan, dtype)
            engine.ssim_gradient(x, y, 255.0, kernel, C1, C2, threads, grads, cut, 1.02, scale)
            assert_same_bits(grads, expected, err_msg=f"threads {threads}, cut {cut}")


@pytest.mark.parametrize("cut", [None, (9, 0, 16, 4, 0), (0, 2, 32, 0, 0)], ids=str)
@pytest.mark.parametrize("threads", [1, 4])
def test_maps_are_the_models_terms(rng, threads, cut):
    x, y = uint8_pair(rng, (3, 60, 70))
    sums, maps = engine_sums(x, y, GAUSS, threads, cut, maps=True)
    assert_same_bits(maps, model_maps(x, y, GAUSS))
    assert_same_bits(sums, model_sums(x, y, GAUSS))


DTYPES = ["?", "i1", "u1", "<i2", ">u2", "<u2", "<i4", ">i4", "<u4", ">i8", "<u8", "<f2", ">f2",
          "<f4", ">f4", "<f8", ">f8", "g"]
# Ranges exact in float32 (one float32 division) and not (the float64 division).
RANGES = [255.0, 1.0, 65535.0, 0.3, 7.1]


def samples(rng, dtype, shape):
    if dtype == "?":
        return rng.random(shape) > 0.5
    values = rng.normal(0, 3000, shape)
    if np.dtype(dtype).kind == "f":
        values.flat[:3] = [np.inf, -np.inf, np.nan]  # they pass as the division makes them
    return values.astype(dtype)


def layouts(image):
    """The images (4, 2, 17, 23) as the API hands them over: as they are, the channel axis
    moved, reversed rows and strided columns."""
    return {"contiguous": image, "channel axis moved": np.moveaxis(image, 1, 0),
            "reversed and strided": image[:, :, ::-1, ::2]}


@pytest.mark.parametrize("precision", [np.float32, np.float64])
@pytest.mark.parametrize("data_range", RANGES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_images_of_any_dtype_layout_and_byte_order(rng, dtype, data_range, precision):
    kernel = ssim_model.gaussian_kernel(5, 1.0).astype(precision)
    x, y = samples(rng, dtype, (4, 2, 17, 23)), samples(rng, dtype, (4, 2, 17, 23))
    for (name, a), b in zip(layouts(x).items(), layouts(y).values()):
        expected = model_sums(a, b, kernel, data_range)
        for threads in (1, 3):
            assert_same_bits(engine_sums(a, b, kernel, threads, data_range=data_range),
                             expected, err_msg=name)


def test_images_of_different_dtypes(rng):
    x = rng.integers(0, 256, (2, 30, 40)).astype(np.uint8)
    y = (x.astype(np.float64) + rng.normal(0, 9, x.shape)).astype(">f4")
    assert_same_bits(engine_sums(x, y, GAUSS, 2), model_sums(x, y, GAUSS))


def model_scales(x, y, kernel, scales, data_range=255.0):
    """Per scale the model's sums: float64 planes halved in float64, rounded once to the
    kernel's type; the sums of lum * cs at the last scale only, 0 at the others."""
    with np.errstate(all="ignore"):
        planes1 = api_model.planes(x, data_range, np.float64)
        planes2 = api_model.planes(y, data_range, np.float64)
        out = []
        for scale in range(scales):
            if scale:
                planes1, planes2 = api_model.halve(planes1), api_model.halve(planes2)
            out.append(np.stack(ssim_model.plane_sums(planes1.astype(kernel.dtype),
                                                      planes2.astype(kernel.dtype), kernel,
                                                      C1, C2, kernel.dtype.type)))
    out = np.stack(out)
    out[:-1, 0] = 0.0
    return out


def engine_scales(x, y, kernel, scales, threads, cut=None, data_range=255.0):
    sums = np.full((scales, 2, int(np.prod(x.shape[:-2]))), np.nan)
    engine.ms_ssim_sums(x, y, data_range, kernel, C1, C2, threads, sums, cut)
    return sums


@pytest.mark.parametrize(("shape", "dtype", "scales"), [
    ((161, 161), "u1", 5), ((2, 333, 250), "u1", 5), ((1, 331, 299), ">u2", 5),
    ((3, 90, 70), "<f8", 3), ((2, 41, 1100), "?", 2), ((1, 60, 60), "g", 1),
    ((5, 170, 180), "i1", 4), ((1, 40, 1101), "u1", 2)], ids=str)
@pytest.mark.parametrize("precision", [np.float32, np.float64])
def test_ms_ssim_scales_are_the_models(rng, shape, dtype, scales, precision):
    x, y = samples(rng, dtype, shape), samples(rng, dtype, shape)
    kernel = (ssim_model.gaussian_kernel(7, 1.5) if scales > 3 else GAUSS).astype(precision)
    expected = model_scales(x, y, kernel, scales, 7.1)
    for threads in (1, 3, None):
        for cut in (None, (13, 0, 16, 5, 2), (0, 1, 0, 0, 1)):
            assert_same_bits(engine_scales(x, y, kernel, scales, threads, cut, 7.1), expected,
                             err_msg=f"threads {threads}, cut {cut}")


@pytest.mark.parametrize("dtype", ["u1", "i1", "?"])
def test_ms_ssim_scales_of_byte_samples_in_any_layout(rng, dtype):
    """The pyramid reads one-byte samples where they are: with columns a channel apart, and
    reversed rows of every other column, odd widths both."""
    x, y = samples(rng, dtype, (2, 61, 123, 3)), samples(rng, dtype, (2, 61, 123, 3))
    kernel = ssim_model.gaussian_kernel(7, 1.5).astype(np.float32)
    views = {"channel last": lambda a: np.moveaxis(a, -1, 1),
             "reversed and strided": lambda a: np.moveaxis(a, -1, 1).copy()[:, :, ::-1, 1::2]}
    for name, view in views.items():
        a, b = view(x), view(y)
        expected = model_scales(a, b, kernel, 3, 7.1)
        for threads in (1, 3):
            assert_same_bits(engine_scales(a, b, kernel, 3, threads, data_range=7.1), expected,
                             err_msg=name)


def test_ms_ssim_of_no_planes():
    sums = engine_scales(np.zeros((0, 200, 200), np.uint8), np.zeros((0, 200, 200), np.uint8),
                         GAUSS, 5, None)
    assert sums.shape == (5, 2, 0)


@pytest.mark.parametrize("dtype", DTYPES)
def test_peak_magnitude_is_that_of_numpy(rng, dtype):
    for name, source in layouts(samples(rng, dtype, (4, 2, 17, 23))).items():
        values = source.astype(np.float64)
        finite = np.abs(values[np.isfinite(values)])
        for threads in (1, 3, None):
            assert engine.peak_magnitude(source, threads) == (
                finite.max() if finite.size else 0.0), name
    assert engine.peak_magnitude(np.full((3, 3), np.nan), 1) == 0.0


@pytest.mark.parametrize("dtype", [np.float32, np.float64, ">f4"])
@pytest.mark.parametrize("column", [0, 7, 15, 16, 31, 32, 36])
def test_peak_magnitude_finds_the_peak_in_every_column(rng, dtype, column):
    """Rows of 37 samples: in-place rows are searched in blocks of columns, the rest one by
    one; the peak, the largest finite value negated, lies in each part in turn beside
    infinities and NaNs."""
    values = rng.normal(0, 1, (3, 5, 37)).astype(dtype)
    values[0, 1, ::5] = np.inf
    values[2, 4, 1::6] = np.nan
    values[1, 3, column] = -np.finfo(dtype).max
    for threads in (1, 2, None):
        assert engine.peak_magnitude(values, threads) == float(np.finfo(dtype).max)
    values[1, 3, column] = -np.inf
    finite = np.abs(values[np.isfinite(values)]).max()
    assert engine.peak_magnitude(values, None) == float(finite)


def test_callers_on_many_threads_share_the_pool(rng):
    """Calls made at once from many threads: each gets its own bits."""
    cases = [uint8_pair(rng, shape) for shape in [(2, 300, 257), (170, 200), (40, 32, 32)]]
    expected = [model_sums(x, y, GAUSS) for x, y in cases]
    failures = []

    def caller(k):
        for i in range(10):
            (x, y), want = cases[(k + i) % 3], expected[(k + i) % 3]
            got = engine_sums(x, y, GAUSS, None if k % 2 else 4)
            if not np.array_equal(got.view(np.uint64), want.view(np.uint64)):
                failures.append(x.shape)

    threads = [threading.Thread(target=caller, args=(k,)) for k in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


F32 = np.zeros((1, 8, 8), np.float32)
SUMS = np.zeros((2, 1))
K = np.full(3, 1 / 3, np.float32)


def ssim_call(*args):
    defaults = [F32, F32, 1.0, K, C1, C2, 1, SUMS, None, None]
    return lambda: engine.ssim_sums(*(list(args) + defaults[len(args):]))


@pytest.mark.parametrize(("call", "error", "message"), [
    (ssim_call(F32, np.zeros((1, 8, 9))), ValueError, "same shape"),
    (ssim_call(F32, np.zeros((8, 8))), ValueError, "same shape"),
    (ssim_call(np.zeros(8), np.zeros(8)), ValueError, "2 to 64 axes"),
    (ssim_call(np.zeros((8, 8), complex), np.zeros((8, 8), complex)), TypeError, "real numbers"),
    (ssim_call(F32, F32, 1.0, np.full(9, 0.1, np.float32)), ValueError, "does not fit"),
    (ssim_call(F32, F32, 1.0, np.zeros(0, np.float32)), ValueError, "at least one tap"),
    (ssim_call(F32, F32, 1.0, np.zeros(3, np.int64)), ValueError, "float32"),
    (ssim_call(F32, F32, 1.0, K.astype(">f8")), ValueError, "float32"),
    (ssim_call(F32, F32, 1.0, K, C1, C2, 0), ValueError, "num_threads"),
    (ssim_call(F32, F32, 1.0, K, C1, C2, 2**31), ValueError, "num_threads"),
    (ssim_call(F32, F32, 1.0, K, C1, C2, 1, np.zeros((2, 2))), ValueError, r"\(2, 1\)"),
    (ssim_call(F32, F32, 1.0, K, C1, C2, 1, np.zeros((2, 1), np.float32)), ValueError, "float64"),
    (ssim_call(F32, F32, 1.0, K, C1, C2, 1, SUMS, np.zeros((1, 6, 5), np.float32)), ValueError,
     r"\(1, 6, 6\)"),
    (ssim_call(F32, F32, 1.0, K.astype(np.float64), C1, C2, 1, SUMS,
               np.zeros((1, 6, 6), np.float32)), ValueError, "maps must be .* float64"),
    (ssim_call(F32, F32, 1.0, K, C1, C2, 1, SUMS, np.zeros((1, 6, 6), np.float32), None, 1),
     ValueError, r"\(1, 8, 8\)"),
    (ssim_call(F32, F32, 1.0, K, C1, C2, 1, SUMS, None, None, 9), ValueError, "border"),
    (ssim_call(F32, F32, 1.0, K, C1, C2, 1, SUMS, None, None, -1), ValueError, "negative"),
    (ssim_call(F32, F32, 1.0, K, C1, C2, 1, SUMS, None, (1, 2)), TypeError, "cut"),
    (ssim_call(F32, F32, 1.0, K, C1, C2, 1, SUMS, None, (1, 2, 3, -4, 0)), ValueError,
     "negative"),
    (ssim_call(np.broadcast_to(np.uint8(0), (3, 2**31, 2**30)),
               np.broadcast_to(np.uint8(0), (3, 2**31, 2**30))), ValueError, "too many"),
    (lambda: engine.ssim_sums(F32, F32), TypeError, "10, 11 or 13 arguments"),
    (lambda: engine.ms_ssim_sums(F32, F32, 1.0, K, C1, C2, 1, np.zeros((3, 2, 1)), None),
     ValueError, "does not fit"),
    (lambda: engine.ms_ssim_sums(F32, F32, 1.0, K, C1, C2, 1, np.zeros((0, 2, 1)), None),
     ValueError, "1 to 17 scales"),
    (lambda: engine.ms_ssim_sums(F32, F32, 1.0, K, C1, C2, 1, np.zeros((18, 2, 1)), None),
     ValueError, "1 to 17 scales"),
    (lambda: engine.peak_magnitude(np.zeros((8, 8), "V4"), 1), TypeError, "real numbers"),
    (lambda: engine.working_bytes(1, 2, 3, 4, -1, None), ValueError, "scales"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_working_bytes_grow_with_the_work():
    small = engine.working_bytes(1, 64, 64, 11, 1, 1)
    assert 0 < small < engine.working_bytes(1, 64, 64, 11, 1, 8)
    assert engine.working_bytes(1, 8000, 8000, 11, 5, 1) > 2 * 4 * 8000 * 8000 // 4
    assert engine.working_bytes(2**40, 2**40, 2**40, 11, 5, 1) == 2**62
