"""Ctrl-C during a long batch: the API checks for signals between the chunks of a batch, so a
KeyboardInterrupt arrives after about one chunk's time, not when the whole batch is done."""

import json

import numpy as np
import pytest

from cli_support import write_y4m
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


# A Ctrl-C can land wherever the interpreter looks for pending signals: at the start of a
# Python function and after each call returns. The profile function below delivers one at
# the n-th such point of a run (through the SIGINT handler in place, as the signal would),
# for n = 1, 2, ... until a run finishes without one. Each interrupted run must end with a
# KeyboardInterrupt (or, in the command, exit 130) and leave everything usable: a lock that
# the interrupt left held would hang the next run, one released twice raises RuntimeError.
AT_EVERY_POINT = """
import signal, sys

class Interrupt:
    def __init__(self, n, files):
        self.left, self.files = n, files

    def __call__(self, frame, event, arg):
        # Not before a call, nor after a with statement's own calls of its manager: the
        # interpreter does not look for signals there.
        if event in ("c_call", "c_exception") or (
                event == "c_return" and getattr(arg, "__name__", "") in ("__enter__",
                                                                         "__exit__")):
            return
        if self.files and not frame.f_code.co_filename.endswith(self.files):
            return
        self.left -= 1
        if self.left == 0:
            signal.getsignal(signal.SIGINT)(signal.SIGINT, frame)

def at_every_point(run, check, files=()):
    outcomes = {}
    n = 0
    while True:
        n += 1
        sys.setprofile(Interrupt(n, files))
        try:
            outcome = run()
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        finally:
            sys.setprofile(None)
        check()
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        if outcome == "finished":
            return outcomes
"""

INTERRUPTED_API = AT_EVERY_POINT + """
import json
import numpy as np
import korvane.structural

metric = getattr(korvane.structural, sys.argv[1])
shape = tuple(map(int, sys.argv[2].split("x")))
x = np.random.default_rng(0).integers(0, 256, shape, dtype=np.uint8)
y = x[::-1].copy()
expected = metric(x, y, num_threads=4)

def run():
    metric(x, y, num_threads=4)
    return "finished"

def check():
    assert np.array_equal(metric(x, y, num_threads=4), expected)

outcomes = at_every_point(run, check)
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize(("metric", "shape"), [
    ("ssim", "8x300x300"),      # runs of rows on a pool of helper threads
    ("ms_ssim", "4x400x400"),   # and the coarser scales waiting for the pyramid
])
def test_ctrl_c_at_any_point_of_a_call_leaves_the_api_usable(metric, shape):
    done = run(INTERRUPTED_API, metric, shape, timeout=300)
    assert done.returncode == 0, done.stderr
    outcomes = json.loads(done.stdout)
    assert set(outcomes) == {"KeyboardInterrupt", "finished"}, outcomes
    assert outcomes["KeyboardInterrupt"] > 100


INTERRUPTED_VIDEO = AT_EVERY_POINT + """
import contextlib, io, json
from pathlib import Path
from korvane.structural import _cli

folder = Path(sys.argv[1])
args = ["--json", "--threads", "1", str(folder / "a.y4m"), str(folder / "b.y4m")]

def command():
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return _cli.main(args)

expected = command()

def run():
    status = command()
    return "finished" if status == expected else status

def check():
    assert command() == expected

# Only the points in the decoding, the frames' hand-over and the threads: the command's
# other Python code is not where a lock can be left behind.
outcomes = at_every_point(run, check, ("threading.py", "queue.py", "_video_scoring.py"))
print(json.dumps(outcomes))
"""


def test_ctrl_c_at_any_point_of_a_video_run_exits_130(tmp_path):
    luma = np.random.default_rng(3).integers(0, 256, (64, 64), np.uint8)
    chroma = np.zeros((32, 32), np.uint8)
    write_y4m(tmp_path / "a.y4m", [(luma, chroma, chroma)] * 40)
    write_y4m(tmp_path / "b.y4m", [(255 - luma, chroma, chroma)] * 40)
    done = run(INTERRUPTED_VIDEO, tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr
    outcomes = json.loads(done.stdout)
    assert set(outcomes) == {"130", "finished"}, outcomes
    assert outcomes["130"] > 100
