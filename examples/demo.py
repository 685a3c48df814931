"""Compare a test plane with a noisy copy through the compiled kernel and print the SSIM."""

import time

import numpy as np

from korvane.structural._kernel._ssim_kernels import ssim_plane_sums


def gaussian_window(taps: int = 11, sigma: float = 1.5) -> np.ndarray:
    x = np.arange(taps) - (taps - 1) / 2
    w = np.exp(-(x**2) / (2 * sigma**2))
    return (w / w.sum()).astype(np.float32)


def main() -> None:
    rng = np.random.default_rng(0)
    yy, xx = np.mgrid[0:512, 0:512]
    reference = (0.5 + 0.25 * np.sin(xx / 23.0) * np.cos(yy / 17.0)).astype(np.float32)
    distorted = (reference + rng.normal(0.0, 0.05, reference.shape)).astype(np.float32)
    kernel = gaussian_window()
    c1, c2 = (0.01 * 1.0) ** 2, (0.03 * 1.0) ** 2
    start = time.perf_counter()
    sum_l_cs, sum_cs = ssim_plane_sums(reference[None], distorted[None], kernel, c1, c2, 0)
    elapsed = time.perf_counter() - start
    out_pixels = (512 - 11 + 1) ** 2
    print(f"SSIM     {sum_l_cs[0] / out_pixels:.6f}")
    print(f"mean cs  {sum_cs[0] / out_pixels:.6f}")
    print(f"sums     sum_l_cs={sum_l_cs[0]:.3f} sum_cs={sum_cs[0]:.3f}")
    print(f"time     {elapsed * 1e3:.2f} ms for one 512x512 pair")


if __name__ == "__main__":
    main()
