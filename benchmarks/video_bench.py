"""Frames per second of korvane-ssim on 1080p and 720p clips, against FFmpeg's own ssim filter
and scikit-image frame by frame, with the goal: at least 1.2 times FFmpeg's frames per second.

The clips are made here with PyAV: a view panning across scikit-image's sample photographs,
scaled to the clip's rows, as a reference (H.264 at CRF 16) and a distorted copy (H.264 at CRF
32), both 4:2:0, 8-bit. Every contender decodes both videos and compares the luma of every
frame; FFmpeg's filter is a different computation of SSIM (its own 8x8 windows, its threads at
their defaults), so only its time counts. korvane is timed as the command a user runs, start-up
included. korvane and FFmpeg run in turn, `--repeats` times each, and their medians are quoted
(min-max beside them).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np

SIZES = {"1080p": (1920, 1080), "720p": (1280, 720)}
RATE = 25
GOAL = 1.2
PAN = 6  # pixels the view moves to the right per frame
REFERENCE_CRF, DISTORTED_CRF = "16", "32"


def _panorama(height):
    """scikit-image's sample photographs side by side, each scaled to `height` rows."""
    import skimage.data
    from PIL import Image

    photos = [skimage.data.hubble_deep_field(), skimage.data.astronaut(),
              skimage.data.coffee(), skimage.data.chelsea(), skimage.data.rocket(),
              skimage.data.immunohistochemistry()]
    scaled = []
    for photo in photos:
        image = Image.fromarray(photo)
        width = round(image.width * height / image.height)
        scaled.append(np.asarray(image.resize((width, height), Image.Resampling.BICUBIC)))
    return np.concatenate(scaled, axis=1)


def make_clip(directory, frames, size="1080p"):
    """The reference and distorted videos of a size, written once into `directory`."""
    import av

    width, height = SIZES[size]
    paths = [os.path.join(directory, f"{name}_{size}_{frames}.mp4") for name in ("ref", "dist")]
    if all(os.path.exists(p) for p in paths):
        return paths
    scene = _panorama(height)
    for path, crf in zip(paths, (REFERENCE_CRF, DISTORTED_CRF)):
        with av.open(path, "w") as container:
            stream = container.add_stream("libx264", rate=RATE)
            context = stream.codec_context
            context.width, context.height, context.pix_fmt = width, height, "yuv420p"
            context.options = {"crf": crf, "preset": "veryfast"}
            for k in range(frames):
                start = (PAN * k) % (scene.shape[1] - width)
                frame = av.VideoFrame.from_ndarray(np.ascontiguousarray(
                    scene[:, start:start + width]), format="rgb24")
                for packet in stream.encode(frame):
                    container.mux(packet)
            for packet in stream.encode():
                container.mux(packet)
    return paths


def in_turn(functions, repeats):
    """Times each function `repeats` times, one call of each per round."""
    times = {name: [] for name in functions}
    for _ in range(repeats):
        for name, function in functions.items():
            start = time.perf_counter()
            function()
            times[name].append(time.perf_counter() - start)
    return times


def run_korvane(ref, dist, extra=()):
    command = [sys.executable, "-m", "korvane.structural", "--json", "--no-progress", *extra,
               ref, dist]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-2])["video"]


def run_ffmpeg(ffmpeg, ref, dist):
    subprocess.run([ffmpeg, "-v", "error", "-nostats", "-i", dist, "-i", ref, "-lavfi",
                    "[0:v][1:v]ssim", "-f", "null", "-"], check=True,
                   stdin=subprocess.DEVNULL)


def luma_frames(path, limit):
    import av

    with av.open(path) as container:
        stream = container.streams.video[0]
        stream.codec_context.thread_type = "AUTO"
        for k, frame in enumerate(container.decode(stream)):
            if k == limit:
                return
            plane = frame.planes[0]
            yield np.frombuffer(plane, np.uint8).reshape(plane.height, plane.line_size)[
                :, :plane.width]


def run_decode_only(ref, dist, frames):
    for _ in zip(luma_frames(ref, frames), luma_frames(dist, frames)):
        pass


def run_skimage(ref, dist, frames):
    from skimage.metrics import structural_similarity

    values = []
    for x, y in zip(luma_frames(ref, frames), luma_frames(dist, frames)):
        values.append(structural_similarity(x, y, data_range=255, gaussian_weights=True,
                                            sigma=1.5, use_sample_covariance=False))
    return values


def report(name, frames, times, note=""):
    rates = [frames / t for t in times]
    print(f"{name:<34} {frames:>6} {statistics.median(rates):>10.1f} "
          f"{min(rates):>8.1f}-{max(rates):<8.1f} {note}", flush=True)
    return statistics.median(rates)


def compare_size(size, args, ffmpeg):
    """The figures of one clip size; returns korvane's SSIM rate over FFmpeg's."""
    ref, dist = make_clip(args.clip_dir, args.frames, size)
    print(f"{size} clip: {args.frames} frames, H.264 4:2:0 8-bit, reference CRF {REFERENCE_CRF}, "
          f"distorted CRF {DISTORTED_CRF}; {len(os.sched_getaffinity(0))} cores, load average "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print(f"{'contender':<34} {'frames':>6} {'frames/s':>10} {'min-max':>17}")
    summaries = {"ssim": [], "ms": []}
    times = in_turn({
        "ssim": lambda: summaries["ssim"].append(run_korvane(ref, dist)),
        "ffmpeg": lambda: run_ffmpeg(ffmpeg, ref, dist),
        "ms": lambda: summaries["ms"].append(run_korvane(ref, dist, ("--ms",))),
    }, args.repeats)
    rates = {}
    for key, name in (("ssim", "korvane-ssim (SSIM)"), ("ms", "korvane-ssim --ms")):
        reported = statistics.median(s["frames_per_second"] for s in summaries[key])
        rates[key] = report(name, args.frames, times[key],
                            f"(reports {reported:.1f} frames/s itself, start-up not counted; "
                            f"SSIM mean {summaries[key][0]['ssim']['mean']:.6f})")
    rates["ffmpeg"] = report("FFmpeg ssim filter", args.frames, times["ffmpeg"])
    report("PyAV decoding of both, no SSIM", args.frames,
           in_turn({"decode": lambda: run_decode_only(ref, dist, args.frames)},
                   args.repeats)["decode"])
    if args.skimage_frames:
        values = []
        skimage_rate = report("scikit-image, frame by frame", args.skimage_frames, in_turn(
            {"skimage": lambda: values.extend(run_skimage(ref, dist, args.skimage_frames))},
            1)["skimage"])
        first = run_korvane(ref, dist, ("--frames", f"0:{args.skimage_frames}"))
        print(f"SSIM mean over the first {args.skimage_frames} frames: korvane "
              f"{first['ssim']['mean']:.8f}, scikit-image {np.mean(values):.8f}; korvane-ssim "
              f"over scikit-image: {rates['ssim'] / skimage_rate:.1f}x the frames per second")
    over = rates["ssim"] / rates["ffmpeg"]
    print(f"  goal, {size}: korvane-ssim at least {GOAL}x FFmpeg's frames per second: "
          f"{over:.2f}x  {'met' if over >= GOAL else 'not met'}")
    print()
    return over


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=250, help="frames of each clip")
    parser.add_argument("--skimage-frames", type=int, default=20,
                        help="frames scikit-image compares (it is slow); 0 skips it")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--clip-dir", default=os.path.join("build", "bench"))
    parser.add_argument("--sizes", nargs="+", default=list(SIZES), choices=list(SIZES))
    args = parser.parse_args()
    try:
        import av  # noqa: F401
    except ImportError:
        print("video benchmark skipped: PyAV is not installed (pip install 'korvane[video]')")
        return 0
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        print("video benchmark skipped: ffmpeg is not installed (apt-get install ffmpeg)")
        return 0
    os.makedirs(args.clip_dir, exist_ok=True)
    for size in args.sizes:
        compare_size(size, args, ffmpeg)
    return 0


if __name__ == "__main__":
    sys.exit(main())
