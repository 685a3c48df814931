"""Ctrl-C held back while a row is written and pooled."""

import contextlib
import signal


class InterruptHold:
    """Ctrl-C held back while a row is written and pooled, so that the statistics count
    exactly the rows written; it takes effect as soon as the row is done. (Blocking the signal
    would not do: any thread may take it, and the interpreter then interrupts the main one.)"""

    def __init__(self):
        self.holding = self.pending = False
        self.previous = None

    def __enter__(self):
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            self.previous = signal.signal(signal.SIGINT, self._handler)
        return self

    def __exit__(self, *failure):
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)

    def _handler(self, signum, frame):
        if self.holding:
            self.pending = True
            return
        raise KeyboardInterrupt

    @contextlib.contextmanager
    def held(self):
        self.holding = True
        try:
            yield
        finally:
            self.holding = False
        if self.pending:
            self.pending = False
            raise KeyboardInterrupt
