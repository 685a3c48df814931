"""structural_similarity against scikit-image's: the largest differences of the means, maps and
gradients over the test table of scikit-image's sample photographs (tests/api/
test_structural_similarity.py), the times on a uint8 1080p pair, the times and peak memory of
windows far wider than the image (large sigma), and the engine's float64 passes against its
float32 ones, with the goals of the drop-in met or not met.

One thread: this process is pinned to one core (scikit-image computes on one; the engine then
takes no helpers), every contender timed in turn, round after round (timing.py). Then the
float64 passes against the float32 ones at one thread and at every core. Medians; every ratio
is of two medians of the same run.

    python benchmarks/drop_in.py
"""

import os
import pathlib
import statistics
import sys
import tracemalloc
import warnings

import numpy as np
import skimage.data
from skimage.metrics import structural_similarity as skimage_ssim
from skimage.transform import resize

from korvane.structural import ssim, structural_similarity
from timing import interleaved, settle

SEED = 22
sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "tests" / "api"))


def photograph_1080p():
    """scikit-image's astronaut, grey, scaled to 1920x1080, and a noisy copy (uint8)."""
    grey = skimage.data.astronaut().mean(axis=2)
    x = np.rint(resize(grey, (1080, 1920), order=1, preserve_range=True)).astype(np.uint8)
    noise = np.random.default_rng(SEED).normal(0, 8, x.shape)
    return x, np.clip(np.rint(x + noise), 0, 255).astype(np.uint8)


def medians(fns, budget=6.0):
    times, results = interleaved(fns, budget=budget, min_rounds=5)
    settle()
    return {name: statistics.median(t) for name, t in times.items()}, results


def goal(label, ratio, bound):
    verdict = "met" if ratio <= bound else "NOT met"
    print(f"  {label:<58} {ratio:6.3f}x  (goal <= {bound}x: {verdict})")


def against_scikit_image(x, y):
    xf, yf = (x / 255).astype(np.float32), (y / 255).astype(np.float32)
    fns = {
        "skimage uint8 (float64)": lambda: skimage_ssim(x, y),
        "korvane uint8 (float64)": lambda: structural_similarity(x, y),
        "skimage float32": lambda: skimage_ssim(xf, yf, data_range=1.0),
        "korvane float32": lambda: structural_similarity(xf, yf, data_range=1.0),
        "skimage uint8 full+gradient": lambda: skimage_ssim(x, y, full=True, gradient=True),
        "korvane uint8 full+gradient": lambda: structural_similarity(x, y, full=True,
                                                                     gradient=True),
    }
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        times, results = medians(fns)
    print("uint8 1920x1080, scikit-image's defaults (7x7 uniform, sample covariance), one thread:")
    for name, seconds in times.items():
        value = results[name][0] if isinstance(results[name], tuple) else results[name]
        print(f"  {name:<30} {seconds * 1e3:9.2f} ms   mssim {value:.12f}")
    for kind in ("uint8 (float64)", "float32"):
        print(f"  |korvane - skimage| {kind}: "
              f"{abs(results['korvane ' + kind] - results['skimage ' + kind]):.2g}")
    goal("float64 (uint8 images): korvane / skimage", times["korvane uint8 (float64)"]
         / times["skimage uint8 (float64)"], 0.1)
    goal("float32 images: korvane / skimage", times["korvane float32"]
         / times["skimage float32"], 0.05)
    goal("full=True, gradient=True: korvane / skimage", times["korvane uint8 full+gradient"]
         / times["skimage uint8 full+gradient"], 0.15)


def peak_bytes(fn):
    """The most memory NumPy and Python hold at once during a call of fn."""
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def wide_windows():
    """32x32 float64 images, the Gaussian window of sigma 2000 and 20000 (radius 7000 and
    70000): times and peak memory, and sigma 1e6 for korvane alone (scikit-image takes about
    50 times as long as at 20000)."""
    rng = np.random.default_rng(SEED)
    x = rng.random((32, 32))
    y = np.clip(x + rng.normal(0, 0.1, x.shape), 0, 1)
    print("Windows wider than the image, 32x32 float64, win_size 7, one thread:")
    for sigma in (2000.0, 20000.0):
        options = {"data_range": 1.0, "gaussian_weights": True, "sigma": sigma, "win_size": 7}
        fns = {"skimage": lambda options=options: skimage_ssim(x, y, **options),
               "korvane": lambda options=options: structural_similarity(x, y, **options)}
        times, results = medians(fns, budget=4.0 if sigma < 10000 else 8.0)
        peaks = {name: peak_bytes(fn) for name, fn in fns.items()}
        print(f"  sigma {sigma:g}: skimage {times['skimage'] * 1e3:.1f} ms "
              f"{peaks['skimage'] / 1e6:.1f} MB, korvane {times['korvane'] * 1e3:.2f} ms "
              f"{peaks['korvane'] / 1e6:.2f} MB, |difference| "
              f"{abs(results['korvane'] - results['skimage']):.2g}")
        goal(f"sigma {sigma:g}: korvane / skimage", times["korvane"] / times["skimage"], 1.0)
    options = {"data_range": 1.0, "gaussian_weights": True, "sigma": 1e6, "win_size": 7}
    times, _ = medians({"korvane": lambda: structural_similarity(x, y, **options)}, budget=2.0)
    peak = peak_bytes(lambda: structural_similarity(x, y, **options))
    print(f"  sigma 1e6: korvane {times['korvane'] * 1e3:.1f} ms {peak / 1e6:.2f} MB")


def float64_against_float32(x, y, threads_label):
    times, _ = medians({"float32": lambda: ssim(x, y, precision="float32"),
                        "float64": lambda: ssim(x, y, precision="float64")}, budget=3.0)
    print(f"  ssim() 1080p, {threads_label}: float32 {times['float32'] * 1e3:.2f} ms, "
          f"float64 {times['float64'] * 1e3:.2f} ms")
    goal(f"float64 passes / float32 passes, {threads_label}",
         times["float64"] / times["float32"], 2.2)


def agreement():
    import test_structural_similarity as table

    worst = {}
    for _, im1, im2, options in table.pairs():
        for window_name, window in table.WINDOWS:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                want = skimage_ssim(im1, im2, gradient=True, full=True, **options, **window)
                got = structural_similarity(im1, im2, gradient=True, full=True, **options,
                                            **window)
            kind = "float64" if want[2].dtype == np.float64 else "float32"
            if kind == "float32" and "channel_axis" in options:
                # scikit-image averages the channels' means in float32, the drop-in in float64.
                kind = "float32, channels"
            row = worst.setdefault(kind, [0.0, 0.0, 0.0, 0])
            for k in range(3):
                row[k] = max(row[k], float(np.max(np.abs(got[k] - want[k]))))
            row[3] += 1
    print("Largest differences from scikit-image 0.26 over the test table (photographs, flat and "
          "nearly flat pairs; five windows):")
    for kind, (mean, grads, maps, cases) in worst.items():
        print(f"  computed in {kind}: {cases} cases, mean {mean:.2g}, map {maps:.2g} per pixel, "
              f"gradient {grads:.2g} per pixel")


def main():
    agreement()
    x, y = photograph_1080p()
    cores = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cores[-1]})
    against_scikit_image(x, y)
    wide_windows()
    print("The engine's float64 passes against its float32 ones (Gaussian 11 taps):")
    float64_against_float32(x, y, "one thread")
    os.sched_setaffinity(0, set(cores))
    float64_against_float32(x, y, f"{len(cores)} cores")


if __name__ == "__main__":
    main()
