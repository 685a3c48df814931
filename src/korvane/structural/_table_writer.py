"""Results as a text table: a heading, then one line per pair (or per frame of a video) as
soon as it is computed; for a video, its pooled statistics after its frames."""

from ._video_readers import PLANE_NAMES

METRICS = (("SSIM", "ssim"), ("MS-SSIM", "ms_ssim"))


class TableWriter:
    """Rows named by their distorted file (under a reference's heading), by their relative
    path (two directories), or by both files (`pairs`); the widths come from all the jobs."""

    def __init__(self, out, jobs, settings, heading=None, pairs=False):
        self.out, self.heading, self.pairs = out, heading, pairs
        self.metrics = [m for m in METRICS if m[1] != "ms_ssim" or settings.ms]
        self.per_channel = settings.per_channel
        if pairs:
            titles = ("reference", "distorted")
            texts = [(job.reference, job.distorted) for job in jobs]
        else:
            titles = ("distorted" if heading else "file",)
            texts = [(job.label,) for job in jobs]
        self.widths = [max(len(title), *(len(t[i]) for t in texts)) if texts else len(title)
                       for i, title in enumerate(titles)]
        self.titles = titles

    def begin(self):
        if self.heading:
            self._print(self.heading)
        metrics = "".join(f"  {title:>9}" for title, _ in self.metrics)
        per_channel = "  per channel" if self.per_channel else ""
        self._print(self._labels(self.titles) + metrics + per_channel)

    def row(self, job, row):
        labels = self._labels((job.reference, job.distorted) if self.pairs else (job.label,))
        if row["error"] is not None:
            self._print(f"{labels}  error: {row['error']}")
            return
        text = labels + "".join(f"  {row[key]:9.6f}" for _, key in self.metrics)
        if self.per_channel:
            for _, key in self.metrics:
                values = row.get(f"{key}_per_channel")
                if values:
                    text += "  " + " ".join(f"{v:.6f}" for v in values)
        self._print(text)

    def end(self, summary):
        """The table has no closing lines; the command reports failures on stderr."""

    def _labels(self, texts):
        return "  ".join(text.ljust(width) for text, width in zip(texts, self.widths))

    def _print(self, line):
        print(line.rstrip(), file=self.out, flush=True)


class VideoTableWriter:
    """A block per video: the reference (when it changes) and the distorted video, a line per
    frame with its index and time stamp in seconds, then the pooled statistics."""

    def __init__(self, out, settings):
        self.out, self.per_channel = out, settings.per_channel
        self.metrics = [m for m in METRICS if m[1] != "ms_ssim" or settings.ms]
        self.reference = None

    def begin(self):
        """The heading of each video comes with the video."""

    def video(self, job, heading):
        self._reference(job, heading)
        self._print(f"distorted {job.distorted}")
        titles = f"{'frame':>7}  {'time':>9}" + "".join(f"  {t:>9}" for t, _ in self.metrics)
        if self.per_channel:
            titles += "  " + "  ".join(f"{t} {' '.join(PLANE_NAMES)}" for t, _ in self.metrics)
        self._print(titles)

    def frame(self, job, row):
        text = f"{row['frame']:>7}  {row['time']:>9.3f}"
        text += "".join(f"  {row[key]:9.6f}" for _, key in self.metrics)
        if self.per_channel:
            text += "  " + "  ".join(" ".join(f"{v:.6f}" for v in row[f"{key}_per_channel"])
                                     for _, key in self.metrics)
        self._print(text)

    def video_end(self, job, summary):
        for line in pooled_lines(summary, self.metrics, self.per_channel):
            self._print(line)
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
        print(line.rstrip(), file=self.out, flush=True)


def pooled_lines(summary, metrics, per_channel):
    """The pooled statistics of a video as lines of text: how many frames, how fast, then a
    line per metric (and per plane)."""
    frames, seconds = summary["frames"], summary["seconds"]
    rate = summary["frames_per_second"]
    speed = f", {rate:.1f} frames/s" if rate else ""
    lines = [f"{summary['distorted']}: {frames} frame{'s' if frames != 1 else ''} compared in "
             f"{seconds:.2f} s{speed}"]
    if not frames:
        return lines
    lines.append(f"{'pooled':<10}{'mean':>9}  {'min':>9}  {'at frame':>8}  {'max':>9}  "
                 f"{'at frame':>8}  {'std':>9}  {'harmonic mean':>13}")
    for title, key in metrics:
        rows = [(title, summary[key])]
        if per_channel:
            rows += [(f"{title} {name}", stats) for name, stats in
                     zip(PLANE_NAMES, summary[f"{key}_per_channel"])]
        for label, stats in rows:
            lines.append(f"{label:<10}{stats['mean']:9.6f}  {stats['min']:9.6f}  "
                         f"{stats['min_frame']:>8}  {stats['max']:9.6f}  "
                         f"{stats['max_frame']:>8}  {stats['std']:9.6f}  "
                         f"{stats['harmonic_mean']:13.6f}")
    return lines
