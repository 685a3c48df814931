"""FFmpeg's SSIM and SSIM with PSNR on Y4M 1080p pairs, 8- and 10-bit: the engine's frames per
second, and korvane-ssim's end to end (start-up, reading and writing included) against FFmpeg's
`ssim` filter, at one core (taskset) and at every core. Medians of interleaved rounds
(timing.py); every ratio is of two medians of the same run; the machine's load is printed.

    python benchmarks/y4m_bench.py [--frames 60]

Goals: like="ffmpeg" at least 1.5 times FFmpeg's frames per second; --psnr beside SSIM at most
10% more time than SSIM alone. FFmpeg's filter scores Y, U and V of every frame, korvane the
luma unless --per-channel is given: both are printed.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys

import numpy as np

from korvane.structural import ssim
from korvane.structural._api import ssim_and_mse
from timing import interleaved, settle

WIDTH, HEIGHT = 1920, 1080
SEED = 30


def frames(bits, count):
    """(Y, U, V) of a reference and a distorted 4:2:0 clip: a pattern moving to the right and
    a copy with noise."""
    rng = np.random.default_rng(SEED)
    peak = 2**bits - 1
    dtype = np.uint8 if bits == 8 else np.dtype("<u2")
    rows, cols = np.mgrid[0:HEIGHT, 0:WIDTH]
    base = (np.sin(cols / 37.0) * np.cos(rows / 23.0) * 0.35 + 0.5) * peak
    chroma = base[::2, ::2]
    for k in range(count):
        planes = [np.roll(base, 6 * k, axis=1), np.roll(chroma, 3 * k, axis=1),
                  np.roll(chroma, -3 * k, axis=1)]
        noisy = [np.clip(p + rng.normal(0, peak / 40, p.shape), 0, peak) for p in planes]
        yield ([np.rint(p).astype(dtype) for p in planes],
               [np.rint(p).astype(dtype) for p in noisy])


def write_pair(directory, bits, count):
    colour = "420jpeg" if bits == 8 else "420p10"
    paths = [os.path.join(directory, f"{name}_{bits}bit_{count}.y4m") for name in ("ref", "dist")]
    if all(os.path.exists(p) for p in paths):
        return paths
    files = [open(p, "wb") for p in paths]
    for f in files:
        f.write(f"YUV4MPEG2 W{WIDTH} H{HEIGHT} F25:1 Ip A1:1 C{colour}\n".encode())
    for pair in frames(bits, count):
        for f, planes in zip(files, pair):
            f.write(b"FRAME\n" + b"".join(p.tobytes() for p in planes))
    for f in files:
        f.close()
    return paths


def median_fps(times, count):
    return count / statistics.median(times)


def engine(bits):
    """The engine's frames per second on one luma pair of 1080p frames."""
    ref, dist = next(frames(bits, 1))
    x, y = ref[0], dist[0]
    peak = 2**bits - 1
    print(f"engine, one 1080p luma pair, {bits}-bit")
    for threads in (1, len(os.sched_getaffinity(0))):
        calls = {
            "like=ffmpeg": lambda: ssim(x, y, like="ffmpeg", data_range=peak,
                                        num_threads=threads),
            "like=ffmpeg + mse": lambda: ssim_and_mse(x, y, like="ffmpeg", data_range=peak,
                                                      num_threads=threads),
            "ssim": lambda: ssim(x, y, data_range=peak, num_threads=threads),
            "ssim + mse": lambda: ssim_and_mse(x, y, data_range=peak, num_threads=threads),
        }
        times, _ = interleaved(calls, budget=3.0, min_rounds=15)
        fps = {name: median_fps(t, 1) for name, t in times.items()}
        print(f"  {threads:2d} threads: " + ", ".join(f"{n} {v:.0f} fps" for n, v in fps.items()))
        print(f"    with mse: like=ffmpeg +{fps['like=ffmpeg'] / fps['like=ffmpeg + mse'] - 1:.1%}"
              f", ssim +{fps['ssim'] / fps['ssim + mse'] - 1:.1%} time")
        settle()


def end_to_end(ref, dist, count, ffmpeg, cores):
    pin = ["taskset", "-c", "0"] if cores == 1 else []
    korvane = [sys.executable, "-m", "korvane.structural", "--no-progress", "--summary-only",
               "--threads", str(cores)]

    def run(command):
        return lambda: subprocess.run(pin + command, check=True, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL)

    calls = {
        "ffmpeg ssim": run([ffmpeg, "-v", "error", "-nostats", "-threads", str(cores), "-i",
                            dist, "-i", ref, "-lavfi", "[0:v][1:v]ssim", "-f", "null", "-"]),
        "korvane --like ffmpeg": run(korvane + ["--like", "ffmpeg", ref, dist]),
        "korvane --like ffmpeg --per-channel": run(korvane + ["--like", "ffmpeg",
                                                              "--per-channel", ref, dist]),
        "korvane ssim": run(korvane + [ref, dist]),
        "korvane ssim --psnr": run(korvane + ["--psnr", ref, dist]),
    }
    times, _ = interleaved(calls, budget=20.0, min_rounds=5)
    fps = {name: median_fps(t, count) for name, t in times.items()}
    for name, value in fps.items():
        print(f"    {name:38s} {value:7.0f} frames/s  ({value / fps['ffmpeg ssim']:.2f}x ffmpeg)")
    print(f"    --psnr beside ssim: +{fps['korvane ssim'] / fps['korvane ssim --psnr'] - 1:.1%} "
          f"time")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=60)
    parser.add_argument("--clip-dir", default=os.path.join("build", "bench"))
    args = parser.parse_args()
    ffmpeg = shutil.which("ffmpeg")
    print(f"load: {os.getloadavg()}, {len(os.sched_getaffinity(0))} cores")
    for bits in (8, 10):
        engine(bits)
    if ffmpeg is None:
        print("ffmpeg is not installed: no end-to-end figures")
        return
    os.makedirs(args.clip_dir, exist_ok=True)
    for bits in (8, 10):
        ref, dist = write_pair(args.clip_dir, bits, args.frames)
        for cores in (1, len(os.sched_getaffinity(0))):
            print(f"end to end, Y4M 1080p 4:2:0 {bits}-bit, {args.frames} frames, "
                  f"{cores} core{'s' if cores > 1 else ''}")
            end_to_end(ref, dist, args.frames, ffmpeg, cores)
            settle()
    print(f"load: {os.getloadavg()}")


if __name__ == "__main__":
    main()
