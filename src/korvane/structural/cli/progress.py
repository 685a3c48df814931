"""A progress bar on stderr (tqdm): rate and time left, cleared when the run ends."""

import contextlib
import sys


class Progress:
    """Counts finished pairs (or frames: `unit`) of `total` (None: not known); `writing()`
    wraps every write to the terminal the bar is on."""

    def __init__(self, total, enabled, unit="pair"):
        self.bar = None
        if not enabled:
            return
        from tqdm import tqdm

        terminal = sys.stderr.isatty()
        # On a terminal the bar redraws itself and disappears at the end; elsewhere (a log)
        # every step is kept, and the last line stays.
        self.bar = tqdm(total=total, file=sys.stderr, unit=unit, dynamic_ncols=True,
                        leave=not terminal, mininterval=0.1 if terminal else 0.0,
                        ascii=not terminal, desc="korvane-ssim")
        self._tqdm = tqdm

    def step(self):
        if self.bar is not None:
            self.bar.update()

    def writing(self):
        if self.bar is None:
            return contextlib.nullcontext()
        return self._tqdm.external_write_mode(file=sys.stdout)

    def close(self, interrupted=False):
        if self.bar is None:
            return
        self.bar.close()
        if interrupted and sys.stderr.isatty():
            # Ctrl-C may land while the bar is drawn: clear whatever is left of the line (and
            # the terminal's own ^C) so that the next line starts clean.
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def tqdm_available():
    try:
        import tqdm  # noqa: F401
    except ImportError:
        return False
    return True
