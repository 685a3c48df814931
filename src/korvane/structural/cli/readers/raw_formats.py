"""The formats of raw YUV files (.yuv) that the command line names (--size, --pix-fmt,
--rate): apart from their reader, so that the options load no NumPy."""

import dataclasses
import fractions
import re

DEFAULT_PIX_FMT = "yuv420p"
# FFmpeg's names of the planar layouts read: chroma subsampling (log2 of the horizontal and
# vertical factors; None for grey) and bits per sample, little-endian above 8.
PIX_FMTS = {
    f"{name}{suffix}": (subsampling, bits)
    for name, subsampling in (("yuv420p", (1, 1)), ("yuv422p", (1, 0)), ("yuv444p", (0, 0)),
                              ("gray", None))
    for suffix, bits in (("", 8), ("10le", 10), ("12le", 12), ("16le", 16))
}
CHROMA_NAMES = {(1, 1): "4:2:0", (1, 0): "4:2:2", (0, 0): "4:4:4"}


@dataclasses.dataclass(frozen=True)
class RawFormat:
    """What the command line says of raw YUV files."""

    width: int
    height: int
    pix_fmt: str = DEFAULT_PIX_FMT
    rate: fractions.Fraction | None = None

    def describe(self):
        return f"{self.width}x{self.height} {self.pix_fmt}"


def parse_size(text):
    """'1920x1080' as (1920, 1080); ValueError otherwise."""
    # ASCII digits only: str.isdigit also takes "²", which int() refuses.
    found = re.fullmatch(r"([0-9]+)x([0-9]+)", text, re.IGNORECASE | re.ASCII)
    if not found or int(found[1]) == 0 or int(found[2]) == 0:
        raise ValueError(f"must be WIDTHxHEIGHT in pixels, such as 1920x1080, got {text!r}")
    return int(found[1]), int(found[2])
