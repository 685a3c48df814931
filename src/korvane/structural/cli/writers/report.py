"""The report page (--report FILE.html): one HTML file that holds everything it shows, so that
it opens from disk with no network and can be sent on as it is.

Videos: a chart per video of every metric's per-frame values (Bokeh, its script inlined:
zoom, hover, a legend that shows or hides each series, a click on a point shows that frame's
map when the page holds it), all videos on one chart when there are several, the pooled
statistics as the JSON output gives them, and the worst frames as thumbnails. Image batches:
a table of the pairs, sortable by each column, with a thumbnail and the SSIM map of each.
The values come from the same rows and summaries as the other writers'.
"""

import base64
import html
import io
import json

import numpy as np

from ..output_files import written
from ..rows import METRICS, PLANE_NAMES, asked
from .json_lines import _finite
from .maps import DEFAULT_RANGE, colours_of, shown_map
from .report_page import PAGE_SCRIPT, PAGE_STYLE

SUFFIXES = (".html", ".htm")
THUMB_SIDE = 240  # longest side of a thumbnail, in pixels
# Longest side of the image a thumbnail opens: frames and maps up to 960x540 at their own
# size, larger ones scaled down, so that a 1080p run's page stays a few MB.
FULL_SIDE = 960
_JPEG_QUALITY = 75
_CHART_HEIGHT = 320
_TITLES = {metric.key: metric.title for metric in METRICS}


def bokeh_available():
    try:
        import bokeh  # noqa: F401
    except ImportError:
        return False
    return True


def worst_frames(frames, values, count):
    """The `count` frames of lowest value (NaN left out), lowest first; ties in frame order."""
    known = ~np.isnan(values)
    order = np.argsort(values[known], kind="stable")[:count]
    return [int(f) for f in frames[known][order]]


def _image_url(pixels, side=None, fmt="JPEG"):
    """A data: URL of 8-bit grey (H, W) or RGB (H, W, 3) pixels, within `side` if given."""
    from PIL import Image

    image = Image.fromarray(np.ascontiguousarray(pixels))
    if side is not None and max(image.size) > side:
        image.thumbnail((side, side), Image.Resampling.LANCZOS)
    buffer = io.BytesIO()
    # Full colour resolution (4:4:4): a map's colours change from one pixel to the next.
    image.save(buffer, format=fmt, quality=_JPEG_QUALITY, subsampling=0)
    mime = "image/jpeg" if fmt == "JPEG" else "image/png"
    return f"data:{mime};base64,{base64.b64encode(buffer.getvalue()).decode('ascii')}"


def _grey8(plane, data_range):
    """A plane of samples from 0 to `data_range` as 8-bit grey."""
    scaled = np.asarray(plane, np.float64) * (255.0 / data_range)
    return np.rint(np.clip(scaled, 0.0, 255.0)).astype(np.uint8)


def _display8(pixels, data_range):
    """An image of a batch (grey, RGB, RGBA or more channels) as 8-bit grey or RGB: integers
    over their type's range (the distorted may be of another depth than the reference),
    floats from 0 to `data_range`."""
    pixels = np.asarray(pixels)
    if pixels.ndim == 3:
        pixels = pixels[..., :3] if pixels.shape[-1] >= 3 else pixels[..., 0]
    if pixels.dtype.kind in "iu":
        info = np.iinfo(pixels.dtype)
        return _grey8(pixels.astype(np.float64) - int(info.min), int(info.max) - int(info.min))
    return _grey8(pixels, data_range)


def _map_rgb(ssim_map):
    return colours_of(shown_map(np.asarray(ssim_map, np.float64)), DEFAULT_RANGE)


def _figure(side):
    """A thumbnail that opens its full-size image in the page's viewer."""
    thumb, full, caption = side
    return (f'<figure><img class="thumb" src="{thumb}" data-full="{full}" '
            f'alt="{html.escape(caption)}"><figcaption>{html.escape(caption)}</figcaption>'
            f'</figure>')


def _cell(value, psnr=False):
    """A value as the JSON output writes it (`psnr`: PSNR's, whose inf is "inf"); a missing
    one as a dash."""
    value = _finite(value, psnr)
    return "–" if value is None else html.escape(json.dumps(value))


def _settings_rows(settings, version):
    if settings.like is not None:
        window = "FFmpeg's ssim filter: 8x8 windows on a 4-pixel grid"
    elif settings.gaussian:
        window = f"{settings.win_size}x{settings.win_size} Gaussian, sigma {settings.sigma:g}"
    else:
        window = f"{settings.win_size}x{settings.win_size} uniform"
    metrics = ", ".join(metric.title for metric in asked(settings))
    if settings.ms:
        metrics += f" ({settings.scales} scales)"
    return [("metrics", metrics), ("window", window), ("K1, K2", f"{settings.k1:g}, "
                                                                  f"{settings.k2:g}"),
            ("planes", "each plane (--per-channel)" if settings.per_channel else
             "luma" if settings.luma else "as stored"),
            ("scaling", settings.scale or "none (sizes must match)"),
            ("korvane", version)]


def _table(rows):
    body = "".join(f"<tr><th>{html.escape(k)}</th><td>{html.escape(str(v))}</td></tr>"
                   for k, v in rows)
    return f'<table class="settings">{body}</table>'


def _page(title, header, body, bokeh_js=""):
    return (f'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
            f'<title>{html.escape(title)}</title><style>{PAGE_STYLE}</style>{bokeh_js}</head>'
            f'<body><h1>{html.escape(title)}</h1>{header}{body}'
            f'<dialog id="viewer"><img alt="full size"><p></p>'
            f'<form method="dialog"><button>close</button></form></dialog>'
            f'<script>{PAGE_SCRIPT}</script></body></html>\n')


def _write(path, text):
    with written(path) as file:
        file.write(text.encode("utf-8"))


class _Video:
    """What the page shows of one distorted video."""

    def __init__(self, number, summary, heading, series, worst, hint):
        self.number, self.summary, self.heading = number, summary, heading
        self.frames, self.times, self.columns = series
        self.worst, self.hint = worst, hint


class VideoReport:
    """The report of a run over videos: `add` each video compared, then `write`."""

    def __init__(self, path, settings, worst, version=""):
        self.path, self.settings, self.worst_count = path, settings, worst
        self.version = version
        self.videos: list[_Video] = []

    def add(self, summary, heading, series, frames_with_maps):
        """A video compared: its summary, the heading of its reference, its `series` (frames,
        times, {column: values}) and {frame: (ref plane, dist plane, map)} of its worst
        frames."""
        number = len(self.videos) + 1
        data_range = summary["data_range"]
        frames = series[0]
        worst = []
        for index in sorted(frames_with_maps, key=lambda i: self._value(series, i)):
            ref, dist, ssim_map = frames_with_maps[index]
            sides = [self._side(_grey8(ref, data_range), f"reference, frame {index}"),
                     self._side(_grey8(dist, data_range), f"distorted, frame {index}")]
            if ssim_map is not None:
                sides.append(self._side(_map_rgb(ssim_map), f"SSIM map, frame {index}"))
            position = int(np.searchsorted(frames, index))
            values = {key: float(series[2][key][position]) for key in _drawn(series[2])}
            worst.append((index, float(series[1][position]), values, sides))
        hint = (f"this page holds the maps of the {self.worst_count} worst frames; for frame "
                f"{{frame}}'s, run korvane-ssim again with --frames {{frame}}:{{next}} "
                f"--report FILE.html")
        self.videos.append(_Video(number, summary, heading, series, worst, hint))

    @staticmethod
    def _value(series, index):
        position = int(np.searchsorted(series[0], index))
        return float(next(iter(series[2].values()))[position])

    @staticmethod
    def _side(pixels, caption):
        return (_image_url(pixels, THUMB_SIDE), _image_url(pixels, FULL_SIDE), caption)

    def write(self):
        """The page, whole or not at all; raises OutputError."""
        from bokeh.embed import components

        figures, bodies = [], []
        if len(self.videos) > 1:
            figures.append(self._comparison())
        for video in self.videos:
            figures.extend(self._charts(video))
        script, divs = components(figures)
        divs = list(divs)
        if len(self.videos) > 1:
            bodies.append(f'<section id="all"><h2>All videos</h2>{divs.pop(0)}</section>')
        for video in self.videos:
            charts = "".join(divs.pop(0) for _ in self._chart_groups(video))
            bodies.append(self._section(video, charts))
        maps = {v.number: {str(i): sides[2][1] for i, _, _, sides in v.worst if len(sides) > 2}
                for v in self.videos}
        hints = {v.number: v.hint for v in self.videos}
        data = (f'<script id="korvane-maps" type="application/json">'
                f'{_json_script({"maps": maps, "hints": hints})}</script>')
        _write(self.path, _page("korvane-ssim report", self._header(), "".join(bodies) + data,
                                _bokeh_js() + script))

    def _header(self):
        pairs = "".join(
            f"<li>{html.escape(v.summary['distorted'])} against "
            f"{html.escape(v.summary['reference'])} ({html.escape(v.heading)}"
            f"{''.join('; ' + html.escape(n) for n in v.summary['notes'])})</li>"
            for v in self.videos)
        return (f'<header><h2>Compared</h2><ul class="compared">{pairs}</ul>'
                f'{_table(_settings_rows(self.settings, self.version))}</header>')

    def _chart_groups(self, video):
        """The columns of each chart: the metrics on SSIM's scale on one, each other (PSNR,
        in dB) on its own."""
        plotted = {m.key for m in METRICS if m.plotted}
        columns = _drawn(video.columns)
        shared = [k for k in columns if _metric_of(k) in plotted]
        groups = [shared] if shared else []
        for metric in METRICS:
            if metric.key not in plotted:
                own = [k for k in columns if _metric_of(k) == metric.key]
                if own:
                    groups.append(own)
        return groups

    def _charts(self, video):
        from bokeh.models import ColumnDataSource, CustomJS

        data = {"frame": video.frames.astype(np.int32), "time": video.times}
        data.update(video.columns)
        source = ColumnDataSource(data, name=f"video-{video.number}")
        source.selected.js_on_change("indices", CustomJS(
            args={"source": source, "video": video.number},
            code="korvaneShowFrame(video, source.data.frame[cb_obj.indices[0]], "
                 "cb_obj.indices.length);"))
        charts, x_range = [], None
        for keys in self._chart_groups(video):
            chart = _chart(source, keys, f"{video.summary['distorted']}", x_range)
            x_range = chart.x_range
            charts.append(chart)
        return charts

    def _comparison(self):
        from bokeh.models import ColumnDataSource

        chart, first = None, None
        for video in self.videos:
            data = {"frame": video.frames.astype(np.int32), "time": video.times}
            keys = [m.key for m in METRICS if m.plotted and m.key in video.columns]
            data.update({k: video.columns[k] for k in keys})
            source = ColumnDataSource(data, name=f"all-{video.number}")
            chart = _chart(source, keys, "every video", None, chart,
                           label=f" {video.summary['distorted']}")
            first = first or chart
        return first

    def _section(self, video, charts):
        summary = video.summary
        stats = self._statistics(summary)
        worst = "".join(
            f'<div class="worst" data-frame="{index}"><p>frame {index}, {time:.3f} s: '
            f'{html.escape(_values_text(values))}</p>{"".join(_figure(s) for s in sides)}</div>'
            for index, time, values, sides in video.worst)
        return (f'<section class="video" id="video-{video.number}">'
                f'<h2>{html.escape(summary["distorted"])}</h2>'
                f'<p>{summary["frames"]} frames compared against '
                f'{html.escape(summary["reference"])}</p>{charts}'
                f'<div class="frame-map" id="map-{video.number}">Click a point of the chart to '
                f'see its frame\'s SSIM map.</div>'
                f'<h3>Pooled statistics</h3>{stats}'
                f'<h3>Worst frames</h3><div class="worst-frames">{worst}</div></section>')

    @staticmethod
    def _statistics(summary):
        rows = []
        for metric in METRICS:
            if metric.key not in summary:
                continue
            rows.append((_TITLES[metric.key], metric.key, summary[metric.key]))
            for plane, stats in enumerate(summary.get(f"{metric.key}_per_channel") or ()):
                rows.append((f"{_TITLES[metric.key]} {PLANE_NAMES[plane]}",
                             f"{metric.key}_per_channel.{plane}", stats))
            if f"{metric.key}_all" in summary:
                rows.append((f"{_TITLES[metric.key]} all", f"{metric.key}_all",
                             summary[f"{metric.key}_all"]))
        # PSNR has statistics of its own ("of_mean_mse"): a column empty for the others.
        keys = list(dict.fromkeys(k for _, _, stats in rows for k in stats))
        head = "".join(f"<th>{html.escape(k)}</th>" for k in keys)
        body = "".join(
            f'<tr data-key="{key}"><th>{html.escape(title)}</th>'
            + "".join(f'<td data-stat="{k}">{_cell(stats[k], key.startswith("psnr"))}</td>'
                      if k in stats else "<td></td>" for k in keys) + "</tr>"
            for title, key, stats in rows)
        return f'<table class="pooled"><tr><th></th>{head}</tr>{body}</table>'


def _drawn(columns):
    """The columns a video's charts draw: per plane, the headline value is the Y plane's."""
    return [k for k in columns if not (k in _TITLES and f"{k}_0" in columns)]


def _metric_of(column):
    """The metric of a column: "ssim" of "ssim", "ssim_0", "ssim_all"."""
    for metric in sorted(_TITLES, key=len, reverse=True):
        if column == metric or column.startswith(metric + "_"):
            return metric
    return column


def _series_title(column):
    metric = _metric_of(column)
    rest = column[len(metric) + 1:]
    if not rest:
        return _TITLES[metric]
    return f"{_TITLES[metric]} {'all' if rest == 'all' else PLANE_NAMES[int(rest)]}"


def _values_text(values):
    return ", ".join(f"{_series_title(k)} {v:.6f}" for k, v in values.items())


def _chart(source, keys, title, x_range, into=None, label=""):
    """A chart of `keys` of `source` over the frames (or more series `into` an existing
    one): a line and a point per frame, hover for the frame's time and values, a click on
    the legend to hide a series."""
    from bokeh.models import HoverTool, TapTool
    from bokeh.palettes import Category10_10
    from bokeh.plotting import figure

    chart = into
    if chart is None:
        options = {"x_range": x_range} if x_range is not None else {}
        chart = figure(height=_CHART_HEIGHT, sizing_mode="stretch_width", title=title,
                       x_axis_label="frame", y_axis_label=_axis_label(keys),
                       tools="xpan,xwheel_zoom,xbox_zoom,reset,save",
                       active_scroll="xwheel_zoom", **options)
    points = []
    for key in keys:
        colour = Category10_10[len(chart.renderers) // 2 % len(Category10_10)]
        name = _series_title(key) + label
        chart.line("frame", key, source=source, color=colour, legend_label=name)
        points.append(chart.scatter("frame", key, source=source, color=colour, size=4,
                                    legend_label=name, name=f"points {name}"))
    if into is None:
        # Beside the chart, where it hides no point.
        chart.add_layout(chart.legend[0], "right")
    chart.legend.click_policy = "hide"
    tips = [("frame", "@frame"), ("time", "@time{0.000} s")]
    tips += [(_series_title(k) + label, f"@{{{k}}}{{0.000000}}") for k in keys]
    chart.add_tools(HoverTool(renderers=points[:1], tooltips=tips, mode="vline"),
                    TapTool(renderers=points))
    return chart


def _axis_label(keys):
    return " / ".join(dict.fromkeys(_TITLES[_metric_of(k)] + (" (dB)" if _metric_of(k) == "psnr"
                                                               else "") for k in keys))


def _json_script(document):
    # Inside <script>, "</" would end the element.
    return json.dumps(document).replace("</", "<\\/")


def _bokeh_js():
    """Bokeh's own script, inlined: the page loads nothing."""
    from bokeh.resources import Resources

    return Resources(mode="inline", components=["bokeh"]).render_js()


class ImageReport:
    """The report of a run over pairs of images: `add` each pair, then `write`."""

    def __init__(self, path, settings, metrics, heading=None, version=""):
        self.path, self.settings, self.metrics = path, settings, metrics
        self.heading, self.version = heading, version
        self.pairs: list[tuple] = []

    def add(self, row, pixels, ssim_map):
        """A pair in the order of the run: its row, the distorted image's pixels and its SSIM
        map (None for a pair that could not be compared)."""
        sides = []
        if row.get("error") is None and pixels is not None:
            sides.append(_batch_side(_display8(pixels, row["data_range"]),
                                     f"{row['distorted']}"))
            if ssim_map is not None:
                sides.append(_batch_side(_map_rgb(ssim_map), f"SSIM map of {row['distorted']}"))
        self.pairs.append((len(self.pairs) + 1, row, sides))

    def write(self):
        columns = [("#", "number"), ("distorted", "text"), ("reference", "text")]
        columns += [(m.title, "number") for m in self.metrics]
        head = "".join(f'<th data-type="{kind}" tabindex="0">{html.escape(name)}</th>'
                       for name, kind in columns) + "<th>distorted</th><th>SSIM map</th>"
        body = "".join(self._row(*pair) for pair in self.pairs)
        compared = (f"<p>{html.escape(self.heading)}</p>" if self.heading else "")
        header = (f"<header><h2>Compared</h2>{compared}<p>{len(self.pairs)} pairs</p>"
                  f"{_table(_settings_rows(self.settings, self.version))}</header>")
        table = (f'<p>Click a column\'s heading to sort by it.</p>'
                 f'<table class="pairs sortable"><thead><tr>{head}</tr></thead>'
                 f'<tbody>{body}</tbody></table>')
        _write(self.path, _page("korvane-ssim report", header, table))

    def _row(self, number, row, sides):
        cells = [f'<td data-value="{number}">{number}</td>',
                 f"<td>{html.escape(row['distorted'])}</td>",
                 f"<td>{html.escape(row['reference'])}</td>"]
        for metric in self.metrics:
            value = row.get(metric.key) if row.get("error") is None else None
            psnr = metric.key == "psnr"
            sort = "" if value is None else json.dumps(_finite(value, psnr))
            cells.append(f'<td data-value="{html.escape(sort)}" data-key="{metric.key}">'
                         f'{_cell(value, psnr)}</td>')
        if row.get("error") is not None:
            cells.append(f'<td colspan="2" class="error">{html.escape(row["error"])}</td>')
        else:
            cells += [f"<td>{_figure(side)}</td>" for side in sides]
            cells += ["<td></td>"] * (2 - len(sides))
        return f"<tr>{''.join(cells)}</tr>"


def _batch_side(pixels, caption):
    return (_image_url(pixels, THUMB_SIDE), _image_url(pixels, FULL_SIDE), caption)
