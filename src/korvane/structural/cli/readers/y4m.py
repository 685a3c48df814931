"""YUV4MPEG2 (Y4M) files, the raw format of test sequences: a header line, then frames of a
header line and the raw planes. Read here with no decoder: the file is mapped and each plane
is a view of its bytes, the frames that are not wanted never touched. Every fault of the
header is named, and a file that ends inside a frame (or in bytes that are no frame) is
reported after its whole frames."""

import fractions
import os
import re

import numpy as np

from ..input_files import ReadError
from .frames import Frame, VideoInfo, mapped_file, plane_at, plane_bytes, size_now

MAGIC = b"YUV4MPEG2"
_FRAME = b"FRAME"
_HEADER_LIMIT = 4096
_LARGEST_SIDE = 2**31 - 1
_LARGEST_RATE = 10**6
# Chroma subsampling (log2 of the horizontal and vertical factors, None for grey) and bits
# per sample of the colour spaces.
_CHROMA = {"420": (1, 1), "422": (1, 0), "444": (0, 0), "411": (2, 0), "mono": None}
# C420jpeg, C420paldv, C420mpeg2, C444alpha, C420p10, C422p12, Cmono, Cmono16 ...
_COLOUR = re.compile(r"(420|422|444|411|mono)(jpeg|paldv|mpeg2|alpha|p(\d+)|(\d+))?")


class Y4mSource:
    """A Y4M file: what it holds, and its frames."""

    def __init__(self, path):
        self.path, self.name = path, repr(path)
        try:
            with open(path, "rb") as file:
                line = file.readline(_HEADER_LIMIT)
                self.data_start = file.tell()
                size = os.fstat(file.fileno()).st_size
        except OSError as error:
            raise ReadError(f"cannot read {self.name}: {error.strerror or error}") from None
        info, self.dtype, self.extra_bytes = self._parse(line)
        self.plane_bytes = [plane_bytes(w, h, self.dtype.itemsize) for w, h in info.plane_sizes]
        self.frame_bytes = sum(self.plane_bytes) + self.extra_bytes
        frames = (size - self.data_start) // (len(_FRAME) + 1 + self.frame_bytes)
        self.info = VideoInfo(info.width, info.height, info.frame_rate, frames, info.chroma,
                              info.plane_sizes, info.bits)

    def _fault(self, text):
        return ReadError(f"cannot read {self.name}: its Y4M header {text}")

    def _parse(self, line):
        if not line.endswith(b"\n"):
            raise self._fault("line is cut short" if len(line) < _HEADER_LIMIT
                              else f"line is longer than {_HEADER_LIMIT} bytes")
        fields: dict[str, str] = {}
        for token in line.split()[1:]:
            fields.setdefault(chr(token[0]), token[1:].decode("ascii", "replace"))
        width, height = (self._side(fields, key, what) for key, what in
                         (("W", "width"), ("H", "height")))
        rate = self._rate(fields.get("F"))
        colour = fields.get("C", "420jpeg")
        parsed = _COLOUR.fullmatch(colour)
        bits = int(parsed[3] or parsed[4] or 8) if parsed else 0
        if parsed is None or not 8 <= bits <= 16:
            raise self._fault(f"gives the colour space C{colour}, which is not supported")
        subsampling = _CHROMA[parsed[1]]
        sizes = [(width, height)]
        if subsampling is not None:
            cw = -(-width // 2 ** subsampling[0])
            ch = -(-height // 2 ** subsampling[1])
            sizes += [(cw, ch), (cw, ch)]
        chroma = "grey" if subsampling is None else ":".join(parsed[1])
        dtype = np.dtype(np.uint8) if bits == 8 else np.dtype("<u2")
        # 444alpha carries a fourth plane, which is read past.
        extra = width * height if colour == "444alpha" else 0
        return VideoInfo(width, height, rate, None, chroma, tuple(sizes), bits), dtype, extra

    def _side(self, fields, key, what):
        text = fields.get(key)
        if text is None:
            raise self._fault(f"has no {what} ({key})")
        if not text.isdigit() or not 1 <= int(text) <= _LARGEST_SIDE:
            raise self._fault(f"gives the {what} {key}{text[:20]}: not a whole number of "
                              f"pixels from 1 to {_LARGEST_SIDE}")
        return int(text)

    def _rate(self, text):
        if text is None or text == "0:0":  # 0:0 is the header's own "not known"
            return None
        numerator, colon, denominator = text.partition(":")
        if (numerator.isdigit() and (not colon or denominator.isdigit())
                and len(numerator) <= 12 and len(denominator) <= 12):
            if int(denominator or 1) > 0 and 0 < int(numerator) / int(denominator or 1) \
                    <= _LARGEST_RATE:
                return fractions.Fraction(int(numerator), int(denominator or 1))
        raise self._fault(f"gives the frame rate F{text[:20]}: not a rate of frames per "
                          f"second, such as F25:1 or F30000:1001")

    def frames(self, start, stop, step, planes):
        """Frames start, start + step, ... before stop (None: to the end) with the first
        `planes` planes; the frames between are skipped without being read. A frame cut
        short, or bytes after the last frame that are no frame, raise ReadError once the
        whole frames before are out."""
        rate = float(self.info.frame_rate) if self.info.frame_rate else None
        data = mapped_file(self.path, self.name)
        at, index = self.data_start, 0
        while stop is None or index < stop:
            # The file as it is now: one cut while it is read ends there, as if it were shorter.
            size = size_now(data)
            if at >= size:
                return
            # A frame's header line, as the file's is read: at most _HEADER_LIMIT bytes.
            end = data.find(b"\n", at, min(at + _HEADER_LIMIT, size))
            if end < 0 or data[at:min(at + len(_FRAME), size)] != _FRAME:
                raise self._stray(index, size - at)
            body = end + 1
            if body + self.frame_bytes > size:
                raise ReadError(f"cannot read {self.name}: frame {index} is cut short "
                                f"({size - body} of its {self.frame_bytes} bytes)")
            at = body + self.frame_bytes
            if index >= start and (index - start) % step == 0:
                arrays = []
                for (w, h), length in zip(self.info.plane_sizes[:planes], self.plane_bytes):
                    arrays.append(plane_at(data, body, w, h, self.dtype))
                    body += length
                yield Frame(index, index / rate if rate else 0.0, tuple(arrays))
            index += 1

    def _stray(self, index, left):
        after = f"after frame {index - 1}" if index else "before the first frame"
        return ReadError(f"cannot read {self.name}: {left} byte{'s' if left != 1 else ''} "
                         f"{after} that {'are' if left != 1 else 'is'} no frame (no FRAME "
                         f"header)")
