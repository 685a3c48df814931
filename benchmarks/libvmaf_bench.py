"""ssim(like="libvmaf") and ms_ssim(like="libvmaf") (libvmaf's float_ssim and float_ms_ssim)
per 1080p 8-bit frame: the engine at one thread and at every core against the NumPy code that
computed them before (now the tests' model, tests/libvmaf_model.py, the same arithmetic in the
same order), medians of interleaved rounds (timing.py), each ratio of two medians of the same
run, with the machine's load. With --libvmaf, also libvmaf itself (the FFmpeg binary of the
imageio-ffmpeg wheel, one thread, raw frames through pipes, start-up and reading included) per
frame.

    python benchmarks/libvmaf_bench.py [--libvmaf]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

from korvane.structural import ms_ssim, ssim
from timing import interleaved, settle

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import libvmaf_model  # noqa: E402

SEED = 30
FRAMES = 30


def pair_1080p():
    rng = np.random.default_rng(SEED)
    x = rng.integers(0, 256, (1080, 1920), dtype=np.uint8)
    noise = rng.normal(0, 8, x.shape)
    return x, np.clip(np.rint(x + noise), 0, 255).astype(np.uint8)


def libvmaf_per_frame(x, y, feature):
    """Seconds per frame of libvmaf's `feature` over FRAMES raw 4:4:4 frames, one thread, fed
    through named pipes (nothing written to disk)."""
    import imageio_ffmpeg
    binary = imageio_ffmpeg.get_ffmpeg_exe()
    neutral = np.full(x.shape, 128, np.uint8).tobytes() * 2
    frames = {"dist": y.tobytes() + neutral, "ref": x.tobytes() + neutral}
    runs = []
    with tempfile.TemporaryDirectory() as folder:
        pipes = {name: pathlib.Path(folder) / f"{name}.yuv" for name in frames}
        for path in pipes.values():
            os.mkfifo(path)
        command = [binary, "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1"]
        for path in pipes.values():
            command += ["-f", "rawvideo", "-pix_fmt", "yuv444p", "-s", "1920x1080",
                        "-i", str(path)]
        command += ["-lavfi", f"libvmaf=feature=name={feature}:n_threads=1", "-f", "null", "-"]

        def feed(name):
            with open(pipes[name], "wb") as pipe:
                for _ in range(FRAMES):
                    pipe.write(frames[name])

        for _ in range(3):
            start = time.perf_counter()
            process = subprocess.Popen(command)
            writers = [threading.Thread(target=feed, args=(name,)) for name in frames]
            for writer in writers:
                writer.start()
            for writer in writers:
                writer.join()
            if process.wait(timeout=600):
                raise RuntimeError("libvmaf failed")
            runs.append((time.perf_counter() - start) / FRAMES)
    return statistics.median(runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--libvmaf", action="store_true", help="time libvmaf itself too")
    args = parser.parse_args()
    x, y = pair_1080p()
    cores = len(os.sched_getaffinity(0))
    a, b = x[None], y[None]
    assert ssim(x, y, like="libvmaf") == libvmaf_model.plane_ssim(a, b, 0.01, 0.03, 8)[0]
    assert ms_ssim(x, y, like="libvmaf") == libvmaf_model.plane_ms_ssim(a, b, 0.01, 0.03, 8)[0]
    print(f"uint8 1920x1080, load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores "
          f"({cores} usable)")
    for name, metric, model, feature in (
            ("float_ssim", ssim, libvmaf_model.plane_ssim, "float_ssim"),
            ("float_ms_ssim", ms_ssim, libvmaf_model.plane_ms_ssim, "float_ms_ssim")):
        settle()
        times, _ = interleaved({
            "NumPy (before)": lambda model=model: model(a, b, 0.01, 0.03, 8),
            "engine 1 thread": lambda metric=metric: metric(x, y, like="libvmaf", num_threads=1),
            f"engine {cores} threads": lambda metric=metric: metric(x, y, like="libvmaf"),
        }, budget=20.0)
        base = statistics.median(times["NumPy (before)"])
        print(f"{name}, per frame:")
        for label, runs in times.items():
            median = statistics.median(runs)
            print(f"  {label:18} {median * 1e3:9.2f} ms  {base / median:7.1f}x NumPy "
                  f"({len(runs)} rounds)")
        if args.libvmaf:
            theirs = libvmaf_per_frame(x, y, feature)
            one = statistics.median(times["engine 1 thread"])
            print(f"  {'libvmaf 1 thread':18} {theirs * 1e3:9.2f} ms  (engine at 1 thread "
                  f"{theirs / one:.1f}x its speed; its time includes reading the frames)")


if __name__ == "__main__":
    main()
