"""Raw YUV files (.yuv): planes of frames one after another, with nothing that says their
size or layout, which the command line gives (--size, --pix-fmt, --rate)."""

import os

import numpy as np

from ..input_files import ReadError
from .frames import Frame, VideoInfo, mapped_file, plane_at, plane_bytes, size_now
from .raw_formats import CHROMA_NAMES, PIX_FMTS

SUFFIX = ".yuv"


class RawYuvSource:
    """A raw YUV file of the given format."""

    def __init__(self, path, raw):
        self.path, self.name = path, repr(path)
        subsampling, bits = PIX_FMTS[raw.pix_fmt]
        sizes = [(raw.width, raw.height)]
        if subsampling is not None:
            cw = -(-raw.width // 2 ** subsampling[0])
            ch = -(-raw.height // 2 ** subsampling[1])
            sizes += [(cw, ch), (cw, ch)]
        self.dtype = np.dtype(np.uint8) if bits == 8 else np.dtype("<u2")
        self.plane_bytes = [plane_bytes(w, h, self.dtype.itemsize) for w, h in sizes]
        self.frame_bytes = sum(self.plane_bytes)
        try:
            size = os.stat(path).st_size
        except OSError as error:
            raise ReadError(f"cannot read {self.name}: {error.strerror or error}") from None
        frames, left = divmod(size, self.frame_bytes)
        if left:
            raise ReadError(f"{self.name} holds {size} bytes, not a whole number of "
                            f"{raw.describe()} frames of {self.frame_bytes} bytes "
                            f"({size / self.frame_bytes:.2f} frames): give its --size and "
                            f"--pix-fmt")
        chroma = "grey" if subsampling is None else CHROMA_NAMES[subsampling]
        self.frame_count = frames
        self.info = VideoInfo(raw.width, raw.height, raw.rate, frames, chroma, tuple(sizes),
                              bits)

    def frames(self, start, stop, step, planes):
        """Frames start, start + step, ... before stop (None: to the end) with the first
        `planes` planes; the others are skipped without being read."""
        rate = float(self.info.frame_rate) if self.info.frame_rate else None
        data = mapped_file(self.path, self.name)
        end = self.frame_count if stop is None else min(stop, self.frame_count)
        for index in range(start, end, step):
            at = index * self.frame_bytes
            # Also a file cut since it was mapped, whose lost pages are never read.
            if at + self.frame_bytes > size_now(data):
                raise ReadError(f"cannot read {self.name}: frame {index} is cut short")
            arrays = []
            for (w, h), length in zip(self.info.plane_sizes[:planes], self.plane_bytes):
                arrays.append(plane_at(data, at, w, h, self.dtype))
                at += length
            yield Frame(index, index / rate if rate else 0.0, tuple(arrays))
