"""SSIM maps as files: raw float32 values (.npy), or a colour-mapped PNG with its legend.

The PNG shows the map over the image's own size: each value sits on the pixel at the centre of
its window, so the picture lines up with the images compared. The border of (win_size - 1) / 2
pixels, where no whole window fits, is grey. The colours run on a fixed scale, the same for
every file: black where SSIM is 1 (no difference), through purple, red and orange, to pale
yellow at 0 and below, so that differences glow. A legend to the right of the map shows it.
"""

import os

import numpy as np

PNG_SUFFIX, NPY_SUFFIX = ".png", ".npy"
SUFFIXES = (PNG_SUFFIX, NPY_SUFFIX)

# SSIM value and colour of the scale's anchors; the colours between them are interpolated.
SCALE = ((1.0, (0, 0, 0)), (0.75, (90, 20, 130)), (0.5, (200, 40, 80)),
         (0.25, (245, 140, 30)), (0.0, (255, 250, 200)))
NO_WINDOW = (128, 128, 128)
_LEVELS = 256
_LEGEND_WIDTH = 84
_LEGEND_HEIGHT = 150  # the least height of the legend, for small images
_BAR_WIDTH = 14
_MARGIN = 8
_TICKS = (1.0, 0.75, 0.5, 0.25, 0.0)


def colour_table():
    """The colours of `_LEVELS` SSIM values evenly spaced from 1 down to 0, (levels, 3) uint8."""
    values = np.linspace(1.0, 0.0, _LEVELS)
    anchors = np.array([v for v, _ in SCALE])[::-1]
    colours = np.array([c for _, c in SCALE], dtype=np.float64)[::-1]
    table = [np.interp(values, anchors, colours[:, k]) for k in range(3)]
    return np.rint(np.stack(table, axis=-1)).astype(np.uint8)


def colours_of(values):
    """The scale's colour of every SSIM value (NaN: the grey of the border)."""
    table = colour_table()
    level = np.rint((1.0 - np.clip(values, 0.0, 1.0)) * (_LEVELS - 1))
    nan = np.isnan(values)
    rgb = table[np.where(nan, 0, level).astype(np.intp)]
    rgb[nan] = NO_WINDOW
    return rgb


def shown_map(ssim_map):
    """The one plane a picture shows: the map itself, or the mean of a colour map's channels
    (the map whose mean is the SSIM value of the images)."""
    return ssim_map if ssim_map.ndim == 2 else ssim_map.mean(axis=-1, dtype=np.float64)


def write_map(path, ssim_map, height, width):
    """Write the map (out_h, out_w) or (out_h, out_w, C) of images of height x width."""
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    if path.lower().endswith(NPY_SUFFIX):
        np.save(path, ssim_map)
        return
    _picture(shown_map(ssim_map), height, width).save(path, format="PNG")


def _picture(plane, height, width):
    from PIL import Image, ImageDraw, ImageFont

    canvas_h = max(height, _LEGEND_HEIGHT)
    canvas = np.full((canvas_h, width + _LEGEND_WIDTH, 3), 255, np.uint8)
    canvas[:height, :width] = NO_WINDOW
    top = (height - plane.shape[0]) // 2
    left = (width - plane.shape[1]) // 2
    canvas[top:top + plane.shape[0], left:left + plane.shape[1]] = colours_of(plane)
    bar_top, bar_bottom = _MARGIN + 14, canvas_h - _MARGIN - 22
    bar_left = width + _MARGIN
    levels = np.linspace(1.0, 0.0, bar_bottom - bar_top)
    canvas[bar_top:bar_bottom, bar_left:bar_left + _BAR_WIDTH] = colours_of(levels)[:, None]
    canvas[bar_bottom + 8:bar_bottom + 18, bar_left:bar_left + _BAR_WIDTH] = NO_WINDOW
    image = Image.fromarray(canvas)
    draw = ImageDraw.Draw(image)
    font = ImageFont.load_default(size=11)
    draw.text((bar_left, _MARGIN - 2), "SSIM", fill=(0, 0, 0), font=font)
    for tick in _TICKS:
        y = bar_top + round((1.0 - tick) * (bar_bottom - bar_top - 1))
        draw.line((bar_left + _BAR_WIDTH, y, bar_left + _BAR_WIDTH + 3, y), fill=(0, 0, 0))
        label = "<= 0" if tick == 0.0 else f"{tick:g}"
        draw.text((bar_left + _BAR_WIDTH + 6, y), label, fill=(0, 0, 0), font=font, anchor="lm")
    draw.text((bar_left + _BAR_WIDTH + 6, bar_bottom + 13), "border", fill=(0, 0, 0), font=font,
              anchor="lm")
    return image
