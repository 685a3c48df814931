"""The PyTorch rivals of the user-path benchmark: pytorch-msssim and piq on the CPU.

Runs in the PyTorch environment (`make bench-torch` sets it up; bench.py starts this script
there): reads the uint8 image pairs that bench.py wrote as .npy files, times each library's
own user path on them (the images turned into float tensors of shape (N, 1, H, W), then the
metric per image) with the rules of timing.py, at one thread and at all, and prints the
figures as one JSON object on stdout.

    python torch_rivals.py MANIFEST.json --threads 1 15 --budget 1.5
"""

import argparse
import json
import sys
from importlib.metadata import version

import numpy as np
import piq
import pytorch_msssim
import torch

from timing import interleaved, settle

TAPS, SIGMA, DATA_RANGE, K1, K2 = 11, 1.5, 255.0, 0.01, 0.03


def tensor(image):
    height, width = image.shape[-2:]
    return torch.from_numpy(image).reshape(-1, 1, height, width).to(torch.float32)


# Each metric maps two uint8 arrays (..., H, W) to the float64 values of every image.
LIBRARIES = {
    "pytorch-msssim": {
        "ssim": lambda a, b: pytorch_msssim.ssim(
            tensor(a), tensor(b), data_range=DATA_RANGE, size_average=False, win_size=TAPS,
            win_sigma=SIGMA, K=(K1, K2)),
        "ms_ssim": lambda a, b: pytorch_msssim.ms_ssim(
            tensor(a), tensor(b), data_range=DATA_RANGE, size_average=False, win_size=TAPS,
            win_sigma=SIGMA, K=(K1, K2)),
    },
    # downsample=False: piq would otherwise shrink images above 256 pixels first, as the
    # authors' MATLAB script does, and compute a different number.
    "piq": {
        "ssim": lambda a, b: piq.ssim(
            tensor(a), tensor(b), kernel_size=TAPS, kernel_sigma=SIGMA, data_range=DATA_RANGE,
            reduction="none", downsample=False, k1=K1, k2=K2),
        "ms_ssim": lambda a, b: piq.multi_scale_ssim(
            tensor(a), tensor(b), kernel_size=TAPS, kernel_sigma=SIGMA, data_range=DATA_RANGE,
            reduction="none", k1=K1, k2=K2),
    },
}


def time_library(name, metrics, cases, threads, budget):
    torch.set_num_threads(threads)
    rows = []
    for case in cases:
        a, b = np.load(case["a"]), np.load(case["b"])
        fns = {metric: (lambda fn=fn: fn(a, b).numpy().astype(np.float64))
               for metric, fn in metrics.items() if case["ms"] or metric != "ms_ssim"}
        with torch.inference_mode():
            times, values = interleaved(fns, budget=budget, min_rounds=3)
        for metric in fns:
            rows.append({"case": case["name"], "name": f"{name} {metric}", "threads": threads,
                         "times": times[metric], "value": values[metric].ravel().tolist()})
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("manifest", help="JSON list of {name, a, b, ms}: the cases to time")
    parser.add_argument("--threads", type=int, nargs="+", required=True)
    parser.add_argument("--budget", type=float, default=1.5, help="seconds per case")
    args = parser.parse_args()
    with open(args.manifest) as f:
        cases = json.load(f)
    rows = []
    for name, metrics in LIBRARIES.items():
        for threads in args.threads:
            rows += time_library(name, metrics, cases, threads, args.budget)
            settle()
    versions = {"python": sys.version.split()[0]}
    versions |= {package: version(package) for package in ("torch", "pytorch-msssim", "piq")}
    json.dump({"versions": versions, "rows": rows}, sys.stdout)


if __name__ == "__main__":
    main()
