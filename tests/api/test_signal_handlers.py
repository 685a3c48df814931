"""A signal handler that calls the engine while a call on the same thread is computing: the engine
runs the handlers between pieces of its work, so the inner call starts on a thread whose outer
call still holds its scratch. Both must give the bits they give without signals."""

import json

import pytest

from fresh_interpreter import run

# SIGALRM every 5 ms during long calls; the handler makes one of the inner calls each time, in
# turn: small planes that fit in the scratch the outer call has, a window of 201 taps that needs
# more than it has (growing it would free what the outer call reads), MS-SSIM, whose coarser
# scales have scratch of their own, and libvmaf's SSIM and MS-SSIM, whose rows are of their own.
HANDLER_CALLS = """
import json, os, signal, sys
import numpy as np
from korvane.structural import ms_ssim, ssim

threads = None if sys.argv[1] == "None" else int(sys.argv[1])
rng = np.random.default_rng(28)

def pair(shape):
    x = rng.integers(0, 256, shape, dtype=np.uint8)
    y = np.clip(x + rng.integers(-40, 41, shape), 0, 255).astype(np.uint8)
    return x, y

# Two 1080p planes per thread: long enough for several handlers per call.
planes = 2 if threads == 1 else 2 * len(os.sched_getaffinity(0))
big, small = pair((planes, 1080, 1920)), pair((64, 64))
# 201 taps along rows of 600: more scratch than a band of the outer calls takes.
wide, pyramid = pair((205, 600)), pair((192, 200))
outer = [
    lambda: ssim(*big, channel_axis=0, num_threads=threads),
    lambda: ms_ssim(*big, num_threads=threads),
    lambda: ms_ssim(*big, like="libvmaf", num_threads=threads),
]
inner = [
    lambda: ssim(*small, num_threads=threads),
    lambda: ssim(*wide, win_size=201, num_threads=1),
    lambda: ssim(*wide, win_size=201, num_threads=threads),
    lambda: ms_ssim(*pyramid, num_threads=threads),
    lambda: ssim(*small, num_threads=1),
    lambda: ssim(*wide, like="libvmaf", num_threads=threads),
    lambda: ms_ssim(*pyramid, like="libvmaf", num_threads=threads),
]

def bits(value):
    return np.asarray(value, dtype=np.float64).tobytes().hex()

# The inner calls' own values come after: made first, they would grow this thread's scratch
# before the outer calls start.
outer_expected = [bits(call()) for call in outer]
inner_got = []
computing = False
during = 0
handling = 0

# A handler's call is itself interrupted by the next signals (more often where it is slow, under
# a sanitizer); calls two handlers deep are made, deeper ones not, so that the nesting stays
# bounded.
def handler(signum, frame):
    global during, handling
    if handling == 2:
        return
    during += computing
    handling += 1
    try:
        k = len(inner_got) % len(inner)
        inner_got.append((k, bits(inner[k]())))
    finally:
        handling -= 1

signal.signal(signal.SIGALRM, handler)
outer_got = []
while during < 40 and len(outer_got) < 100:
    for call in outer:
        signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
        computing = True
        value = call()
        computing = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        outer_got.append(bits(value))
inner_expected = [bits(call()) for call in inner]
print(json.dumps({
    "outer_wrong": sum(got != outer_expected[i % len(outer)] for i, got in enumerate(outer_got)),
    "inner_wrong": sum(got != inner_expected[k] for k, got in inner_got),
    "during_outer_calls": during,
}))
"""


@pytest.mark.parametrize("threads", [1, None], ids=["one thread", "every core"])
def test_engine_calls_from_signal_handlers_leave_the_interrupted_call_its_bits(threads):
    done = run(HANDLER_CALLS, threads, timeout=600)
    assert done.returncode == 0, done.stderr[:4000]
    outcome = json.loads(done.stdout)
    # Every inner kind ran several times while an outer call was computing.
    assert outcome["during_outer_calls"] >= 40, outcome
    assert outcome["outer_wrong"] == 0 and outcome["inner_wrong"] == 0, outcome
