"""However the API cuts a batch (row bands, chunks of planes, threads), every value is the same
bits: those of the kernel run on the same bands one after another."""

import os

import numpy as np
import pytest

import api_model
from korvane.structural import _plan, ms_ssim, ssim

THREADS = [1, 2, 3, 7, None]
TAPS = api_model.gaussian()


def images(rng, shape, dtype=np.uint8):
    x = rng.integers(0, 256, shape).astype(dtype)
    y = np.clip(x + rng.normal(0, 25, shape), 0, 255).astype(dtype)
    return x, y


def channel_means(per_plane, batch, channels):
    values = per_plane.reshape(batch + (channels,)).mean(axis=-1)
    return float(values) if not batch else values


# (id, shape, channel_axis): whole planes, banded planes, many small planes, colour.
CASES = [
    ("one 16x16", (16, 16), None),
    ("banded 300x257", (300, 257), None),
    ("two banded", (2, 211, 90), None),
    ("1000 x 32x32", (1000, 32, 32), None),
    ("colour last axis", (170, 160, 3), -1),
    ("colour first axis", (3, 2, 150, 140), 0),
]


@pytest.mark.parametrize(("shape", "channel_axis"), [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_ssim_is_the_same_bits_for_every_thread_count_and_cut(rng, shape, channel_axis):
    x, y = images(rng, shape)
    batch = list(shape)
    channels = 1 if channel_axis is None else batch.pop(channel_axis)
    expected = channel_means(api_model.ssim(x, y, 255.0, TAPS, channel_axis=channel_axis),
                             tuple(batch[:-2]), channels)
    for threads in THREADS:
        got = ssim(x, y, channel_axis=channel_axis, num_threads=threads)
        np.testing.assert_array_equal(np.asarray(got).view(np.uint64),
                                      np.asarray(expected).view(np.uint64), err_msg=str(threads))


MS_CASES = [
    ("161x161", (161, 161)),
    ("banded 333x250", (333, 250)),
    ("batch of 3", (3, 170, 200)),
]


@pytest.mark.parametrize("shape", [c[1] for c in MS_CASES], ids=[c[0] for c in MS_CASES])
def test_ms_ssim_is_the_same_bits_for_every_thread_count_and_cut(rng, shape):
    x, y = images(rng, shape)
    weights = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)
    expected = api_model.ms_ssim(x, y, 255.0, TAPS, weights)
    expected = float(expected[0]) if len(shape) == 2 else expected
    for threads in THREADS:
        got = ms_ssim(x, y, num_threads=threads)
        np.testing.assert_array_equal(np.asarray(got).view(np.uint64),
                                      np.asarray(expected).view(np.uint64), err_msg=str(threads))


@pytest.mark.parametrize(("shape", "banded"), [((100, 120), False), ((1080, 400), True),
                                               ((3, 250, 201), True)], ids=str)
def test_values_against_whole_plane_calls(rng, shape, banded):
    """Bands change only the order of the float64 sums: bitwise without bands, to 1e-12 with."""
    x, y = images(rng, shape)
    whole = api_model.ssim(x, y, 255.0, TAPS, means=api_model.whole_plane_means)
    got = np.atleast_1d(ssim(x, y))
    assert (len(_plan.band_groups(shape[-2], len(TAPS))) > 1
            or _plan.band_groups(shape[-2], len(TAPS))[0].per_plane > 1) == banded
    if banded:
        np.testing.assert_allclose(got, whole, rtol=0, atol=1e-12)
    else:
        np.testing.assert_array_equal(got, whole)
    if shape[-1] >= 161 and shape[-2] >= 161:
        weights = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)
        whole_ms = api_model.ms_ssim(x, y, 255.0, TAPS, weights,
                                     means=api_model.whole_plane_means)
        np.testing.assert_allclose(np.atleast_1d(ms_ssim(x, y)), whole_ms, rtol=0, atol=1e-12)


@pytest.mark.parametrize("height", [11, 12, 50, 96, 97, 150, 1080, 2160, 4321])
def test_bands_tile_the_output_rows(height):
    taps = 11
    rows = []
    for bands in _plan.band_groups(height, taps):
        assert bands.rows == bands.out_rows + taps - 1
        rows += [(bands.row0 + k * bands.step, bands.out_rows) for k in range(bands.per_plane)]
    assert rows[0][0] == 0
    for (start, count), (next_start, _) in zip(rows, rows[1:]):
        assert next_start == start + count
    assert rows[-1][0] + rows[-1][1] == height - taps + 1
    assert max(c for _, c in rows) - min(c for _, c in rows) <= 1


@pytest.mark.parametrize("n_planes, height, width", [(1, 1080, 1920), (1000, 64, 64),
                                                     (3, 2160, 3840), (2, 16, 16)])
def test_chunks_cover_every_unit_once_for_any_thread_count(n_planes, height, width):
    groups = None
    for threads in (1, 2, 3, 15, 64):
        plan = _plan.plan(n_planes, height, width, 11, threads, os.cpu_count())
        groups = groups or plan.groups
        assert plan.groups == groups  # the bands never depend on the threads
        for bands in plan.groups:
            covered = sorted(u for c in plan.chunks if c.bands == bands
                             for u in range(c.first_unit, c.first_unit + c.units))
            assert covered == list(range(n_planes * bands.per_plane))
        assert 1 <= plan.threads <= min(threads, os.cpu_count())
