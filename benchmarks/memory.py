"""Peak memory of one call above its inputs, on an 8000x8000 uint8 pair.

Each call runs in a fresh interpreter: the images are made, the process's peak resident size is
reset (/proc/self/clear_refs), the call runs, and the peak above the resident size just before
it is read from VmHWM; tracemalloc counts what Python and NumPy allocate meanwhile (the map
among it). The goal: at most 64 MiB + 4 MiB per thread above the inputs, besides the map for
ssim(full=True) and the coarser scales for ms_ssim (at most a third of one float32 copy of
the inputs).
"""

import json
import os
import subprocess
import sys

SIDE = 8000
CHILD = """
import json, sys, tracemalloc
import numpy as np
from korvane.structural import ms_ssim, ssim

side, call, threads = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]) or None
rng = np.random.default_rng(0)
x = rng.integers(0, 256, (side, side), dtype=np.uint8)
y = x[::-1].copy()

def resident():
    with open("/proc/self/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return {k: int(fields[k].split()[0]) * 1024 for k in ("VmRSS", "VmHWM")}

metric = {"ssim": ssim, "full": lambda *a, **k: ssim(*a, full=True, **k), "ms_ssim": ms_ssim}
metric[call](x[:200, :200], y[:200, :200], num_threads=threads)  # the pool and the modules
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident size starts again from the current one
before = resident()["VmRSS"]
tracemalloc.start()
result = metric[call](x, y, num_threads=threads)
traced = tracemalloc.get_traced_memory()[1]
print(json.dumps({"rss": resident()["VmHWM"] - before, "traced": traced}))
"""


def measure(call, threads, side=SIDE):
    out = subprocess.run([sys.executable, "-c", CHILD, str(side), call, str(threads)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    cores = len(os.sched_getaffinity(0))
    mib = 2**20
    inputs = 2 * SIDE * SIDE
    map_bytes = 4 * (SIDE - 10) ** 2
    scales_bytes = 2 * 4 * SIDE * SIDE // 3
    print(f"peak memory above the inputs, {SIDE}x{SIDE} uint8 pair ({inputs / mib:.0f} MiB of "
          f"inputs); RSS from VmHWM, traced by tracemalloc")
    print(f"{'call':18} {'threads':>7} {'RSS MiB':>9} {'traced MiB':>11} {'allowed MiB':>12}  goal")
    results = []
    for call, extra in (("ssim", 0), ("full", map_bytes), ("ms_ssim", scales_bytes)):
        for threads in (1, cores):
            got = measure(call, threads)
            allowed = 64 * mib + 4 * mib * threads + extra
            met = got["rss"] <= allowed
            results.append(met)
            label = {"full": "ssim(full=True)"}.get(call, call)
            print(f"{label:18} {threads:7d} {got['rss'] / mib:9.1f} {got['traced'] / mib:11.1f} "
                  f"{allowed / mib:12.1f}  {'met' if met else 'not met'}")
    print(f"  memory goal: {'met' if all(results) else 'not met'}")


if __name__ == "__main__":
    main()
