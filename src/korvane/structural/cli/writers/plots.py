"""Results as a picture (matplotlib, Agg): the per-frame curves of videos, or the values of the
pairs of a batch, each with its mean marked."""

from ..rows import METRICS

SUFFIXES = (".png", ".svg", ".pdf")
TITLES = {metric.key: metric.title for metric in METRICS if metric.plotted}
_SIZE = (10, 4.8)
_DPI = 110
_MOST_NAMED_PAIRS = 40  # beyond this many pairs the axis counts them instead of naming them


def matplotlib_available():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")  # files only: no display is needed or touched
    from matplotlib import pyplot

    return pyplot


def plot_videos(path, videos):
    """One curve per metric and video over the frame index, a dashed line at each mean.

    videos: (name, (frame indices, {metric: values}), summary) for each video compared.
    """
    pyplot = _pyplot()
    figure, axes = pyplot.subplots(figsize=_SIZE, dpi=_DPI, layout="constrained")
    low = 1.0
    for name, (frames, curves), summary in videos:
        for metric, values in curves.items():
            if metric not in TITLES:
                continue
            label = TITLES[metric] + (f" {name}" if len(videos) > 1 else "")
            marker = "." if len(frames) <= 60 else None
            line, = axes.plot(frames, values, marker=marker, linewidth=1.2, label=label)
            mean = summary[metric]["mean"]
            axes.axhline(mean, color=line.get_color(), linestyle="--", linewidth=1.0,
                         label=f"mean {TITLES[metric]} {mean:.4f}")
            low = min(low, float(values.min()))
    axes.set_xlabel("frame")
    axes.set_ylabel(_axis_label(key for _, (_, curves), _ in videos for key in curves))
    if len(videos) == 1:
        axes.set_title(f"{videos[0][0]} against {videos[0][2]['reference']}")
    _value_axis(axes, low)
    _legend(axes)
    axes.grid(True, alpha=0.3)
    _save(pyplot, figure, path)


def plot_pairs(path, numbers, labels, values):
    """A point per compared pair and metric, named by its file and placed at the pair's number
    (from 1, as {index} counts them), a dashed line at each mean.

    values: {metric: [value of each pair]} in the order of `labels` and `numbers`.
    """
    pyplot = _pyplot()
    figure, axes = pyplot.subplots(figsize=_SIZE, dpi=_DPI, layout="constrained")
    positions = list(numbers)
    low = 1.0
    for metric, series in values.items():
        if not series or metric not in TITLES:
            continue
        points, = axes.plot(positions, series, marker="o", linestyle="none",
                            label=TITLES[metric])
        mean = sum(series) / len(series)
        axes.axhline(mean, color=points.get_color(), linestyle="--", linewidth=1.0,
                     label=f"mean {TITLES[metric]} {mean:.4f}")
        low = min(low, min(series))
    if len(labels) <= _MOST_NAMED_PAIRS:
        axes.set_xticks(list(positions), labels, rotation=30 if len(labels) > 4 else 0,
                        ha="right" if len(labels) > 4 else "center", fontsize="small")
        axes.set_xlabel("distorted file")
    else:
        axes.set_xlabel("pair number")
    axes.set_ylabel(_axis_label(values))
    axes.set_title("each distorted file against its reference")
    _value_axis(axes, low)
    _legend(axes)
    axes.grid(True, axis="y", alpha=0.3)
    _save(pyplot, figure, path)


def _axis_label(keys):
    """The titles of the metrics drawn, in the order of the table of metrics."""
    drawn = set(keys)
    return ", ".join(title for key, title in TITLES.items() if key in drawn) or "SSIM"


def _legend(axes):
    # Beside the axes, where it hides no value.
    axes.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small")


def _value_axis(axes, low):
    # Values near 1 are the usual case: the axis shows them spread, down to the lowest one.
    bottom = min(0.9, low - 0.08 * (1.0 - low) - 0.01)
    axes.set_ylim(max(bottom, -1.0), 1.005)


def _save(pyplot, figure, path):
    """The figure written whole under `path`, or not at all."""
    from ..output_files import written

    try:
        with written(path) as file:
            figure.savefig(file, format=path.rsplit(".", 1)[-1].lower())
    finally:
        pyplot.close(figure)
