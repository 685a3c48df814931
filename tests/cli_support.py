"""Helpers of the command line's tests: korvane-ssim run in a fresh interpreter, input files
written byte by byte, and its JSON Lines output read back."""

import json
import os
import signal
import struct
import subprocess
import sys
import threading
import zlib

import numpy as np
from PIL import Image

TIMEOUT = 120


def run(args, cwd, code=None, closed_stdin=False):
    """The command's CompletedProcess; `code` runs instead of `-m korvane.structural`, with
    the arguments in sys.argv[1:]; `closed_stdin` starts it with no standard input, as the
    shell's `<&-` does. Its own process group, killed whole on a timeout."""
    argv = [sys.executable, "-c", code, *args] if code else [
        sys.executable, "-m", "korvane.structural", *args]
    process = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, text=True, start_new_session=True,
                               preexec_fn=(lambda: os.close(0)) if closed_stdin else None)
    try:
        stdout, stderr = process.communicate(timeout=TIMEOUT)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)


# Everything is imported first; the address space is then limited to what the process holds
# plus the megabytes of the first argument.
MEMORY_LIMITED = """
import resource, sys
from korvane.structural import _api
from korvane.structural.cli import command

with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
limit = held + int(sys.argv[1]) * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
sys.exit(command.main(sys.argv[2:]))
"""


def json_lines(text):
    """The JSON documents of the lines of `text`."""
    return [json.loads(line) for line in text.splitlines()]


WITHOUT = """
import sys
import threading
for name in sys.argv[1].split(","):
    sys.modules[name] = None  # as if it were not installed
from korvane.structural.cli.command import main
sys.exit(main(sys.argv[2:]))
"""


def run_without(modules, args, cwd):
    """The command run as if `modules` (comma-separated) were not installed."""
    return run([modules, *args], cwd, code=WITHOUT)


def interrupted_run(args, cwd):
    """Run the command, send Ctrl-C to it once its first line is out, and return that line,
    the rest of stdout, stderr and the exit status. A watchdog kills the process group if it
    does not end in time."""
    process = subprocess.Popen([sys.executable, "-m", "korvane.structural", *args], cwd=cwd,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               stdin=subprocess.DEVNULL, start_new_session=True)
    watchdog = threading.Timer(TIMEOUT, os.killpg, (process.pid, signal.SIGKILL))
    watchdog.start()
    with process:
        try:
            first = process.stdout.readline()
            running = process.poll() is None
            os.killpg(process.pid, signal.SIGINT)
            # The rest through the same buffered reader, which may hold more lines already.
            rest, stderr = process.stdout.read(), process.stderr.read()
            process.wait()
        finally:
            watchdog.cancel()
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
    assert running, "the command ended before it could be interrupted"
    return first, rest, stderr, process.returncode


def write_y4m(path, frames, rate="25:1", colour="420jpeg", dtype=np.uint8):
    """A Y4M file of frames given as (Y, U, V) planes, written byte by byte."""
    height, width = frames[0][0].shape
    with open(path, "wb") as file:
        file.write(f"YUV4MPEG2 W{width} H{height} F{rate} Ip A1:1 C{colour}\n".encode())
        for planes in frames:
            file.write(b"FRAME\n")
            for plane in planes:
                file.write(np.ascontiguousarray(plane, dtype=dtype).tobytes())


def write_png16(path, pixels):
    """A 16-bit grey, grey+alpha, RGB or RGBA PNG, written here byte by byte (no filter)."""
    height, width = pixels.shape[:2]
    samples = 1 if pixels.ndim == 2 else pixels.shape[2]
    colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[samples]

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = pixels.astype(">u2").reshape(height, width * samples)
    raw = b"".join(b"\0" + row.tobytes() for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 16, colour_type, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                     + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def save_with_orientation(stored, orientation, path, **options):
    exif = Image.Exif()
    exif[0x0112] = orientation
    Image.fromarray(np.ascontiguousarray(stored)).save(path, exif=exif, **options)


def rows_and_summary(text):
    """The rows of a run's JSON Lines, and its closing summary."""
    *rows, last = map(json.loads, text.splitlines())
    return rows, last["summary"]
