"""For every thread count, and from callers on many threads at once, every value of the API is
the same bits: those of one kernel call on the whole planes."""

import json

import numpy as np
import pytest

import api_model
from korvane.structural import ms_ssim, ssim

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


# (id, shape, channel_axis): single planes, tall planes, many small planes, colour.
CASES = [
    ("one 16x16", (16, 16), None),
    ("300x257", (300, 257), None),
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


def test_callers_on_many_threads_get_the_kernels_bits(rng):
    """Calls made at once share the engine's pool of threads; each gets its own bits."""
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


# Every core kept busy by a spinning process: a call with every core allowed still finishes
# and gives the bits of one thread. How long it takes beside one thread is the benchmark's to
# measure (make bench), not a test's: on a shared machine any bound on time fails at random.
BUSY_MACHINE = """
import json, os
import numpy as np
from korvane.structural import ms_ssim, ssim

rng = np.random.default_rng(2)
x = rng.integers(0, 256, (3, 512, 512), dtype=np.uint8)
y = np.clip(x + rng.normal(0, 25, x.shape), 0, 255).astype(np.uint8)
spinners = []
for _ in range(len(os.sched_getaffinity(0))):
    pid = os.fork()
    if pid == 0:
        while True:
            pass
    spinners.append(pid)
try:
    same = []
    for _ in range(5):
        for metric in (ssim, ms_ssim):
            one = metric(x, y, num_threads=1)
            every_core = metric(x, y)
            same.append(bool(np.array_equal(one, every_core)))
finally:
    for pid in spinners:
        os.kill(pid, 9)
print(json.dumps(same))
"""


def test_a_busy_machine_changes_no_bit():
    from fresh_interpreter import run

    done = run(BUSY_MACHINE, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [True] * 10
