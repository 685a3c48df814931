"""Where the speed-up on all cores goes: `ssim()` of a 4K pair, a 1080p pair and 1000 pairs of
64x64 (uint8), at 1, 2, 4, 8 and all threads.

Each thread count is timed in turn with the others, round by round (timing.py). In each round a
thread count makes one call on its own, then BLOCK calls back to back, as a loop over frames
or files makes them and as the ceiling's processes make theirs; the figures are those of the
block, per call. The first call's time is printed apart ("first"): it follows calls on fewer
threads, so its helpers have gone to sleep and must be woken. Around every block the CPU time
of each thread of this process is read from its own thread CPU clock (clock_gettime on the
clock of a thread id of /proc/self/task: nanoseconds, the pool's native threads included). One
call at t threads then splits exactly into

    wall(t) = busy(1) / t  +  (busy(t) - busy(1)) / t  +  idle(t) / t

where busy is the CPU time of all threads during the call and idle = t * wall - busy, the core
time the call held without computing. The first term is a perfect share of one thread's work;
the second is the extra work of the team (memory traffic the threads share, tasks' own costs,
the pool's look for the next call: a worker that has finished spins up to 50 us before it
sleeps); the third is the waiting: the serial part before and after the tasks, the tail of the
last tasks, helpers waking up late or descheduled by other load.

Of the idle time two parts are estimated: the serial part (the caller's CPU time beyond the
mean of its helpers': the caller computes tasks like each helper, and alone the preparation
and the final sums), and the tail (the mean, over helpers, of the most busy helper's CPU time
less its own: how long helpers sat out while the last tasks ran). The memory side is measured
on its own too: the same case on one thread in as many processes as threads at once, against
one process alone, next to the same ceiling on cache-sized work (100 pairs of 64x64). The
pool's workers beyond a call's team spin looking for work while a call is open: their CPU time
is printed apart (outside) and left out of the team's.
"""

import os
import statistics
import threading
import time

from korvane.structural import ssim
from timing import interleaved
from user_path import CORES, parallel_ceiling, uint8_pair

CASES = {  # name: (batch shape, height, width)
    "3840x2160": ((), 2160, 3840),
    "1920x1080": ((), 1080, 1920),
    "1000 x 64x64": ((1000,), 64, 64),
}
BUDGET = 4.0  # seconds per case
BLOCK = 4  # calls timed back to back
CACHE_SIZED = ((100,), 64, 64)  # the machine's ceiling, as the user path's goals measure it
HALF_SECOND = 0.5


def thread_counts():
    return sorted({1, CORES} | {t for t in (2, 4, 8) if t < CORES})


def _thread_clock(tid):
    # Linux's CPU clock of one thread: ~tid << 3, per-thread (4), scheduler's run time (2).
    return ((~tid) << 3) | 6


def cpu_times():
    """{thread id: CPU seconds so far} for every thread of this process."""
    times = {}
    for name in os.listdir("/proc/self/task"):
        try:
            times[int(name)] = time.clock_gettime(_thread_clock(int(name)))
        except OSError:  # the thread ended meanwhile
            pass
    return times


class CallRecorder:
    """Calls ssim() at one thread count, once and then BLOCK times back to back, and keeps for
    every block the wall time and the CPU time each thread of the process spent in it, per
    call, and the first call's wall time."""

    def __init__(self, a, b, threads):
        self.a, self.b, self.threads = a, b, threads
        self.calls = []  # (wall seconds, caller's CPU seconds, [other threads' CPU seconds])
        self.firsts = []  # wall seconds of the call before each block

    def _call(self):
        return ssim(self.a, self.b, num_threads=self.threads)

    def __call__(self):
        caller = threading.get_native_id()
        t0 = time.perf_counter()
        self._call()
        first = time.perf_counter() - t0
        before = cpu_times()
        # The caller's own clock is read next to the calls, so that reading the others' is not
        # counted as its work.
        c0, t0 = time.thread_time(), time.perf_counter()
        for _ in range(BLOCK):
            value = self._call()
        wall, own = time.perf_counter() - t0, time.thread_time() - c0
        after = cpu_times()
        spent = [(after[tid] - before.get(tid, 0.0)) / BLOCK for tid in after if tid != caller]
        self.calls.append((wall / BLOCK, own / BLOCK, [s for s in spent if s > 0]))
        self.firsts.append(first)
        return value


def breakdown(recorder):
    """The medians over calls of one thread count's figures (the module's docstring)."""
    walls, busies, outside, serials, tails = [], [], [], [], []
    for wall, caller, others in recorder.calls:
        # The helpers are the busiest of the other threads, as many as the call may take; the
        # pool's other workers only look for work meanwhile.
        ranked = sorted(others, reverse=True)
        team, rest = ranked[:recorder.threads - 1], ranked[recorder.threads - 1:]
        walls.append(wall)
        busies.append(caller + sum(team))
        outside.append(sum(rest))
        if team:
            serials.append(max(0.0, caller - statistics.mean(team)))
            tails.append(statistics.mean(max(team) - h for h in team))
    return {"wall": statistics.median(walls), "busy": statistics.median(busies),
            "outside": statistics.median(outside),
            "serial": statistics.median(serials) if serials else 0.0,
            "tail": statistics.median(tails) if tails else 0.0, "calls": len(walls) * BLOCK,
            "first": statistics.median(recorder.firsts)}


def print_case(case, figures, ceilings, memory):
    one = figures[1]
    print(f"{case}: one thread {one['wall'] * 1e3:.3f} ms wall, {one['busy'] * 1e3:.3f} ms CPU "
          f"({one['calls']} calls)")
    print(f"  {'threads':>7} {'wall ms':>9} {'speed-up':>8} {'share':>8} {'extra work':>10} "
          f"{'waiting':>8} {'serial':>8} {'tail':>8} {'CPU/1T':>7} {'outside':>8} {'first':>8}")
    for threads, f in figures.items():
        share = one["busy"] / threads
        extra = (f["busy"] - one["busy"]) / threads
        waiting = f["wall"] - share - extra
        print(f"  {threads:7d} {f['wall'] * 1e3:9.3f} {one['wall'] / f['wall']:8.2f} "
              f"{share * 1e3:8.3f} {extra * 1e3:10.3f} {waiting * 1e3:8.3f} "
              f"{f['serial'] * 1e3:8.3f} {f['tail'] * 1e3:8.3f} {f['busy'] / one['busy']:7.2f} "
              f"{f['outside'] * 1e3:8.3f} {f['first'] * 1e3:8.3f}")
    f = figures[CORES]
    speedup = one["wall"] / f["wall"]
    short, long = ceilings
    verdict = "met" if speedup >= 0.8 * short else "not met"
    print(f"  all {CORES} threads: {speedup:.2f}x one thread = {speedup / short:.2f} x the "
          f"machine's ceiling (goal >= 0.8: {verdict}), {speedup / long:.2f} x the ceiling over "
          f"half a second; time lost against that ceiling (wall - one thread's wall / ceiling; "
          f"negative: faster) {(f['wall'] - one['wall'] / long) * 1e3:.3f} ms")
    print(f"  memory: {CORES} processes scoring this case on one thread each for about half a "
          f"second get {memory:.2f}x the work of one alone (cache-sized work: {long:.2f}x)")


def speedup_breakdown():
    """Prints, for each case, the speed-up at every thread count and where the rest goes."""
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"where the speed-up on all cores goes: ssim() on uint8, {CORES} cores, load average "
          f"{load}")
    print(f"  ms per call, medians over blocks of {BLOCK} calls back to back, timed in turn: "
          "share = one thread's CPU time / threads; extra work = (CPU time of all threads - one "
          "thread's) / threads; waiting = wall - share - extra (serial part, tail, late or "
          "descheduled helpers); serial = the caller's CPU time beyond its helpers' mean; tail = "
          "mean over helpers of (the busiest helper's CPU time - its own); CPU/1T = CPU time of "
          "all threads over one thread's; first = the call before each block, after calls on "
          "fewer threads")
    # The goals' ceiling runs each process about 40 ms, where one process that starts late or
    # is descheduled weighs much; the same over about half a second shows how much.
    ceilings = (parallel_ceiling(shape=CACHE_SIZED), parallel_ceiling(shape=CACHE_SIZED,
                                                                       calls=250))
    print(f"machine's ceiling: {CORES} processes scoring 100 pairs of 64x64 on one thread each "
          f"get {ceilings[0]:.2f}x the work of one alone (20 calls each, as the goals measure "
          f"it); {ceilings[1]:.2f}x over 250 calls each (about half a second)")
    print()
    for case, shape in CASES.items():
        a, b = uint8_pair(*shape)
        recorders = {t: CallRecorder(a, b, t) for t in thread_counts()}

        def forget_warm_up(threads, seconds, warm=False, recorders=recorders):
            if warm:
                recorders[threads].calls.clear()
                recorders[threads].firsts.clear()

        interleaved(recorders, budget=BUDGET, report=forget_warm_up)
        figures = {t: breakdown(rec) for t, rec in recorders.items()}
        calls = max(3, round(HALF_SECOND / figures[1]["wall"]))
        memory = parallel_ceiling(shape=shape, calls=calls)
        print_case(case, figures, ceilings, memory)
        print()
