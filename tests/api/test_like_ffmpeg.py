"""ssim(like="ffmpeg") against FFmpeg's ssim filter run as a black box on Y4M clips made here:
every plane of every frame within 1e-6 of its stats file (which shows six decimals), on 8- and
10-bit clips of several sizes and chroma layouts; and the same bits for every thread count."""

import re
import shutil
import subprocess

import numpy as np
import pytest

import api_model
from cli_support import write_y4m
from korvane.structural import ssim

GOAL = 1e-6


def clip_planes(rng, width, height, bits, subsampling, frames=2):
    """Reference and distorted frames of (Y, U, V) planes (Y alone for None): a smooth pattern
    and random chroma, and copies with noise."""
    peak = 2**bits - 1
    dtype = np.uint8 if bits == 8 else np.uint16
    rows, cols = np.mgrid[0:height, 0:width]
    shapes = [(height, width)]
    if subsampling is not None:
        sub_w, sub_h = subsampling
        shapes += [(-(-height // sub_h), -(-width // sub_w))] * 2
    reference, distorted = [], []
    for frame in range(frames):
        luma = (np.sin(cols / (3.0 + frame)) * np.cos(rows / 2.5) * 0.4 + 0.5) * peak
        planes = [luma] + [rng.integers(0, peak + 1, shape).astype(np.float64)
                           for shape in shapes[1:]]
        noisy = [np.clip(p + rng.normal(0, peak / 12, p.shape), 0, peak) for p in planes]
        reference.append([np.rint(p).astype(dtype) for p in planes])
        distorted.append([np.rint(p).astype(dtype) for p in noisy])
    return reference, distorted


def ffmpeg_stats(tmp_path, reference, distorted, colour, bits):
    dtype = np.uint8 if bits == 8 else np.dtype("<u2")
    write_y4m(tmp_path / "ref.y4m", reference, colour=colour, dtype=dtype)
    write_y4m(tmp_path / "dist.y4m", distorted, colour=colour, dtype=dtype)
    stats = tmp_path / "ssim.log"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(tmp_path / "dist.y4m"),
                    "-i", str(tmp_path / "ref.y4m"), "-lavfi", f"ssim=stats_file={stats}",
                    "-f", "null", "-"], check=True, timeout=60)
    return [dict(re.findall(r"(\w+):(\S+)", line)) for line in stats.read_text().splitlines()]


# (id, width, height, bits, Y4M colour space, chroma subsampling or None for grey). Widths of
# 4 k + 1 windows per row (8, 24 and 123 pixels) meet FFmpeg's 8-bit quirk of the last column.
CLIPS = [
    ("8-bit 4:2:0 odd sides", 67, 45, 8, "420jpeg", (2, 2)),
    ("8-bit 4:4:4", 96, 40, 8, "444", (1, 1)),
    ("8-bit grey 24x16", 24, 16, 8, "mono", None),
    ("8-bit grey 123 wide", 123, 20, 8, "mono", None),
    ("8-bit one window", 8, 8, 8, "mono", None),
    ("8-bit 12x8", 12, 8, 8, "mono", None),
    ("8-bit 360p 4:2:0", 640, 360, 8, "420jpeg", (2, 2)),
    ("10-bit 4:2:0", 100, 60, 10, "420p10", (2, 2)),
    ("10-bit 4:2:2 123 wide", 123, 77, 10, "422p10", (2, 1)),
    ("10-bit 4:4:4", 64, 40, 10, "444p10", (1, 1)),
    ("10-bit grey one window", 8, 8, 10, "mono10", None),
]


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed")
@pytest.mark.parametrize(("width", "height", "bits", "colour", "subsampling"),
                         [c[1:] for c in CLIPS], ids=[c[0] for c in CLIPS])
def test_every_plane_of_every_frame_is_ffmpegs(tmp_path, rng, width, height, bits, colour,
                                               subsampling):
    reference, distorted = clip_planes(rng, width, height, bits, subsampling)
    stats = ffmpeg_stats(tmp_path, reference, distorted, colour, bits)
    assert len(stats) == len(reference)
    for frame, (ref, dist, row) in enumerate(zip(reference, distorted, stats)):
        for name, a, b in zip("YUV", dist, ref):
            ours = ssim(a, b, like="ffmpeg", data_range=2**bits - 1)
            assert abs(ours - float(row[name])) <= GOAL, (frame, name, ours, row[name])


@pytest.mark.parametrize(("dtype", "peak"), [(np.uint8, 255), (np.int8, 255), (np.uint16, 1023),
                                           (np.int16, 65535)])
def test_colour_batches_are_the_models_planes_averaged(rng, dtype, peak):
    x = rng.integers(0, 100, (2, 29, 41, 3)).astype(dtype)
    y = rng.integers(0, 100, (2, 29, 41, 3)).astype(dtype)
    got = ssim(x, y, like="ffmpeg", channel_axis=-1, data_range=peak, k1=0.02)
    planes = api_model.ffmpeg_plane_ssim(np.moveaxis(x, -1, 1).reshape(6, 29, 41),
                                         np.moveaxis(y, -1, 1).reshape(6, 29, 41), 0.02, 0.03,
                                         peak, np.dtype(dtype).itemsize == 1)
    np.testing.assert_array_equal(got, planes.reshape(2, 3).mean(axis=1))


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16])
def test_every_thread_count_gives_the_same_bits(rng, dtype):
    x = rng.integers(0, 200, (5, 3, 37, 61)).astype(dtype)
    y = rng.integers(0, 200, (5, 3, 37, 61)).astype(dtype)
    values = [ssim(x, y, like="ffmpeg", channel_axis=1, data_range=255, num_threads=threads)
              for threads in (1, 2, 7, None)]
    for value in values[1:]:
        np.testing.assert_array_equal(value.view(np.uint64), values[0].view(np.uint64))


U8 = np.zeros((8, 8), np.uint8)


@pytest.mark.parametrize(("options", "images", "error", "message"), [
    ({"like": "vmaf"}, (U8, U8), ValueError, "\"ffmpeg\", \"libvmaf\" or None"),
    ({"like": "ffmpeg", "win_size": 7}, (U8, U8), ValueError, "own window"),
    ({"like": "ffmpeg", "full": True}, (U8, U8), ValueError, "no map"),
    ({"like": "ffmpeg", "data_range": 1.0}, (U8.astype(np.float32),) * 2, TypeError,
     "integer samples"),
    ({"like": "ffmpeg", "data_range": 1.0}, (U8.astype(np.int32),) * 2, TypeError,
     "up to 16 bits"),
    ({"like": "ffmpeg"}, (U8[:7], U8[:7]), ValueError, "at least 8x8"),
    ({"like": "ffmpeg"}, (U8, U8[:7]), ValueError, "same shape"),
    ({"like": "ffmpeg", "num_threads": 0}, (U8, U8), ValueError, "num_threads"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_refusals(options, images, error, message):
    with pytest.raises(error, match=message):
        ssim(*images, **options)
