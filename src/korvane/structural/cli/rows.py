"""What the rows of results hold, for the scorers that make them and the writers that write
them: the table of metrics, the names of the planes, the pooled statistics of a video, and
values in dB.

A row holds each metric's value under the metric's key ("ssim"), with per-channel values its
planes' values ("ssim_per_channel") and, for a video of several planes, their combination
("ssim_all"); the writers go through the metrics a run asked for, so that a metric is added
here and in its scorer.
"""

import dataclasses
import math

PLANE_NAMES = ("Y", "U", "V")
STATISTICS = ("mean", "min", "min_frame", "max", "max_frame", "std", "harmonic_mean")


@dataclasses.dataclass(frozen=True)
class Metric:
    """A metric as rows and writers name it: its key, its title, and the setting that asks
    for it (None: always computed)."""

    key: str
    title: str
    setting: str | None = None


METRICS = (Metric("ssim", "SSIM"), Metric("ms_ssim", "MS-SSIM", setting="ms"))


def asked(settings):
    """The metrics a run asked for, in the order the outputs show them."""
    return tuple(metric for metric in METRICS
                 if metric.setting is None or getattr(settings, metric.setting))


def decibels(value):
    """SSIM in dB as FFmpeg prints it: -10 log10(1 - value); inf from 1 up."""
    if value is None or math.isnan(value):
        return math.nan
    return math.inf if value >= 1.0 else -10.0 * math.log10(1.0 - value)
