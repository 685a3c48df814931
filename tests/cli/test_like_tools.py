"""--like ffmpeg and --like libvmaf on image pairs (each channel a plane, one stats-file line
per pair in input order) against FFmpeg's ssim filter on the same PNG files and libvmaf on the
same samples, and --like libvmaf on a video, with --ms too, against libvmaf."""

import re
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image

from cli_support import TIMEOUT, json_lines, run, write_y4m
from libvmaf_tool import libvmaf_ssim, needs_libvmaf


def grey_pairs(rng, root, count=3, height=40, width=52):
    """A grey reference PNG and `count` noisy copies; returns their planes."""
    reference = rng.integers(0, 256, (height, width)).astype(np.uint8)
    Image.fromarray(reference).save(root / "ref.png")
    distorted = []
    for k in range(count):
        plane = np.clip(reference + rng.integers(-30, 31, reference.shape) * (k + 1), 0, 255)
        distorted.append(plane.astype(np.uint8))
        Image.fromarray(distorted[-1]).save(root / f"d{k}.png")
    return reference, distorted


def stats_values(text):
    return [dict(re.findall(r"(\w+):(\S+)", line)) for line in text.splitlines()]


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed")
def test_like_ffmpeg_on_grey_images_is_ffmpegs_stats_file(tmp_path, rng):
    _, distorted = grey_pairs(rng, tmp_path)
    names = [f"d{k}.png" for k in range(len(distorted))]
    done = run(["--json", "--like", "ffmpeg", "--stats-file", "ours.log", "ref.png", *names],
               tmp_path)
    assert done.returncode == 0, done.stderr
    ours = stats_values((tmp_path / "ours.log").read_text())
    rows = [d for d in json_lines(done.stdout) if "ssim" in d]
    assert [line["n"] for line in ours] == ["1", "2", "3"]
    for name, line, row in zip(names, ours, rows):
        log = tmp_path / f"{name}.log"
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", name, "-i",
                        "ref.png", "-lavfi", f"ssim=stats_file={log.name}", "-f", "null", "-"],
                       cwd=tmp_path, check=True, timeout=TIMEOUT)
        theirs = stats_values(log.read_text())[0]
        assert row["distorted"] == name
        assert abs(row["ssim"] - float(theirs["Y"])) <= 1e-6
        assert float(line["Y"]) == pytest.approx(float(theirs["Y"]), abs=1.5e-6)


@needs_libvmaf
def test_like_libvmaf_on_images_is_libvmafs(tmp_path, rng):
    reference, distorted = grey_pairs(rng, tmp_path, height=400, width=420)
    names = [f"d{k}.png" for k in range(len(distorted))]
    done = run(["--json", "--like", "libvmaf", "ref.png", *names], tmp_path)
    assert done.returncode == 0, done.stderr
    rows = [d for d in json_lines(done.stdout) if "ssim" in d]
    theirs = libvmaf_ssim(tmp_path, [reference] * len(distorted), distorted, 8)
    assert [row["ssim"] for row in rows] == pytest.approx(theirs, abs=1e-4, rel=0)


def test_colour_images_are_compared_channel_by_channel(tmp_path, rng):
    """Each channel is scored as a grey plane of its own would be; the value is their mean."""
    reference = rng.integers(0, 256, (30, 36, 3)).astype(np.uint8)
    distorted = np.clip(reference + rng.integers(-25, 26, reference.shape), 0, 255)
    Image.fromarray(reference).save(tmp_path / "ref.png")
    Image.fromarray(distorted.astype(np.uint8)).save(tmp_path / "dist.png")
    for k in range(3):
        Image.fromarray(reference[:, :, k]).save(tmp_path / f"ref{k}.png")
        Image.fromarray(distorted[:, :, k].astype(np.uint8)).save(tmp_path / f"dist{k}.png")
    for tool in ("ffmpeg", "libvmaf"):
        done = run(["--json", "--per-channel", "--like", tool, "ref.png", "dist.png"], tmp_path)
        assert done.returncode == 0, done.stderr
        colour = next(d for d in json_lines(done.stdout) if "ssim" in d)
        planes = []
        for k in range(3):
            grey = run(["--json", "--like", tool, f"ref{k}.png", f"dist{k}.png"], tmp_path)
            planes.append(next(d for d in json_lines(grey.stdout) if "ssim" in d)["ssim"])
        assert colour["ssim_per_channel"] == pytest.approx(planes, abs=1e-12, rel=0)
        assert colour["ssim"] == pytest.approx(np.mean(planes), abs=1e-15, rel=0)


@pytest.mark.parametrize(("options", "code", "words"), [
    (["--like", "libvmaf", "--luma"], 1, "--like libvmaf compares samples as stored, but "
                                         "--luma makes fractional samples"),
    (["--like", "ffmpeg", "--map", "map.png"], 2, "--like ffmpeg gives values but no SSIM map"),
    (["--like", "libvmaf", "--win-size", "7"], 2, "--like libvmaf has libvmaf's own window"),
    (["--like", "libvmaf", "--ms", "--scales", "3"], 2, "--like libvmaf has libvmaf's own "
                                                        "window: leave out --scales"),
    (["--like", "ffmpeg", "--ms"], 2, "--like ffmpeg has FFmpeg's own window: leave out --ms"),
    (["--like", "libvmaf", "--ms"], 2, "MS-SSIM like libvmaf needs images of at least "
                                        "176x176 pixels, 'a.png' is 20x20 with 3 channels: "
                                        "leave out --ms"),
], ids=["luma", "map", "window", "scales", "ffmpeg ms", "ms too small"])
def test_like_refusals(tmp_path, rng, options, code, words):
    image = rng.integers(0, 256, (20, 20, 3)).astype(np.uint8)
    Image.fromarray(image).save(tmp_path / "a.png")
    Image.fromarray(255 - image).save(tmp_path / "b.png")
    done = run([*options, "a.png", "b.png"], tmp_path)
    assert done.returncode == code
    assert words in done.stderr + done.stdout


@needs_libvmaf
@pytest.mark.parametrize(("options", "feature", "key", "height"), [
    ([], "float_ssim", "ssim", 390),  # libvmaf halves a side of 390 before its SSIM
    (["--ms"], "float_ms_ssim", "ms_ssim", 181),  # an odd height at every scale
])
def test_like_libvmaf_on_a_video_is_libvmafs_luma(tmp_path, rng, options, feature, key, height):
    width = 400
    reference, distorted = [], []
    for _ in range(2):
        luma = rng.integers(0, 256, (height, width)).astype(np.uint8)
        chroma = [rng.integers(0, 256, ((height + 1) // 2, width // 2)).astype(np.uint8)] * 2
        noisy = np.clip(luma + rng.integers(-40, 41, luma.shape), 0, 255).astype(np.uint8)
        reference.append([luma, *chroma])
        distorted.append([noisy, *chroma])
    write_y4m(tmp_path / "ref.y4m", reference)
    write_y4m(tmp_path / "dist.y4m", distorted)
    done = run(["--json", *options, "--like", "libvmaf", "ref.y4m", "dist.y4m"], tmp_path)
    assert done.returncode == 0, done.stderr
    rows = [d for d in json_lines(done.stdout) if "frame" in d]
    theirs = libvmaf_ssim(tmp_path, [f[0] for f in reference], [f[0] for f in distorted], 8,
                          feature)
    assert [row[key] for row in rows] == pytest.approx(theirs, abs=1e-4, rel=0)


def test_ms_like_libvmaf_refuses_a_video_too_small(tmp_path, rng):
    frame = [rng.integers(0, 256, (120, 100)).astype(np.uint8),
             *[rng.integers(0, 256, (60, 50)).astype(np.uint8)] * 2]
    write_y4m(tmp_path / "ref.y4m", [frame])
    write_y4m(tmp_path / "dist.y4m", [frame])
    done = run(["--ms", "--like", "libvmaf", "ref.y4m", "dist.y4m"], tmp_path)
    assert done.returncode == 2
    assert done.stderr.rstrip().endswith("MS-SSIM like libvmaf needs planes of at least 176x176 "
                                         "pixels: its frames are 100x120 in 'ref.y4m': leave "
                                         "out --ms")
