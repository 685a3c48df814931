"""A short run of successful and failing calls for valgrind's memcheck (see the README): the
kernel, the API's compiled helpers, and the API itself."""

import numpy as np

from korvane.structural import ms_ssim, ssim
from korvane.structural._kernel._ssim_kernels import ssim_plane_sums
from korvane.structural._kernel._ssim_maps import ssim_maps, ssim_row_sums
from korvane.structural._kernel._ssim_prepare import halve_pyramid, peak_magnitude, scale_planes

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

images = rng.integers(0, 256, (3, 70, 45), dtype=np.uint8)
out = np.empty((2, 20, 45), np.float32)
scale_planes(images[:, ::-1], out, 255.0, (1, 2, 0, 30), 2)
levels = tuple(np.empty((3, h, w), np.float32) for h, w in ((35, 23), (18, 12)))
halve_pyramid(images, levels, 255.0, 0, (0, 15, 5, 16), 2)
peak_magnitude(images.astype(">f8"), 2)
rows = np.empty((2, 2, 38))
maps = np.empty((2, 38, 31), np.float32)
ssim_maps(a, b, k, 1e-4, 9e-4, (0, 1, 0, 0), maps, rows[0], rows[1], 2)
ssim_row_sums(a[1:, 5:], b[1:, 5:], k, 1e-4, 9e-4, (1, 1, 5, 0), rows[0], rows[1], 1)
for bad in ((images, out, 1.0, (0, 3, 0, 30), 1),
            (images, np.empty((1, 5, 4)), 1.0, (0, 1, 0, 0), 1)):
    try:
        scale_planes(*bad)
    except (TypeError, ValueError):
        pass

x = rng.integers(0, 256, (2, 170, 200), dtype=np.uint8)
y = np.clip(x + rng.normal(0, 20, x.shape), 0, 255).astype(np.uint8)
for threads in (1, 3):
    ssim(x, y, num_threads=threads, full=True)
    ms_ssim(x, y, num_threads=threads)
print("ok")
