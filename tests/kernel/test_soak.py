"""Many calls, many threads: no growth of memory, no reference leaks, no races."""

import gc
import os
import resource
import sys
import threading

import numpy as np
import pytest

import ssim_model
from korvane.structural._kernel._ssim_kernels import ssim_plane_sums

C1, C2 = 6.5025, 58.5225


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (resource.getpagesize() // 1024)


# AddressSanitizer holds freed memory in quarantine, so resident memory grows there anyway.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def soak_cases(rng):
    """(arguments, expected exception type or None) covering success and every failure kind."""
    a = rng.random((2, 24, 24), dtype=np.float32)
    b = rng.random((2, 24, 24), dtype=np.float32)
    k = ssim_model.gaussian_kernel(7, 1.5)
    return [
        ((a, b, k, C1, C2, 2), None),
        ((a, b, k, C1, C2, 0), None),
        ((a.astype(np.float64), b, k, C1, C2, 1), ValueError),
        ((a, b[:, :, :-1].copy(), k, C1, C2, 1), ValueError),
        ((a, b, np.ones(30, np.float32), C1, C2, 1), ValueError),
        ((a, b, k, "c1", C2, 1), TypeError),
        ((a, b, k, C1, C2, 2**31), OverflowError),
        ((a, b, k, C1, C2, -1), ValueError),
        (([1.0], b, k, C1, C2, 1), TypeError),
        ((a[0], b, k, C1, C2, 1), ValueError),
        ((a, None, k, C1, C2, 1), ValueError),
    ]


def call(args, expected):
    if expected is None:
        return ssim_plane_sums(*args)
    with pytest.raises(expected):
        ssim_plane_sums(*args)


def test_mixed_calls_leak_nothing(rng):
    cases = soak_cases(rng)
    objects = [obj for args, _ in cases for obj in args]
    for args, expected in cases:  # warm up caches and lazily created state
        call(args, expected)
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in objects]
    before = rss_kib()
    for _ in range(300):
        for args, expected in cases:
            call(args, expected)
    gc.collect()
    assert [sys.getrefcount(obj) for obj in objects] == counts
    # 3300 calls; a leak of even one small array per call would show as megabytes.
    if not SANITIZED:
        assert rss_kib() - before < 2048


def test_concurrent_callers_match_the_model(rng):
    jobs = []
    for i in range(16):
        shape = (1 + i % 3, 20 + 3 * i, 17 + 5 * (i % 4))
        taps = 1 + 2 * (i % 5)
        a = rng.random(shape, dtype=np.float32)
        b = (a + rng.normal(0, 0.1, shape)).astype(np.float32)
        k = rng.random(taps, dtype=np.float32)
        jobs.append(((a, b, k, 1e-4, 9e-4), 1 + i % 5, ssim_model.plane_sums(a, b, k, 1e-4, 9e-4)))
    failures = []
    start = threading.Barrier(len(jobs))

    def worker(args, num_threads, expected):
        start.wait()
        for _ in range(20):
            got = ssim_plane_sums(*args, num_threads)
            for g, e in zip(got, expected, strict=True):
                if not np.array_equal(g.view(np.uint64), e.view(np.uint64)):
                    failures.append((args[0].shape, num_threads))
                    return

    threads = [threading.Thread(target=worker, args=job) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
