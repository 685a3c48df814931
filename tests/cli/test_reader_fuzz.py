"""The readers over damaged files: every supported format, mutated at random (bytes flipped,
runs of bytes replaced, the file cut short), read in a fresh interpreter under a memory limit.
Each file must give its pixels or a ReadError, the one-line error row of the command: never
another exception, a crash, a hang or memory without bound.

KORVANE_READER_FUZZ_CASES sets the damaged files per format (`make fuzz-readers` runs many)."""

import io
import json
import os

import numpy as np
import pytest
import tifffile
from PIL import Image

from cli_support import write_png16, write_y4m
from fresh_interpreter import run

CASES = int(os.environ.get("KORVANE_READER_FUZZ_CASES", "25"))
SEED = 2026


def _pillow(image, format, **options):
    buffer = io.BytesIO()
    Image.fromarray(image).save(buffer, format=format, **options)
    return buffer.getvalue()


def seeds(tmp_path, rng):
    """One small valid file of every format the readers take, by name."""
    grey = rng.integers(0, 256, (24, 20), np.uint8)
    colour = rng.integers(0, 256, (24, 20, 3), np.uint8)
    wide = rng.integers(0, 65536, (24, 20, 3), np.uint16)
    found = {
        "grey.png": _pillow(grey, "PNG"),
        "colour.png": _pillow(colour, "PNG"),
        "photo.jpg": _pillow(colour, "JPEG", quality=80),
        "colour.bmp": _pillow(colour, "BMP"),
        "grey.gif": _pillow(grey, "GIF"),
        "colour.webp": _pillow(colour, "WEBP"),
        "colour.ppm": _pillow(colour, "PPM"),
        "grey16.pgm": b"P5\n20 24\n65535\n" + wide[..., 0].astype(">u2").tobytes(),
        "colour.tif": _pillow(colour, "TIFF"),
    }
    write_png16(tmp_path / "seed16.png", wide)
    found["colour16.png"] = (tmp_path / "seed16.png").read_bytes()
    for name, pixels, options in (("colour16.tif", wide, {"photometric": "rgb"}),
                                  ("float.tif", colour / 255.0, {"photometric": "rgb"}),
                                  ("deflate16.tif", wide, {"photometric": "rgb",
                                                           "compression": "zlib"})):
        buffer = io.BytesIO()
        tifffile.imwrite(buffer, pixels, **options)
        found[name] = buffer.getvalue()
    buffer = io.BytesIO()
    np.save(buffer, grey)
    found["grey.npy"] = buffer.getvalue()
    chroma = rng.integers(0, 256, (12, 10), np.uint8)
    write_y4m(tmp_path / "seed.y4m", [(grey, chroma, chroma)] * 3)
    found["video.y4m"] = (tmp_path / "seed.y4m").read_bytes()
    return found


def mutated(data, rng):
    """A damaged copy: a few bytes flipped (most often in the header), a run replaced, or the
    file cut short."""
    data = bytearray(data)
    kind = rng.integers(0, 4)
    if kind == 3:
        return bytes(data[:rng.integers(0, len(data))])
    for _ in range(rng.integers(1, 9)):
        reach = len(data) if rng.random() < 0.3 else min(len(data), 160)
        at = rng.integers(0, reach)
        if kind == 2:
            run_length = rng.integers(1, 16)
            data[at:at + run_length] = rng.integers(0, 256, run_length, np.uint8).tobytes()
        else:
            data[at] ^= 1 << rng.integers(0, 8)
    return bytes(data)


READ_ALL = """
import json, os, resource, sys, traceback
from korvane.structural.cli.readers.images import ReadError, read_image
from korvane.structural.cli.readers.videos import open_video

# AddressSanitizer has reserved far more address space than the limit before this runs; its
# allocator returns null (a MemoryError) for what it cannot map instead.
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    limit = 4 * 2**30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
failures = []
for path in sys.argv[1:]:
    print(path, file=sys.stderr, flush=True)  # the last one named is the one that crashed
    try:
        if path.endswith(".y4m"):
            source = open_video(path)
            for frame in source.frames(0, None, 1, 3):
                pass
        else:
            read_image(path)
    except ReadError:
        pass
    except BaseException as error:
        failures.append([path, "".join(traceback.format_exception_only(error)).strip()])
print(json.dumps(failures))
"""


def test_damaged_files_of_every_format_give_pixels_or_a_read_error(tmp_path):
    rng = np.random.default_rng(SEED)
    paths = []
    for name, data in seeds(tmp_path, rng).items():
        stem, suffix = os.path.splitext(name)
        for case in range(CASES):
            path = tmp_path / f"{stem}-{case:04d}{suffix}"
            path.write_bytes(mutated(data, rng))
            paths.append(str(path))
    done = run(READ_ALL, *paths, timeout=60 + CASES * 2)
    assert done.returncode == 0, done.stderr[-2000:]
    failures = json.loads(done.stdout)
    assert failures == [], "\n".join(f"{path}: {error}" for path, error in failures)


@pytest.mark.parametrize("name", ["colour16.png", "grey.npy", "float.tif", "video.y4m"])
def test_the_seeds_themselves_are_read(tmp_path, name):
    from korvane.structural.cli.readers.images import read_image
    from korvane.structural.cli.readers.videos import open_video

    data = seeds(tmp_path, np.random.default_rng(SEED))[name]
    path = tmp_path / name
    path.write_bytes(data)
    if name.endswith(".y4m"):
        assert len(list(open_video(str(path)).frames(0, None, 1, 3))) == 3
    else:
        assert read_image(str(path)).pixels.shape[:2] == (24, 20)
