"""SSIM maps as files: raw float32 values (.npy), or a colour-mapped PNG with its legend.

The PNG shows the map over the image's own size: each value sits on the pixel at the centre of
its window, so the picture lines up with the images compared. The border of (win_size - 1) / 2
pixels, where no whole window fits, is grey. The colours run from black at the top of the
scale (no difference), through purple, red and orange, to pale yellow at its bottom and below,
so that differences glow: by default SSIM 1 to 0, the same for every file; or a range of the
user's, or one from the map's own percentiles (`auto`), which spreads a good encode's values
over the colours. A legend to the right of the map shows the scale; a caption under it names
the files and the score.
"""

import io

import numpy as np

from ..output_files import written

PNG_SUFFIX, NPY_SUFFIX = ".png", ".npy"
SUFFIXES = (PNG_SUFFIX, NPY_SUFFIX)

# SSIM value and colour of the scale's anchors; the colours between them are interpolated.
SCALE = ((1.0, (0, 0, 0)), (0.75, (90, 20, 130)), (0.5, (200, 40, 80)),
         (0.25, (245, 140, 30)), (0.0, (255, 250, 200)))
NO_WINDOW = (128, 128, 128)
_LEVELS = 256
_LEGEND_WIDTH = 96
_LEGEND_HEIGHT = 180  # the least height of the legend, for small images
_BAR_WIDTH = 16
_MARGIN = 8
_FONT_SIZE = 13
_CAPTION_LINE = 18
_TICKS = (1.0, 0.75, 0.5, 0.25, 0.0)
DEFAULT_RANGE = (0.0, 1.0)
# The percentiles of the map's values that bound the scale of `auto`.
_AUTO_PERCENTILES = (1.0, 99.5)


def parse_range(text):
    """'auto', or 'LO:HI' with LO < HI, as None (auto) or (LO, HI); ValueError otherwise."""
    if text == "auto":
        return None
    low, colon, high = text.partition(":")
    try:
        bounds = float(low), float(high)
    except ValueError:
        bounds = None
    if not colon or bounds is None or not np.isfinite(bounds).all() or bounds[0] >= bounds[1]:
        raise ValueError(f"must be auto or LO:HI with LO < HI, such as 0.8:1, got {text!r}")
    return bounds


def scale_of(plane, bounds):
    """The (LO, HI) of the colours: `bounds`, or for None the map's own percentiles (the
    default scale when the map is flat)."""
    if bounds is not None:
        return bounds
    values = plane[np.isfinite(plane)]
    if values.size == 0:
        return DEFAULT_RANGE
    low, high = (float(v) for v in np.percentile(values, _AUTO_PERCENTILES))
    if high - low < 1e-6:
        return DEFAULT_RANGE if high >= 1.0 - 1e-6 else (low - 0.05, min(high + 0.05, 1.0))
    return low, high


def colour_table():
    """The colours of `_LEVELS` SSIM values evenly spaced from 1 down to 0, (levels, 3) uint8."""
    values = np.linspace(1.0, 0.0, _LEVELS)
    anchors = np.array([v for v, _ in SCALE])[::-1]
    colours = np.array([c for _, c in SCALE], dtype=np.float64)[::-1]
    table = [np.interp(values, anchors, colours[:, k]) for k in range(3)]
    return np.rint(np.stack(table, axis=-1)).astype(np.uint8)


def colours_of(values, bounds=DEFAULT_RANGE):
    """The scale's colour of every SSIM value, from HI (black) to LO (pale yellow) and beyond
    (NaN: the grey of the border)."""
    table = colour_table()
    low, high = bounds
    level = np.rint((1.0 - np.clip((values - low) / (high - low), 0.0, 1.0)) * (_LEVELS - 1))
    nan = np.isnan(values)
    rgb = table[np.where(nan, 0, level).astype(np.intp)]
    rgb[nan] = NO_WINDOW
    return rgb


def shown_map(ssim_map):
    """The one plane a picture shows: the map itself, or the mean of a colour map's channels
    (the map whose mean is the SSIM value of the images)."""
    return ssim_map if ssim_map.ndim == 2 else ssim_map.mean(axis=-1, dtype=np.float64)


def write_map(path, ssim_map, height, width, bounds=DEFAULT_RANGE, caption=()):
    """Write the map (out_h, out_w) or (out_h, out_w, C) of images of height x width, whole or
    not at all (folders are made as needed). `bounds`: the PNG's scale, None for the map's
    own percentiles; `caption`: lines of text under the PNG's picture."""
    with written(path, make_folders=True) as file:
        if path.lower().endswith(NPY_SUFFIX):
            # Through a buffer: NumPy's own writing reports a short write without its reason.
            buffer = io.BytesIO()
            np.save(buffer, ssim_map)
            file.write(buffer.getbuffer())
            return
        plane = shown_map(ssim_map)
        _picture(plane, height, width, scale_of(plane, bounds), caption).save(file,
                                                                            format="PNG")


def _picture(plane, height, width, bounds, caption):
    from PIL import Image, ImageDraw, ImageFont

    map_h = max(height, _LEGEND_HEIGHT)
    canvas_h = map_h + _CAPTION_LINE * len(caption) + (_MARGIN if caption else 0)
    canvas = np.full((canvas_h, width + _LEGEND_WIDTH, 3), 255, np.uint8)
    canvas[:height, :width] = NO_WINDOW
    top = (height - plane.shape[0]) // 2
    left = (width - plane.shape[1]) // 2
    canvas[top:top + plane.shape[0], left:left + plane.shape[1]] = colours_of(plane, bounds)
    bar_top, bar_bottom = _MARGIN + 18, map_h - _MARGIN - 26
    bar_left = width + _MARGIN
    low, high = bounds
    levels = np.linspace(high, low, bar_bottom - bar_top)
    canvas[bar_top:bar_bottom, bar_left:bar_left + _BAR_WIDTH] = colours_of(levels, bounds)[
        :, None]
    canvas[bar_bottom + 10:bar_bottom + 22, bar_left:bar_left + _BAR_WIDTH] = NO_WINDOW
    image = Image.fromarray(canvas)
    draw = ImageDraw.Draw(image)
    font = ImageFont.load_default(size=_FONT_SIZE)
    draw.text((bar_left, _MARGIN - 2), "SSIM", fill=(0, 0, 0), font=font)
    for k, fraction in enumerate(_TICKS):
        y = bar_top + round((1.0 - fraction) * (bar_bottom - bar_top - 1))
        tick = low + fraction * (high - low)
        draw.line((bar_left + _BAR_WIDTH, y, bar_left + _BAR_WIDTH + 3, y), fill=(0, 0, 0))
        label = f"{tick:.3g}" if k < len(_TICKS) - 1 else f"<= {tick:.3g}"
        draw.text((bar_left + _BAR_WIDTH + 6, y), label, fill=(0, 0, 0), font=font, anchor="lm")
    draw.text((bar_left + _BAR_WIDTH + 6, bar_bottom + 16), "border", fill=(0, 0, 0),
              font=font, anchor="lm")
    for k, line in enumerate(caption):
        draw.text((_MARGIN // 2, map_h + _MARGIN // 2 + k * _CAPTION_LINE), line,
                  fill=(0, 0, 0), font=font)
    return image
