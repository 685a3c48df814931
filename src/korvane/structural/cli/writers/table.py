"""Results as a text table: a heading, then one line per pair (or per frame of a video) as
soon as it is computed, a mean line (and percentiles) under the pairs of images; for a
video, its pooled statistics after its frames."""

from ..rows import PLANE_NAMES, asked, decibels, percentile_keys
from ..terminal import inert
from .pooled_text import pooled_lines

_VALUE = 9  # the width of a value's column
_DB = 8  # the width of a value in dB


def _value(value):
    return f"{value:{_VALUE}.6f}"


def _value_columns(metrics, db):
    return "".join(f"  {metric.title:>{_VALUE}}"
                   + (f"  {'dB':>{_DB}}" if db and metric.has_db else "")
                   for metric in metrics)


def _values(row, metrics, db):
    text = ""
    for metric in metrics:
        text += f"  {_value(row[metric.key])}"
        if db and metric.has_db:
            text += f"  {decibels(row[metric.key]):{_DB}.3f}"
    return text


class TableWriter:
    """Rows named by their distorted file (under a reference's heading), by their relative
    path (two directories), or by both files (`pairs`); the widths come from all the jobs."""

    def __init__(self, out, jobs, settings, heading=None, pairs=False, db=False):
        self.out, self.heading, self.pairs, self.db = out, heading, pairs, db
        self.metrics = asked(settings)
        self.per_channel = settings.per_channel
        self.percentiles = percentile_keys(settings.percentiles)
        self.total = len(jobs)
        if pairs:
            titles: tuple[str, ...] = ("reference", "distorted")
        else:
            titles = ("distorted" if heading else "file",)
        texts = [self._names(job) for job in jobs]
        self.widths = [max(len(title), *(len(t[i]) for t in texts)) if texts else len(title)
                       for i, title in enumerate(titles)]
        self.titles = titles

    def begin(self):
        if self.heading:
            self._print(self.heading)
        per_channel = "  per channel" if self.per_channel else ""
        self._print(self._labels(self.titles) + _value_columns(self.metrics, self.db)
                    + per_channel)

    def row(self, job, row):
        labels = self._labels(self._names(job))
        if row["error"] is not None:
            # The reason starts where the values do.
            self._print(f"{labels}  error: {row['error']}")
            return
        text = labels + _values(row, self.metrics, self.db)
        if self.per_channel:
            for metric in self.metrics:
                values = row.get(f"{metric.key}_per_channel")
                if values:
                    text += "  " + " ".join(f"{v:.6f}" for v in values)
        if row.get("note"):
            text += f"  ({row['note']})"
        self._print(text)

    def end(self, summary):
        """Under two or more pairs, the mean of the values compared (NaN values apart)."""
        if self.total < 2 or not summary["compared"]:
            return
        means = {m.key: summary[f"{m.key}_mean"] for m in self.metrics}
        if any(value is None for value in means.values()):
            return
        label = self._labels(("mean",) + ("",) * (len(self.titles) - 1))
        line = label + _values(means, self.metrics, self.db)
        counted = summary["compared"] - summary.get("nan", 0)
        line += f"  (of {counted} pair{'s' if counted != 1 else ''})"
        self._print(line)
        for metric in self.metrics if self.percentiles else ():
            self._print(f"{metric.title} percentiles of the pairs: " + "  ".join(
                f"{key} {summary[f'{metric.key}_{key}']:.6f}" for key in self.percentiles))

    def _names(self, job):
        return tuple(map(inert, (job.reference, job.distorted) if self.pairs else (job.label,)))

    def _labels(self, texts):
        return "  ".join(text.ljust(width) for text, width in zip(texts, self.widths))

    def _print(self, line):
        print(inert(line.rstrip()), file=self.out, flush=True)


class VideoTableWriter:
    """A block per video: the reference (when it changes) and the distorted video, a line per
    frame with its index and time stamp in seconds (none with `summary_only`), then the
    pooled statistics."""

    def __init__(self, out, settings, db=False, summary_only=False):
        self.out, self.per_channel = out, settings.per_channel
        self.db, self.summary_only = db, summary_only
        self.metrics = asked(settings)
        self.percentiles = settings.percentiles
        self.reference = None
        self.planes: tuple[str, ...] = PLANE_NAMES

    def begin(self):
        """The heading of each video comes with the video."""

    def video(self, job, heading, notes=(), planes=3):
        self._reference(job, heading)
        self.planes = PLANE_NAMES[:planes] + (("All",) if planes > 1 else ())
        shown = f" ({'; '.join(notes)})" if notes else ""
        self._print(f"distorted {job.distorted}{shown}")
        if self.summary_only:
            return
        titles = f"{'frame':>7}  {'time':>9}" + _value_columns(self.metrics, self.db)
        if self.per_channel:
            titles += "".join(f"  {label:>{width}}" for label, width in self._plane_columns())
        self._print(titles)

    def frame(self, job, row):
        if self.summary_only:
            return
        text = f"{row['frame']:>7}  {row['time']:>9.3f}" + _values(row, self.metrics, self.db)
        if self.per_channel:
            values = [v for m in self.metrics for v in
                      [*row[f"{m.key}_per_channel"], *([row[f"{m.key}_all"]]
                                                       if f"{m.key}_all" in row else [])]]
            text += "".join(f"  {value:{width}.6f}" for value, (_, width)
                            in zip(values, self._plane_columns()))
        self._print(text)

    def _plane_columns(self):
        """A column per metric and plane (and All), each under its own label."""
        labels = [f"{m.title} {plane}" for m in self.metrics for plane in self.planes]
        return [(label, max(_VALUE, len(label))) for label in labels]

    def video_end(self, job, summary):
        for line in pooled_lines(summary, self.metrics, self.per_channel, self.percentiles):
            self._print(line)
        if summary["error"]:
            self._print(f"{job.distorted}: error: {summary['error']}")
        self._print("")

    def video_failed(self, job, heading, error):
        self._reference(job, heading)
        self._print(f"distorted {job.distorted}  error: {error}")
        self._print("")

    def end(self, summary):
        """The table has no closing lines; the command reports failures on stderr."""

    def _reference(self, job, heading):
        if job.reference != self.reference:
            self.reference = job.reference
            self._print(f"reference {job.reference}" + (f" ({heading})" if heading else ""))

    def _print(self, line):
        # A name with a line break cannot put a forged line into the table.
        print(inert(line.rstrip()), file=self.out, flush=True)
