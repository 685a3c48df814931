"""Videos as streams of frames: Y4M files read here, everything else decoded by PyAV.

A source says what it holds (`VideoInfo`) when it is opened, and yields its frames one at a
time, each as its planes (Y, then U and V) at their own sizes, so that no more than a frame is
held whatever the length. Y4M, the raw format of test sequences, needs no decoder: its frames
are read straight into arrays, and frames that are not wanted are skipped without reading.
"""

import dataclasses
import fractions
import os
import re

import numpy as np

from ._readers import ReadError, open_file

VIDEO_HINT = "install it with: pip install 'korvane[video]'"
Y4M_SUFFIX = ".y4m"
# Containers and raw streams that FFmpeg reads, by the suffixes people give them.
AV_SUFFIXES = frozenset({
    ".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".ts", ".m2ts", ".mts", ".mpg", ".mpeg",
    ".flv", ".wmv", ".asf", ".ogv", ".mxf", ".nut", ".ivf", ".3gp", ".264", ".h264", ".265",
    ".h265", ".hevc", ".avc", ".obu", ".yuv4mpeg",
})
PLANE_NAMES = ("Y", "U", "V")

_Y4M_MAGIC = b"YUV4MPEG2"
_Y4M_FRAME = b"FRAME"
_HEADER_LIMIT = 4096
# Y4M colour spaces: chroma subsampling (log2 of the horizontal and vertical factors, None
# for grey) and bits per sample.
_Y4M_CHROMA = {"420": (1, 1), "422": (1, 0), "444": (0, 0), "411": (2, 0), "mono": None}
# C420jpeg, C420paldv, C420mpeg2, C444alpha, C420p10, C422p12, Cmono, Cmono16 ...
_Y4M_COLOUR = re.compile(r"(420|422|444|411|mono)(jpeg|paldv|mpeg2|alpha|p(\d+)|(\d+))?")


def is_video(path):
    """Whether `path` names a video file (by its suffix)."""
    suffix = os.path.splitext(path)[1].lower()
    return suffix == Y4M_SUFFIX or suffix in AV_SUFFIXES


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


def open_video(path):
    """A video source for `path`, opened and described; raises ReadError."""
    name = repr(path)
    with open_file(path, name) as file:
        try:
            head = file.read(len(_Y4M_MAGIC))
        except OSError as error:
            raise ReadError(f"cannot read {name}: {error.strerror or error}") from None
    if head == _Y4M_MAGIC:
        return Y4mSource(path)
    return AvSource(path)


class Y4mSource:
    """A YUV4MPEG2 file: a header line, then frames of a header line and the raw planes."""

    def __init__(self, path):
        self.path, self.name = path, repr(path)
        with open(path, "rb") as file:
            line = file.readline(_HEADER_LIMIT)
            self.data_start = file.tell()
            size = os.fstat(file.fileno()).st_size
        self.info, self.dtype = self._parse(line)
        self.plane_bytes = [w * h * self.dtype.itemsize for w, h in self.info.plane_sizes]
        self.frame_bytes = sum(self.plane_bytes) + self.extra_bytes
        frames = (size - self.data_start) // (len(_Y4M_FRAME) + 1 + self.frame_bytes)
        self.info = dataclasses.replace(self.info, frames=frames)

    def _parse(self, line):
        if not line.endswith(b"\n"):
            raise ReadError(f"cannot read {self.name}: its Y4M header line is cut short")
        fields = {}
        for token in line.split()[1:]:
            fields.setdefault(chr(token[0]), token[1:].decode("ascii", "replace"))
        try:
            width, height = int(fields["W"]), int(fields["H"])
        except (KeyError, ValueError):
            raise ReadError(f"cannot read {self.name}: its Y4M header has no width and "
                            f"height") from None
        rate = None
        if "F" in fields:
            numerator, _, denominator = fields["F"].partition(":")
            try:
                rate = fractions.Fraction(int(numerator), int(denominator or 1))
            except (ValueError, ZeroDivisionError):
                rate = None
        colour = fields.get("C", "420jpeg")
        parsed = _Y4M_COLOUR.fullmatch(colour)
        bits = int(parsed[3] or parsed[4] or 8) if parsed else 0
        if parsed is None or not 8 <= bits <= 16 or width < 1 or height < 1:
            raise ReadError(f"cannot read {self.name}: Y4M colour space C{colour} is not "
                            f"supported")
        chroma_name = parsed[1]
        # 444alpha carries a fourth plane, which is read past.
        self.extra_bytes = width * height if colour == "444alpha" else 0
        subsampling = _Y4M_CHROMA[chroma_name]
        sizes = [(width, height)]
        if subsampling is not None:
            cw = -(-width // 2 ** subsampling[0])
            ch = -(-height // 2 ** subsampling[1])
            sizes += [(cw, ch), (cw, ch)]
        chroma = "grey" if subsampling is None else ":".join(chroma_name)
        dtype = np.dtype(np.uint8) if bits == 8 else np.dtype("<u2")
        return VideoInfo(width, height, rate, None, chroma, tuple(sizes), bits), dtype

    def frames(self, start, stop, step, planes):
        """Frames start, start + step, ... before stop (None: to the end) with the first
        `planes` planes; the frames between are skipped without being read."""
        rate = float(self.info.frame_rate) if self.info.frame_rate else None
        with open(self.path, "rb", buffering=0) as file:
            file.seek(self.data_start)
            index = 0
            while stop is None or index < stop:
                line = file.readline(_HEADER_LIMIT)
                if not line:
                    return
                if not line.startswith(_Y4M_FRAME) or not line.endswith(b"\n"):
                    raise ReadError(f"cannot read {self.name}: frame {index} has no FRAME "
                                    f"header")
                if index < start or (index - start) % step:
                    file.seek(self.frame_bytes, os.SEEK_CUR)
                    index += 1
                    continue
                arrays = []
                for k, (w, h) in enumerate(self.info.plane_sizes):
                    if k < planes:
                        arrays.append(self._read_plane(file, w, h, index))
                    else:
                        file.seek(self.plane_bytes[k], os.SEEK_CUR)
                file.seek(self.extra_bytes, os.SEEK_CUR)
                yield Frame(index, index / rate if rate else 0.0, tuple(arrays))
                index += 1

    def _read_plane(self, file, width, height, index):
        plane = np.empty((height, width), self.dtype)
        view = memoryview(plane).cast("B")
        done = 0
        while done < len(view):
            got = file.readinto(view[done:])
            if not got:
                raise ReadError(f"cannot read {self.name}: frame {index} is cut short")
            done += got
        return plane


def _av():
    try:
        import av
    except ImportError:
        return None
    return av


# FFmpeg pixel formats whose planes are compared as they are; any other is converted to the
# planar YUV of its depth first.
_GREY_FORMATS = {"gray": 8, "gray10le": 10, "gray12le": 12, "gray16le": 16}


class AvSource:
    """Any container and codec FFmpeg decodes, through PyAV: the first video stream."""

    def __init__(self, path):
        self.path, self.name = path, repr(path)
        av = _av()
        if av is None:
            raise ReadError(f"reading the video {self.name} needs PyAV; {VIDEO_HINT} (Y4M "
                            f"files are read without it)")
        self._error = av.error.FFmpegError
        try:
            with av.open(path) as container:
                if not container.streams.video:
                    raise ReadError(f"cannot read {self.name}: it holds no video stream")
                self.info = self._describe(container, container.streams.video[0])
        except self._error as error:
            raise ReadError(f"cannot read {self.name}: {_reason(error)}") from None

    def _describe(self, container, stream):
        context = stream.codec_context
        fmt = context.format
        if fmt is None or not context.width:
            raise ReadError(f"cannot read {self.name}: the size of its video is not known")
        self.convert_to, bits, chroma, sizes = _layout(fmt, context.width, context.height)
        rate = stream.average_rate or stream.guessed_rate
        return VideoInfo(context.width, context.height,
                         fractions.Fraction(rate) if rate else None,
                         _frame_count(container, stream, rate), chroma, sizes, bits)

    def frames(self, start, stop, step, planes):
        """Frames start, start + step, ... before stop (None: to the end), decoded in order,
        with the first `planes` planes."""
        av = _av()
        itemsize = 1 if self.info.bits <= 8 else 2
        index = -1
        try:
            with av.open(self.path) as container:
                stream = container.streams.video[0]
                # FFmpeg's own decoding threads: frames (or slices) decoded side by side.
                stream.codec_context.thread_type = "AUTO"
                origin = stream.start_time or 0
                for frame in container.decode(stream):
                    index += 1
                    if stop is not None and index >= stop:
                        return
                    if index < start or (index - start) % step:
                        continue
                    if self.convert_to is not None:
                        frame = frame.reformat(format=self.convert_to)
                    yield Frame(index, _seconds(frame, origin, stream, index),
                                tuple(_plane(p, itemsize) for p in frame.planes[:planes]))
        except self._error as error:
            raise ReadError(f"cannot decode {self.name} after frame {index}: "
                            f"{_reason(error)}") from None


def _layout(fmt, width, height):
    """How frames of the FFmpeg pixel format `fmt` are read: the format to convert them to
    (None: as they are), their bits, chroma and plane sizes."""
    components = fmt.components
    bits = max(c.bits for c in components)
    if fmt.name in _GREY_FORMATS:
        return None, bits, "grey", ((width, height),)
    planar_yuv = (not fmt.is_rgb and len(components) >= 3 and fmt.name.startswith("yuv")
                  and all(c.plane == k for k, c in enumerate(components[:3])))
    target = None
    if not planar_yuv or (fmt.name.endswith("be") and bits > 8):
        # RGB, packed and semi-planar formats become planar YUV 4:4:4 of their depth.
        target = "yuv444p" if bits <= 8 else "yuv444p16le"
        bits = 8 if bits <= 8 else 16
        chroma, sizes = "4:4:4", ((width, height),) * 3
        return target, bits, chroma, sizes
    cw, ch = fmt.chroma_width(width), fmt.chroma_height(height)
    sizes = ((width, height), (cw, ch), (cw, ch))
    horizontal, vertical = width // max(cw, 1), height // max(ch, 1)
    chroma = {(1, 1): "4:4:4", (2, 1): "4:2:2", (2, 2): "4:2:0", (4, 1): "4:1:1",
              (4, 4): "4:1:0"}.get((horizontal, vertical), f"{cw}x{ch} chroma")
    return target, bits, chroma, sizes


def _frame_count(container, stream, rate):
    if stream.frames:
        return stream.frames
    # Containers such as Matroska keep no count; their duration and rate give it.
    if rate and stream.duration and stream.time_base:
        return round(stream.duration * stream.time_base * rate)
    if rate and container.duration:
        return round(container.duration / 1_000_000 * rate)
    return None


def _seconds(frame, origin, stream, index):
    if frame.pts is not None and stream.time_base:
        return float((frame.pts - origin) * stream.time_base)
    rate = stream.average_rate
    return index / float(rate) if rate else 0.0


def _plane(plane, itemsize):
    """A decoded plane as an (height, width) view of the frame's memory (FFmpeg pads the
    rows); the view keeps the frame alive, and no frame is decoded into memory in use."""
    raw = np.frombuffer(plane, np.uint8 if itemsize == 1 else "<u2")
    return raw.reshape(plane.height, plane.line_size // itemsize)[:, :plane.width]


def _reason(error):
    return getattr(error, "strerror", None) or str(error) or type(error).__name__
