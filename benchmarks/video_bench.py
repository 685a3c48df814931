"""korvane-ssim against FFmpeg's own ssim and psnr filters on the same video files, end to end:
both started as a user starts them, decoding and start-up included, at one core (`taskset -c
0`) and at all cores, with the ratios of the goals for video scoring, met or not.

The clips are made here with FFmpeg: a moving test pattern with grain as the reference, and the
same encoded by x264 at a high CRF as the distorted copy; Y4M 1080p 8-bit and 10-bit (4:2:0,
the distorted copy decoded back to Y4M) and H.264 720p, 1080p and 4K (4:2:0 8-bit, reference
at CRF 16). Every contender compares every frame: korvane-ssim the luma with its default
SSIM (and with --like ffmpeg, with --psnr, and PSNR alone with --metrics psnr), FFmpeg's
filters the three planes as they always do, on their own threads. The contenders run in turn,
one call of each per round, and the medians of the rounds are quoted (min-max beside them).

Where the time goes is measured apart, on the same files and cores: for korvane its start-up
(`--help`, and the imports of a video run), reading or decoding both videos with its own
readers, copying the frames into batches, scoring the batches with the API and writing a row
per frame (a run with and without --summary-only); for FFmpeg its start-up, decoding both
videos with no filter (-f null) and what the filter adds.
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GOALS = [
    # (clip, cores, contender, rival, at least)
    ("y4m-1080p-8bit", "all", "korvane", "ffmpeg-ssim", 1.2),
    ("y4m-1080p-8bit", "one", "korvane", "ffmpeg-ssim", 0.6),
    ("y4m-1080p-10bit", "all", "korvane", "ffmpeg-ssim", 1.2),
    *((f"h264-{size}", cores, "korvane", "ffmpeg-ssim", 1.0)
      for size in ("720p", "1080p", "4k") for cores in ("one", "all")),
    *((f"y4m-1080p-{bits}", cores, "korvane-like-ffmpeg", "ffmpeg-ssim", 1.5)
      for bits in ("8bit", "10bit") for cores in ("one", "all")),
    *((f"y4m-1080p-{bits}", cores, "korvane-psnr-alone", "ffmpeg-psnr", 1.5)
      for bits in ("8bit", "10bit") for cores in ("one", "all")),
]
# The cost of --psnr beside SSIM: at most this much korvane's time alone.
PSNR_COST = 1.10
HELP_SECONDS = 0.1
CLIPS = {
    "y4m-1080p-8bit": (1920, 1080, "yuv420p", ".y4m"),
    "y4m-1080p-10bit": (1920, 1080, "yuv420p10le", ".y4m"),
    "h264-720p": (1280, 720, "yuv420p", ".mp4"),
    "h264-1080p": (1920, 1080, "yuv420p", ".mp4"),
    "h264-4k": (3840, 2160, "yuv420p", ".mp4"),
}
RATE = 25
REFERENCE_CRF, DISTORTED_CRF = "16", "35"


def make_clip(ffmpeg, directory, name, frames):
    """The reference and distorted files of a clip, made once into `directory`."""
    width, height, pix_fmt, suffix = CLIPS[name]
    paths = [os.path.join(directory, f"{name}-{frames}-{kind}{suffix}") for kind in ("ref", "dist")]
    if all(os.path.exists(p) for p in paths):
        return paths
    source = ["-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate={RATE},"
              f"noise=alls=12:allf=t+u,format={pix_fmt}", "-frames:v", str(frames)]
    quiet = [ffmpeg, "-v", "error", "-y"]
    x264 = ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", pix_fmt]
    with tempfile.TemporaryDirectory(dir=directory) as scratch:
        if suffix == ".y4m":
            encoded = os.path.join(scratch, "dist.mp4")
            subprocess.run([*quiet, *source, "-strict", "-1", paths[0]], check=True)
            subprocess.run([*quiet, "-i", paths[0], *x264, "-crf", DISTORTED_CRF, encoded],
                           check=True)
            subprocess.run([*quiet, "-i", encoded, "-strict", "-1", paths[1]], check=True)
        else:
            for path, crf in zip(paths, (REFERENCE_CRF, DISTORTED_CRF)):
                subprocess.run([*quiet, *source, *x264, "-crf", crf, path], check=True)
    return paths


def taskset(cores, command):
    return ["taskset", "-c", "0", *command] if cores == "one" else command


def korvane_command(extra=()):
    script = os.path.join(os.path.dirname(sys.executable), "korvane-ssim")
    return [script, "--json", "--no-progress", *extra]


def contenders(ffmpeg, ref, dist):
    """Each contender's command, comparing every frame of `dist` with `ref`."""
    def filtered(graph):
        return [ffmpeg, "-v", "error", "-nostats", "-i", dist, "-i", ref, "-lavfi", graph,
                "-f", "null", "-"]

    return {
        "korvane": [*korvane_command(), ref, dist],
        "korvane-like-ffmpeg": [*korvane_command(("--like", "ffmpeg")), ref, dist],
        "korvane-psnr": [*korvane_command(("--psnr",)), ref, dist],
        "korvane-psnr-alone": [*korvane_command(("--metrics", "psnr")), ref, dist],
        "korvane-summary-only": [*korvane_command(("--summary-only",)), ref, dist],
        "ffmpeg-ssim": filtered("[0:v][1:v]ssim"),
        "ffmpeg-psnr": filtered("[0:v][1:v]psnr"),
        "ffmpeg-decode": [ffmpeg, "-v", "error", "-nostats", "-i", dist, "-i", ref,
                          "-map", "0:v", "-map", "1:v", "-f", "null", "-"],
        "korvane-start": [*korvane_command(), "--help"],
        # With NumPy's OpenBLAS on one thread, as the command asks for.
        "korvane-imports": [sys.executable, "-c", "import os; "
                            "os.environ.setdefault('OPENBLAS_NUM_THREADS', '1'); "
                            "import korvane.structural._api, "
                            "korvane.structural.cli.command, korvane.structural.cli.video_scoring"
                            + ("" if ref.endswith(".y4m") else ", av")],
        "ffmpeg-start": [ffmpeg, "-v", "error", "-f", "lavfi", "-i", "nullsrc=s=16x16",
                         "-frames:v", "1", "-f", "null", "-"],
    }


def in_turn(commands, cores, rounds):
    """Seconds of every command in each round, one run of each per round."""
    times = {name: [] for name in commands}
    for _ in range(rounds):
        for name, command in commands.items():
            start = time.perf_counter()
            subprocess.run(taskset(cores, command), check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL)
            times[name].append(time.perf_counter() - start)
    return times


PHASES = ("start-up", "read/decode", "batch copy", "score", "write")


def korvane_phases(ref, dist, frames):
    """Seconds of each part of korvane's work on the clip, each run on its own in this
    process (the video run overlaps reading with scoring): reading both videos with its
    readers, copying the frames into batches as the scoring loop does when they are not
    views of a mapped file, and scoring the batches."""
    import numpy as np

    from korvane.structural import _api
    from korvane.structural.cli.readers import frames as frames_module
    from korvane.structural.cli.readers.videos import open_video
    from korvane.structural.cli.video_scoring import BATCH_FRAMES

    # Builds before the mapped readers copy every batch (for timing the code before).
    stacked_planes = getattr(frames_module, "stacked_planes", lambda planes: None)

    sources = [open_video(path) for path in (ref, dist)]
    data_range = float(2 ** sources[0].info.bits - 1)
    start = time.perf_counter()
    kept = [[], []]
    for source, held in zip(sources, kept):
        for frame in source.frames(0, frames, 1, 1):
            plane = frame.planes[0]
            # One sample of every page, so that a mapped file is read in.
            plane.reshape(-1)[::1024].max()
            held.append(plane)
    read = time.perf_counter() - start
    copy = score = 0.0
    for k in range(0, len(kept[0]), BATCH_FRAMES):
        batches = []
        for held in kept:
            planes = held[k:k + BATCH_FRAMES]
            began = time.perf_counter()
            view = stacked_planes(planes)
            batch = view if view is not None else np.stack(planes)
            copy += time.perf_counter() - began
            batches.append(batch)
        began = time.perf_counter()
        _api.ssim(*batches, data_range=data_range)
        score += time.perf_counter() - began
    return read, copy, score


def phase_report(ref, dist, frames, cores, times):
    """korvane's and FFmpeg's time per part, in milliseconds per frame."""
    command = [sys.executable, __file__, "--phases-of", ref, dist, str(frames)]
    done = subprocess.run(taskset(cores, command), check=True, capture_output=True, text=True)
    read, copy, score = (float(v) for v in done.stdout.split())
    median = {name: statistics.median(t) for name, t in times.items()}
    write = median["korvane"] - median["korvane-summary-only"]

    def ms(seconds):
        return f"{1000 * seconds / frames:7.2f}"

    print(f"  where the time goes, ms per frame ({frames} frames; each part timed on its own):")
    print(f"    korvane: read/decode {ms(read)}  batch copy {ms(copy)}  score {ms(score)}  "
          f"write rows {ms(write)}  end to end {ms(median['korvane'])}")
    decode = median["ffmpeg-decode"] - median["ffmpeg-start"]
    print(f"    FFmpeg:  decode {ms(decode)}  ssim filter "
          f"{ms(median['ffmpeg-ssim'] - median['ffmpeg-decode'])}  psnr filter "
          f"{ms(median['ffmpeg-psnr'] - median['ffmpeg-decode'])}  end to end (ssim) "
          f"{ms(median['ffmpeg-ssim'])}")
    if cores == "one" and not ref.endswith(".y4m"):
        # Nothing overlaps on one core: decoding and scoring alone bound the ratio.
        bound = median["ffmpeg-ssim"] / (read + score)
        print(f"  bound at one core: decoding both videos and scoring take {ms(read + score)} "
              f"ms per frame, start-up aside: korvane / ffmpeg-ssim at most {bound:.2f}x")
    help_seconds = median["korvane-start"]
    print(f"  start-up, s: korvane-ssim --help {help_seconds:.3f} (at most {HELP_SECONDS}: "
          f"{'met' if help_seconds <= HELP_SECONDS else 'not met'}), the imports of a video run "
          f"{median['korvane-imports']:.3f}; FFmpeg {median['ffmpeg-start']:.3f}")


def clip_figures(ffmpeg, name, args):
    ref, dist = make_clip(ffmpeg, args.clip_dir, name, args.frames)
    commands = contenders(ffmpeg, ref, dist)
    if not name.startswith("y4m"):
        del commands["korvane-like-ffmpeg"]
    rates = {}
    for cores in ("one", "all"):
        print(f"{name} ({args.frames} frames), {cores} core{'s' if cores == 'all' else ''}, "
              f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}:")
        times = in_turn(commands, cores, args.rounds)
        for contender, seconds in times.items():
            if contender.endswith(("-start", "-imports")) or contender == "ffmpeg-decode":
                continue
            per_second = sorted(args.frames / s for s in seconds)
            rates[cores, contender] = statistics.median(per_second)
            print(f"  {contender:<22} {rates[cores, contender]:8.1f} frames/s "
                  f"({per_second[0]:.1f}-{per_second[-1]:.1f})")
        cost = statistics.median(times["korvane-psnr"]) / statistics.median(times["korvane"])
        print(f"  goal: --psnr beside SSIM at most {PSNR_COST:.2f}x SSIM's time: {cost:.2f}x "
              f"{'met' if cost <= PSNR_COST else 'not met'}")
        phase_report(ref, dist, args.frames, cores, times)
    return rates


def machine():
    """The processor: its name, family and model, vector extensions and cores."""
    fields = {}
    with open("/proc/cpuinfo") as info:
        for line in info:
            key, _, value = line.partition(":")
            fields.setdefault(key.strip(), value.strip())
            if not line.strip():
                break
    flags = fields.get("flags", "").split()
    vectors = ", ".join(f"{name}{'' if name.lower() in flags else ' no'}"
                        for name in ("AVX2", "AVX512F"))
    return (f"{fields.get('model name', platform.processor())} (family {fields.get('cpu family')}"
            f" model {fields.get('model')}; {vectors}), {os.cpu_count()} cores "
            f"({len(os.sched_getaffinity(0))} usable)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=120, help="frames of each clip")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each contender")
    parser.add_argument("--clip-dir", default=os.path.join("build", "bench", "video"))
    parser.add_argument("--clips", nargs="+", default=list(CLIPS), choices=list(CLIPS))
    parser.add_argument("--phases-of", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.phases_of:
        ref, dist, frames = args.phases_of
        print(*korvane_phases(ref, dist, int(frames)))
        return 0
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None or shutil.which("taskset") is None:
        print("video benchmark skipped: it needs ffmpeg and taskset (apt-get install ffmpeg)")
        return 0
    try:
        import av  # noqa: F401
    except ImportError:
        print("video benchmark skipped: PyAV is not installed (pip install 'korvane[video]')")
        return 0
    os.makedirs(args.clip_dir, exist_ok=True)
    print(f"machine: {machine()}; load average at the start "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    rates = {}
    for name in args.clips:
        for (cores, contender), rate in clip_figures(ffmpeg, name, args).items():
            rates[name, cores, contender] = rate
        print(flush=True)
    print("goals (median frames/s over the rival's):")
    for clip, cores, contender, rival, least in GOALS:
        if (clip, cores, contender) not in rates:
            continue
        ratio = rates[clip, cores, contender] / rates[clip, cores, rival]
        print(f"  {clip:<16} {cores} core{'s' if cores == 'all' else ' '} {contender} / "
              f"{rival}: {ratio:5.2f}x, at least {least}x: "
              f"{'met' if ratio >= least else 'not met'}")
    print(f"load average at the end {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
