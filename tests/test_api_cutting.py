"""However the API cuts a batch (runs of whole planes, runs of rows, chunks among threads),
every value is the same bits: those of one kernel call on the whole planes."""

import os

import numpy as np
import pytest

import api_model
from korvane.structural import _plan, ms_ssim, ssim

THREADS = [1, 2, 3, 7, None]
TAPS = api_model.gaussian()
WEIGHTS = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)


def images(rng, shape, dtype=np.uint8):
    x = rng.integers(0, 256, shape).astype(dtype)
    y = np.clip(x + rng.normal(0, 25, shape), 0, 255).astype(dtype)
    return x, y


def channel_means(per_plane, batch, channels):
    values = per_plane.reshape(batch + (channels,)).mean(axis=-1)
    return float(values) if not batch else values


def assert_bits(got, expected, threads):
    np.testing.assert_array_equal(np.asarray(got).view(np.uint64),
                                  np.asarray(expected).view(np.uint64), err_msg=str(threads))


# (id, shape, channel_axis): whole planes, runs of rows, many small planes, colour.
CASES = [
    ("one 16x16", (16, 16), None),
    ("rows of 300x257", (300, 257), None),
    ("two tall planes", (2, 211, 90), None),
    ("taller than the longest run", (600, 40), None),
    ("1000 x 32x32", (1000, 32, 32), None),
    ("colour last axis", (170, 160, 3), -1),
    ("colour first axis", (3, 2, 150, 140), 0),
]


@pytest.mark.parametrize(("shape", "channel_axis"), [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_ssim_is_the_kernels_bits_for_every_thread_count_and_cut(rng, shape, channel_axis):
    x, y = images(rng, shape)
    batch = list(shape)
    channels = 1 if channel_axis is None else batch.pop(channel_axis)
    expected = channel_means(api_model.ssim(x, y, 255.0, TAPS, channel_axis=channel_axis),
                             tuple(batch[:-2]), channels)
    for threads in THREADS:
        assert_bits(ssim(x, y, channel_axis=channel_axis, num_threads=threads), expected,
                    threads)
        value, _ = ssim(x, y, channel_axis=channel_axis, num_threads=threads, full=True)
        assert_bits(value, expected, threads)


MS_CASES = [
    ("161x161", (161, 161)),
    ("333x250", (333, 250)),
    ("batch of 3", (3, 170, 200)),
    ("odd sides", (1, 331, 299)),
]


@pytest.mark.parametrize("shape", [c[1] for c in MS_CASES], ids=[c[0] for c in MS_CASES])
def test_ms_ssim_is_the_kernels_bits_for_every_thread_count_and_cut(rng, shape):
    x, y = images(rng, shape)
    expected = api_model.ms_ssim(x, y, 255.0, TAPS, WEIGHTS)
    expected = float(expected[0]) if len(shape) == 2 else expected
    for threads in THREADS:
        assert_bits(ms_ssim(x, y, num_threads=threads), expected, threads)


def test_large_batches_of_ms_ssim_are_compared_in_groups(rng, monkeypatch):
    """Groups of planes, one after another, when the coarser scales would not fit at once."""
    from korvane.structural import _engine

    x, y = images(rng, (5, 170, 180))
    expected = api_model.ms_ssim(x, y, 255.0, TAPS, WEIGHTS)
    monkeypatch.setattr(_engine, "PYRAMID_BYTES", 2 * _engine._pyramid_bytes(170, 180, 5))
    assert_bits(ms_ssim(x, y, num_threads=3), expected, 3)


@pytest.mark.parametrize("n_planes, height, width", [(1, 1080, 1920), (1000, 64, 64),
                                                     (3, 2160, 3840), (2, 16, 16),
                                                     (7, 300, 200), (0, 20, 20)])
def test_chunks_cover_every_output_row_once_for_any_thread_count(n_planes, height, width):
    out_h = height - 10
    for threads in (1, 2, 3, 15, 64):
        plan = _plan.plan(n_planes, height, width, 11, threads, os.cpu_count())
        covered = sorted((c.first_plane + k, r) for c in plan.chunks for k in range(c.planes)
                         for r in range(c.row0, c.row0 + c.rows))
        assert covered == [(p, r) for p in range(n_planes) for r in range(out_h)]
        assert all(c.planes == 1 for c in plan.chunks) or plan.whole
        # Never more threads at once than asked for or than the cores: a pool of
        # threads each on one thread, or one chunk at a time on a team.
        assert plan.threads == 1 or plan.team == 1
        assert 1 <= plan.threads * plan.team <= max(1, min(threads, os.cpu_count()))
        assert plan.team <= max(1, out_h // _plan.TEAM_ROWS)
        if not plan.whole:
            assert all(c.rows >= min(out_h, _plan.SHORTEST_RUN // 2) for c in plan.chunks)


def test_callers_on_many_threads_get_the_kernels_bits(rng):
    """One call at a time computes on teams and the others meanwhile on the shared pool:
    whichever a call gets, its values are the same bits."""
    import threading

    cases = [images(rng, (2, 300, 257)), images(rng, (170, 200)), images(rng, (40, 32, 32))]
    expected = [(api_model.ssim(x, y, 255.0, TAPS), api_model.ms_ssim(x, y, 255.0, TAPS, WEIGHTS)
                 if x.shape[-1] >= 161 else None) for x, y in cases]
    failures = []

    def caller(k):
        for i in range(12):
            (x, y), (ssim_bits, ms_bits) = cases[(k + i) % 3], expected[(k + i) % 3]
            got = ssim(x, y)
            if not np.array_equal(np.asarray(got).reshape(-1).view(np.uint64),
                                  np.asarray(ssim_bits).reshape(-1).view(np.uint64)):
                failures.append(("ssim", x.shape))
            if ms_bits is not None and not np.array_equal(
                    np.asarray(ms_ssim(x, y)).reshape(-1).view(np.uint64),
                    np.asarray(ms_bits).reshape(-1).view(np.uint64)):
                failures.append(("ms_ssim", x.shape))

    threads = [threading.Thread(target=caller, args=(k,)) for k in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
