"""Real programs: forked workers after a parallel call, and interpreter exit while daemon
threads compute. Each scenario runs in a fresh interpreter under a timeout, so that a hang
fails the test instead of stopping the suite."""

import json
import os

import pytest

from fresh_interpreter import run
from kernel_checks import needs_kernel

# The parent computes with several threads first, so that GNU OpenMP and the engine have made
# their thread pools before the fork; every child then computes with several threads requested.
FORK_PREAMBLE = """
import json, os, sys, warnings
import multiprocessing as mp
import concurrent.futures as cf
import numpy as np
from korvane.structural import ssim
if sys.version_info[:2] == (3, 13):
    from korvane.structural._kernel._ssim_kernels import ssim_plane_sums
else:  # the kernel module is built for 3.13 only: elsewhere the children use the engine alone
    ssim_plane_sums = None

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a multi-threaded process
rng = np.random.default_rng(7)
A = rng.random((2, 300, 260), dtype=np.float32)
B = (A + rng.normal(0, 0.05, A.shape)).astype(np.float32)
KERNEL = np.full(7, 1 / 7, np.float32)

def work(i):
    api = ssim(A[i % 2], B[i % 2], data_range=1.0, num_threads=4)
    kernel = ssim_plane_sums and ssim_plane_sums(A, B, KERNEL, 1e-4, 9e-4, 4)[0].tolist()
    return [api, kernel]

def threads():
    return len(os.listdir("/proc/self/task"))
"""
PARENT_FIRST = """
expected = [work(i) for i in range(2)]
"""

SCENARIOS = {
    "os.fork": """
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(w, json.dumps([work(0), work(1)]).encode())
            os._exit(0)
        os.close(w)
        got = json.loads(os.read(r, 1 << 20))
        os.waitpid(pid, 0)
    """,
    "multiprocessing.Pool": """
        with mp.Pool(2) as pool:
            got = pool.map(work, range(2))
    """,
    "ProcessPoolExecutor": """
        with cf.ProcessPoolExecutor(2) as pool:
            got = list(pool.map(work, range(2)))
    """,
    "fork-context-Process": """
        queue = mp.get_context("fork").SimpleQueue()
        def child():
            queue.put([work(0), work(1)])
        proc = mp.get_context("fork").Process(target=child)
        proc.start()
        got = queue.get()
        proc.join()
    """,
    "fork-context-Pool": """
        with mp.get_context("fork").Pool(3) as pool:
            got = pool.map(work, range(2))
    """,
    "data-loader-workers": """
        # Workers forked once, each scoring the batches sent to it until told to stop.
        ctx = mp.get_context("fork")
        tasks, results = ctx.Queue(), ctx.Queue()
        def loader():
            for i in iter(tasks.get, None):
                results.put((i, work(i)))
        workers = [ctx.Process(target=loader) for _ in range(2)]
        for p in workers:
            p.start()
        for i in range(4):
            tasks.put(i)
        for p in workers:
            tasks.put(None)
        by_index = dict(results.get() for _ in range(4))
        for p in workers:
            p.join()
        got = [by_index[0], by_index[1]]
        assert by_index[2] == got[0] and by_index[3] == got[1]
    """,
}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_forked_children_compute_the_same_bits(scenario):
    code = FORK_PREAMBLE + PARENT_FIRST + SCENARIOS[scenario].replace("\n        ", "\n") + """
print(json.dumps(got == expected))
"""
    done = run(code, timeout=90)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["true"]


# Thread counts show who computed in a child. GNU OpenMP keeps a team's threads in its pool
# after the region ends, and the engine keeps its pool's workers: the kernel's teams in a forked
# child have one member, while the engine starts a pool of its own there, on the child's cores.
CHILD_THREADS = FORK_PREAMBLE + """
LARGE = rng.random((1000, 1000), dtype=np.float32)

def growth(what):
    before = threads()
    if what == "kernel":
        ssim_plane_sums(A, B, KERNEL, 1e-4, 9e-4, 4)
    else:
        ssim(LARGE, LARGE[::-1], data_range=1.0, num_threads=4)
    return threads() - before

if __name__ == "__main__" and sys.argv[1] == "spawn":
    with mp.get_context("spawn").Pool(1) as pool:
        print(json.dumps(pool.map(growth, [sys.argv[2]])[0]))
elif __name__ == "__main__":
    if ssim_plane_sums:
        growth("kernel")
    growth("engine")
    r, w = os.pipe()
    if os.fork() == 0:
        os.write(w, json.dumps(growth(sys.argv[2])).encode())
        os._exit(0)
    os.close(w)
    print(os.read(r, 100).decode())
"""


@pytest.mark.parametrize(("start", "what", "new_threads"), [
    pytest.param("spawn", "kernel", 3, marks=needs_kernel),
    pytest.param("fork", "kernel", 0, marks=needs_kernel),
    ("spawn", "engine", 3), ("fork", "engine", 3)])
def test_threads_of_children(start, what, new_threads):
    if what == "engine":  # the engine's pool never has more threads than cores
        new_threads = min(new_threads, len(os.sched_getaffinity(0)) - 1)
    done = run(CHILD_THREADS, start, what, timeout=90)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == new_threads


# Daemon threads that are computing when the main thread ends: the interpreter ends each of
# them as it takes the lock back after its call.
EXIT_WHILE_COMPUTING = """
import sys, threading, time
import numpy as np
from korvane.structural import ms_ssim, ssim

metric = {"ssim": ssim, "ms_ssim": ms_ssim}[sys.argv[1]]
a = np.random.default_rng(0).random((8, 1024, 1024), dtype=np.float32)
b = a[::-1].copy()

def loop():
    while True:
        metric(a, b, data_range=1.0, num_threads=8)

for _ in range(6):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.5)
if sys.argv[2] != "return":
    sys.exit(int(sys.argv[2]))
"""


@pytest.mark.parametrize(("metric", "ending", "status"), [
    ("ssim", "return", 0), ("ssim", "3", 3), ("ms_ssim", "return", 0)])
def test_exit_while_daemon_threads_compute(metric, ending, status):
    for _ in range(10):
        done = run(EXIT_WHILE_COMPUTING, metric, ending, timeout=60)
        assert done.returncode == status, (done.returncode, done.stderr)
        assert "Fatal Python error" not in done.stderr
