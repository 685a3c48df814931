"""Ctrl-C during a long batch: the API checks for signals between the chunks of a batch, so a
KeyboardInterrupt arrives after about one chunk's time, not when the whole batch is done."""

import json

import pytest

from fresh_interpreter import run

# The compiled computations are wrapped to see when they run. The batch is run once to learn
# how long they work on it, then again with SIGINT sent from a timer 20 ms after they start.
INTERRUPTED_BATCH = """
import json, os, signal, sys, threading, time
import numpy as np
import korvane.structural

metric = getattr(korvane.structural, sys.argv[1])
threads = int(sys.argv[2])
metric(np.zeros((1, 300, 300), np.uint8), np.zeros((1, 300, 300), np.uint8))
calls = []
armed = []

def wrapped(real):
    def computation(*args):
        if armed:
            armed.clear()
            calls.append(time.perf_counter())
            threading.Timer(0.02, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.perf_counter()
        out = real(*args)
        calls.append(start)
        calls.append(time.perf_counter())
        return out
    return computation

for module in list(sys.modules.values()):
    if module.__name__.startswith("korvane.structural") and "_kernel" not in module.__name__:
        for name in ("ssim_plane_sums", "ssim_row_sums"):
            if callable(getattr(module, name, None)):
                setattr(module, name, wrapped(getattr(module, name)))

rng = np.random.default_rng(0)
x = rng.integers(0, 256, (24, 2048, 2048), dtype=np.uint8)
y = x[::-1].copy()
metric(x, y, num_threads=threads)
full = max(calls) - min(calls)
calls.clear()
armed.append(True)
try:
    metric(x, y, num_threads=threads)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
late = time.perf_counter() - (calls[0] + 0.02)
print(json.dumps([outcome, full, late]))
"""


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("metric", ["ssim", "ms_ssim"])
def test_ctrl_c_arrives_between_chunks(metric, threads):
    done = run(INTERRUPTED_BATCH, metric, threads, timeout=300)
    assert done.returncode == 0, done.stderr
    outcome, full, late = json.loads(done.stdout)
    assert outcome == "interrupted"
    # The kernel had nearly all the batch before it; a chunk is a small part of it.
    assert late < full / 5, (full, late)
