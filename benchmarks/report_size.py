"""The size of a --report page of a 10-minute 1080p run at the defaults: 15000 frames at 25
frames/s, SSIM only, the 5 worst frames with their maps.

The page is made by the report's own writer from a series of 15000 frames and 5 frames of
1920x1080 (a photograph scaled up; distorted as an encoder would, by JPEG at a low quality,
or with --noise by Gaussian noise, the hardest case for the page's own JPEGs), so that its
parts are those of a real run; scoring 15000 frames would only take longer. Prints the bytes
of the page, of Bokeh's inlined script and of the rest.

    .venv/bin/python benchmarks/report_size.py [--frames N] [--worst N] [--noise]
"""

import argparse
import io
import os
import tempfile

import numpy as np
import skimage.data
import skimage.transform
from PIL import Image

from korvane import __version__
from korvane.structural import _api
from korvane.structural.cli.pair_scoring import Settings
from korvane.structural.cli.writers.report import VideoReport, _bokeh_js, worst_frames

WIDTH, HEIGHT, RATE = 1920, 1080, 25.0


def _encoded(ref, quality):
    buffer = io.BytesIO()
    Image.fromarray(ref).save(buffer, format="JPEG", quality=quality)
    return np.asarray(Image.open(buffer))


def _frames(count, rng, noise):
    photo = skimage.transform.resize(skimage.data.camera(), (HEIGHT, WIDTH), order=1)
    ref = np.rint(photo * 255).astype(np.uint8)
    if noise:
        return [(ref, np.clip(ref + rng.normal(0, 4 + 2 * k, ref.shape), 0, 255)
                 .astype(np.uint8)) for k in range(count)]
    return [(ref, _encoded(ref, 10 + 5 * k)) for k in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=15000)
    parser.add_argument("--worst", type=int, default=5)
    parser.add_argument("--noise", action="store_true")
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    frames = np.arange(args.frames, dtype=np.int64)
    values = np.clip(0.95 + 0.02 * rng.standard_normal(args.frames), -1.0, 1.0)
    series = (frames, frames / RATE, {"ssim": values})
    worst = worst_frames(frames, values, args.worst)
    kept = {}
    for index, (ref, dist) in zip(worst, _frames(len(worst), rng, args.noise)):
        kept[index] = (ref, dist, _api.ssim(ref, dist, data_range=255, full=True)[1])
    summary = {"reference": "ref.mkv", "distorted": "dist.mkv", "width": WIDTH,
               "height": HEIGHT, "bits": 8, "data_range": 255.0, "frames": args.frames,
               "notes": [], "ssim": {"mean": float(values.mean())}}
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "report.html")
        report = VideoReport(path, Settings(), args.worst, __version__)
        report.add(summary, "1920x1080 4:2:0 8-bit, 25 frames/s", series, kept)
        report.write()
        page = os.path.getsize(path)
    script = len(_bokeh_js().encode())
    kind = "noisy" if args.noise else "encoded"
    print(f"{args.frames} frames of 1920x1080, {args.worst} worst frames ({kind}): page "
          f"{page} bytes ({page / 2**20:.2f} MiB); Bokeh's script {script} bytes, the rest "
          f"{page - script}")


if __name__ == "__main__":
    main()
