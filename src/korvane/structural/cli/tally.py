"""The tally of a run over pairs of images: what it has done so far, and its summary."""

import math

from .rows import percentile_keys


class Tally:
    """What the run has done so far, and its summary: the mean and least of the values
    compared, and their `percentiles` (nearest rank: each one a pair's value), those that are
    NaN (images holding NaN) counted apart."""

    def __init__(self, total, metrics, percentiles=()):
        self.total, self.failed, self.nan, self.compared = total, 0, 0, 0
        self.percentiles = percentiles
        self.values: dict[str, list[float]] = {metric.key: [] for metric in metrics}
        self.labels, self.numbers = [], []  # of the pairs compared with a number

    def add(self, number, job, row):
        if row["error"] is not None:
            self.failed += 1
            return
        self.compared += 1
        if any(math.isnan(row[metric]) for metric in self.values):
            self.nan += 1
            return
        self.labels.append(job.label)
        self.numbers.append(number)
        for metric, values in self.values.items():
            values.append(row[metric])

    def done(self):
        return self.failed + self.compared

    def summary(self, interrupted):
        summary = {"pairs": self.total, "compared": self.compared, "failed": self.failed}
        if self.nan:
            summary["nan"] = self.nan
        for metric, values in self.values.items():
            summary[f"{metric}_mean"] = math.fsum(values) / len(values) if values else None
            summary[f"{metric}_min"] = min(values) if values else None
            ordered = sorted(values)
            for key, p in zip(percentile_keys(self.percentiles), self.percentiles):
                rank = max(math.ceil(p / 100 * len(ordered)) - 1, 0)
                summary[f"{metric}_{key}"] = ordered[rank] if ordered else None
        if interrupted:
            summary["interrupted"] = True
        return summary
