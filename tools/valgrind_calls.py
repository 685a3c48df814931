"""A short run of successful and failing calls for valgrind's memcheck (see the README): the
kernel, the engine, and the API itself."""

import numpy as np

from korvane.structural import ms_ssim, ssim
from korvane.structural._kernel import _ssim_engine as engine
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

images = rng.integers(0, 256, (3, 70, 45), dtype=np.uint8)
other = images[::-1, ::-1].astype(">f8")
sums, maps = np.empty((2, 3)), np.empty((3, 68, 43), np.float32)
for threads, cut in ((1, None), (3, None), (2, (5, 0, 16, 3, 0)), (None, (0, 1, 0, 0, 0))):
    engine.ssim_sums(images, other, 255.0, k, 1e-4, 9e-4, threads, sums, maps, cut)
    engine.ms_ssim_sums(images, other, 255.0, k, 1e-4, 9e-4, threads, np.empty((4, 2, 3)), cut)
weights = rng.normal(size=(2, 3))
for threads, cut, grads in ((1, None, (np.empty((3, 70, 45), np.float32), None)),
                            (3, (4, 0, 0, 0, 0), (None, np.empty((3, 70, 45), np.float32))),
                            (2, (1, 0, 0, 0, 0), (np.empty((3, 70, 45)), np.empty((3, 70, 45))))):
    kernel = k if grads[0] is None or grads[0].dtype == np.float32 else k.astype(np.float64)
    engine.ssim_mean_gradient(images, other, 255.0, kernel, 1e-4, 9e-4, threads, weights, *grads,
                              cut)
engine.peak_magnitude(other, 2)
engine.working_bytes(3, 70, 45, 3, 4, None)
for bad in ((images, other[:, 1:], 255.0, k, 1e-4, 9e-4, 1, sums, None, None),
            (images, other, 255.0, k, 1e-4, 9e-4, 1, sums, maps[:, 1:], None),
            (images, other, 255.0, k, 1e-4, 9e-4, 1, sums, None, (1, 2))):
    try:
        engine.ssim_sums(*bad)
    except (TypeError, ValueError):
        pass

x = rng.integers(0, 256, (2, 170, 200), dtype=np.uint8)
y = np.clip(x + rng.normal(0, 20, x.shape), 0, 255).astype(np.uint8)
for threads in (1, 3):
    ssim(x, y, num_threads=threads, full=True)
    ms_ssim(x, y, num_threads=threads)
print("ok")
