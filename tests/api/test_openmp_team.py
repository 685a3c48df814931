"""The engine's calls on the team of an OpenMP runtime that the process has loaded (the one the
kernel module links, standing in for PyTorch's): the bits of the pool's calls for every thread
count, the pool when the runtime is missing, and stops, signal handlers, threads and fork."""

import inspect
import json
import os
import threading

import numpy as np
import pytest

from fresh_interpreter import run
from korvane.structural._kernel import _ssim_engine

# The kernel module refuses other interpreters with an ImportError of its own.
pytest.importorskip("korvane.structural._kernel._ssim_kernels",
                    reason="the kernel module brings the OpenMP runtime these tests bind to",
                    exc_type=ImportError)


def openmp_runtime():
    """The OpenMP runtime that the kernel module brought into this process."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split(maxsplit=5)[-1].strip()
            if os.path.basename(path).startswith("libgomp"):
                return path
    raise LookupError("no libgomp mapped")


@pytest.fixture(scope="module")
def runtime():
    return openmp_runtime()


def _taps(dtype):
    taps = np.exp(-0.5 * ((np.arange(11) - 5) / 1.5) ** 2)
    return (taps / taps.sum()).astype(dtype)


def _images(rng, shape, dtype):
    x = rng.random(shape).astype(dtype)
    y = np.clip(x + rng.normal(0, 0.1, shape), 0, 1).astype(dtype)
    return x, y


# Each engine function of the PyTorch face, as (name, call) on images of 12 planes: call(threads)
# returns the arrays it wrote.
def _sums(x, y, taps):
    def call(threads):
        sums = np.empty((2, len(x)))
        _ssim_engine.ssim_sums(x, y, 1.0, taps, 1e-4, 9e-4, threads, sums, None, None)
        return [sums]
    return call


def _mean_gradient(x, y, taps):
    def call(threads):
        weights = np.stack([np.full(len(x), 0.5), np.linspace(0.1, 1, len(x))])
        grads = [np.empty_like(x), np.empty_like(y)]
        sums, peaks = np.empty((2, len(x))), np.empty(2)
        _ssim_engine.ssim_mean_gradient(x, y, 1.0, taps, 1e-4, 9e-4, threads, weights, *grads,
                                        None, sums, peaks)
        return [*grads, sums, peaks]
    return call


def _halves(x, y, taps):
    def call(threads):
        out = np.empty((len(x), (x.shape[1] + 1) // 2, (x.shape[2] + 1) // 2), x.dtype)
        _ssim_engine.halve_planes(x, out, threads)
        return [out]
    return call


def _through_halves(x, y, taps):
    def call(threads):
        coarse = np.ascontiguousarray(y[:, ::2, ::2])
        out = np.empty_like(x)
        _ssim_engine.gradient_through_halves(x, np.linspace(-1, 1, len(x)), coarse, out,
                                             threads)
        return [out]
    return call


FUNCTIONS = {"ssim_sums": _sums, "ssim_mean_gradient": _mean_gradient,
             "halve_planes": _halves, "gradient_through_halves": _through_halves}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("threads", [1, 2, 3, None])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_team_gives_the_bits_of_the_pool(name, threads, dtype, runtime, rng):
    x, y = _images(rng, (12, 96, 101), dtype)
    call = FUNCTIONS[name](x, y, _taps(dtype))
    on_pool = call(threads)
    assert _ssim_engine.last_openmp_team() is None
    on_team = _ssim_engine.on_openmp_team(runtime, threads, call, threads)
    assert all(np.array_equal(got, want, equal_nan=True) for got, want in zip(on_team, on_pool))
    team = _ssim_engine.last_openmp_team()
    if threads == 1:
        # One thread needs no region.
        assert team is None
    else:
        # The region's own count of its team, from the runtime: it ran there.
        assert team[0] == runtime and 2 <= team[1] <= (threads or _ssim_engine.cores())


def test_the_team_is_asked_for_one_call_at_a_time(runtime, rng):
    x, y = _images(rng, (12, 64, 64), np.float32)
    call = _sums(x, y, _taps(np.float32))
    _ssim_engine.on_openmp_team(runtime, 4, call, 4)
    assert _ssim_engine.last_openmp_team() is not None
    call(4)
    assert _ssim_engine.last_openmp_team() is None


def test_an_error_in_the_function_leaves_the_scope(runtime, rng):
    def fails():
        raise ZeroDivisionError("from the function")
    with pytest.raises(ZeroDivisionError, match="from the function"):
        _ssim_engine.on_openmp_team(runtime, 4, fails)
    x, y = _images(rng, (12, 64, 64), np.float32)
    _sums(x, y, _taps(np.float32))(4)
    assert _ssim_engine.last_openmp_team() is None


@pytest.mark.parametrize("where", ["missing", "no runtime"])
def test_without_a_loaded_runtime_the_pool_runs_the_call(where, tmp_path, rng):
    # A file the process has not loaded, and one loaded that lacks OpenMP's entry points.
    path = str(tmp_path / "libgomp.so.1") if where == "missing" else _ssim_engine.__file__
    x, y = _images(rng, (12, 96, 101), np.float32)
    call = _mean_gradient(x, y, _taps(np.float32))
    want = call(None)
    got = _ssim_engine.on_openmp_team(path, None, call, None)
    assert all(np.array_equal(a, b) for a, b in zip(got, want))
    assert _ssim_engine.last_openmp_team() is None


@pytest.mark.parametrize(("args", "error", "match"), [
    ((), TypeError, "at least 3 arguments"),
    ((0, 2, len), TypeError, "PathLike"),
    (("libgomp.so.1", 0, len), ValueError, "num_threads"),
    (("libgomp.so.1", 2, None), TypeError, "not callable"),
])
def test_wrong_arguments_are_refused(args, error, match):
    with pytest.raises(error, match=match):
        _ssim_engine.on_openmp_team(*args)


def test_threads_calling_at_once_each_get_the_pools_bits(runtime, rng):
    x, y = _images(rng, (12, 96, 101), np.float32)
    call = _mean_gradient(x, y, _taps(np.float32))
    want = call(None)
    results, teams = [], []

    def caller():
        for _ in range(5):
            results.append(_ssim_engine.on_openmp_team(runtime, None, call, None))
            teams.append(_ssim_engine.last_openmp_team())

    threads = [threading.Thread(target=caller) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 20 and all(team is not None for team in teams)
    assert all(np.array_equal(a, b) for got in results for a, b in zip(got, want))


# The team's scenarios in a fresh interpreter: a stop by Ctrl-C in a call that would take
# minutes, a handler's engine call in the middle of one on the team (the pool runs it), and a
# forked child's call (the pool runs it: a runtime's team does not survive fork).
SCENARIO = """
import json, os, signal, sys, threading, time
import numpy as np
from korvane.structural._kernel import _ssim_engine, _ssim_kernels
""" + inspect.getsource(openmp_runtime) + """
runtime = openmp_runtime()
taps = np.exp(-0.5 * ((np.arange(11) - 5) / 1.5) ** 2).astype(np.float32)
taps /= taps.sum()
rng = np.random.default_rng(3)
frame = rng.random((1024, 1024), dtype=np.float32)

def sums(x, y, threads=None):
    out = np.empty((2, len(x)))
    _ssim_engine.ssim_sums(x, y, 1.0, taps, 1e-4, 9e-4, threads, out, None, None)
    return out.tobytes().hex()

def on_team(function, *args):
    return _ssim_engine.on_openmp_team(runtime, None, function, *args)

small = np.broadcast_to(frame, (4, 1024, 1024)), np.broadcast_to(frame.T, (4, 1024, 1024))
expected = sums(*small)
report = {}
if sys.argv[1] == "stop":
    # One frame repeated, with strides of zero: minutes of work, ended only by the stop.
    x = np.broadcast_to(frame, (200_000, 1024, 1024))
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    start = time.perf_counter()
    try:
        on_team(sums, x, x[:, ::-1])
        report["outcome"] = "finished"
    except KeyboardInterrupt:
        report["outcome"] = "interrupted"
    report["seconds"] = time.perf_counter() - start
    report["team"] = _ssim_engine.last_openmp_team() is not None
    report["same"] = on_team(sums, *small) == expected
elif sys.argv[1] == "handler":
    inner = []
    tiny = small[0][:, :100, :120], small[1][:, :100, :120]
    tiny_expected = sums(*tiny)
    handling = False

    # The handler's own call is not interrupted by the next signals: one level deep.
    def handler(signum, frame):
        global handling
        if handling:
            return
        handling = True
        try:
            inner.append((sums(*tiny, 3), _ssim_engine.last_openmp_team()))
        finally:
            handling = False

    signal.signal(signal.SIGALRM, handler)
    big = np.broadcast_to(frame, (64, 1024, 1024)), np.broadcast_to(frame.T, (64, 1024, 1024))
    outer_expected = sums(*big)
    outer = []
    while len(inner) < 20 and len(outer) < 50:
        out = np.empty((2, len(big[0])))
        signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
        # The engine's function itself, so that no Python code runs on the team's scope but
        # the handlers called from inside the engine's call.
        on_team(_ssim_engine.ssim_sums, *big, 1.0, taps, 1e-4, 9e-4, None, out, None, None)
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        outer.append(out.tobytes().hex())
    report["inner"] = len(inner)
    report["inner_same"] = all(bits == tiny_expected for bits, _ in inner)
    report["inner_on_pool"] = all(team is None for _, team in inner)
    report["outer_same"] = all(bits == outer_expected for bits in outer)
elif sys.argv[1] == "exit":
    # Daemon threads computing on teams when the main thread ends: the interpreter ends each
    # as it takes the lock back in its call, from inside the team's region.
    big = np.broadcast_to(frame, (32, 1024, 1024)), np.broadcast_to(frame.T, (32, 1024, 1024))

    def loop():
        while True:
            on_team(sums, *big)

    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.5)
    sys.exit(0)
else:
    report["parent_same"] = on_team(sums, *small) == expected
    report["team"] = _ssim_engine.last_openmp_team() is not None
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        bits = on_team(sums, *small)
        team = _ssim_engine.last_openmp_team()
        os.write(write, json.dumps([bits == expected, team is None]).encode())
        os._exit(0)
    os.close(write)
    os.waitpid(child, 0)
    report["child_same"], report["child_on_pool"] = json.loads(os.read(read, 1000))
print(json.dumps(report))
"""


def test_ctrl_c_stops_a_call_on_the_team():
    done = run(SCENARIO, "stop", timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["outcome"] == "interrupted" and report["same"] and report["team"]
    # Tells a stop from a call run to its end, which takes minutes.
    assert report["seconds"] < 30, report


def test_a_handlers_call_during_a_call_on_the_team_runs_on_the_pool():
    done = run(SCENARIO, "handler", timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report == {"inner": report["inner"], "inner_same": True, "inner_on_pool": True,
                      "outer_same": True}
    assert report["inner"] >= 1


def test_a_forked_child_runs_its_calls_on_the_pool():
    done = run(SCENARIO, "fork", timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"parent_same": True, "team": True, "child_same": True,
                                       "child_on_pool": True}


def test_exit_while_daemon_threads_compute_on_teams():
    for _ in range(5):
        done = run(SCENARIO, "exit", timeout=60)
        assert done.returncode == 0 and "Fatal Python error" not in done.stderr, done.stderr
