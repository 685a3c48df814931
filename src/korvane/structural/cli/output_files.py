"""The files a run writes: whole or absent, and never over one of its inputs.

A file is written under a temporary name in the folder of its target and renamed into place
once it is whole, so that a full disk, a file size limit or Ctrl-C leaves no half-written file
under the final name. Devices, FIFOs and other files that are not regular (/dev/stdout, a
pipe) are written as they are: they cannot be replaced.
"""

import contextlib
import os
import stat
from typing import Any

from .input_files import identity

_UMASK = os.umask(0)
os.umask(_UMASK)


class OutputError(Exception):
    """An output that cannot be written, in one line that names it and says why."""


def reason(error):
    return getattr(error, "strerror", None) or str(error) or type(error).__name__


def check_not_inputs(outputs, inputs):
    """Refuse outputs that are inputs of the run (the same file under any name: a link, a
    hard link) or that are named twice. `outputs`: (what, path) pairs, `inputs`: paths."""
    held = {identity(path): path for path in inputs}
    held.pop(None, None)
    seen: dict[str, tuple[str, str]] = {}
    for what, path in outputs:
        same = held.get(identity(path))
        if same is not None:
            shown = "" if same == path else f" (the same file as {same!r})"
            raise OutputError(f"{what} {path!r} would write over the input file"
                              f"{shown}")
        target = os.path.realpath(path)
        if target in seen:
            raise OutputError(f"{what} {path!r} and {seen[target][0]} {seen[target][1]!r} name "
                              f"the same file")
        seen[target] = (what, path)


class OutputFile:
    """A file being written: `file` takes the data; `commit` puts it in place, `discard`
    leaves nothing under the target's name."""

    def __init__(self, path, binary=False):
        self.path, self.temporary = path, None
        target = os.path.realpath(path)  # through links, as opening the path would write
        mode = "wb" if binary else "w"
        text: dict[str, Any] = {} if binary else {"encoding": "utf-8", "newline": ""}
        try:
            if _is_special(target):
                self.file = open(target, mode, **text)
                return
            # Here rather than at the top: a run that writes to stdout only never loads it.
            import tempfile

            directory = os.path.dirname(target)
            fd, self.temporary = tempfile.mkstemp(
                dir=directory, prefix=f".{os.path.basename(target)}.", suffix=".part")
            os.fchmod(fd, 0o666 & ~_UMASK)
            self.target = target
            self.file = os.fdopen(fd, mode, **text)
        except OSError as error:
            self._forget()
            raise OutputError(f"cannot write {path!r}: {reason(error)}") from None

    def commit(self):
        try:
            self.file.close()
            if self.temporary is not None:
                os.replace(self.temporary, self.target)
                self.temporary = None
        except OSError as error:
            self.discard()
            raise OutputError(f"cannot write {self.path!r}: {reason(error)}") from None

    def discard(self):
        with contextlib.suppress(OSError):
            self.file.close()
        self._forget()

    def _forget(self):
        if self.temporary is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.temporary)
            self.temporary = None


def _is_special(target):
    try:
        return not stat.S_ISREG(os.stat(target).st_mode)
    except FileNotFoundError:
        return False


@contextlib.contextmanager
def written(path, binary=True, make_folders=False):
    """The file object of `path`, put in place when the block ends without an error; on any
    error (Ctrl-C included) nothing is left under its name. OSError becomes OutputError."""
    if make_folders and os.path.dirname(path):
        try:
            os.makedirs(os.path.dirname(path), exist_ok=True)
        except OSError as error:
            raise OutputError(f"cannot write {path!r}: {reason(error)}") from None
    output = OutputFile(path, binary)
    try:
        yield output.file
    except OSError as error:
        output.discard()
        raise OutputError(f"cannot write {path!r}: {reason(error)}") from None
    except BaseException:
        output.discard()
        raise
    output.commit()


class Results:
    """The stream the rows go to (standard output or an OutputFile), for print and csv: a
    failed write becomes OutputError naming the output, once."""

    def __init__(self, path):
        self.path = path
        self.output = None if path is None else OutputFile(path)
        self.stream = None
        self.failed = False

    @property
    def name(self):
        return "standard output" if self.path is None else repr(self.path)

    def _target(self):
        import sys

        return sys.stdout if self.output is None else self.output.file

    def write(self, text):
        self._guarded(lambda: self._target().write(text))

    def flush(self):
        self._guarded(lambda: self._target().flush())

    def _guarded(self, action):
        if self.failed:
            return
        try:
            action()
        except BrokenPipeError:
            raise
        except OSError as error:
            self.failed = True
            raise OutputError(f"cannot write the results to {self.name}: "
                              f"{reason(error)}") from None

    def close(self, keep=True):
        """Put the file in place (`keep`: the rows written are whole), or leave none."""
        if self.output is None:
            return
        if keep and not self.failed:
            self.output.commit()
        else:
            self.output.discard()
