"""Y4M and raw YUV frames are views of the mapped file, and a batch of them is one (N, H, W)
view handed to the engine with no copy, holding exactly the samples written."""

import os

import numpy as np
import pytest

from cli_support import write_y4m
from fresh_interpreter import run
from korvane.structural.cli.readers.frames import stacked_planes
from korvane.structural.cli.readers.raw_formats import RawFormat
from korvane.structural.cli.readers.raw_yuv import RawYuvSource
from korvane.structural.cli.readers.y4m import Y4mSource

WIDTH, HEIGHT, FRAMES = 34, 22, 11


def _frames(rng, dtype):
    high = 256 if dtype == np.uint8 else 1024
    sizes = [(HEIGHT, WIDTH), (HEIGHT // 2, WIDTH // 2), (HEIGHT // 2, WIDTH // 2)]
    return [tuple(rng.integers(0, high, size).astype(dtype) for size in sizes)
            for _ in range(FRAMES)]


def _y4m(path, frames, dtype):
    write_y4m(path, frames, colour="420jpeg" if dtype == np.uint8 else "420p10", dtype=dtype)
    return Y4mSource(str(path))


def _raw(path, frames, dtype):
    path.write_bytes(b"".join(plane.astype(dtype.newbyteorder("<")).tobytes()
                              for planes in frames for plane in planes))
    pix_fmt = "yuv420p" if dtype == np.uint8 else "yuv420p10le"
    return RawYuvSource(str(path), RawFormat(WIDTH, HEIGHT, pix_fmt))


SOURCES = {"y4m": (_y4m, ".y4m"), "raw": (_raw, ".yuv")}


@pytest.mark.parametrize("dtype", [np.dtype(np.uint8), np.dtype(np.uint16)],
                         ids=["8-bit", "10-bit"])
@pytest.mark.parametrize("kind", list(SOURCES))
@pytest.mark.parametrize("start, stop, step", [(0, None, 1), (2, 9, 3), (1, None, 4)])
@pytest.mark.parametrize("planes", [1, 3])
def test_a_batch_is_a_view_of_the_file_with_the_samples_written(tmp_path, rng, dtype, kind,
                                                                 start, stop, step, planes):
    written = _frames(rng, dtype)
    make, suffix = SOURCES[kind]
    source = make(tmp_path / f"clip{suffix}", written, dtype)
    frames = list(source.frames(start, stop, step, planes))
    chosen = list(range(FRAMES))[start:stop:step]
    assert [frame.index for frame in frames] == chosen
    for plane in range(planes):
        batch = stacked_planes([frame.planes[plane] for frame in frames])
        assert batch is not None
        assert not batch.flags.writeable
        assert all(np.shares_memory(batch[k], frame.planes[plane])
                   for k, frame in enumerate(frames))
        expected = np.stack([written[k][plane] for k in chosen])
        assert batch.dtype == expected.dtype and np.array_equal(batch, expected)


def test_frames_whose_headers_differ_are_copied_not_viewed(tmp_path, rng):
    """A frame header with parameters moves the frames after it: the planes are no longer at
    one distance, and the scoring loop copies them instead."""
    written = _frames(rng, np.uint8)
    path = tmp_path / "clip.y4m"
    write_y4m(path, written)
    data = path.read_bytes()
    second = data.index(b"FRAME\n", data.index(b"FRAME\n") + 1)
    path.write_bytes(data[:second] + b"FRAME Ip\n" + data[second + len(b"FRAME\n"):])
    frames = list(Y4mSource(str(path)).frames(0, None, 1, 1))
    assert all(np.array_equal(frame.planes[0], planes[0])
               for frame, planes in zip(frames, written))
    assert stacked_planes([frame.planes[0] for frame in frames[:3]]) is None
    assert stacked_planes([frame.planes[0] for frame in frames[1:]]) is not None


def test_planes_not_in_a_mapped_file_are_not_viewed(rng):
    planes = [plane for plane, _, _ in _frames(rng, np.uint8)]
    assert stacked_planes(planes) is None
    block = np.stack(planes)
    assert stacked_planes(list(block)) is None


@pytest.mark.parametrize("kind", list(SOURCES))
def test_a_file_cut_while_it_is_read_is_an_error_not_a_crash(kind):
    """Reading a page that a mapped file has lost stops the process (SIGBUS): frames past the
    file's end now are refused before any of their bytes is read."""
    code = f"""\
import os, sys, tempfile
import numpy as np
sys.path.insert(0, {os.path.dirname(os.path.dirname(__file__))!r})
sys.path.insert(0, {os.path.dirname(__file__)!r})
from pathlib import Path
from test_mapped_frames import FRAMES, SOURCES, _frames
from korvane.structural.cli.input_files import ReadError

make, suffix = SOURCES[{kind!r}]
with tempfile.TemporaryDirectory() as folder:
    path = Path(folder) / ("clip" + suffix)
    source = make(path, _frames(np.random.default_rng(1), np.uint8), np.dtype(np.uint8))
    frames = source.frames(0, None, 1, 3)
    seen = [next(frames).index for _ in range(3)]
    # Frame 5 loses its last 100 bytes, and every page after it goes.
    stride = source.frame_bytes + (len(b"FRAME\\n") if suffix == ".y4m" else 0)
    os.truncate(path, path.stat().st_size - (FRAMES - 6) * stride - 100)
    try:
        for got in frames:
            seen.append(got.index)
            int(got.planes[2][-1, -1])
    except ReadError as error:
        print(seen, error)
"""
    done = run(code, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("[0, 1, 2, 3, 4] cannot read"), done.stdout
    assert "frame 5 is cut short" in done.stdout
