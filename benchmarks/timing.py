"""The timing rules of every benchmark script, the PyTorch runner's interpreter included.

Standard library only, so that any interpreter can import it. Each contender is warmed up
first (page faults, thread start-up, caches, lazy set-up inside the library); contenders whose
times are compared with each other are called in turn, one call each per round, so that a
change in the machine's load falls on all of them alike.
"""

import functools
import random
import statistics
import time

WARM_UP_SECONDS = 0.2
SETTLE_SECONDS = 0.5


def warm_up(fn, seconds=WARM_UP_SECONDS, least=2, report=None):
    """Calls fn at least `least` times and until `seconds` have passed; returns its last result.

    One call is enough when it takes a second or more: what warming up hides is then small.
    `report`, if given, is called with (seconds, warm=True) after every call.
    """
    start = time.perf_counter()
    calls = 0
    while calls < least or time.perf_counter() - start < seconds:
        t0 = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - t0
        calls += 1
        if report:
            report(elapsed, warm=True)
        if elapsed >= 1.0:
            break
    return result


def timed(fn, budget=1.5, min_runs=5, max_runs=200):
    """Times fn until the budget is spent (at least min_runs). Returns (times, last result)."""
    times, results = interleaved({None: fn}, budget, min_runs, max_runs)
    return times[None], results[None]


def interleaved(fns, budget=2.0, min_rounds=5, max_rounds=200, report=None):
    """Times every callable of the dict `fns` in rounds, one call each, until the budget is spent.

    Returns ({name: [seconds of each call]}, {name: result of its last call}); `report`, if
    given, is called with (name, seconds) after every call, warm=True during the warm-up.
    """
    results = {}
    for name, fn in fns.items():
        results[name] = warm_up(fn, report=report and functools.partial(report, name))
    times = {name: [] for name in fns}
    order = list(fns.items())
    shuffle = random.Random(0).shuffle
    start = time.perf_counter()
    rounds = 0
    while rounds < max_rounds and (rounds < min_rounds or time.perf_counter() - start < budget):
        # A new order each round, so that no contender always runs right after the same one
        # and inherits its cache footprint or idle threads.
        shuffle(order)
        for name, fn in order:
            t0 = time.perf_counter()
            results[name] = fn()
            seconds = time.perf_counter() - t0
            times[name].append(seconds)
            if report:
                report(name, seconds)
        rounds += 1
    return times, results


def settle(seconds=SETTLE_SECONDS):
    """Lets the thread pool of the library just timed go idle before the next one is timed.

    OpenMP teams and other pools keep their threads spinning for a while after the last task;
    they would take cores from whatever runs next.
    """
    time.sleep(seconds)


def summary(times):
    """(median, min, max) of a list of seconds."""
    return statistics.median(times), min(times), max(times)
