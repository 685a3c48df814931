"""What every video source yields: what the video holds (`VideoInfo`), and its frames one at a
time (`Frame`), each as its planes (Y, then U and V) at their own sizes, so that no more than a
frame is held whatever the length; and the reading of raw planes that Y4M and raw YUV share."""

import dataclasses
import fractions

import numpy as np

from ..input_files import ReadError


def plane_bytes(width, height, itemsize):
    return width * height * itemsize


def read_plane(file, width, height, dtype, name, index):
    """One (height, width) plane of raw samples from `file`; ReadError when it ends first."""
    plane = np.empty((height, width), dtype)
    view = memoryview(plane).cast("B")
    done = 0
    while done < len(view):
        got = file.readinto(view[done:])
        if not got:
            raise ReadError(f"cannot read {name}: frame {index} is cut short")
        done += got
    return plane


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
