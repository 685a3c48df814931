"""A training step of korvane.structural.torch against pytorch-msssim in the same run:
forward alone, then forward and backward, of SSIM and MS-SSIM on one (16, 3, 256, 256) float32
batch, the median of a few runs at each thread count, and the ratio. Then on which threads
korvane's tasks ran (PyTorch's OpenMP team or the engine's pool), and where korvane's step
spends its time: each engine function's share per step, and the rest (PyTorch and Python).

Runs in make test-torch's environment:

    .venv-torch-test/bin/python benchmarks/torch_training_step.py --threads 1 15

glibc's allocator is set to keep freed memory (the script starts itself again with these
settings when they are missing), or pytorch-msssim spends most of its time in page faults.
"""

import argparse
import collections
import os
import statistics
import sys
import time

# glibc reads these once, as the process starts: no freed block goes back to the system.
ALLOCATOR = {"MALLOC_MMAP_THRESHOLD_": "1000000000000", "MALLOC_TRIM_THRESHOLD_": "1000000000000"}
if any(os.environ.get(name) != value for name, value in ALLOCATOR.items()):
    os.execve(sys.executable, [sys.executable, *sys.argv], {**os.environ, **ALLOCATOR})

import pytorch_msssim  # noqa: E402
import torch  # noqa: E402

from korvane.structural import torch as korvane_torch  # noqa: E402


def median_seconds(step, runs):
    step()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        step()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


class TimedEngine:
    """The engine module with every call timed, the seconds summed per function."""

    def __init__(self, engine):
        self._engine = engine
        self.seconds = collections.Counter()

    def __getattr__(self, name):
        function = getattr(self._engine, name)
        if name == "on_openmp_team":
            return function  # its engine calls are timed one by one

        def timed(*args):
            start = time.perf_counter()
            try:
                return function(*args)
            finally:
                self.seconds[name] += time.perf_counter() - start
        return timed


def time_shares(step, runs):
    """Each engine function's mean seconds per step of `step`, and the step's mean."""
    from korvane.structural import _api

    timed = TimedEngine(korvane_torch._ssim_engine)
    modules = (korvane_torch, _api)
    for module in modules:
        module._ssim_engine = timed
    try:
        step()
        timed.seconds.clear()
        start = time.perf_counter()
        for _ in range(runs):
            step()
        total = (time.perf_counter() - start) / runs
    finally:
        for module in modules:
            module._ssim_engine = timed._engine
    return {name: seconds / runs for name, seconds in timed.seconds.items()}, total


def where_tasks_ran():
    """Where this thread's latest engine call ran its tasks."""
    # Engines without the query (older builds, measured for comparison) have only the pool.
    query = getattr(korvane_torch._ssim_engine, "last_openmp_team", lambda: None)
    team = query()
    if team is None:
        return "the engine's pool (or the calling thread alone)"
    runtime, size = team
    return f"PyTorch's OpenMP team, {size} threads of {runtime}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    generator = torch.Generator().manual_seed(0)
    x = torch.rand(16, 3, 256, 256, generator=generator) * 255
    y = (x + 20 * torch.randn(x.shape, generator=generator)).clamp(0, 255)

    def forward(function, **options):
        return lambda: function(x, y, **options)

    def training(function, **options):
        def step():
            moving = y.clone().requires_grad_()
            function(x, moving, **options).backward()
        return step

    # PyTorch's idle OpenMP threads spin for a while after each operation unless this says
    # PASSIVE: threads of korvane's that are not theirs compete with them for the cores.
    print(f"allocator {' '.join(f'{k}={v}' for k, v in ALLOCATOR.items())}; "
          f"OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', 'unset')}; "
          f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    for threads in args.threads:
        torch.set_num_threads(threads)
        for name in ("ssim", "ms_ssim"):
            for label, make in (("forward", forward), ("forward+backward", training)):
                ours = median_seconds(make(getattr(korvane_torch, name),
                                           num_threads=threads), args.runs)
                theirs = median_seconds(make(getattr(pytorch_msssim, name)), args.runs)
                print(f"{threads:2d} threads  {name:7s} {label:16s} korvane {ours * 1e3:7.1f} ms"
                      f"  pytorch-msssim {theirs * 1e3:7.1f} ms  ratio {ours / theirs:.2f}")
            training(getattr(korvane_torch, name), num_threads=threads)()
            print(f"{threads:2d} threads  {name:7s} korvane's tasks ran on {where_tasks_ran()}")
            shares, total = time_shares(training(getattr(korvane_torch, name),
                                                 num_threads=threads), args.runs)
            parts = [f"{function} {seconds * 1e3:.1f}" for function, seconds in
                     sorted(shares.items(), key=lambda item: -item[1])]
            rest = total - sum(shares.values())
            print(f"{threads:2d} threads  {name:7s} korvane's step of {total * 1e3:.1f} ms: "
                  f"{', '.join(parts)}, the rest {rest * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
