"""Options first made for videos on batches of image pairs: --psnr-stats-file (a line per
pair in input order, byte for byte FFmpeg's psnr filter's on the same PNG files) and
--percentiles (pooled over the pairs, nearest rank)."""

import math
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image

from cli_support import TIMEOUT, json_lines, run


def model_psnr(x, y):
    mse = np.mean((x.astype(np.float64) - y.astype(np.float64)) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(255.0**2 / mse)


def nearest_rank(values, p):
    ordered = sorted(values)
    return ordered[max(math.ceil(p / 100 * len(ordered)) - 1, 0)]


@pytest.fixture
def batch(tmp_path, rng):
    """A reference PNG and distorted ones of growing noise, the last one identical to it;
    grey or RGB by the fixture's parameter."""
    def make(shape):
        reference = rng.integers(0, 256, shape).astype(np.uint8)
        Image.fromarray(reference).save(tmp_path / "ref.png")
        names, images = [], []
        for k in range(4):
            noise = rng.integers(-12, 13, shape) * (k + 1) if k < 3 else 0
            image = np.clip(reference + noise, 0, 255).astype(np.uint8)
            names.append(f"d{k}.png")
            images.append(image)
            Image.fromarray(image).save(tmp_path / names[-1])
        return reference, names, images
    return make


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed")
@pytest.mark.parametrize("shape", [(30, 34), (28, 36, 3)], ids=["grey", "rgb"])
def test_psnr_stats_file_of_images_is_ffmpegs_line_per_pair(tmp_path, batch, shape):
    _, names, _ = batch(shape)
    # A pair of another size fails and gets no line; the next pair keeps its number.
    Image.fromarray(np.zeros((8, 8, *shape[2:]), np.uint8)).save(tmp_path / "small.png")
    given = [names[0], "small.png", *names[1:]]
    done = run(["--psnr-stats-file", "ours.log", "ref.png", *given], tmp_path)
    assert done.returncode == 1 and "1 of 5 pairs could not be compared" in done.stderr
    expected = []
    for number, name in enumerate(given, 1):
        if name == "small.png":
            continue
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", name, "-i", "ref.png",
                        "-lavfi", "psnr=stats_file=theirs.log", "-f", "null", "-"],
                       cwd=tmp_path, check=True, timeout=TIMEOUT)
        line = (tmp_path / "theirs.log").read_text()
        expected.append(line.replace("n:1 ", f"n:{number} ", 1))
    assert (tmp_path / "ours.log").read_text() == "".join(expected)


@pytest.mark.parametrize("shape", [(30, 34), (28, 36, 3)], ids=["grey", "rgb"])
def test_percentiles_pool_the_pairs(tmp_path, batch, shape):
    reference, names, images = batch(shape)
    percentiles = (0, 25, 50, 99.5)
    done = run(["--json", "--psnr", "--percentiles", "0,25,50,99.5", "ref.png", *names],
               tmp_path)
    assert done.returncode == 0, done.stderr
    documents = json_lines(done.stdout)
    rows, summary = documents[:-1], documents[-1]["summary"]
    ssim_values = [row["ssim"] for row in rows]
    psnr_values = [model_psnr(reference, image) for image in images]
    for p in percentiles:
        key = f"p{p:g}"
        assert summary[f"ssim_{key}"] == nearest_rank(ssim_values, p)
        psnr = summary[f"psnr_{key}"]
        expected = nearest_rank(psnr_values, p)
        assert (psnr == "inf" and expected == math.inf) or psnr == pytest.approx(expected,
                                                                                  rel=1e-12)
    table = run(["--psnr", "ref.png", *names, "--percentiles"], tmp_path)
    assert table.returncode == 0, table.stderr
    lines = table.stdout.splitlines()
    assert lines[-2] == "SSIM percentiles of the pairs: " + "  ".join(
        f"p{p:g} {nearest_rank(ssim_values, p):.6f}" for p in (1, 5, 10, 25, 50))
    assert lines[-1].startswith("PSNR percentiles of the pairs: p1 ")
