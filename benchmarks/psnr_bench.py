"""psnr() against scikit-image's peak_signal_noise_ratio on a uint8 1080p pair: medians of
interleaved rounds (timing.py), at one thread and at every core, each ratio of two medians of
the same run, with the machine's load.

    python benchmarks/psnr_bench.py
"""

import os
import statistics

import numpy as np
from skimage.metrics import peak_signal_noise_ratio as skimage_psnr

from korvane.structural import peak_signal_noise_ratio, psnr
from timing import interleaved, settle

SEED = 30


def pair_1080p():
    rng = np.random.default_rng(SEED)
    x = rng.integers(0, 256, (1080, 1920), dtype=np.uint8)
    noise = rng.normal(0, 8, x.shape)
    return x, np.clip(np.rint(x + noise), 0, 255).astype(np.uint8)


def main():
    x, y = pair_1080p()
    cores = len(os.sched_getaffinity(0))
    assert psnr(x, y) == peak_signal_noise_ratio(x, y) == skimage_psnr(x, y)
    settle()
    times, _ = interleaved({
        "scikit-image": lambda: skimage_psnr(x, y),
        "drop-in": lambda: peak_signal_noise_ratio(x, y),
        "psnr 1 thread": lambda: psnr(x, y, num_threads=1),
        f"psnr {cores} threads": lambda: psnr(x, y),
    }, budget=6.0)
    base = statistics.median(times["scikit-image"])
    print(f"uint8 1920x1080, load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for name, runs in times.items():
        median = statistics.median(runs)
        print(f"  {name:16} {median * 1e3:8.3f} ms  {base / median:6.1f}x scikit-image "
              f"({len(runs)} rounds)")


if __name__ == "__main__":
    main()
