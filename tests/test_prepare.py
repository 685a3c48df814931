"""The compiled preparation gives exactly the planes of the NumPy expressions it replaces, for
every real dtype, byte order, stride, channel axis and data range."""

import numpy as np
import pytest

import api_model
from kernel_checks import assert_same_bits
from korvane.structural._kernel._ssim_prepare import halve_pyramid, peak_magnitude, scale_planes

DTYPES = ["?", "i1", "u1", "<i2", ">u2", "<u2", "<i4", ">i4", "<u4", ">i8", "<u8", "<f2", ">f2",
          "<f4", ">f4", "<f8", ">f8", "g"]
# Ranges exact in float32 (the single float32 division) and not (the float64 division).
RANGES = [255.0, 1.0, 65535.0, 0.3, 1e-30, 7.1]
WHOLE = (0, 1, 0, 0)


def samples(rng, dtype, shape):
    if dtype == "?":
        return rng.random(shape) > 0.5
    values = rng.normal(0, 3000, shape)
    values.flat[:3] = [np.inf, -np.inf, np.nan]  # specials pass as the division makes them
    if np.dtype(dtype).kind in "iu":
        values = np.nan_to_num(values, posinf=0, neginf=0)
    return values.astype(dtype)


def layouts(image):
    """The image (4, 2, 17, 23) as the API hands it over: the channel axis moved, reversed
    rows and strided columns, or as it is."""
    return {
        "contiguous": image.reshape(-1, *image.shape[-2:]),
        "channel axis moved": np.moveaxis(image, 1, 0),
        "reversed and strided": image[:, :, ::-1, ::2],
    }


def expected(source, data_range, dtype):
    n = int(np.prod(source.shape[:-2]))
    with np.errstate(all="ignore"):
        return api_model.planes(source, data_range, dtype).reshape(n, *source.shape[-2:])


def bits(a):
    return a.view(np.uint32 if a.dtype == np.float32 else np.uint64)


@pytest.mark.parametrize("data_range", RANGES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_scaled_planes_are_those_of_numpy(rng, dtype, data_range):
    for name, source in layouts(samples(rng, dtype, (4, 2, 17, 23))).items():
        want = expected(source, data_range, np.float32)
        for threads in (1, 3):
            out = np.full(want.shape, np.nan, np.float32)
            scale_planes(source, out, data_range, WHOLE, threads)
            np.testing.assert_array_equal(bits(out), bits(want), err_msg=name)


@pytest.mark.parametrize("dtype", ["u1", ">u2", "<f4", "<f8"])
def test_overlapping_bands_across_planes(rng, dtype):
    source = samples(rng, dtype, (4, 2, 17, 23))[:, 1]  # four planes, strided
    want = expected(source, 255.0, np.float32)
    out = np.empty((5, 7, 23), np.float32)
    scale_planes(source, out, 255.0, (2, 3, 0, 5), 1)  # 3 bands of 7 rows per plane
    for k in range(5):
        plane, band = divmod(2 + k, 3)
        np.testing.assert_array_equal(bits(out[k]), bits(want[plane, 5 * band:7 + 5 * band]))


def numpy_pyramid(source, data_range, levels):
    """Every coarser scale as float32: the float64 planes halved in float64, each level from
    the one before, rounded once."""
    planes = expected(source, data_range, np.float64)
    out = []
    with np.errstate(all="ignore"):
        for _ in range(levels):
            planes = api_model.halve(planes)
            out.append(planes.astype(np.float32))
    return out


@pytest.mark.parametrize("shape", [(2, 17, 23), (1, 16, 16), (3, 1, 5), (1, 5, 1),
                                   (2, 161, 160), (1, 33, 1100)], ids=str)
@pytest.mark.parametrize("dtype", ["u1", "?", ">i2", "<f8", "g"])
def test_pyramid_levels_are_those_of_numpy(rng, dtype, shape):
    source = samples(rng, dtype, shape) if dtype != "g" else rng.random(shape).astype("g")
    levels = 4
    want = numpy_pyramid(source, 7.1, levels)
    per_plane = -(-shape[1] // 2**levels)
    for block_rows, runs in [(16, 1), (16, 3), (32, 2)]:
        per_plane = -(-shape[1] // block_rows)
        got = tuple(np.full(w.shape, np.nan, np.float32) for w in want)
        blocks = shape[0] * per_plane
        size = -(-blocks // runs)
        for first in range(0, blocks, size):
            halve_pyramid(source, got, 7.1, 0, (first, min(size, blocks - first), per_plane,
                                                block_rows), 2)
        for level, (g, w) in enumerate(zip(got, want), 1):
            assert_same_bits(g, w, err_msg=f"level {level}")


def test_pyramid_of_planes_further_on(rng):
    """Levels that hold the images' planes from first_plane on."""
    source = samples(rng, "u1", (5, 40, 30))
    want = numpy_pyramid(source[2:4], 255.0, 2)
    got = tuple(np.empty(w.shape, np.float32) for w in want)
    halve_pyramid(source, got, 255.0, 2, (0, 20, 10, 4), 1)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(bits(g), bits(w))


@pytest.mark.parametrize("dtype", DTYPES)
def test_peak_magnitude_is_that_of_numpy(rng, dtype):
    for name, source in layouts(samples(rng, dtype, (4, 2, 17, 23))).items():
        values = source.astype(np.float64)
        finite = np.abs(values[np.isfinite(values)])
        assert peak_magnitude(source, 3) == (finite.max() if finite.size else 0.0), name
    assert peak_magnitude(np.full((3, 3), np.nan), 1) == 0.0


LEVELS = (np.empty((1, 3, 3), np.float32),)


@pytest.mark.parametrize(("call", "message"), [
    (lambda: scale_planes(np.zeros((4, 4)), np.zeros((1, 4, 5), np.float32), 1.0, WHOLE, 1),
     "4 samples wide"),
    (lambda: scale_planes(np.zeros((4, 4)), np.zeros((1, 5, 4), np.float32), 1.0, WHOLE, 1),
     "do not lie within"),
    (lambda: scale_planes(np.zeros((2, 4, 4)), np.zeros((2, 2, 4), np.float32), 1.0,
                          (1, 1, 0, 0), 1), "do not lie within"),
    (lambda: scale_planes(np.zeros((4, 4)), np.zeros((2, 2, 4), np.float32), 1.0,
                          (0, 2, 1, 2), 1), "do not lie within"),
    (lambda: scale_planes(np.zeros((4, 4)), np.zeros((1, 4, 4)), 1.0, WHOLE, 1),
     "float32 planes"),
    (lambda: scale_planes(np.zeros(4), np.zeros((1, 1, 4), np.float32), 1.0, WHOLE, 1),
     "2 to 64 axes"),
    (lambda: scale_planes(np.zeros((4, 4), complex), np.zeros((1, 4, 4), np.float32), 1.0,
                          WHOLE, 1), "real numbers"),
    (lambda: scale_planes(np.zeros((4, 4)), np.zeros((1, 4, 4), np.float32), 1.0,
                          (0, 0, 0, 0), 1), "per_plane"),
    (lambda: scale_planes(np.zeros((4, 4)), np.zeros((1, 4, 4), np.float32), 1.0, WHOLE, 0),
     "num_threads"),
    (lambda: halve_pyramid(np.zeros((5, 5)), LEVELS, 1.0, 0, (0, 3, 3, 3), 1),
     "multiples of 2\\*\\*levels"),
    (lambda: halve_pyramid(np.zeros((5, 5)), LEVELS, 1.0, 0, (0, 1, 1, 4), 1),
     "cover each plane once"),
    (lambda: halve_pyramid(np.zeros((5, 5)), LEVELS, 1.0, 0, (1, 2, 2, 4), 1),
     "cover each plane once"),
    (lambda: halve_pyramid(np.zeros((5, 5)), (np.empty((1, 3, 2), np.float32),), 1.0, 0,
                           (0, 1, 1, 8), 1), "level 1 must be"),
    (lambda: halve_pyramid(np.zeros((5, 5)), LEVELS, 1.0, 1, (0, 1, 1, 8), 1),
     "beyond the images"),
    (lambda: halve_pyramid(np.zeros((5, 5)), (), 1.0, 0, (0, 1, 1, 8), 1), "1 to 16"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_refusals(call, message):
    with pytest.raises((ValueError, TypeError), match=message):
        call()
