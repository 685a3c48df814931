"""What every video source yields: what the video holds (`VideoInfo`), and its frames one at a
time (`Frame`), each as its planes (Y, then U and V) at their own sizes, so that no more than a
frame is held whatever the length; and the reading of raw planes that Y4M and raw YUV share:
the file is mapped, and each plane is a read-only view of its bytes, so that no sample is
copied before the engine reads it."""

import dataclasses
import fractions
import mmap
import os

import numpy as np

from ..input_files import ReadError


def plane_bytes(width, height, itemsize):
    return width * height * itemsize


def mapped_file(path, name):
    """The bytes of the file at `path`, mapped read-only (b"" for an empty file, which cannot
    be mapped); ReadError when it cannot be opened."""
    try:
        with open(path, "rb") as file:
            if not os.fstat(file.fileno()).st_size:
                return b""
            # The mapping outlives the file object: it holds the file open itself.
            data = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
    except OSError as error:
        raise ReadError(f"cannot read {name}: {error.strerror or error}") from None
    data.madvise(mmap.MADV_SEQUENTIAL)
    return data


def size_now(data):
    """The size of the mapped file now, which is less than the mapping's when the file was
    cut since: reading a page it has lost would stop the process (SIGBUS)."""
    return min(len(data), data.size()) if data else 0


def plane_at(data, offset, width, height, dtype):
    """The (height, width) plane of samples at `offset` in the mapped `data`, a view."""
    return np.ndarray((height, width), dtype, buffer=data, offset=offset)


def stacked_planes(planes):
    """Equal planes of one mapped file, at equal distances from each other (the frames of a
    Y4M or raw YUV file), as one (N, H, W) view; None when they are not."""
    first = planes[0]
    if not isinstance(first.base, mmap.mmap):
        return None
    starts = [p.__array_interface__["data"][0] for p in planes]
    distance = starts[1] - starts[0] if len(planes) > 1 else 0
    for plane, start, k in zip(planes, starts, range(len(planes))):
        if (plane.base is not first.base or plane.shape != first.shape
                or plane.dtype != first.dtype or plane.strides != first.strides
                or start != starts[0] + k * distance):
            return None
    # Every plane the view reaches is one of `planes`, inside the mapping that `first` holds.
    return np.lib.stride_tricks.as_strided(first, (len(planes), *first.shape),
                                           (distance, *first.strides), writeable=False)


@dataclasses.dataclass(frozen=True)
class VideoInfo:
    width: int
    height: int
    frame_rate: fractions.Fraction | None  # None when the container does not say
    frames: int | None  # the frame count the container gives, or None
    chroma: str  # "4:2:0", "4:2:2", "4:4:4", "4:1:1", "grey" ...
    plane_sizes: tuple  # (width, height) of Y, U, V (of Y only for grey)
    bits: int  # bits per sample

    def describe(self):
        rate = f", {_rate_text(self.frame_rate)} frames/s" if self.frame_rate else ""
        frames = f", {self.frames} frames" if self.frames else ""
        return f"{self.width}x{self.height} {self.chroma} {self.bits}-bit{rate}{frames}"


def _rate_text(rate):
    return f"{rate.numerator}" if rate.denominator == 1 else f"{float(rate):.6g}"


@dataclasses.dataclass(frozen=True)
class Frame:
    index: int  # position in the video, from 0
    time: float  # seconds from the start of the stream
    planes: tuple  # the planes asked for, (height, width) arrays of uint8 or uint16, read-only
