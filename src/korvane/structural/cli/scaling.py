"""Scaling the distorted image or video to the reference's size (--scale): images with
Pillow's resampling filters, video frames with FFmpeg's swscale through PyAV, each with the
named filter."""

import dataclasses

FILTERS = ("bicubic", "bilinear", "lanczos", "area")
DEFAULT_FILTER = "bicubic"
# swscale's names of the filters, as PyAV takes them.
_SWSCALE = {"bicubic": "BICUBIC", "bilinear": "BILINEAR", "lanczos": "LANCZOS", "area": "AREA"}
# The FFmpeg pixel formats of the planar layouts that frames are read in.
_LAYOUTS = {"4:2:0": "yuv420p", "4:2:2": "yuv422p", "4:4:4": "yuv444p", "4:1:1": "yuv411p",
            "grey": "gray"}


def scale_image(pixels, width, height, name):
    """(H, W) or (H, W, C) pixels resampled to height x width with the filter `name`, in
    their own dtype (integers rounded and clipped to their type)."""
    # Imported here, not with the module: the options' help lists the filters, and
    # `korvane-ssim --help` loads no NumPy.
    import numpy as np
    from PIL import Image

    method = {"bicubic": Image.Resampling.BICUBIC, "bilinear": Image.Resampling.BILINEAR,
              "lanczos": Image.Resampling.LANCZOS, "area": Image.Resampling.BOX}[name]
    if pixels.dtype == np.uint8 and (pixels.ndim == 2 or pixels.shape[2] in (3, 4)):
        # Pillow's own 8-bit path, all channels at once.
        return np.asarray(Image.fromarray(pixels).resize((width, height), method))
    planes = pixels[..., None] if pixels.ndim == 2 else pixels
    scaled = np.stack([np.asarray(Image.fromarray(np.ascontiguousarray(
        planes[..., c], dtype=np.float32), mode="F").resize((width, height), method))
        for c in range(planes.shape[2])], axis=-1)
    if pixels.dtype.kind in "biu":
        low, high = (0, 1) if pixels.dtype.kind == "b" else (np.iinfo(pixels.dtype).min,
                                                              np.iinfo(pixels.dtype).max)
        scaled = np.clip(np.rint(scaled), low, high)
    scaled = scaled.astype(pixels.dtype)
    return scaled[..., 0] if pixels.ndim == 2 else scaled


def pixel_format(info):
    """The FFmpeg name of the planar layout and depth of a VideoInfo."""
    base = _LAYOUTS.get(info.chroma)
    if base is None:
        raise ValueError(f"frames of {info.chroma} chroma cannot be scaled")
    return base if info.bits <= 8 else f"{base}{info.bits}le"


class ScaledSource:
    """A video source whose frames are scaled by swscale to the size and planar layout of
    `target` (a VideoInfo) with the filter `name`."""

    def __init__(self, source, target, name):
        from .av_support import require_av

        self.av = require_av(f"scaling {source.name}")
        self.source, self.name = source, source.name
        self.from_format = pixel_format(source.info)
        self.to_format = pixel_format(dataclasses.replace(target, bits=source.info.bits))
        self.interpolation = _SWSCALE[name]
        self.info = dataclasses.replace(target, bits=source.info.bits,
                                        frames=source.info.frames,
                                        frame_rate=source.info.frame_rate)
        self.itemsize = 1 if source.info.bits <= 8 else 2

    def frames(self, start, stop, step, planes):
        from .av_support import frame_of, planes_of

        for frame in self.source.frames(start, stop, step, len(self.source.info.plane_sizes)):
            decoded = frame_of(self.av, frame.planes, self.from_format, self.source.info)
            scaled = decoded.reformat(width=self.info.width, height=self.info.height,
                                      format=self.to_format, interpolation=self.interpolation)
            yield dataclasses.replace(frame, planes=planes_of(scaled, self.itemsize)[:planes])
