"""Ctrl-C during a long call, and at any point of a video run: a KeyboardInterrupt arrives at
once, and leaves everything usable."""

import json

import numpy as np
import pytest

from cli_support import write_y4m
from fresh_interpreter import run

# SIGINT from a timer thread in the middle of a long call: the engine runs the signal handlers
# every few tens of milliseconds while it computes, so the KeyboardInterrupt arrives soon after,
# the tasks that are left are dropped, and the next call gives the same bits.
INTERRUPTED_CALL = """
import functools, json, os, signal, sys, threading, time
import numpy as np
import korvane.structural

like = None if sys.argv[3] == "None" else sys.argv[3]
metric = functools.partial(getattr(korvane.structural, sys.argv[1]), like=like)
threads = None if sys.argv[2] == "None" else int(sys.argv[2])
rng = np.random.default_rng(0)
# A batch of one frame repeated (strides of zero, no memory): the whole call would take minutes
# on any machine, so only a stop in the middle of it ends it in the bound below.
frame = rng.integers(0, 256, (2048, 2048), dtype=np.uint8)
x = np.broadcast_to(frame, (50_000, 2048, 2048))
y = np.broadcast_to(frame[::-1], x.shape)
small = x[:2, :300, :300], y[:2, :300, :300]
expected = metric(*small, num_threads=threads)
sent = []

def interrupt():
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)

timer = threading.Timer(0.1, interrupt)
timer.start()
try:
    metric(x, y, num_threads=threads)
    outcome = "finished"
    timer.cancel()
except KeyboardInterrupt:
    outcome = "interrupted"
latency = time.perf_counter() - sent[0] if sent else None
again = metric(*small, num_threads=threads)
print(json.dumps([outcome, latency, bool(np.array_equal(again, expected))]))
"""


@pytest.mark.parametrize("threads", [1, None])
@pytest.mark.parametrize(("metric", "like"), [("ssim", None), ("ms_ssim", None),
                                              ("ssim", "libvmaf"), ("ms_ssim", "libvmaf")],
                         ids=["ssim", "ms_ssim", "libvmaf ssim", "libvmaf ms_ssim"])
def test_ctrl_c_stops_a_long_call_at_once(metric, like, threads):
    done = run(INTERRUPTED_CALL, metric, threads, like, timeout=300)
    assert done.returncode == 0, done.stderr
    outcome, latency, same = json.loads(done.stdout)
    assert outcome == "interrupted" and same
    # Within 50 ms on a quiet machine (the benchmark's figure); the bound here only tells a stop
    # from a call run to its end, which takes minutes.
    assert latency < 20, latency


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

INTERRUPTED_VIDEO = AT_EVERY_POINT + """
import contextlib, io, json
from pathlib import Path
from korvane.structural.cli.command import main

folder = Path(sys.argv[1])
args = ["--json", "--threads", "1", str(folder / "a.y4m"), str(folder / "b.y4m")]

def command():
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return main(args)

expected = command()

def run():
    status = command()
    return "finished" if status == expected else status

def check():
    assert command() == expected

# Only the points in the decoding, the frames' hand-over and the threads: the command's
# other Python code is not where a lock can be left behind.
outcomes = at_every_point(run, check, ("threading.py", "queue.py", "video_scoring.py"))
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
