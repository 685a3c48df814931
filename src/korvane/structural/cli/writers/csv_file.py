"""Results as CSV: a header line, then one line per pair (or per frame of a video) as soon as
it is computed.

Numbers are written as numbers (integers for sizes, full precision for values); a value that
does not exist (a failed pair, NaN) is an empty cell, an infinite dB value "inf". With
per-channel values each pair has one line per channel after its line for all channels, whose
`channel` cell is empty.
"""

import csv
import math
import sys

from ..rows import PLANE_NAMES, STATISTICS, asked, decibels, percentile_keys
from ..terminal import inert
from .pooled_text import pooled_lines


def _with_db(metrics, db):
    for metric in metrics:
        yield metric.key
        if db and metric.has_db:
            yield f"{metric.key}_db"


class CsvWriter:
    def __init__(self, out, settings, db=False):
        self.out, self.per_channel, self.db = out, settings.per_channel, db
        metrics = asked(settings)
        self.metrics = [metric.key for metric in metrics]
        self.fields = ["reference", "distorted", *(["channel"] if self.per_channel else []),
                       "width", "height", "channels", "mode", "data_range",
                       *_with_db(metrics, db), "note", "error"]
        self.writer = csv.writer(out, lineterminator="\n")

    def begin(self):
        self._write(self.fields)

    def row(self, job, row):
        self._write(self._cells(row))
        if self.per_channel and f"{self.metrics[0]}_per_channel" in row:
            per_channel = zip(*(row[f"{metric}_per_channel"] for metric in self.metrics))
            for channel, values in enumerate(per_channel):
                self._write(self._cells(dict(row, channel=channel,
                                             **dict(zip(self.metrics, values)))))

    def _cells(self, row):
        cells = dict(row)
        for metric in self.metrics:
            cells[f"{metric}_db"] = decibels(row[metric])
        return [_cell(cells.get(field)) for field in self.fields]

    def end(self, summary):
        """CSV lines all have the same columns, so the summary is not written here."""

    def _write(self, cells):
        self.writer.writerow(cells)
        self.out.flush()


def _cell(value):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return ""
    return repr(value) if isinstance(value, float) else value


class VideoCsvWriter:
    """One line per frame: the videos, the frame's index and time stamp in seconds, its values
    (with `per_channel` a column per metric and plane: ssim_y, ssim_u, ssim_v, ssim_all ...)
    and an error cell, filled on the line of a video that could not be compared (or that
    failed on the way). The pooled statistics of each video go to stderr, as the table shows
    them, so that the lines stay uniform. With `summary_only`, one line per video instead:
    its frames and pooled statistics (ssim_mean, ssim_min, ssim_min_frame ...)."""

    def __init__(self, out, settings, summary_out=None, db=False, summary_only=False):
        self.out, self.per_channel = out, settings.per_channel
        self.db, self.summary_only = db, summary_only
        self.summary_out = summary_out or sys.stderr
        self.metrics, self.settings = asked(settings), settings
        self.stats = (*STATISTICS, *percentile_keys(settings.percentiles))
        self.keys = keys = [metric.key for metric in self.metrics]
        planes = [f"{key}_{name.lower()}" for key in keys for name in (*PLANE_NAMES, "All")]
        if summary_only:
            self.fields = ["reference", "distorted", "frames",
                           *(f"{m.key}_{stat}" for m in self.metrics
                             for stat in (*self.stats, *m.pooled_extras)), "error"]
        else:
            self.fields = ["reference", "distorted", "frame", "time",
                           *_with_db(self.metrics, db),
                           *(planes if self.per_channel else []), "error"]
        self.writer = csv.writer(out, lineterminator="\n")

    def begin(self):
        self._write(self.fields)

    def video(self, job, heading, notes=(), planes=3):
        """A video's lines name it; it has no heading line."""

    def frame(self, job, row):
        if self.summary_only:
            return
        cells = dict(row)
        for key in self.keys:
            cells[f"{key}_db"] = decibels(row[key])
            if self.per_channel:
                values = [*row[f"{key}_per_channel"], row.get(f"{key}_all")]
                for name, value in zip((*PLANE_NAMES, "All"), values):
                    cells[f"{key}_{name.lower()}"] = value
        self._write([_cell(cells.get(field)) for field in self.fields])

    def video_end(self, job, summary):
        if self.summary_only:
            cells = {"reference": job.reference, "distorted": job.distorted,
                     "frames": summary["frames"], "error": summary["error"]}
            for metric in self.metrics:
                for stat in (*self.stats, *metric.pooled_extras):
                    cells[f"{metric.key}_{stat}"] = summary[metric.key][stat]
            self._write([_cell(cells.get(field)) for field in self.fields])
            return
        if summary["error"]:
            self.video_failed(job, None, summary["error"])
        for line in pooled_lines(summary, self.metrics, self.per_channel,
                                 self.settings.percentiles):
            print(inert(line), file=self.summary_out, flush=True)

    def video_failed(self, job, heading, error):
        cells = {"reference": job.reference, "distorted": job.distorted, "error": error}
        if self.summary_only:
            cells["frames"] = 0
        self._write([_cell(cells.get(field)) for field in self.fields])

    def end(self, summary):
        """Nothing closes the lines."""

    def _write(self, cells):
        self.writer.writerow(cells)
        self.out.flush()
