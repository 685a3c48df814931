"""The pooled statistics of a video as lines of text, under the frames of a table or on their
own beside a CSV file's rows."""

from ..rows import PLANE_NAMES, percentile_keys


def pooled_lines(summary, metrics, per_channel, percentiles=()):
    """The pooled statistics of a video as lines of text: how many frames, how fast, then a
    line per metric (and per plane, and their combination "All"), each followed by one of
    its `percentiles` when asked for."""
    keys = percentile_keys(percentiles)
    frames, seconds = summary["frames"], summary["seconds"]
    rate = summary["frames_per_second"]
    speed = f", {rate:.1f} frames/s" if rate else ""
    lines = [f"{summary['distorted']}: {frames} frame{'s' if frames != 1 else ''} compared in "
             f"{seconds:.2f} s{speed}"]
    if not frames:
        return lines
    lines.append(f"{'pooled':<10}{'mean':>9}  {'min':>9}  {'at frame':>8}  {'max':>9}  "
                 f"{'at frame':>8}  {'std':>9}  {'harmonic mean':>13}")
    for metric in metrics:
        title, key = metric.title, metric.key
        rows = [(title, summary[key])]
        if per_channel:
            rows += [(f"{title} {name}", stats) for name, stats in
                     zip(PLANE_NAMES, summary[f"{key}_per_channel"])]
            if f"{key}_all" in summary:
                rows.append((f"{title} All", summary[f"{key}_all"]))
        for label, stats in rows:
            if stats["mean"] is None:
                lines.append(f"{label:<10}{'nan':>9}")
                continue
            lines.append(f"{label:<10}{stats['mean']:9.6f}  {stats['min']:9.6f}  "
                         f"{stats['min_frame']:>8}  {stats['max']:9.6f}  "
                         f"{stats['max_frame']:>8}  {stats['std']:9.6f}  "
                         f"{stats['harmonic_mean']:13.6f}")
            if keys:
                lines.append(f"{label:<10}percentiles: " + "  ".join(
                    f"{key} {stats[key]:.6f}" for key in keys))
        lines += _extras(metric, rows)
    nan = summary[metrics[0].key].get("nan")
    if nan:
        lines.append(f"({nan} frame{'s' if nan != 1 else ''} scored NaN and are left out)")
    return lines


def _extras(metric, rows):
    """The line of a metric's pooled values beside the statistics: PSNR's FFmpeg's pooled
    PSNR, named apart from the mean of the frames' PSNR."""
    if "of_mean_mse" not in metric.pooled_extras or rows[0][1]["of_mean_mse"] is None:
        return []
    # With the planes, the headline value is the Y plane's and is not repeated.
    planes = "  ".join(f"{label.removeprefix(metric.title).strip() or metric.title} "
                       f"{stats['of_mean_mse']:.6f}" for label, stats in rows[len(rows) > 1:])
    return [f"{metric.title} of the frames' mean MSE (FFmpeg's average): {planes}"]
