"""The user's path: `ssim()` and `ms_ssim()` on uint8 images, against the kernel, korvane
before the engine and the rivals, with the engine's goals.

Each case is a pair of uint8 images (or a batch of pairs, or a colour pair). On it are timed:
the installed API (`num_threads=1` and `num_threads=None`, every core this process may use),
one kernel call on float32 planes that are ready beforehand (the images divided by 255: what
the kernel computes on), the API of korvane before its engine (commit ce1c617, installed by
`make bench` into .venv-main) and the rivals' own user paths from the same uint8 images,
conversions included: the OpenCV recipe, scikit-image and, when their environment is set up,
the PyTorch packages. korvane's contenders of one thread count are timed in turn, round by
round (timing.py), in a child process that is stopped after a minute, so that the goals' two
sides see the same machine and a pathological case cannot hold up the run; the goals are
printed as met or not met.
"""

import json
import multiprocessing
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

import numpy as np

from korvane.structural import ms_ssim, ssim
from timing import interleaved, settle, summary, timed

CORES = len(os.sched_getaffinity(0))  # what num_threads=None uses
CASES = {  # name: (batch shape, height, width, colour channels or None)
    "1920x1080": ((), 1080, 1920, None),
    "3840x2160": ((), 2160, 3840, None),
    "512x512 RGB": ((), 512, 512, 3),
    "1000 x 64x64": ((1000,), 64, 64, None),
    "16x16": ((), 16, 16, None),
}
TAPS = 11
MS_LEAST_SIDE = (TAPS - 1) * 2**4 + 1  # five scales

API_SSIM, API_MS = "ssim()", "ms_ssim()"
KERNEL_CALL = "kernel, ready float32"
MAIN_SSIM, MAIN_MS = "before the engine ssim()", "before the engine ms_ssim()"
OPENCV, SKIMAGE = "OpenCV recipe", "skimage"
KORVANE_BUDGET, KORVANE_TIMEOUT = 2.5, 60.0  # seconds per case and thread count
# Medians of the same code, timed in turn, differ by a few per cent on this shared machine.
SAME_TIME = 1.05


def uint8_pair(batch, height, width, channels=None, seed=5):
    rng = np.random.default_rng(seed)
    shape = batch + (height, width) + ((channels,) if channels else ())
    a = rng.integers(0, 256, shape, dtype=np.uint8)
    b = np.clip(a + rng.normal(0.0, 20.0, shape), 0, 255).astype(np.uint8)
    return a, b


def has_ms(case):
    _, height, width, _ = CASES[case]
    return min(height, width) >= MS_LEAST_SIDE


def is_ms(name):
    return "ms_ssim" in name


def planes_of(case, image):
    """The (n, H, W) planes of a case's images, colour channels first."""
    _, height, width, channels = CASES[case]
    if channels:
        image = np.moveaxis(image, -1, -3)
    return image.reshape(-1, height, width)


def per_image(case, values):
    """Per-plane values as the API gives them: colour planes averaged per image."""
    channels = CASES[case][3]
    values = np.asarray(values, dtype=np.float64)
    return values.reshape(-1, channels).mean(axis=-1) if channels else values


# ---------------------------------------------------------------------------------------
# Contenders: each returns the float64 values of every image pair.


def api_names(case):
    return [API_SSIM, API_MS] if has_ms(case) else [API_SSIM]


def main_names(case):
    return [MAIN_SSIM, MAIN_MS] if has_ms(case) else [MAIN_SSIM]


def korvane_contenders(case, a, b, threads, names):
    """The API (this build's, or before the engine's in that environment) and the kernel on
    ready planes; threads 1 or None (all)."""
    _, height, width, channels = CASES[case]
    axis = -1 if channels else None
    fns = {API_SSIM: lambda: ssim(a, b, channel_axis=axis, num_threads=threads),
           API_MS: lambda: ms_ssim(a, b, channel_axis=axis, num_threads=threads)}
    fns[MAIN_SSIM], fns[MAIN_MS] = fns[API_SSIM], fns[API_MS]
    if KERNEL_CALL in names:
        from korvane.structural._api import _window
        from korvane.structural._kernel._ssim_kernels import ssim_plane_sums

        kernel = _window(TAPS, 1.5, True)  # the window the API uses
        planes1 = np.ascontiguousarray(planes_of(case, a) / 255.0, dtype=np.float32)
        planes2 = np.ascontiguousarray(planes_of(case, b) / 255.0, dtype=np.float32)
        out_pixels = (height - TAPS + 1) * (width - TAPS + 1)

        def kernel_call():
            sums = ssim_plane_sums(planes1, planes2, kernel, 0.01**2, 0.03**2, threads or CORES)
            return per_image(case, sums[0] / out_pixels)

        fns[KERNEL_CALL] = kernel_call
    return {name: fns[name] for name in names}


def opencv_user(case, a, b):
    from rivals import opencv_ssim

    planes = (planes_of(case, image).astype(np.float32) for image in (a, b))
    return per_image(case, opencv_ssim(*planes))


def skimage_user(case, a, b):
    from rivals import skimage_ssim

    return per_image(case, skimage_ssim(planes_of(case, a), planes_of(case, b)))


# ---------------------------------------------------------------------------------------
# Measuring.


def row(case, name, threads, times, value):
    """A contender's figures; median, min and max are None when no call finished in time."""
    median, low, high = summary(times) if times else (None, None, None)
    value = None if value is None else np.ravel(np.asarray(value, dtype=np.float64))
    return {"case": case, "name": name, "threads": threads, "median": median, "min": low,
            "max": high, "value": value, "times": times}


# The thread count of measure_korvane that times each contender at one thread and at the
# default in turn, in one child.
BOTH = "both"


def both_key(name, count):
    """A contender's name in a BOTH child at `count` threads (0: the default)."""
    return f"{name}@{count}"


def measure_korvane(case, threads, names, timeout=KORVANE_TIMEOUT, python=sys.executable):
    """korvane's contenders of one case and thread count, timed in turn in a child process of
    the interpreter `python` (the environment of korvane before the engine, for its names).

    The child makes the case's images itself and prints every call's time as it goes; it is
    stopped after `timeout` seconds (a call that waits for busy cores could take minutes), and
    the calls it finished by then count. With `threads` BOTH, every contender is timed at one
    thread and at the default in alternate calls of the same child, so that both see the same
    machine: a row for each.
    """
    command = [python, os.path.abspath(__file__), case,
               BOTH if threads == BOTH else str(threads or 0), *names]
    times, warm, values = {}, {}, {}
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, start_new_session=True)
    # The child stays a zombie until wait(), so its process group id cannot be reused before.
    stop = threading.Timer(timeout, os.killpg, (proc.pid, signal.SIGKILL))
    stop.start()
    try:
        for line in proc.stdout:
            message = json.loads(line)
            name = message["name"]
            if "seconds" in message:
                times.setdefault(name, []).append(message["seconds"])
            elif "warm" in message:
                warm.setdefault(name, []).append(message["warm"])
            else:
                values[name] = message["value"]
    except BaseException:  # an interrupt: the child, in a session of its own, would go on
        os.killpg(proc.pid, signal.SIGKILL)
        raise
    finally:
        stop.cancel()
        proc.wait()
    if proc.returncode and proc.returncode != -signal.SIGKILL:
        raise subprocess.CalledProcessError(proc.returncode, command)
    settle()
    keys = ([(both_key(name, t), name, t or CORES) for t in (1, 0) for name in names]
            if threads == BOTH else [(name, name, threads or CORES) for name in names])
    rows = []
    for key, name, count in keys:
        rows.append(row(case, name, count, times.get(key, []), values.get(key)))
        rows[-1]["warm"] = warm.get(key, [])
    return rows


def time_in_child(case, threads, names):
    """The child of measure_korvane: each contender's values after its first call, then one
    JSON line per call."""
    a, b = uint8_pair(*CASES[case])

    def first_sends_value(name, fn):
        def call():
            value = fn()
            if name not in sent:
                sent.add(name)
                print(json.dumps({"name": name, "value": np.ravel(value).tolist()}), flush=True)
            return value
        return call

    def report(name, seconds, warm=False):
        print(json.dumps({"name": name, "warm" if warm else "seconds": seconds}), flush=True)

    sent = set()
    counts = (1, 0) if threads == BOTH else (int(threads),)
    fns = {}
    for count in counts:
        for name, fn in korvane_contenders(case, a, b, count or None, names).items():
            key = both_key(name, count) if threads == BOTH else name
            fns[key] = first_sends_value(key, fn)
    interleaved(fns, budget=KORVANE_BUDGET, min_rounds=7, max_rounds=2000, report=report)


def measure_rivals(case, a, b):
    import cv2

    rows = []
    for threads in (1, CORES):
        cv2.setNumThreads(threads)
        times, value = timed(lambda: opencv_user(case, a, b), budget=1.5, min_runs=3)
        rows.append(row(case, OPENCV, threads, times, value))
        settle()
    cv2.setNumThreads(1)
    times, value = timed(lambda: skimage_user(case, a, b), budget=1.5, min_runs=3)
    rows.append(row(case, SKIMAGE, 1, times, value))
    return rows


def torch_rivals(torch_python, pairs):
    """The PyTorch packages' rows, timed in their own interpreter; [] when it is missing."""
    if not torch_python or not os.path.exists(torch_python):
        print(f"PyTorch rivals skipped: no interpreter at {torch_python} (`make bench-torch` "
              f"sets it up and runs the benchmark with them)")
        return [], {}
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "torch_rivals.py")
    with tempfile.TemporaryDirectory(prefix="korvane-bench-") as tmp:
        manifest = []
        for i, (case, (a, b)) in enumerate(pairs.items()):
            files = [os.path.join(tmp, f"{i}{side}.npy") for side in "ab"]
            np.save(files[0], planes_of(case, a))
            np.save(files[1], planes_of(case, b))
            manifest.append({"name": case, "a": files[0], "b": files[1], "ms": has_ms(case)})
        path = os.path.join(tmp, "cases.json")
        with open(path, "w") as f:
            json.dump(manifest, f)
        try:
            out = run_bounded([torch_python, script, path, "--threads", "1", str(CORES)])
            result = json.loads(out)
        except (subprocess.SubprocessError, ValueError) as error:
            # Optional rivals: their failure (its traceback is on stderr) costs only their rows.
            print(f"PyTorch rivals failed: {error}")
            return [], {}
    rows = [row(r["case"], r["name"], r["threads"], r["times"], per_image(r["case"], r["value"]))
            for r in result["rows"]]
    return rows, result["versions"]


def run_bounded(command, timeout=1800):
    """stdout of command, run in a session of its own that is killed whole on a time-out."""
    with subprocess.Popen(command, stdout=subprocess.PIPE, text=True,
                          start_new_session=True) as proc:
        try:
            out, _ = proc.communicate(timeout=timeout)
        except BaseException:  # a time-out or an interrupt
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise
    if proc.returncode:
        raise subprocess.CalledProcessError(proc.returncode, command)
    return out


# Each busy process spins until it is stopped, its parent is gone or a time limit has passed,
# so that no load outlives an interrupted benchmark.
BUSY_LOOP = """
import os, sys, time
parent, end = int(sys.argv[1]), time.monotonic() + float(sys.argv[2])
while os.getppid() == parent and time.monotonic() < end:
    for _ in range(100_000):
        pass
"""


class BusyCores:
    """Keeps every core busy with as many spinning processes while the block runs."""

    def __init__(self, count=os.cpu_count() or 1, limit_seconds=600):
        self.count, self.limit = count, limit_seconds
        self.procs = []

    def __enter__(self):
        for _ in range(self.count):
            self.procs.append(subprocess.Popen(
                [sys.executable, "-c", BUSY_LOOP, str(os.getpid()), str(self.limit)],
                stdin=subprocess.DEVNULL, start_new_session=True))
        time.sleep(1.0)  # until they all run
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.kill()
        for proc in self.procs:
            proc.wait()
        self.procs = []


# ---------------------------------------------------------------------------------------
# Goals.


@dataclass
class Goal:
    label: str
    ratio: float | None  # None: not measured in this run
    target: float
    at_most: bool  # the ratio must be <= target (else >=)
    note: str = ""
    # ">" or "<": a side timed out, so the true ratio is only known to lie beyond `ratio`.
    bound: str = ""

    @property
    def met(self):
        if self.ratio is None:
            return None
        if not self.bound:
            return self.ratio <= self.target if self.at_most else self.ratio >= self.target
        if (self.bound == ">") == self.at_most:  # the bound can only show a miss
            missed = self.ratio > self.target if self.at_most else self.ratio < self.target
            return False if missed else None
        reached = self.ratio <= self.target if self.at_most else self.ratio >= self.target
        return True if reached else None

    def line(self):
        sign = "<=" if self.at_most else ">="
        figure = "-" if self.ratio is None else f"{self.bound}{fmt_ratio(self.ratio)}x"
        verdict = {True: "met", False: "not met", None: "not measured"}[self.met]
        note = f"  ({self.note})" if self.note else ""
        return (f"  {self.label:60} {figure:>8}  target {sign} {self.target:<4}x  "
                f"{verdict}{note}")


def fmt_ratio(value):
    return f"{value:.2f}" if value >= 0.1 else f"{value:.2g}"


def median_of(rows, case, name, threads):
    return next(r["median"] for r in rows
                if r["case"] == case and r["name"] == name and r["threads"] == threads)


def ratio(numerator, denominator):
    """numerator / denominator; None when either side timed out."""
    return None if numerator is None or denominator is None else numerator / denominator


def paired(rows, case, name, other, threads):
    """Median over the rounds of name's time over other's in the same round; both were timed
    in turn, so a change in the machine's load between rounds cancels out."""
    times = [r["times"] for wanted in (name, other) for r in rows
             if r["case"] == case and r["name"] == wanted and r["threads"] == threads]
    pairs = list(zip(*times)) if len(times) == 2 else []
    return statistics.median(x / y for x, y in pairs) if pairs else None


def tail_ratio(rows, case, name, other, threads, share=0.9):
    """name's time over other's at the `share` quantile of their calls (timed in turn, so both
    saw the same machine); None when either has no call."""
    times = [sorted(r["times"]) for wanted in (name, other) for r in rows
             if r["case"] == case and r["name"] == wanted and r["threads"] == threads]
    if len(times) != 2 or not all(times):
        return None
    top, bottom = (t[min(len(t) - 1, int(share * len(t)))] for t in times)
    return top / bottom


def goals(rows, loaded_rows, callers, main_rows, ceiling):
    """The engine's goals, each met or not met in this run."""
    def over(case, name, threads, other_name, other_threads, figures=rows):
        """(ratio, bound) of name's time over other_name's; see Goal.bound."""
        if threads == other_threads and figures is rows:
            return paired(figures, case, name, other_name, threads), ""
        top, bottom = (next(r for r in figures if r["case"] == case and r["name"] == wanted
                            and r["threads"] == t)
                       for wanted, t in ((name, threads), (other_name, other_threads)))
        if top["median"] is not None and bottom["median"] is not None:
            return top["median"] / bottom["median"], ""
        # A side that timed out took at least as long as its longest warm-up call.
        if top["median"] is None and top["warm"] and bottom["median"] is not None:
            return max(top["warm"]) / bottom["median"], ">"
        if bottom["median"] is None and bottom["warm"] and top["median"] is not None:
            return top["median"] / max(bottom["warm"]), "<"
        return None, ""

    def goal(label, value, target, at_most, note=""):
        timed_out = "a side timed out" if value[1] or value[0] is None else ""
        note = "; ".join(x for x in (note, timed_out) if x)
        return Goal(label, value[0], target, at_most, note, value[1])

    hd, uhd, rgb, small, batch = "1920x1080", "3840x2160", "512x512 RGB", "16x16", "1000 x 64x64"
    out = []
    for case in (small, rgb, hd, batch):
        label = f"busy machine, {case}: num_threads=None over 1 thread"
        if loaded_rows:
            out.append(goal(label, over(case, API_SSIM, CORES, API_SSIM, 1, loaded_rows), 1.25,
                            True))
        else:
            out.append(Goal(label, None, 1.25, True, "run with --load"))
    for case in (uhd, hd, batch):
        out.append(goal(f"quiet, {case}: all cores over 1 thread, speed-up",
                        over(case, API_SSIM, 1, API_SSIM, CORES), round(0.8 * ceiling, 2),
                        False, f"0.8 x this run's parallel ceiling {ceiling:.2f}x"))
    for threads, label, target in ((CORES, "all cores", 0.8), (1, "1 thread", 0.9)):
        out.append(goal(f"ssim() 1080p over one kernel call on ready planes, {label}",
                        over(hd, API_SSIM, threads, KERNEL_CALL, threads), target, True))
    for threads, label in ((1, "1 thread"), (CORES, "all cores")):
        out.append(goal(f"ms_ssim() 1080p over ssim() 1080p, {label}",
                        over(hd, API_MS, threads, API_SSIM, threads), 1.4, True))
        out.append(goal(f"ms_ssim() 1080p over ssim() 1080p, {label}, 90th pct",
                        (tail_ratio(rows, hd, API_MS, API_SSIM, threads), ""), 1.4, True))
    out.append(Goal("four callers of ssim() 1080p: throughput over one caller's",
                    callers, 0.9, False))
    against = []
    for case in CASES:
        for api, old in ((API_SSIM, MAIN_SSIM), (API_MS, MAIN_MS)):
            if has_ms(case) or api == API_SSIM:
                new = median_of(rows, case, api, 1)
                before = median_of(main_rows, case, old, 1) if main_rows else None
                against.append((ratio(new, before), f"{api} {case}"))
    measured = [(v, w) for v, w in against if v is not None]
    if measured:
        value, what = max(measured)
        out.append(Goal("1 thread: slowest API call over korvane before the engine", value,
                        SAME_TIME, True, f"{what}; {SAME_TIME} allows for timing noise"))
    else:
        out.append(Goal("1 thread: slowest API call over korvane before the engine", None,
                        SAME_TIME, True, "its environment (.venv-main) is missing"))
    return out


def four_callers(seconds=3.0):
    """Pairs per second of ssim() on a 1080p pair: one caller at every core, then four Python
    threads calling at once, in turn, twice; the median ratio of four to one."""
    a, b = uint8_pair((), 1080, 1920)
    ssim(a, b)

    def throughput(callers):
        counts, stop = [0] * callers, time.perf_counter() + seconds

        def loop(k):
            while time.perf_counter() < stop:
                ssim(a, b)
                counts[k] += 1

        threads = [threading.Thread(target=loop, args=(k,)) for k in range(callers)]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return sum(counts) / (time.perf_counter() - start)

    rates = [(throughput(1), throughput(4)) for _ in range(2)]
    for one, four in rates:
        print(f"  1080p pairs per second: one caller {one:.1f}, four callers {four:.1f} "
              f"({four / one:.2f}x)")
    return statistics.median(four / one for one, four in rates)


# ---------------------------------------------------------------------------------------
# What the machine can give: the kernel's work in independent processes at once.

def _ceiling_worker(barrier, results, shape, calls):
    a, b = uint8_pair(*shape)
    ssim(a, b, num_threads=1)
    barrier.wait()
    start = time.perf_counter()
    for _ in range(calls):
        ssim(a, b, num_threads=1)
    results.put(time.perf_counter() - start)


def parallel_ceiling(count=CORES, shape=((100,), 64, 64), calls=20):
    """How much more work `count` processes doing ssim() on one thread each get done at once
    than one process alone: the most any thread count can gain on this machine now (cores
    that share their units, memory and other load all count). On images of `shape` (batch
    shape, height, width), `calls` calls each."""
    context = multiprocessing.get_context("spawn")

    def run(n):
        barrier, results = context.Barrier(n), context.Queue()
        workers = [context.Process(target=_ceiling_worker,
                                   args=(barrier, results, shape, calls))
                   for _ in range(n)]
        for w in workers:
            w.start()
        try:
            times = [results.get(timeout=300) for _ in range(n)]
        finally:
            for w in workers:
                w.join(timeout=10)
                if w.is_alive():
                    w.kill()
        return max(times)

    alone = statistics.median(run(1) for _ in range(3))
    return count * alone / run(count)


# ---------------------------------------------------------------------------------------
# Printing.


def fmt_ms(seconds):
    return f"{'timed out':>10}" if seconds is None else f"{seconds * 1e3:10.3f}"


def fmt_span(r):
    if r["min"] is None:
        warm = r.get("warm")
        return f"warm-up call {max(warm) * 1e3:.0f}" if warm else "no call finished"
    return f"{r['min'] * 1e3:.3f}-{r['max'] * 1e3:.3f}"


def threads_label(name, threads):
    return f"None ({threads})" if threads == CORES and name in (API_SSIM, API_MS) else str(threads)


HEADER = (f"{'case':13} {'contender':24} {'threads':>9} {'median ms':>10} {'min-max ms':>23} "
          f"{'x ssim() 1T':>11} {'value (image 0)':>15} {'max |diff|':>10}")


def print_rows(rows, reference_rows):
    """One line per row; ratios and differences against korvane's 1-thread figures."""
    for r in rows:
        times = ratio(r["median"], median_of(reference_rows, r["case"], API_SSIM, 1))
        reference = next(x["value"] for x in reference_rows if x["case"] == r["case"]
                         and x["name"] == (API_MS if is_ms(r["name"]) else API_SSIM)
                         and x["threads"] == 1)
        value = diff = "-"
        if r["value"] is not None:
            value = f"{r['value'][0]:.10f}"
            if reference is not None:
                diff = f"{float(np.max(np.abs(r['value'] - reference))):.1e}"
        print(f"{r['case']:13} {r['name']:24} {threads_label(r['name'], r['threads']):>9} "
              f"{fmt_ms(r['median'])} {fmt_span(r):>23} "
              f"{'-' if times is None else f'{times:.2f}':>11} {value:>15} {diff:>10}")


def print_against_main(rows, main_rows):
    print("the installed API over korvane before the engine (ratio of the medians; "
          "1 thread | all cores):")
    for case in CASES:
        parts = []
        for api, old in ((API_SSIM, MAIN_SSIM), (API_MS, MAIN_MS)):
            if api == API_MS and not has_ms(case):
                continue
            ratios = [ratio(median_of(rows, case, api, t), median_of(main_rows, case, old, t))
                      for t in (1, CORES)]
            parts.append(f"{api} " + " | ".join("  -  " if x is None else f"{x:5.2f}"
                                                  for x in ratios))
        print(f"  {case:13} " + "    ".join(parts))


def print_loaded(quiet_rows, loaded_rows, count, busy_load):
    print(f"with all cores busy ({count} spinning processes; load average then {busy_load}), "
          f"next to the quiet figures above (calls are stopped after {KORVANE_TIMEOUT:.0f} s "
          f"per case and thread count: timed out)")
    print(f"{'case':13} {'contender':24} {'threads':>9} {'quiet ms':>10} {'loaded ms':>10} "
          f"{'loaded min-max ms':>23} {'calls':>6}")
    for r in loaded_rows:
        quiet = median_of(quiet_rows, r["case"], r["name"], r["threads"])
        calls = len(r["times"])
        print(f"{r['case']:13} {r['name']:24} {threads_label(r['name'], r['threads']):>9} "
              f"{fmt_ms(quiet)} {fmt_ms(r['median'])} {fmt_span(r):>23} {calls:6d}")
    for case in LOADED_CASES:
        value = ratio(median_of(loaded_rows, case, API_SSIM, CORES),
                      median_of(loaded_rows, case, API_SSIM, 1))
        figure = "-" if value is None else f"{value:.2f}x"
        print(f"  {case}: ssim() num_threads=None over 1 thread, loaded: {figure}")


def load_average():
    return ", ".join(f"{x:.1f}" for x in os.getloadavg())


LOADED_CASES = ("16x16", "512x512 RGB", "1920x1080", "1000 x 64x64")


def busy_runs(runs):
    """Only the busy machine's goal, measured `runs` times over: every run's ratio per case,
    each timed with fresh spinning processes on every core."""
    print(f"busy machine only: {runs} runs; load average before {load_average()}")
    for run in range(1, runs + 1):
        with BusyCores() as busy:
            loaded_rows = [r for case in LOADED_CASES
                           for r in measure_korvane(case, BOTH, [API_SSIM])]
            busy_load = load_average()
        figures = []
        for case in LOADED_CASES:
            value = ratio(median_of(loaded_rows, case, API_SSIM, CORES),
                          median_of(loaded_rows, case, API_SSIM, 1))
            verdict = "-" if value is None else ("met" if value <= 1.25 else "not met")
            figures.append(f"{case} {'-' if value is None else f'{value:.2f}x'} {verdict}")
        print(f"  run {run} ({busy.count} spinning, load {busy_load}): " + "; ".join(figures))


def user_path(torch_python=None, load=False, main_python=None):
    """Times the user path, prints the tables and goals; returns (rows, goals) for the plot."""
    print(f"user path: uint8 images, 11-tap Gaussian (sigma 1.5), data range 255; all cores = "
          f"{CORES} threads (num_threads=None for the API); times are medians of one run; "
          f"load average {load_average()}")
    print(HEADER)
    pairs = {case: uint8_pair(*shape) for case, shape in CASES.items()}
    rows, main_rows = [], []
    for case, (a, b) in pairs.items():
        # The kernel's OpenMP threads spin for a while after each of its calls, so it is timed
        # in a child of its own: beside the API's calls it would take their cores.
        case_rows = [r for threads in (1, None) for names in (api_names(case), [KERNEL_CALL])
                     for r in measure_korvane(case, threads, names)]
        if main_python and os.path.exists(main_python):
            case_main = [r for t in (1, None) for r in measure_korvane(
                case, t, main_names(case), python=main_python)]
            main_rows += case_main
            case_rows += case_main
        case_rows += measure_rivals(case, a, b)
        rows += case_rows
        print_rows(case_rows, rows)
        print()
    torch_rows, versions = torch_rivals(torch_python, pairs)
    if torch_rows:
        print("PyTorch rivals, CPU, in their own interpreter: "
              + ", ".join(f"{k} {v}" for k, v in versions.items()))
        print(HEADER)
        print_rows(torch_rows, rows)
        print()
        rows += torch_rows
    if main_rows:
        print_against_main(rows, main_rows)
    else:
        print(f"korvane before the engine skipped: no interpreter at {main_python} (`make "
              f"bench` sets it up)")
    loaded_rows = None
    if load:
        with BusyCores() as busy:
            loaded_rows = [r for case in LOADED_CASES
                           for r in measure_korvane(case, BOTH, [API_SSIM])]
            busy_load = load_average()
        print()
        print_loaded(rows, loaded_rows, busy.count, busy_load)
    print()
    print("four Python threads calling ssim() at once, default threads:")
    callers = four_callers()
    print()
    ceiling = parallel_ceiling()
    print(f"parallel ceiling: {CORES} processes doing ssim() on one thread each get "
          f"{ceiling:.2f}x the work of one process done at once (load average "
          f"{load_average()}); no thread count can gain more than that here")
    print()
    print("engine goals (two sides at one thread count: median of the per-round ratios; "
          "else the ratio of the medians):")
    results = goals(rows, loaded_rows, callers, main_rows, ceiling)
    for goal in results:
        print(goal.line())
    return rows, results


# ---------------------------------------------------------------------------------------
# Chart panels (bench.py makes the figure).

PLOTTED = (  # (name, all cores?) in the order of the bars
    (API_SSIM, False), (API_SSIM, True), (API_MS, False), (API_MS, True),
    (KERNEL_CALL, False), (KERNEL_CALL, True), (MAIN_SSIM, False), (MAIN_MS, False),
    (OPENCV, False), (OPENCV, True), (SKIMAGE, False),
    ("pytorch-msssim ssim", False), ("pytorch-msssim ssim", True),
    ("piq ssim", False), ("piq ssim", True),
)


def plot_times(ax, rows):
    """Bars of each contender's median over ssim() at 1 thread, per case."""
    bars = [(name, all_cores) for name, all_cores in PLOTTED
            if any(r["name"] == name for r in rows)]
    cases = list(CASES)
    width = 0.84 / len(bars)
    colours = {}
    for i, (name, all_cores) in enumerate(bars):
        threads = CORES if all_cores else 1
        xs, heights = [], []
        for c, case in enumerate(cases):
            if any(r["case"] == case and r["name"] == name and r["threads"] == threads
                   for r in rows):
                height = ratio(median_of(rows, case, name, threads),
                               median_of(rows, case, API_SSIM, 1))
                if height is not None:
                    xs.append(c + i * width)
                    heights.append(height)
        label = f"{name}, {'all cores' if all_cores else '1 thread'}"
        colour = colours.setdefault(name, f"C{len(colours) % 10}")
        ax.bar(xs, heights, width, label=label, color=colour,
               hatch="//" if all_cores else None, edgecolor="white", linewidth=0.3)
    ax.axhline(1.0, color="black", linewidth=0.6)
    ax.set_xticks(np.arange(len(cases)) + 0.42 - width / 2, cases)
    ax.set_yscale("log")
    ax.set_ylabel("median time over ssim() at 1 thread")
    ax.set_title(f"user path: uint8 images, every contender's own conversion ({CORES} cores)")
    ax.legend(fontsize=7, ncol=4, loc="upper center", bbox_to_anchor=(0.5, -0.07))


def plot_goals(ax, results):
    """One bar per goal: the measured ratio, the target as a black tick, green when met."""
    labels = [g.label for g in results]
    ys = np.arange(len(results))[::-1]
    for y, goal in zip(ys, results):
        colour = {True: "tab:green", False: "tab:red", None: "lightgrey"}[goal.met]
        ax.barh(y, goal.ratio or 0.0, color=colour, height=0.6)
        ax.plot([goal.target, goal.target], [y - 0.4, y + 0.4], color="black", linewidth=2)
        sign = "<=" if goal.at_most else ">="
        text = "not measured" if goal.ratio is None else f"{goal.bound}{fmt_ratio(goal.ratio)}x"
        ax.text(max(goal.ratio or 0.0, goal.target) * 1.08, y,
                f"{text} (target {sign} {goal.target}x)", va="center", fontsize=8)
    ax.set_yticks(ys, labels, fontsize=8)
    ax.set_xscale("log")
    low = min([g.ratio for g in results if g.ratio] + [g.target for g in results])
    high = max([g.ratio for g in results if g.ratio] + [g.target for g in results])
    ax.set_xlim(low / 1.5, high * 6)
    ax.set_xlabel("measured ratio (black: target; green: met, red: not met)")
    ax.set_title("user-path goals")


if __name__ == "__main__":  # the child of measure_korvane: CASE THREADS (0: None; both) NAME ...
    time_in_child(sys.argv[1], sys.argv[2], sys.argv[3:])
