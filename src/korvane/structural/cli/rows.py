"""What the rows of results hold, for the scorers that make them and the writers that write
them: the names of the planes, the pooled statistics of a video, and values in dB."""

import math

PLANE_NAMES = ("Y", "U", "V")
STATISTICS = ("mean", "min", "min_frame", "max", "max_frame", "std", "harmonic_mean")


def decibels(value):
    """SSIM in dB as FFmpeg prints it: -10 log10(1 - value); inf from 1 up."""
    if value is None or math.isnan(value):
        return math.nan
    return math.inf if value >= 1.0 else -10.0 * math.log10(1.0 - value)
