"""Results as CSV: a header line, then one line per pair as soon as it is computed.

Numbers are written as numbers (integers for sizes, full precision for values); a value that
does not exist (a failed pair, NaN) is an empty cell. With per-channel values each pair has one
line per channel after its line for all channels, whose `channel` cell is empty.
"""

import csv
import math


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
