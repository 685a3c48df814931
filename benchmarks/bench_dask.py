"""Scaling of korvane.structural.dask: a stack of frames scored on 1, 2 and 4 local workers.

Run by `make bench` after the main benchmark, or directly:
`.venv/bin/python benchmarks/bench_dask.py [--frames N] [--size WxH] [--workers 1,2,4] ...`.
Each worker is a spawned process of its own on 127.0.0.1 (a `distributed.LocalCluster`). The
frames are made on the workers and kept in their memory, so only the scoring is timed. Prints
medians (min-max beside them) of the scoring time, frames per second overall and per worker,
the speed-up over the first worker count, the ratio to the eager function on as many threads
as one worker in this process, measured in the same run, and whether the values are bitwise
the eager ones. Without Dask it prints a note and does nothing.
"""

import argparse
import logging
import os
import statistics
import sys
import time

try:
    import dask.array as da
    from distributed import Client, LocalCluster, wait

    from korvane.structural import dask as lazy
except ImportError as missing:
    print(f"bench_dask: skipped, Dask is not installed ({missing}); "
          f"pip install 'korvane[dask]' to run it")
    sys.exit(0)

import numpy as np

from korvane.structural import ssim

SEED = 15


def frames(count, height, width, per_block):
    """A reference stack and a noisy copy, made block by block where they are computed."""
    rng = da.random.default_rng(SEED)
    chunks = (per_block, height, width)
    x = rng.integers(0, 256, (count, height, width), dtype=np.uint8, chunks=chunks)
    noise = rng.integers(-20, 21, x.shape, dtype=np.int16, chunks=chunks)
    y = da.clip(x.astype(np.int16) + noise, 0, 255).astype(np.uint8)
    return x, y


def timed(run, repeats):
    run()  # warm-up: imports, worker start, first-touch of the buffers
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        values = run()
        times.append(time.perf_counter() - start)
    return values, times


def cluster_run(workers, args):
    """The values and scoring times on `workers` workers, and the frames as NumPy arrays."""
    with LocalCluster(n_workers=workers, threads_per_worker=args.threads_per_worker,
                      processes=True, host="127.0.0.1", dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        x, y = client.persist(list(frames(args.frames, args.height, args.width, args.block)))
        wait([x, y])
        score = lazy.ssim(x, y)
        values, times = timed(score.compute, args.repeats)
        return values, times, (x.compute(), y.compute())


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=256)
    parser.add_argument("--size", default="1280x720", help="frame size WxH (default 1280x720)")
    parser.add_argument("--block", type=int, default=4, help="frames per block (default 4)")
    parser.add_argument("--threads-per-worker", type=int, default=2)
    parser.add_argument("--workers", default="1,2,4", help="worker counts (default 1,2,4)")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    args.width, args.height = map(int, args.size.lower().split("x"))
    args.workers = [int(n) for n in args.workers.split(",")]
    return args


def main():
    args = parse_args()
    threads = args.threads_per_worker
    print(f"Dask scaling: SSIM of {args.frames} frames of {args.width}x{args.height} uint8, "
          f"{args.block} frames per block, LocalCluster on 127.0.0.1 with {threads} threads "
          f"per worker")
    print(f"machine: {len(os.sched_getaffinity(0))} cores, load average "
          + " ".join(f"{load:.1f}" for load in os.getloadavg()))
    rows = []
    for workers in args.workers:
        values, times, stacks = cluster_run(workers, args)
        rows.append((workers, values, times))
    eager_values, eager_times = timed(lambda: ssim(*stacks, num_threads=threads), args.repeats)
    eager_rate = args.frames / statistics.median(eager_times)
    print(f"eager korvane.structural.ssim in this process, {threads} threads: median "
          f"{statistics.median(eager_times):.3f} s, {eager_rate:.1f} frames/s")
    print(f"{'workers':>7} {'threads':>7} {'median s':>9} {'min-max s':>13} {'frames/s':>9} "
          f"{'per worker':>10} {'speed-up':>8} {'x eager':>7}  values")
    first_rate = args.frames / statistics.median(rows[0][2])
    for workers, values, times in rows:
        rate = args.frames / statistics.median(times)
        same = values.tobytes() == eager_values.tobytes()
        print(f"{workers:>7} {workers * threads:>7} {statistics.median(times):>9.3f} "
              f"{min(times):>6.3f}-{max(times):<6.3f} {rate:>9.1f} {rate / workers:>10.1f} "
              f"{rate / first_rate:>8.2f} {rate / eager_rate:>7.2f}  "
              f"{'identical' if same else 'DIFFERENT'}")


if __name__ == "__main__":
    main()
