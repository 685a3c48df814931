"""SSIM benchmark: korvane's kernel and user path against OpenCV, scikit-image, SciPy, PyTorch.

Run with `make bench` (installs the optional dependencies into .venv and builds the peak
helper; `make bench-torch` also sets up the PyTorch rivals), or directly:
`.venv/bin/python benchmarks/bench.py [--plot PNG] [--load] [--user-only] [--passes-only]
[--speedup-only]`.
On float32 planes it prints medians, min-max and ratios of one run (the kernel's call and the
engine's at one thread and at all cores against the rivals), the agreement of the SSIM values,
thread scaling on a 1080p batch, each pass's GFLOP/s and share of the core's measured float32
multiply+add peak at one thread (pass_shares.py) and the peak memory of one call next to the
scratch size; then the user path (user_path.py): ssim() and ms_ssim() on uint8 images against
the kernel, the 0.1.0 path and the rivals, with the goals met or not met; last, where the
speed-up on all cores goes (speedup.py).
"""

import argparse
import os
import platform
import statistics
import tracemalloc

import cv2
import numpy as np
import scipy
import skimage

from korvane.structural._kernel import _ssim_engine
from korvane.structural._kernel._ssim_kernels import ssim_plane_sums
from korvane_testsupport import pass_variants
from pass_shares import passes
from rivals import C1, C2, KERNEL, TAPS, image_pairs, opencv_ssim, scipy_ssim, skimage_ssim
from speedup import speedup_breakdown
from timing import timed
from user_path import busy_runs, plot_goals, plot_times, user_path

CORES = os.cpu_count() or 1
CASES = {  # name: (n_planes, height, width)
    "512x512": (1, 512, 512),
    "1920x1080": (1, 1080, 1920),
    "3840x2160": (1, 2160, 3840),
    "64 x 256x256": (64, 256, 256),
}
TARGETS_NOTE = "targets: 512 1T <= 0.35x OpenCV; 1080p 1T <= 0.25x OpenCV and <= 0.06x skimage"
KERNEL_1T, ENGINE_1T = "korvane 1 thread", "engine 1 thread"


# ---------------------------------------------------------------------------------------
# The contenders; each returns the SSIM of every plane pair.


def korvane_ssim(a, b, threads):
    sum_l_cs, _ = ssim_plane_sums(a, b, KERNEL, C1, C2, threads)
    out = (a.shape[1] - TAPS + 1) * (a.shape[2] - TAPS + 1)
    return sum_l_cs / out


def engine_ssim(a, b, threads):
    """The engine's call on the same planes with a data range of 1 (read in place)."""
    sums = np.empty((2, a.shape[0]))
    _ssim_engine.ssim_sums(a, b, 1.0, KERNEL, C1, C2, threads, sums, None, None)
    return sums[0] / ((a.shape[1] - TAPS + 1) * (a.shape[2] - TAPS + 1))


# ---------------------------------------------------------------------------------------
# Tables.


def fmt_ms(seconds):
    return f"{seconds * 1e3:9.3f}"


def comparison_table():
    contenders = [
        (KERNEL_1T, lambda a, b: korvane_ssim(a, b, 1)),
        (f"korvane {CORES} threads", lambda a, b: korvane_ssim(a, b, CORES)),
        (ENGINE_1T, lambda a, b: engine_ssim(a, b, 1)),
        (f"engine {CORES} threads", lambda a, b: engine_ssim(a, b, CORES)),
        ("OpenCV recipe", opencv_ssim),
        ("skimage", skimage_ssim),
        ("SciPy correlate1d", scipy_ssim),
    ]
    rows = []
    print(f"{'case':14} {'contender':20} {'median ms':>10} {'min-max ms':>21} "
          f"{'x korvane 1T':>12} {'ms/MP':>8} {'SSIM (plane 0)':>16} {'max |diff|':>10}")
    for case, shape in CASES.items():
        a, b = image_pairs(shape)
        megapixels = shape[0] * shape[1] * shape[2] / 1e6
        base = None
        reference = None
        for name, fn in contenders:
            times, ssim = timed(lambda: fn(a, b))
            med = statistics.median(times)
            if base is None:
                base, reference = med, ssim
            diff = float(np.max(np.abs(ssim - reference)))
            rows.append({"case": case, "name": name, "median": med, "min": min(times),
                         "max": max(times), "ratio": med / base, "mp": megapixels, "diff": diff})
            agree = "ok" if diff <= 1e-6 else "MISMATCH"
            span = f"{fmt_ms(min(times))}-{fmt_ms(max(times)).strip():<11}"
            print(f"{case:14} {name:20} {fmt_ms(med):>10} {span} {med / base:12.2f} "
                  f"{med * 1e3 / megapixels:8.2f} {ssim[0]:16.10f} {diff:8.1e} {agree}")
        print()
    return rows


def target_lines(rows):
    def median(case, name):
        return next(r["median"] for r in rows if r["case"] == case and r["name"] == name)

    checks = []
    for name in (KERNEL_1T, ENGINE_1T):
        k512, k1080 = median("512x512", name), median("1920x1080", name)
        checks += [
            (f"512x512 {name} vs OpenCV", k512 / median("512x512", "OpenCV recipe"), 0.35),
            (f"1080p {name} vs OpenCV", k1080 / median("1920x1080", "OpenCV recipe"), 0.25),
            (f"1080p {name} vs skimage", k1080 / median("1920x1080", "skimage"), 0.06),
        ]
    for label, ratio, limit in checks:
        verdict = "met" if ratio <= limit else "not met"
        print(f"  {label:34} {ratio:6.3f}x  (target <= {limit}x)  {verdict}")
    agree = max(r["diff"] for r in rows)
    verdict = "met" if agree <= 1e-6 else "not met"
    print(f"  {'SSIM agreement':34} {agree:.1e}   (target <= 1e-6)  {verdict}")


def thread_scaling():
    a, b = image_pairs((16, 1080, 1920), seed=2)
    # Powers of two, all cores, and a little below all cores: on a shared machine the teams slow
    # down sharply once they ask for more cores than are idle.
    counts = sorted({1, CORES} | {2**i for i in range(1, 8) if 2**i <= CORES} |
                    ({CORES - 2} if CORES > 4 else set()))
    results = []
    print(f"{'threads':>8} {'median ms':>10} {'min-max ms':>21} {'speed-up':>9}")
    one = None
    for threads in counts:
        times, _ = timed(lambda: ssim_plane_sums(a, b, KERNEL, C1, C2, threads), budget=3.0)
        med = statistics.median(times)
        one = one or med
        results.append((threads, med, one / med))
        span = f"{fmt_ms(min(times))}-{fmt_ms(max(times)).strip():<11}"
        print(f"{threads:8d} {fmt_ms(med):>10} {span} {one / med:9.2f}")
    target = 8.0 if CORES >= 16 else 1.6 if CORES >= 2 else 1.0
    print(f"  all cores over one thread: {results[-1][2]:.2f}x (target >= {target}x on {CORES} "
          f"cores); best {max(s for _, _, s in results):.2f}x")
    return results


def peak_memory():
    print(f"{'call':28} {'peak traced MiB':>16} {'scratch+results MiB':>20}")
    for threads in (1, CORES):
        n, h, w = 1, 1080, 1920
        a, b = image_pairs((n, h, w), seed=4)
        out_h, out_w = h - TAPS + 1, w - TAPS + 1
        scratch = (4 * (h * 5 * out_w + threads * 3 * w + threads * 5 * out_w)
                   + 8 * (2 * n + 2 * out_h))
        tracemalloc.start()
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        result = ssim_plane_sums(a, b, KERNEL, C1, C2, threads)
        peak = tracemalloc.get_traced_memory()[1] - before
        tracemalloc.stop()
        del result
        label = f"1080p pair, {threads} threads"
        print(f"{label:28} {peak / 2**20:16.2f} {scratch / 2**20:20.2f}")


def plot(rows, scaling, user_rows, user_goals, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    widths = {"width_ratios": (3, 2)}
    if rows is None:
        fig, (times, goals) = plt.subplots(1, 2, figsize=(18, 6), gridspec_kw=widths)
    else:
        fig, ((left, right), (times, goals)) = plt.subplots(2, 2, figsize=(18, 12),
                                                            gridspec_kw=widths)
        kernel_panels(left, right, rows, scaling)
    plot_times(times, user_rows)
    plot_goals(goals, user_goals)
    fig.tight_layout()
    fig.savefig(path, dpi=110, bbox_inches="tight")
    print(f"wrote {path}")


def kernel_panels(left, right, rows, scaling):
    cases = list(CASES)
    names = list(dict.fromkeys(r["name"] for r in rows))
    width = 0.8 / len(names)
    for i, name in enumerate(names):
        values = [next(r["median"] * 1e3 / r["mp"] for r in rows
                       if r["case"] == c and r["name"] == name) for c in cases]
        left.bar(np.arange(len(cases)) + i * width, values, width, label=name)
    left.set_xticks(np.arange(len(cases)) + 0.4 - width / 2, cases)
    left.set_yscale("log")
    left.set_ylabel("ms per megapixel (median)")
    left.set_title("SSIM, 11-tap Gaussian, float32")
    left.legend(fontsize=8, ncol=3, loc="upper center", bbox_to_anchor=(0.5, -0.08))
    threads = [t for t, _, _ in scaling]
    right.plot(threads, [s for _, _, s in scaling], "o-", label="korvane")
    right.plot(threads, threads, "--", color="grey", label="ideal")
    right.set_xscale("log", base=2)
    right.set_yscale("log", base=2)
    right.set_xlabel("threads")
    right.set_ylabel("speed-up over one thread")
    right.set_title("1080p batch of 16")
    right.legend()


def machine():
    model = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f
                         if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    print(f"machine: {model}, {CORES} logical CPUs, {platform.machine()}, {platform.system()} "
          f"{platform.release()}")
    print(f"korvane variant {pass_variants.selected_variant()}; numpy {np.__version__}, "
          f"opencv {cv2.__version__}, scikit-image {skimage.__version__}, "
          f"scipy {scipy.__version__}")
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"load average before the run: {load} (other work on the machine slows the teams)")
    print("in the float32 tables the rivals run on one thread (cv2.setNumThreads(1)); times are "
          "medians of one run\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plot", metavar="PNG",
                        help="write a chart of the figures, the user path and its goals")
    parser.add_argument("--peak-helper", metavar="EXE", default="build/bench/peak_mul_add",
                        help="the compiled peak multiply+add helper (make bench builds it)")
    parser.add_argument("--passes-only", action="store_true",
                        help="only the peaks and each pass's share of the peak at one thread")
    parser.add_argument("--user-only", action="store_true",
                        help="time only the user path (ssim() and ms_ssim() on uint8 images)")
    parser.add_argument("--load", action="store_true",
                        help="also time the 16x16 pair and the 1000 x 64x64 batch while "
                             "every core is kept busy by other processes")
    parser.add_argument("--busy-runs", metavar="N", type=int,
                        help="only the busy machine's goal (as --load), N runs, every run's "
                             "ratio printed")
    parser.add_argument("--speedup-only", action="store_true",
                        help="only where the speed-up on all cores goes (4K, 1080p, "
                             "1000 x 64x64 at 1, 2, 4, 8 and all threads)")
    parser.add_argument("--main-python", metavar="EXE",
                        help="interpreter of the environment of korvane before the engine "
                             "(make bench sets it up); without it that comparison is skipped")
    parser.add_argument("--torch-python", metavar="EXE",
                        help="interpreter of the PyTorch environment (make bench-torch sets it "
                             "up); without it the PyTorch rivals are skipped")
    args = parser.parse_args()
    if args.passes_only:
        passes(args.peak_helper)
        return
    cv2.setNumThreads(1)
    machine()
    if args.busy_runs:
        busy_runs(args.busy_runs)
        return
    if args.speedup_only:
        speedup_breakdown()
        return
    rows = scaling = None
    if not args.user_only:
        rows = comparison_table()
        print(TARGETS_NOTE)
        target_lines(rows)
        print()
        scaling = thread_scaling()
        print()
        passes(args.peak_helper)
        print()
        peak_memory()
        print()
    user_rows, user_goals = user_path(args.torch_python, args.load, args.main_python)
    print()
    speedup_breakdown()
    if args.plot:
        plot(rows, scaling, user_rows, user_goals, args.plot)


if __name__ == "__main__":
    main()
