"""Opening the files a run reads: regular files as they are; pipes, FIFOs and devices read once
into memory (the readers seek), with no wait on a FIFO that nothing writes to."""

import io
import os
import stat
import sys
import time

from .memory import shortage

STDIN = "-"
STDIN_CLOSED = "cannot read standard input: it is closed"
# How long a FIFO may stay without a writer before it is reported instead of waited for.
FIFO_WAIT_SECONDS = 10.0
_POLL_SECONDS = 0.05
_CHUNK = 1 << 20


class ReadError(Exception):
    """A file that cannot be read; the message is one line naming the file."""


def stdin_closed():
    """Whether the process started with standard input closed (`<&-`): the interpreter then
    has no sys.stdin."""
    return sys.stdin is None


def read_stdin():
    """All the bytes of standard input; ReadError when it is closed."""
    if stdin_closed():
        raise ReadError(STDIN_CLOSED)
    return sys.stdin.buffer.read()


def kind(path):
    """'file', 'directory', 'stream' (pipe, FIFO, device, socket) or None when it does not
    exist; other errors (permissions) are left to the opening."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return None
    except OSError:
        return "file"
    if stat.S_ISDIR(mode):
        return "directory"
    return "file" if stat.S_ISREG(mode) else "stream"


def existing_kind(path, name):
    """`kind` of a path that must be a file or a stream; ReadError for the others."""
    what = kind(path)
    if what is None:
        raise ReadError(f"cannot read {name}: no such file")
    if what == "directory":
        raise ReadError(f"cannot read {name}: it is a directory")
    return what


def open_input(path, name):
    """`path` opened for reading in binary, seekable: a regular file as it is, anything else
    read whole first. Raises ReadError that says why it cannot be."""
    if existing_kind(path, name) == "stream":
        return io.BytesIO(read_stream(path, name))
    try:
        return open(path, "rb")
    except OSError as error:
        raise ReadError(f"cannot read {name}: {error.strerror or error}") from None


def read_stream(path, name):
    """All the bytes of a pipe, FIFO or device. The FIFO is opened without blocking, so that
    one with no writer is reported after FIFO_WAIT_SECONDS instead of hanging the run."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError as error:
        raise ReadError(f"cannot read {name}: {error.strerror or error}") from None
    try:
        first = _first_bytes(fd, name)
        os.set_blocking(fd, True)
        return first + _rest(fd, name, len(first))
    except OSError as error:
        raise ReadError(f"cannot read {name}: {error.strerror or error}") from None
    finally:
        os.close(fd)


def _first_bytes(fd, name):
    deadline = time.monotonic() + FIFO_WAIT_SECONDS
    while True:
        try:
            data = os.read(fd, _CHUNK)
        except BlockingIOError:
            return b""  # a writer holds it open: what it writes is waited for
        if data:
            return data
        # No writer (yet): a FIFO that nothing has opened for writing reads as empty.
        if time.monotonic() >= deadline:
            raise ReadError(f"cannot read {name}: nothing wrote to it within "
                            f"{FIFO_WAIT_SECONDS:g} s (a FIFO with no writer?)")
        time.sleep(_POLL_SECONDS)


def _rest(fd, name, held):
    chunks: list[bytes] = []
    while True:
        data = os.read(fd, _CHUNK)
        if not data:
            return b"".join(chunks)
        chunks.append(data)
        held += len(data)
        if held % (256 * _CHUNK) < len(data):
            short = shortage(2 * held)
            if short:
                raise ReadError(f"cannot read {name}: it does not end before the memory "
                                f"does ({short})")


def identity(path):
    """(device, inode) of an existing file, following links; None otherwise."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino
