"""Any container and codec FFmpeg decodes, through PyAV: the first video stream."""

import fractions

from ..._extras import install_hint
from ..av_support import av_module, planes_of
from ..input_files import ReadError
from .frames import Frame, VideoInfo

# FFmpeg pixel formats whose planes are compared as they are; any other is converted to the
# planar YUV of its depth first.
_GREY_FORMATS = {"gray": 8, "gray10le": 10, "gray12le": 12, "gray16le": 16}


class AvSource:
    """Any container and codec FFmpeg decodes, through PyAV: the first video stream."""

    def __init__(self, path):
        self.path, self.name = path, repr(path)
        av = av_module()
        if av is None:
            raise ReadError(f"reading the video {self.name} needs PyAV; "
                            f"{install_hint('video')} (Y4M and raw YUV files are read without "
                            f"it)")
        self._error = av.error.FFmpegError
        try:
            container = av.open(path)
        except self._error as error:
            raise ReadError(f"cannot read {self.name}: {_reason(error)}") from None
        try:
            if not container.streams.video:
                raise ReadError(f"cannot read {self.name}: it holds no video stream")
            self.info = self._describe(container, container.streams.video[0])
        except BaseException:
            container.close()
            raise
        # Opening probes the streams, which takes a while for some codecs: the first decoding
        # starts from this container.
        self._opened = container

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
        av = av_module()
        itemsize = 1 if self.info.bits <= 8 else 2
        index = -1
        opened, self._opened = self._opened, None
        try:
            with opened or av.open(self.path) as container:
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
                                planes_of(frame, itemsize)[:planes])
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


def _reason(error):
    return getattr(error, "strerror", None) or str(error) or type(error).__name__
