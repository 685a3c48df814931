"""Each pass's GFLOP/s and share of the core's measured peak at one thread, and the goals.

The peak is the helper's (benchmarks/peak_mul_add.cpp): independent float32 multiplies and adds
at the vector width of each instruction-set level, its loops' object code checked first for
spills (peak_code_check.py), in the program and in its library build; no share is quoted
against a level whose loop fails the check.

One pair of float32 planes of each size (512x512, 1920x1080, 3840x2160) is timed at one
thread, in rounds; each round measures the peak of the level in use (the best of two 20 ms
runs, through the library in this process: starting the program between the rounds disturbed
what came after it), then runs every contender once, in a new order, and a contender's share
is the median over the rounds of its rate over that round's peak, so that other work on the
shared machine falls on both sides alike. The contenders:

- the kernel's own passes (full-plane hsum, as `ssim_plane_sums` runs them): the horizontal and
  the vertical pass timed apart (korvane_testsupport.pass_variants, scratch made beforehand),
  and one whole `ssim_plane_sums` call, which allocates its scratch (a fresh 41 MB hsum at
  1080p, whose pages the system has to provide) and runs both passes;
- the engine's path: the engine's bands with every call of a row kernel timed
  (pass_variants.band_passes), and one whole `_ssim_engine.ssim_sums` call on the same planes
  with a data range of 1, which it reads in place (what `ssim()` runs on float32 images in
  [0, 1]).

Flops: the horizontal pass makes 3 products per input pixel and, per output column of every
input row, 5 channels of `taps` multiplies and `taps` - 1 adds; the vertical pass per output
pixel 5 channels of the same and 17 for the terms (3 products, 5 for the luminance and 8 for
contrast-structure with one division each, lum * cs). The float64 row sums are not counted.
"""

import ctypes
import random
import statistics
import subprocess
import time

import numpy as np

import peak_code_check
from korvane.structural._kernel import _ssim_engine
from korvane.structural._kernel._ssim_kernels import ssim_plane_sums
from korvane_testsupport import pass_variants
from rivals import C1, C2, KERNEL, TAPS, image_pairs
from timing import warm_up

SIZES = {"512x512": (512, 512), "1920x1080": (1080, 1920), "3840x2160": (2160, 3840)}
# (path, size, least share of the peak for both passes at one thread)
GOALS = [("engine", "512x512", 0.55), ("engine", "1920x1080", 0.50),
         ("kernel", "1920x1080", 0.40)]
# The levels whose passes have goals; a level this processor lacks is reported as not measured.
GOAL_LEVELS = ("avx512", "avx2")
ROUNDS, BUDGET = 7, 3.0  # at least ROUNDS rounds, and until BUDGET seconds are spent


def flops(height, width):
    """(horizontal, vertical) float32 operations of one pair's passes."""
    out_h, out_w = height - TAPS + 1, width - TAPS + 1
    horizontal = height * (3 * width + 5 * out_w * (2 * TAPS - 1))
    vertical = out_h * out_w * (5 * (2 * TAPS - 1) + 17)
    return horizontal, vertical


class Peak:
    """The helper's peaks: every level's from the program, then one level's again for each
    round from its library (the program's path with ".so")."""

    def __init__(self, helper):
        self.checks = peak_code_check.check(helper)
        library = peak_code_check.check(helper + ".so")
        for level, (passed, description) in library.items():
            if not passed:
                self.checks[level] = (False, f"library build: {description}")
        self.levels = {}
        out = subprocess.run([helper], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            name, lanes, rate = line.split()
            self.levels[name] = (int(lanes), float(rate))
        self.library = ctypes.CDLL(helper + ".so")
        self.library.peak_gflops.restype = ctypes.c_double
        self.library.peak_gflops.argtypes = [ctypes.c_char_p, ctypes.c_int]

    def checked(self, level):
        return self.checks.get(level, (False, "no loop for this level"))[0]

    def rate(self, level):
        """GFLOP/s of one quick measurement: the best of two runs."""
        return self.library.peak_gflops(level.encode(), 2)

    def print(self):
        print("peak separate float32 multiply+add, one core (benchmarks/peak_mul_add.cpp, best "
              "of 15 runs of 20 ms), its loops' object code checked (peak_code_check.py):")
        for name, (lanes, rate) in self.levels.items():
            passed, description = self.checks.get(name, (False, "no loop found"))
            verdict = "" if passed else "  NOT CHECKED: no share is quoted against it"
            print(f"  {name:9} {lanes:2d} lanes {rate:7.1f} GFLOP/s  loop: {description}{verdict}")


def contenders(variant, height, width):
    """{name: callable returning {pass: seconds}} for one pair of this size."""
    a, b = image_pairs((1, height, width), seed=3)
    out_h, out_w = height - TAPS + 1, width - TAPS + 1
    hsum = np.empty((height, 5, out_w), np.float32)
    prod = np.empty((1, 3, width), np.float32)
    vrow = np.empty((1, 5, out_w), np.float32)
    row_l_cs, row_cs = np.empty(out_h), np.empty(out_h)
    sums = np.empty((2, 1))
    pass_variants.horizontal_pass(variant, a, b, KERNEL, hsum, prod, 0, 1)

    def seconds(fn):
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start

    def bands():
        _, _, horizontal, vertical = pass_variants.band_passes(variant, a, b, KERNEL, C1, C2)
        return {"engine horizontal": horizontal, "engine vertical": vertical}

    return {
        "kernel horizontal": lambda: {"kernel horizontal": seconds(
            lambda: pass_variants.horizontal_pass(variant, a, b, KERNEL, hsum, prod, 0, 1))},
        "kernel vertical": lambda: {"kernel vertical": seconds(
            lambda: pass_variants.vertical_pass(variant, KERNEL, hsum, vrow, row_l_cs, row_cs,
                                                C1, C2, 1))},
        "kernel call": lambda: {"kernel call": seconds(
            lambda: ssim_plane_sums(a, b, KERNEL, C1, C2, 1))},
        "engine bands": bands,
        "engine call": lambda: {"engine call": seconds(
            lambda: _ssim_engine.ssim_sums(a, b, 1.0, KERNEL, C1, C2, 1, sums, None, None))},
    }


def measure_size(peak, variant, height, width):
    """{pass: (median seconds, median share)} for one size, over interleaved rounds."""
    fns = contenders(variant, height, width)
    for fn in fns.values():
        warm_up(fn)
    times, shares = {}, {}
    fh, fv = flops(height, width)
    work = {"horizontal": fh, "vertical": fv, "call": fh + fv}
    order = list(fns.items())
    shuffle = random.Random(0).shuffle
    start, rounds = time.perf_counter(), 0
    while rounds < ROUNDS or time.perf_counter() - start < BUDGET:
        rate = peak.rate(variant)
        shuffle(order)
        for _, fn in order:
            for name, sec in fn().items():
                times.setdefault(name, []).append(sec)
                gflops = work[name.split()[1]] / sec / 1e9
                shares.setdefault(name, []).append(gflops / rate)
        rounds += 1
    return {name: (statistics.median(times[name]), statistics.median(shares[name]))
            for name in times}, rounds


def passes(helper):
    """Prints the peaks, each pass's figures at every size and the goals; returns the shares."""
    peak = Peak(helper)
    peak.print()
    variant = pass_variants.selected_variant()
    checked = peak.checked(variant)
    print(f"\npasses of one float32 pair at one thread, variant {variant}, against the {variant} "
          f"peak measured in each round (medians over the rounds):")
    print(f"  {'size':10} {'path':28} {'pass':22} {'ms':>9} {'GFLOP/s':>8} {'share':>7}")
    labels = {"kernel": "kernel (full-plane hsum)", "engine": "engine (its bands)"}
    passes_of = {"horizontal": "horizontal", "vertical": "vertical", "call": "both: one call"}
    results = {}
    for size, (height, width) in SIZES.items():
        figures, rounds = measure_size(peak, variant, height, width)
        fh, fv = flops(height, width)
        for path in ("kernel", "engine"):
            for which in ("horizontal", "vertical", "call"):
                seconds, share = figures[f"{path} {which}"]
                work = {"horizontal": fh, "vertical": fv, "call": fh + fv}[which]
                shown = f"{100 * share:6.1f}%" if checked else "     --"
                print(f"  {size:10} {labels[path]:28} {passes_of[which]:22} "
                      f"{seconds * 1e3:9.3f} {work / seconds / 1e9:8.1f} {shown}")
                results[(path, size, which)] = share
        print(f"  {'':10} ({rounds} rounds)")
    print("\ngoals, both passes at one thread (one whole call), share of the measured peak, "
          "on each instruction-set level with goals:")
    supported = set(pass_variants.supported_variants())
    for level in GOAL_LEVELS:
        for path, size, least in GOALS:
            name = "engine's path" if path == "engine" else "kernel's own call"
            goal = f"  {level:7} {name:18} {size:10}"
            if level != variant:
                why = ("the processor lacks it" if level not in supported
                       else f"the library runs {variant} here")
                print(f"{goal}     -   (goal >= {100 * least:.0f}%)  not measured ({why})")
                continue
            share = results[(path, size, "call")]
            verdict = ("met" if share >= least else "not met") if checked else "not checked"
            print(f"{goal} {100 * share:5.1f}%  (goal >= {100 * least:.0f}%)  {verdict}")
    return results
