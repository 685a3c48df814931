"""Results as a text table: a heading, then one line per pair as soon as it is computed."""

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
