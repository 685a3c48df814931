"""Frames per second of korvane-ssim on a 1080p clip, against FFmpeg's own ssim filter and
scikit-image frame by frame.

The clip is made here with PyAV: a view panning across scikit-image's sample photographs, scaled
to 1080 rows, as a reference (H.264 at CRF 16) and a distorted copy (H.264 at CRF 32), both
4:2:0, 8-bit. Every contender decodes
both videos and compares the luma of every frame; FFmpeg's filter is a different computation
of SSIM (its own 8x8 windows), so only its time counts. Each contender runs `--repeats` times
and its median is quoted (min-max beside it); korvane is timed as the command a user runs.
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

WIDTH, HEIGHT, RATE = 1920, 1080, 25
PAN = 6  # pixels the view moves to the right per frame
REFERENCE_CRF, DISTORTED_CRF = "16", "32"


def _panorama():
    """scikit-image's sample photographs side by side, each scaled to 1080 rows."""
    import skimage.data
    from PIL import Image

    photos = [skimage.data.hubble_deep_field(), skimage.data.astronaut(),
              skimage.data.coffee(), skimage.data.chelsea(), skimage.data.rocket(),
              skimage.data.immunohistochemistry()]
    scaled = []
    for photo in photos:
        image = Image.fromarray(photo)
        width = round(image.width * HEIGHT / image.height)
        scaled.append(np.asarray(image.resize((width, HEIGHT), Image.Resampling.BICUBIC)))
    return np.concatenate(scaled, axis=1)


def make_clip(directory, frames):
    """The reference and distorted videos, written once into `directory`."""
    import av

    paths = [os.path.join(directory, f"{name}_{frames}.mp4") for name in ("ref", "dist")]
    if all(os.path.exists(p) for p in paths):
        return paths
    scene = _panorama()
    for path, crf in zip(paths, (REFERENCE_CRF, DISTORTED_CRF)):
        with av.open(path, "w") as container:
            stream = container.add_stream("libx264", rate=RATE)
            context = stream.codec_context
            context.width, context.height, context.pix_fmt = WIDTH, HEIGHT, "yuv420p"
            context.options = {"crf": crf, "preset": "veryfast"}
            for k in range(frames):
                start = (PAN * k) % (scene.shape[1] - WIDTH)
                frame = av.VideoFrame.from_ndarray(np.ascontiguousarray(
                    scene[:, start:start + WIDTH]), format="rgb24")
                for packet in stream.encode(frame):
                    container.mux(packet)
            for packet in stream.encode():
                container.mux(packet)
    return paths


def timed(function, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=250, help="frames of the clip")
    parser.add_argument("--skimage-frames", type=int, default=20,
                        help="frames scikit-image compares (it is slow)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--clip-dir", default=os.path.join("build", "bench"))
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
    ref, dist = make_clip(args.clip_dir, args.frames)
    print(f"1080p clip: {args.frames} frames, H.264 4:2:0 8-bit, reference CRF {REFERENCE_CRF}, "
          f"distorted CRF {DISTORTED_CRF}; {os.cpu_count()} cores, load average "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print(f"{'contender':<34} {'frames':>6} {'frames/s':>10} {'min-max':>17}")
    korvane_rates = {}
    for name, extra in (("korvane-ssim (SSIM)", ()), ("korvane-ssim --ms", ("--ms",))):
        summaries = []
        times = timed(lambda: summaries.append(run_korvane(ref, dist, extra)), args.repeats)
        reported = statistics.median(s["frames_per_second"] for s in summaries)
        korvane_rates[name] = report(name, args.frames, times,
                                     f"(reports {reported:.1f} frames/s itself; SSIM mean "
                                     f"{summaries[0]['ssim']['mean']:.6f})")
    ffmpeg_rate = report("FFmpeg ssim filter", args.frames,
                         timed(lambda: run_ffmpeg(ffmpeg, ref, dist), args.repeats))
    report("PyAV decoding of both, no SSIM", args.frames,
           timed(lambda: run_decode_only(ref, dist, args.frames), args.repeats))
    values = []
    skimage_rate = report("scikit-image, frame by frame", args.skimage_frames,
                          timed(lambda: values.extend(run_skimage(ref, dist,
                                                                  args.skimage_frames)), 1))
    first = run_korvane(ref, dist, ("--frames", f"0:{args.skimage_frames}"))
    print(f"SSIM mean over the first {args.skimage_frames} frames: korvane "
          f"{first['ssim']['mean']:.8f}, scikit-image {np.mean(values):.8f}")
    base = korvane_rates["korvane-ssim (SSIM)"]
    print(f"korvane-ssim over FFmpeg's filter: {base / ffmpeg_rate:.2f}x the frames per second; "
          f"over scikit-image: {base / skimage_rate:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
