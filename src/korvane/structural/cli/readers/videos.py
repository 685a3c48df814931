"""Videos as streams of frames: the source that reads a video file, chosen by its suffix and
its first bytes (Y4M and raw YUV files by korvane itself, everything else decoded by PyAV).

A source says what it holds (`VideoInfo`) when it is opened, and yields its frames one at a
time (see `frames`).
"""

import os

from ..input_files import ReadError, existing_kind
from .containers import AvSource
from .raw_yuv import RawYuvSource
from .y4m import Y4mSource

Y4M_SUFFIX = ".y4m"
RAW_SUFFIX = ".yuv"
# Containers and raw streams that FFmpeg reads, by the suffixes people give them.
AV_SUFFIXES = frozenset({
    ".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".ts", ".m2ts", ".mts", ".mpg", ".mpeg",
    ".flv", ".wmv", ".asf", ".ogv", ".mxf", ".nut", ".ivf", ".3gp", ".264", ".h264", ".265",
    ".h265", ".hevc", ".avc", ".obu", ".yuv4mpeg",
})
_Y4M_MAGIC = b"YUV4MPEG2"


def is_video(path):
    """Whether `path` names a video file (by its suffix)."""
    suffix = os.path.splitext(path)[1].lower()
    return suffix in (Y4M_SUFFIX, RAW_SUFFIX) or suffix in AV_SUFFIXES


def open_video(path, raw=None):
    """A video source for `path`, opened and described; raw YUV files (.yuv) need `raw`, the
    RawFormat the command line gives. Raises ReadError. Videos are read from regular files
    only: a pipe or FIFO would have to be read twice, and held whole."""
    name = repr(path)
    if existing_kind(path, name) == "stream":
        raise ReadError(f"cannot read {name}: it is a pipe, FIFO or device, and videos are "
                        f"read from files; save it to a file first")
    if os.path.splitext(path)[1].lower() == RAW_SUFFIX:
        if raw is None:
            raise ReadError(f"{name} is raw YUV, which says nothing of its frames: give their "
                            f"--size WxH (and --pix-fmt, --rate)")
        return RawYuvSource(path, raw)
    try:
        with open(path, "rb") as file:
            head = file.read(len(_Y4M_MAGIC))
    except OSError as error:
        raise ReadError(f"cannot read {name}: {error.strerror or error}") from None
    if head == _Y4M_MAGIC:
        return Y4mSource(path)
    return AvSource(path)
