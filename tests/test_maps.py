"""SSIM maps: the per-pixel terms that the kernel sums, from the same passes, and
`ssim(..., full=True)` built on them."""

import numpy as np
import pytest
from skimage.metrics import structural_similarity

import api_model
import ssim_model
from kernel_checks import C1, C2, pair
from korvane.structural import ms_ssim, ssim
from korvane.structural._kernel._ssim_kernels import ssim_plane_sums
from korvane.structural._kernel._ssim_maps import ssim_maps

WHOLE = (0, 1, 0, 0)
SHAPES = {
    "one output pixel": ((2, 11, 11), 11),
    "narrow rows": ((1, 30, 12), 7),
    "vector tails": ((3, 40, 57), 11),
    "column strips": ((1, 60, 1100), 11),
    "one tap": ((1, 9, 20), 1),
}


def maps_of(a, b, kernel, threads, units=WHOLE, planes=None, out_h=None):
    n, rows, width = a.shape
    planes = planes or n
    out_h = out_h or rows - len(kernel) + 1
    maps = np.full((planes, out_h, width - len(kernel) + 1), np.nan, np.float32)
    rows_l_cs, rows_cs = np.full((planes, out_h), np.nan), np.full((planes, out_h), np.nan)
    ssim_maps(a, b, kernel, C1, C2, units, maps, rows_l_cs, rows_cs, threads)
    return maps, rows_l_cs, rows_cs


def ordered(values):
    total = 0.0
    for v in values:
        total = total + float(v)
    return total


@pytest.mark.parametrize("threads", [1, 3, 16])
@pytest.mark.parametrize("case", SHAPES.values(), ids=SHAPES.keys())
def test_map_rows_add_up_to_the_kernels_sums(rng, case, threads):
    """The float64 sum of a map's rows in row order, each row in column order, is the kernel's
    sum_l_cs bit for bit; and the map is the model's lum * cs."""
    shape, taps = case
    kernel = ssim_model.gaussian_kernel(taps, 1.5)
    a, b = pair(rng, shape)
    maps, rows_l_cs, rows_cs = maps_of(a, b, kernel, threads)
    sum_l_cs, sum_cs = ssim_plane_sums(a, b, kernel, C1, C2, threads)
    for p in range(shape[0]):
        lum, cs = ssim_model.ssim_maps(a[p], b[p], kernel, C1, C2)
        np.testing.assert_array_equal(maps[p].view(np.uint32), (lum * cs).view(np.uint32))
        assert ordered(ordered(row) for row in maps[p]) == sum_l_cs[p]
        assert [ordered(row) for row in maps[p]] == rows_l_cs[p].tolist()
        assert ordered(rows_cs[p]) == sum_cs[p]


def test_bands_write_their_rows_of_the_map(rng):
    """Units of overlapping bands put their map rows where they belong in the planes."""
    kernel = ssim_model.gaussian_kernel(7, 1.5)
    a, b = pair(rng, (2, 40, 30))
    whole, whole_l_cs, whole_cs = maps_of(a, b, kernel, 2)
    out_h = 34
    bands1 = np.stack([a[p, r:r + 16] for p in range(2) for r in (0, 10, 20)])[1:5]
    bands2 = np.stack([b[p, r:r + 16] for p in range(2) for r in (0, 10, 20)])[1:5]
    maps = np.full((2, out_h, 24), np.nan, np.float32)
    rows_l_cs, rows_cs = np.full((2, out_h), np.nan), np.full((2, out_h), np.nan)
    ssim_maps(bands1, bands2, kernel, C1, C2, (1, 3, 0, 10), maps, rows_l_cs, rows_cs, 1)
    covered = [(0, slice(10, 30)), (1, slice(0, 20))]
    for p, rows in covered:
        np.testing.assert_array_equal(maps[p, rows], whole[p, rows])
        np.testing.assert_array_equal(rows_l_cs[p, rows], whole_l_cs[p, rows])
    assert np.isnan(maps[0, :10]).all() and np.isnan(maps[1, 30:]).all()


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


@pytest.mark.parametrize("threads", [1, 4])
def test_row_sums_of_any_run_of_rows_are_those_of_the_whole_plane(rng, threads):
    """Runs of output rows, each with its taps - 1 extra input rows, give the rows' sums of one
    pass over the whole plane; added in row order, the kernel's plane sums."""
    from korvane.structural._kernel._ssim_maps import ssim_row_sums

    kernel = ssim_model.gaussian_kernel(7, 1.5)
    a, b = pair(rng, (1, 60, 45))
    _, whole_l_cs, whole_cs = maps_of(a, b, kernel, threads)
    rows_l_cs, rows_cs = np.full((1, 54), np.nan), np.full((1, 54), np.nan)
    for start, stop in [(0, 5), (5, 31), (31, 32), (32, 54)]:
        run = slice(start, stop + 6)
        ssim_row_sums(a[:, run], b[:, run], kernel, C1, C2, (0, 1, start, 0), rows_l_cs,
                      rows_cs, threads)
    np.testing.assert_array_equal(rows_l_cs, whole_l_cs)
    np.testing.assert_array_equal(rows_cs, whole_cs)
    sum_l_cs, sum_cs = ssim_plane_sums(a, b, kernel, C1, C2, threads)
    assert ordered(rows_l_cs[0]) == sum_l_cs[0] and ordered(rows_cs[0]) == sum_cs[0]
