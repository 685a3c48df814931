"""Results as CSV: a header line, then one line per pair (or per frame of a video) as soon as
it is computed.

Numbers are written as numbers (integers for sizes, full precision for values); a value that
does not exist (a failed pair, NaN) is an empty cell. With per-channel values each pair has one
line per channel after its line for all channels, whose `channel` cell is empty.
"""

import csv
import math
import sys

from ._video_readers import PLANE_NAMES


class CsvWriter:
    def __init__(self, out, settings):
        self.out, self.per_channel = out, settings.per_channel
        self.metrics = ["ssim", "ms_ssim"] if settings.ms else ["ssim"]
        self.fields = ["reference", "distorted", *(["channel"] if self.per_channel else []),
                       "width", "height", "channels", "mode", "data_range", *self.metrics,
                       "error"]
        self.writer = csv.writer(out, lineterminator="\n")

    def begin(self):
        self._write(self.fields)

    def row(self, job, row):
        self._write([_cell(row.get(field)) for field in self.fields])
        if self.per_channel and "ssim_per_channel" in row:
            per_channel = zip(*(row[f"{metric}_per_channel"] for metric in self.metrics))
            for channel, values in enumerate(per_channel):
                cells = dict(row, channel=channel, **dict(zip(self.metrics, values)))
                self._write([_cell(cells.get(field)) for field in self.fields])

    def end(self, summary):
        """CSV lines all have the same columns, so the summary is not written here."""

    def _write(self, cells):
        self.writer.writerow(cells)
        self.out.flush()


def _cell(value):
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return ""
    return repr(value) if isinstance(value, float) else value


class VideoCsvWriter:
    """One line per frame: the videos, the frame's index and time stamp in seconds, its values
    (with `per_channel` a column per metric and plane: ssim_y, ssim_u, ssim_v ...) and an error
    cell, filled on the one line of a video that could not be compared. The pooled statistics
    of each video go to stderr, as the table shows them, so that the lines stay uniform."""

    def __init__(self, out, settings, summary_out=None):
        self.out, self.per_channel = out, settings.per_channel
        self.summary_out = summary_out or sys.stderr
        self.metrics = [("SSIM", "ssim"), ("MS-SSIM", "ms_ssim")][:2 if settings.ms else 1]
        planes = [f"{key}_{name.lower()}" for _, key in self.metrics for name in PLANE_NAMES]
        self.fields = ["reference", "distorted", "frame", "time",
                       *(key for _, key in self.metrics),
                       *(planes if self.per_channel else []), "error"]
        self.writer = csv.writer(out, lineterminator="\n")

    def begin(self):
        self._write(self.fields)

    def video(self, job, heading):
        """A video's lines name it; it has no heading line."""

    def frame(self, job, row):
        cells = dict(row)
        if self.per_channel:
            for _, key in self.metrics:
                for name, value in zip(PLANE_NAMES, row[f"{key}_per_channel"]):
                    cells[f"{key}_{name.lower()}"] = value
        self._write([_cell(cells.get(field)) for field in self.fields])

    def video_end(self, job, summary):
        from ._table_writer import pooled_lines

        for line in pooled_lines(summary, self.metrics, self.per_channel):
            print(line, file=self.summary_out, flush=True)

    def video_failed(self, job, heading, error):
        cells = {"reference": job.reference, "distorted": job.distorted, "error": error}
        self._write([_cell(cells.get(field)) for field in self.fields])

    def end(self, summary):
        """Nothing closes the lines."""

    def _write(self, cells):
        self.writer.writerow(cells)
        self.out.flush()
