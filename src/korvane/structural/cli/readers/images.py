"""Image files as arrays: at their stored depth, upright as they are displayed.

Pillow reads most formats. It would read 16-bit colour PNG and TIFF files as 8-bit RGB, so those
go to readers that keep every bit: imagecodecs (libpng) for PNG, tifffile for TIFF (and for the
floating-point TIFF files Pillow does not know). A file that none of them can read at full depth
is refused, never truncated. `.npy` files go to `arrays`, and "-" stands for standard input.
The size a file will decode to is checked against the memory available before it is decoded,
and whatever a decoder raises for a damaged file becomes a ReadError for that file.
"""

import functools
import io
import os
import re

import numpy as np

from ..._extras import install_hint
from ..input_files import STDIN, ReadError, open_input, read_stdin
from ..memory import gib
from .arrays import NPY_MAGIC, read_npy
from .memory_check import check_memory, product


_TIFF_MAGICS = (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+")
_HEAD_BYTES = 1024
# EXIF orientation 1 is upright; the others say how the stored pixels are to be turned.
_ORIENTATION_TAG = 0x0112
_UPRIGHT = {
    2: lambda a: a[:, ::-1],
    3: lambda a: a[::-1, ::-1],
    4: lambda a: a[::-1],
    5: lambda a: a.swapaxes(0, 1),
    6: lambda a: np.rot90(a, -1),
    7: lambda a: np.rot90(a, -1)[::-1],
    8: lambda a: np.rot90(a, 1),
}
ORIENTATION_NAMES = {
    2: "mirrored", 3: "rotated 180°", 4: "mirrored vertically", 5: "transposed",
    6: "rotated 90° clockwise", 7: "transversed", 8: "rotated 90° counter-clockwise",
}
# Pillow modes read as they are; every other mode is converted to RGB or L first.
_DIRECT_MODES = {"L", "RGB", "I", "I;16", "I;16B", "I;16L", "F"}
_GREY_MODES = {"1", "LA", "La"}
# The Pillow modes that hold more than 8 bits per sample (all of them grey).
_WIDE_MODES = {"I", "I;16", "I;16B", "I;16L", "F"}
# PNG colour types with more than one sample per pixel, and the samples that are not alpha.
_PNG_COLOUR_SAMPLES = {2: 3, 4: 1, 6: 3}


class Picture:
    """The pixels of one file, (H, W) or (H, W, C), and the EXIF orientation applied to them."""

    __slots__ = ("pixels", "orientation")

    def __init__(self, pixels, orientation=1):
        pixels.flags.writeable = False  # pictures are shared by the cache of references
        self.pixels, self.orientation = pixels, orientation

    def describe(self):
        """'600x400 grey' or '600x400 with 3 channels', with the orientation if one applied."""
        text = describe(self.pixels)
        if self.orientation != 1:
            text += (f" (upright after its EXIF orientation {self.orientation}, "
                     f"{ORIENTATION_NAMES[self.orientation]})")
        return text


def describe(array):
    """The size of an (H, W) or (H, W, C) array as width x height, and its channels."""
    size = f"{array.shape[1]}x{array.shape[0]}"
    return f"{size} grey" if array.ndim == 2 else f"{size} with {array.shape[2]} channels"


def read_image(path, channels_first=False, folder=None):
    """The image in `path` ("-": standard input) as a read-only Picture; a relative path is
    taken from `folder` when one is given (messages name the path as given)."""
    name = "standard input" if path == STDIN else repr(path)
    try:
        with _open(located(path, folder), name) as source:
            head = source.read(_HEAD_BYTES)
            source.seek(0)
            if head.startswith(NPY_MAGIC):
                picture = Picture(read_npy(source, name, channels_first))
            else:
                picture = _read_picture(source, head, name)
    except MemoryError:
        raise ReadError(f"not enough memory to read {name}") from None
    except (ReadError, KeyboardInterrupt):
        raise
    except Exception as error:  # noqa: BLE001 - a decoder's failure on a damaged file
        raise ReadError(f"cannot read {name}: {type(error).__name__}: "
                        f"{_one_line(error)}") from None
    if picture.pixels.ndim == 3 and picture.pixels.shape[2] == 1:
        picture = Picture(picture.pixels[:, :, 0], picture.orientation)
    return picture


def located(path, folder):
    """Where `path` is: relative to `folder` when one is given."""
    if folder is None or path == STDIN:
        return path
    return os.path.join(folder, path)


@functools.cache
def _stdin_bytes():
    # Standard input can be read once; a reference given as "-" is needed for every pair.
    return read_stdin()


def _one_line(error):
    text = " ".join(str(error).split())
    return text[:200] or "damaged file"


def _open(path, name):
    if path == STDIN:
        return io.BytesIO(_stdin_bytes())
    return open_input(path, name)


def pillow():
    """Pillow's Image module, or None when Pillow is not installed."""
    try:
        from PIL import Image
    except ImportError:
        return None
    # The files are the user's own, so the guard against decompression bombs from untrusted
    # sources only stands in the way of large photographs and scans; memory is checked instead.
    Image.MAX_IMAGE_PIXELS = None
    return Image


def _read_picture(source, head, name):
    image_module = pillow()
    if image_module is None:
        raise ReadError(f"reading {name} needs Pillow; {install_hint('cli')}, or use .npy files")
    try:
        with image_module.open(source) as image:
            orientation = _orientation(image)
            check_memory(name, f"{image.width}x{image.height}, {len(image.getbands())} "
                                f"samples per pixel", _decoded_bytes(image))
            try:
                pixels = _full_depth(image, source, head, name)
                if pixels is None:
                    pixels = _pillow_pixels(image)
            except MemoryError:
                raise ReadError(f"not enough memory to read {name} ({image.width}x"
                                f"{image.height}, {len(image.getbands())} samples per pixel: "
                                f"about {gib(_decoded_bytes(image))} GiB needed)") from None
    except image_module.UnidentifiedImageError:
        if head.startswith(_TIFF_MAGICS):
            # Floating-point and other TIFF layouts that Pillow does not read: tifffile does.
            return Picture(_tiff(source, name))
        raise ReadError(f"cannot read {name}: not an image format Pillow knows") from None
    except (OSError, SyntaxError, ValueError) as error:
        # Pillow reports damaged files as OSError or SyntaxError, tifffile as ValueError.
        reason = getattr(error, "strerror", None) or str(error) or type(error).__name__
        raise ReadError(f"cannot read {name}: {reason}") from None
    if orientation != 1:
        pixels = _UPRIGHT[orientation](pixels)
    return Picture(pixels, orientation)


def _decoded_bytes(image):
    """The decoded pixels and their copy as an array: 8 bits a sample, 16 for 16-bit files,
    32 for Pillow's 32-bit integer and float modes."""
    bits = image.tag_v2.get(258, 8) if image.format == "TIFF" else 8
    wide = image.mode in _WIDE_MODES or max(bits if isinstance(bits, tuple) else (bits,)) > 8
    itemsize = 4 if image.mode in ("I", "F") else 2 if wide else 1
    return 2 * image.width * image.height * len(image.getbands()) * itemsize


def _orientation(image):
    try:
        value = image.getexif().get(_ORIENTATION_TAG, 1)
    except (OSError, SyntaxError, ValueError, KeyError, TypeError):
        # a damaged EXIF block leaves the pixels as stored
        return 1
    return value if value in _UPRIGHT else 1


def _pillow_pixels(image):
    if image.mode not in _DIRECT_MODES:
        image = image.convert("L" if image.mode in _GREY_MODES else "RGB")
    pixels = np.array(image)
    if image.format == "PPM" and image.mode == "I":
        pixels = pixels.astype(np.uint16)  # 16-bit grey netpbm: Pillow widens it to int32
    return pixels


def _full_depth(image, source, head, name):
    """The pixels of files that Pillow would truncate to 8 bits, or None for the others."""
    if image.format == "PNG" and len(head) > 25:
        bit_depth, colour_type = head[24], head[25]
        if bit_depth == 16 and colour_type in _PNG_COLOUR_SAMPLES:
            return _png16(source, _PNG_COLOUR_SAMPLES[colour_type], name)
    elif image.format == "TIFF":
        bits = image.tag_v2.get(258, 1)
        bits = bits if isinstance(bits, tuple) else (bits,)
        if max(bits) > 8 and image.mode not in _WIDE_MODES:
            return _tiff(source, name)
    elif image.format == "PPM" and image.mode not in _WIDE_MODES:
        if _netpbm_maxval(head) > 255:
            raise ReadError(f"cannot read {name} at its full depth: Pillow reads colour netpbm "
                            f"files of more than 8 bits as 8-bit; convert it to a 16-bit PNG "
                            f"or TIFF")
    return None


def _full_depth_module(module, name):
    try:
        return __import__(module)
    except ImportError:
        raise ReadError(f"reading {name} at its full depth of 16 bits needs {module}; "
                        f"{install_hint('cli')}") from None


def _png16(source, samples, name):
    imagecodecs = _full_depth_module("imagecodecs", name)
    source.seek(0)
    pixels = imagecodecs.png_decode(source.read())
    return pixels[:, :, :samples]  # alpha is ignored


def _tiff(source, name):
    tifffile = _full_depth_module("tifffile", name)
    source.seek(0)
    with tifffile.TiffFile(source) as tiff:
        if not tiff.pages:
            raise ReadError(f"cannot read {name}: the TIFF file holds no image")
        page = tiff.pages[0]
        check_memory(name, "x".join(map(str, page.shape)),
                      2 * page.dtype.itemsize * product(page.shape))
        photometric = tifffile.PHOTOMETRIC(page.photometric)
        if photometric not in (tifffile.PHOTOMETRIC.RGB, tifffile.PHOTOMETRIC.MINISBLACK):
            raise ReadError(f"cannot read {name} at its full depth: {page.bitspersample}-bit "
                            f"{photometric.name} TIFF files are not supported; convert it to "
                            f"RGB or grey")
        pixels = page.asarray()
        if pixels.ndim == 3 and page.planarconfig == tifffile.PLANARCONFIG.SEPARATE:
            pixels = np.moveaxis(pixels, 0, -1)
        if pixels.ndim == 3:
            pixels = pixels[:, :, :page.samplesperpixel - len(page.extrasamples)]
    return pixels


def _netpbm_maxval(head):
    tokens = re.sub(rb"#[^\n]*", b" ", head).split()
    if len(tokens) < 4 or tokens[0] not in (b"P2", b"P3", b"P5", b"P6"):
        return 0
    try:
        return int(tokens[3])
    except ValueError:
        return 0
