"""One comparison of two image files: paths and settings in, one result row out.

`score_pair` is a plain function of picklable arguments returning a plain dict, so that it can
run wherever the files can be read (this process, a pool of processes, a cluster worker). A
pair that cannot be compared gives a row whose "error" says why; nothing is raised for it.
"""

import dataclasses
import functools
import os
from typing import Any

import numpy as np

from .. import _api
from .input_files import STDIN, kind
from .memory import gib, shortage
from .readers.images import ReadError, describe, located, read_image
from .rows import asked

BT601 = (0.299, 0.587, 0.114)


@dataclasses.dataclass(frozen=True)
class Settings:
    """How pairs are compared; every field has the meaning of the command-line option."""

    data_range: float | None = None
    ssim: bool = True
    ms: bool = False
    psnr: bool = False
    like: str | None = None  # "ffmpeg", "libvmaf": that tool's SSIM
    percentiles: tuple[float, ...] = ()  # of the frames' values, in the pooled statistics
    luma: bool = False
    per_channel: bool = False
    win_size: int = 11
    sigma: float = 1.5
    scales: int = len(_api.MS_SSIM_WEIGHTS)
    threads: int | None = None
    channels_first: bool = False
    gaussian: bool = True
    k1: float = 0.01
    k2: float = 0.03
    scale: str | None = None  # the filter that scales the distorted to the reference's size
    raw: object = None  # the RawFormat of raw YUV videos

    def weights(self):
        """The first `scales` standard MS-SSIM weights, scaled to the sum of all of them."""
        weights = _api.MS_SSIM_WEIGHTS
        chosen = weights[:self.scales]
        return tuple(w * (sum(weights) / sum(chosen)) for w in chosen)

    def least_side(self):
        """The smallest side an image may have: one window at the coarsest scale."""
        if self.like == "libvmaf" and self.ms:
            return 176  # the least side libvmaf scores
        if self.like is not None:
            return {"ffmpeg": 8, "libvmaf": 11}[self.like]  # the tool's window
        if not (self.ssim or self.ms):
            return 1  # PSNR has no window
        scales = self.scales if self.ms else 1
        return (self.win_size - 1) * 2 ** (scales - 1) + 1


class PairError(Exception):
    """Why a pair of files cannot be compared, in one line."""


def score_pair(reference, distorted, settings, folder=None):
    """The result row of `distorted` compared with `reference` (paths; "-": standard input).
    Relative paths are taken from `folder` when one is given, as on a cluster's worker whose
    working directory is another; the row names the paths as given."""
    return _score(reference, distorted, settings, False, folder)[0]


def score_pair_with_map(reference, distorted, settings):
    """The result row, as `score_pair` gives it, and the SSIM map of the pair: float32 of shape
    (H - win_size + 1, W - win_size + 1), with a last axis of channels for colour compared per
    channel; None when the pair could not be compared."""
    return _score(reference, distorted, settings, True)


def _score(reference, distorted, settings, full, folder=None):
    row = failed_row(reference, distorted, None, settings)
    ssim_map = None
    try:
        ref = load_reference(reference, settings, folder)
        _check_memory(ref.pixels, reference, distorted, settings)
        dist = read_image(distorted, settings.channels_first, folder)
        values, ssim_map = _compare(ref, reference, dist, distorted, settings, full)
        row.update(values)
    except (ReadError, PairError) as error:
        row["error"] = str(error)
    return row, ssim_map


def _check_memory(pixels, reference, distorted, settings):
    """Refuse, before the distorted file is read, a pair that would not fit in memory (the
    reference, read already, is held)."""
    short = shortage(memory_needed(pixels.shape, pixels.itemsize, settings) - pixels.nbytes)
    if short:
        raise PairError(f"not enough memory to compare {_name(distorted)} with "
                        f"{_name(reference)} ({describe(pixels)}: {short})")


def failed_row(reference, distorted, error, settings):
    """The row of a pair that was not compared, and the start of every row."""
    row = {"reference": reference, "distorted": distorted, "width": None, "height": None,
           "channels": None, "mode": None, "data_range": None}
    row.update(dict.fromkeys(metric.key for metric in asked(settings)))
    row["note"] = None
    row["error"] = error
    return row


def load_reference(path, settings, folder=None):
    """The reference picture, checked on its own; raises ReadError or PairError."""
    return _load_reference(path, folder, _file_identity(located(path, folder)),
                           settings.channels_first, settings)


def reference_summary(picture, path, settings):
    """Size, channels, comparison mode and data range of a reference, for headers; raises
    PairError when no pair with this reference could be compared."""
    pixels = picture.pixels
    _prepared(pixels, _name(path), settings)
    return _layout(pixels, settings, _range_of(pixels, path, settings)[0])


def _layout(pixels, settings, data_range):
    return {"width": pixels.shape[1], "height": pixels.shape[0],
            "channels": 1 if pixels.ndim == 2 else pixels.shape[2],
            "mode": _mode(pixels, settings), "data_range": data_range}


def _file_identity(path):
    # A changed file is read again; standard input, pipes and FIFOs are read once.
    if path == STDIN or kind(path) == "stream":
        return ("stream", path)
    try:
        stat = os.stat(path)
    except OSError:
        return None
    return stat.st_dev, stat.st_ino, stat.st_size, stat.st_mtime_ns


@functools.lru_cache(maxsize=1)
def _load_reference(path, folder, identity, channels_first, settings):
    picture = read_image(path, channels_first, folder)
    _check_size(picture, _name(path), settings)
    return picture


def _check_size(picture, name, settings):
    pixels = picture.pixels
    least = settings.least_side()
    height, width = pixels.shape[:2]
    if height >= least and width >= least:
        return
    taps = f"{settings.win_size}x{settings.win_size}"
    if settings.like is not None:
        # The tool's window and scales are fixed: only leaving MS-SSIM out shrinks the need.
        what = f"{'MS-SSIM' if settings.ms else 'SSIM'} like {settings.like} needs"
        hint = ": leave out --ms" if settings.ms else ""
    elif settings.ms:
        what = f"MS-SSIM with {settings.scales} scales and a {taps} window needs"
        # The most scales whose coarsest one holds a window: (taps - 1) * 2**(s - 1) < side.
        scales = (max(min(height, width) - 1, 0) // max(settings.win_size - 1, 1)).bit_length()
        hint = f": pass --scales {scales}" if scales >= 1 else ": pass a smaller --win-size"
    elif not settings.ssim:
        what, hint = "PSNR needs", ""
    else:
        what = f"SSIM with a {taps} window needs"
        hint = ": pass a smaller --win-size"
    if pixels.ndim == 3 and pixels.shape[0] in (1, 3, 4) and pixels.shape[2] > 4:
        hint = ": if the array is (C, H, W), pass --channels-first"
    raise PairError(f"{what} images of at least {least}x{least} pixels, {name} is "
                    f"{describe(pixels)}{hint}")


def _compare(ref, reference, dist, distorted, settings, full=False):
    ref_name = _name(reference)
    dist_name = _name(distorted)
    notes = []
    x, y = (_prepared(p.pixels, name, settings) for p, name in ((ref, ref_name),
                                                                 (dist, dist_name)))
    if y.shape[:2] != x.shape[:2] and settings.scale is not None:
        from .scaling import scale_image

        notes.append(f"scaled from {y.shape[1]}x{y.shape[0]} to {x.shape[1]}x{x.shape[0]}, "
                     f"{settings.scale}")
        y = scale_image(y, x.shape[1], x.shape[0], settings.scale)
    if y.shape != x.shape:
        hint = ": pass --scale to scale it to the reference's size" if (
            y.shape[2:] == x.shape[2:] and settings.scale is None) else ""
        raise PairError(f"{dist_name} is {dist.describe()} but the reference {ref_name} is "
                        f"{ref.describe()}{hint}")
    data_range, factor = _range_of(ref.pixels, reference, settings, (dist.pixels, distorted))
    if factor is not None:
        notes.append(f"{_bits(dist.pixels.dtype)} against the {_bits(ref.pixels.dtype)} "
                     f"reference: each divided by its full range "
                     f"({_api.default_data_range(dist.pixels.dtype):g}, {data_range:g})")
        y = y.astype(np.float64) * factor
    options = {"data_range": data_range, "win_size": settings.win_size, "k1": settings.k1,
               "k2": settings.k2, "num_threads": settings.threads}
    # Colour planes go to the metrics as one batch; their mean is the colour value.
    if x.ndim == 3:
        x, y = np.moveaxis(x, -1, 0), np.moveaxis(y, -1, 0)
    result = _layout(ref.pixels, settings, data_range)
    ssim_map = None
    try:
        mse = None
        values: dict[str, Any] = {}
        if settings.ssim and settings.like:
            values["ssim"] = _tool_ssim(x, y, settings, dist_name, options)
        elif settings.ssim and settings.psnr and not full:
            # One reading of the images for both.
            values["ssim"], mse = _api.ssim_and_mse(x, y, sigma=settings.sigma,
                                                    gaussian=settings.gaussian, **options)
        elif settings.ssim:
            values["ssim"] = _api.ssim(x, y, sigma=settings.sigma, gaussian=settings.gaussian,
                                       full=full, **options)
        if full and settings.ssim:
            values["ssim"], ssim_map = values["ssim"]
            if ssim_map.ndim == 3:
                ssim_map = np.moveaxis(ssim_map, 0, -1)  # channels last, as in the images
        if settings.ms and settings.like:
            tool_options = {k: v for k, v in options.items() if k != "win_size"}
            values["ms_ssim"] = _api.ms_ssim(x, y, like=settings.like, **tool_options)
        elif settings.ms:
            values["ms_ssim"] = _api.ms_ssim(x, y, weights=settings.weights(), sigma=settings.sigma,
                                             **options)
        if settings.psnr:
            values["psnr"] = (_api.psnr(x, y, data_range=data_range, num_threads=settings.threads)
                              if mse is None else _api.psnr_of_mse(mse, data_range))
    except ValueError as error:
        raise PairError(f"cannot compare {dist_name} with {ref_name}: {error}") from None
    except MemoryError:
        raise PairError(f"not enough memory to compare {dist_name} with {ref_name} "
                        f"({describe(ref.pixels)}: about "
                        f"{gib(memory_needed(ref.pixels.shape, ref.pixels.itemsize, settings))} "
                        f"GiB needed)") from None
    for metric, value in values.items():
        if isinstance(value, float):
            result[metric] = value
        else:
            result[metric] = float(value.mean())
            if settings.per_channel:
                result[f"{metric}_per_channel"] = value.tolist()
    if "psnr" in values and x.ndim == 3:
        # A colour image's PSNR is that of its pixels' MSE over all channels, not the mean of
        # the channels' PSNRs.
        result["psnr"] = _api.psnr(x, y, data_range=data_range, channel_axis=0,
                                   num_threads=settings.threads)
    result["note"] = "; ".join(notes) or None
    return result, ssim_map


def _tool_ssim(x, y, settings, name, options):
    """The SSIM of another tool, of each plane (a colour image's channels as planes), from
    the samples as stored, which are integers in the tools' formats."""
    for plane in (x, y):
        if plane.dtype.kind not in "biu":
            why = ("--luma makes fractional samples" if settings.luma else
                   f"the samples of {name} are rescaled to the reference's depth")
            raise PairError(f"--like {settings.like} compares samples as stored, but {why}")
    options = {k: v for k, v in options.items() if k != "win_size"}
    return _api.ssim(x, y, like=settings.like, **options)


def _bits(dtype):
    return "1-bit" if dtype.kind == "b" else f"{8 * dtype.itemsize}-bit"


def _name(path):
    return "standard input" if path == "-" else repr(path)


def _mode(pixels, settings):
    if pixels.ndim == 2:
        return "grey"
    return "luma" if settings.luma else "per channel"


def _range_of(pixels, reference, settings, distorted=None):
    """The data range of a pair, given or the default of the reference's type, and the factor
    that brings the distorted file's samples to the reference's scale (None: as they are).
    Files of different bit depths (8 and 16 bits) are compared on one scale, each divided by
    its own full range, as video tools treat depth; one given range cannot be right for
    both, and different types of the same range (uint8 and int8) have no common scale."""
    own = _api.default_data_range(pixels.dtype)
    other = None if distorted is None else _api.default_data_range(distorted[0].dtype)
    mixed = distorted is not None and _native(distorted[0].dtype) != _native(pixels.dtype)
    depths = mixed and None not in (own, other) and own != other
    if settings.data_range is not None:
        if depths:
            raise PairError(f"bit depths differ: {_name(distorted[1])} is "
                            f"{_bits(distorted[0].dtype)} but the reference {_name(reference)} "
                            f"is {_bits(pixels.dtype)}, and one --data-range would compare "
                            f"their raw values; leave it out to divide each by its own full "
                            f"range")
        return settings.data_range, None
    if own is None:
        raise PairError(f"{_name(reference)} holds {pixels.dtype} values, whose range cannot be "
                        f"told from the file: pass --data-range (e.g. 1.0 for values in [0, 1])")
    if depths:
        return own, own / other
    if mixed:
        raise PairError(f"{_name(distorted[1])} holds {distorted[0].dtype} values but the "
                        f"reference {_name(reference)} holds {pixels.dtype}, which have no "
                        f"common scale: pass --data-range to compare them as they are")
    return own, None


def _native(dtype):
    return dtype.newbyteorder("=")


def _prepared(pixels, name, settings):
    """The pixels compared: with `luma`, colour images as BT.601 luma and grey ones as they
    are (a grey picture is its own luma)."""
    if not settings.luma or pixels.ndim == 2:
        return pixels
    if pixels.shape[2] != 3:
        raise PairError(f"--luma needs RGB images, {name} has {pixels.shape[2]} channels")
    # Element-wise in a fixed order, so that the luma is the same bits on every machine
    # (a matrix product's library may fuse or reorder the three terms).
    rgb = pixels.astype(np.float64)
    return rgb[..., 0] * BT601[0] + rgb[..., 1] * BT601[1] + rgb[..., 2] * BT601[2]


def memory_needed(shape, itemsize, settings):
    """Bytes a comparison of two images of `shape` (H, W) or (H, W, C) holds at its peak,
    roughly: the two images and what the metrics allocate besides (the one place that asks
    the API)."""
    height, width = shape[:2]
    planes = 1 if len(shape) == 2 or settings.luma else shape[2]
    if settings.luma:
        itemsize = 8
    scales = len(settings.weights()) if settings.ms else 1
    images = 2 * planes * height * width * itemsize
    return images + _api.working_bytes(planes, height, width, settings.win_size, scales,
                                       settings.threads)
