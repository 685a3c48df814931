"""A short run of successful and failing calls for valgrind's memcheck (see the README)."""

import numpy as np

from korvane.structural._kernel._ssim_kernels import ssim_plane_sums

rng = np.random.default_rng(1)
a = rng.random((2, 40, 33), dtype=np.float32)
b = rng.random((2, 40, 33), dtype=np.float32)
k = np.array([0.2, 0.5, 0.3], np.float32)
for threads in (1, 3, 0):
    ssim_plane_sums(a, b, k, 1e-4, 9e-4, threads)
for bad in ((a, b[:, 1:], k, 1e-4, 9e-4, 1), (a, b, k, "x", 9e-4, 1), (a, b, k, 1e-4, 9e-4, -1)):
    try:
        ssim_plane_sums(*bad)
    except (TypeError, ValueError):
        pass
print("ok")
