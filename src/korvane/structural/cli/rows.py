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
# --percentiles without a list: the low tail QA looks at, and the median.
PERCENTILES = (1.0, 5.0, 10.0, 25.0, 50.0)


def percentile_keys(percentiles):
    """The pooled statistics' keys of percentiles: "p1", "p5", "p99.9" ..."""
    return tuple(f"p{p:g}" for p in percentiles)


@dataclasses.dataclass(frozen=True)
class Metric:
    """A metric as rows and writers name it: its key, its title, the setting that asks for
    it, whether --db gives its value in dB (PSNR is in dB), the
    pooled statistics of a video it has beside STATISTICS, and whether plots draw it (on
    their axis of SSIM, where PSNR in dB has no place)."""

    key: str
    title: str
    setting: str
    has_db: bool = True
    pooled_extras: tuple[str, ...] = ()
    plotted: bool = True


# PSNR's "of_mean_mse" is FFmpeg's pooled PSNR, that of the frames' mean MSE.
METRICS = (Metric("ssim", "SSIM", setting="ssim"), Metric("ms_ssim", "MS-SSIM", setting="ms"),
           Metric("psnr", "PSNR", setting="psnr", has_db=False,
                  pooled_extras=("of_mean_mse",), plotted=False))


def asked(settings):
    """The metrics a run asked for, in the order the outputs show them."""
    return tuple(metric for metric in METRICS if getattr(settings, metric.setting))


def psnr_of(mse, data_range):
    """PSNR in dB of a mean squared error, 10 log10(L**2 / MSE); inf for an MSE of 0."""
    return math.inf if mse == 0 else 10.0 * math.log10(data_range**2 / mse)


def mse_of(psnr, data_range):
    """The mean squared error a PSNR in dB comes from; 0 for inf."""
    return 0.0 if psnr == math.inf else data_range**2 / 10.0 ** (psnr / 10.0)


def decibels(value):
    """SSIM in dB as FFmpeg prints it: -10 log10(1 - value); inf from 1 up."""
    if value is None or math.isnan(value):
        return math.nan
    return math.inf if value >= 1.0 else -10.0 * math.log10(1.0 - value)
