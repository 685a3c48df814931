"""Reading image files: full depth, EXIF orientation, large images."""

import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest
import tifffile
from PIL import Image, ImageOps

from cli_support import MEMORY_LIMITED, rows_and_summary, save_with_orientation, write_png16
from korvane.structural import ssim
from korvane.structural.cli.readers.images import read_image


@pytest.fixture
def colour16(rng):
    image = rng.integers(0, 65536, (48, 64, 3), dtype=np.uint16)
    noisy = np.clip(image + rng.normal(0, 2000, image.shape), 0, 65535).astype(np.uint16)
    return image, noisy


def write_tiff(path, pixels, **options):
    tifffile.imwrite(path, pixels, photometric="rgb" if pixels.ndim == 3 else "minisblack",
                     **options)


# Each writer stores 16-bit pixels in a form that Pillow alone would read as 8 bits, and
# returns the pixels a reader must give back (alpha is ignored).
WRITERS = [
    ("png-rgb", ".png", lambda p, a: write_png16(p, a) or a),
    ("png-rgba", ".png", lambda p, a: write_png16(p, np.dstack([a, a[..., :1]])) or a),
    ("png-grey-alpha", ".png", lambda p, a: write_png16(p, a[..., :2]) or a[..., 0]),
    ("tiff-rgb", ".tif", lambda p, a: write_tiff(p, a) or a),
    ("tiff-deflate", ".tif", lambda p, a: write_tiff(p, a, compression="zlib") or a),
    ("tiff-lzw", ".tif", lambda p, a: write_tiff(p, a, compression="lzw") or a),
    ("tiff-planar", ".tif", lambda p, a: write_tiff(p, np.moveaxis(a, -1, 0),
                                                    planarconfig="separate") or a),
    ("tiff-alpha", ".tif", lambda p, a: write_tiff(p, np.dstack([a, a[..., :1]]),
                                                   extrasamples=["unassalpha"]) or a),
]


@pytest.mark.parametrize(("suffix", "write"), [pytest.param(*w[1:], id=w[0]) for w in WRITERS])
def test_sixteen_bit_colour_files_are_read_at_full_depth(tmp_path, colour16, suffix, write):
    paths = [tmp_path / f"a{suffix}", tmp_path / f"b{suffix}"]
    expected = [write(path, pixels) for path, pixels in zip(paths, colour16)]
    got = [read_image(str(path)).pixels for path in paths]
    for pixels, want in zip(got, expected):
        assert pixels.dtype == np.uint16
        np.testing.assert_array_equal(pixels, want)
    done = subprocess.run([sys.executable, "-m", "korvane.structural", "--json", *map(str, paths)],
                          capture_output=True, text=True, timeout=120)
    rows, _ = rows_and_summary(done.stdout)
    assert rows[0]["data_range"] == 65535
    assert rows[0]["ssim"] == ssim(*expected, channel_axis=-1 if expected[0].ndim == 3 else None)


@pytest.mark.parametrize("orientation", range(1, 9))
def test_exif_orientation_matches_pillows_transpose(tmp_path, rng, orientation):
    stored = rng.integers(0, 256, (30, 50, 3), dtype=np.uint8)
    path = tmp_path / "photo.png"
    save_with_orientation(stored, orientation, path)
    with Image.open(path) as image:
        upright = np.array(ImageOps.exif_transpose(image))
    picture = read_image(str(path))
    np.testing.assert_array_equal(picture.pixels, upright)
    assert picture.orientation == orientation


def test_phone_jpeg_is_compared_upright(tmp_path, rng):
    upright = np.repeat(np.repeat(rng.integers(0, 256, (20, 30, 3), dtype=np.uint8), 8, 0), 8, 1)
    save_with_orientation(np.rot90(upright), 6, tmp_path / "phone.jpg", quality=95)
    with Image.open(tmp_path / "phone.jpg") as image:
        ImageOps.exif_transpose(image).save(tmp_path / "upright.png")
    done = subprocess.run([sys.executable, "-m", "korvane.structural", "upright.png",
                           "phone.jpg"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout
    assert done.stdout.splitlines()[-1].split() == ["phone.jpg", "1.000000"]


def test_a_large_image_is_read_without_a_decompression_warning(tmp_path):
    # Over twice Pillow's default limit of about 89 megapixels, which it refuses outright.
    side = 13500
    Image.new("L", (side, side), 7).save(tmp_path / "large.png", compress_level=1)
    pixels = read_image(str(tmp_path / "large.png")).pixels  # warnings are errors here
    assert pixels.shape == (side, side) and pixels[-1, -1] == 7


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves far more address space than the limit")
def test_not_enough_memory_gives_a_row_with_an_estimate(tmp_path):
    side = 8000
    np.save(tmp_path / "a.npy", np.zeros((side, side), np.uint8))
    np.save(tmp_path / "b.npy", np.ones((side, side), np.uint8))
    # Room for both images (128 MB) and SSIM's rows, not for MS-SSIM's half-size planes.
    args = [sys.executable, "-c", MEMORY_LIMITED, "250", "--json", "--threads", "1", "a.npy",
            "b.npy"]
    run = dict(cwd=tmp_path, capture_output=True, text=True, timeout=120,
               env=dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1"))
    assert subprocess.run(args, **run).returncode == 0
    done = subprocess.run(args + ["--ms"], **run)
    assert done.returncode == 1, done.stderr
    row = json.loads(done.stdout.splitlines()[0])
    assert re.fullmatch(r"not enough memory to compare 'b\.npy' with 'a\.npy' \(8000x8000 "
                        r"grey: about \d+\.\d GiB needed, \d+\.\d GiB available\)",
                        row["error"]), row["error"]
