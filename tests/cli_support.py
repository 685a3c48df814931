"""Running korvane-ssim in a fresh interpreter, for the tests of maps, videos and plots."""

import json
import os
import signal
import subprocess
import sys
import threading

import numpy as np

TIMEOUT = 120


def run(args, cwd, code=None):
    """The command's CompletedProcess; `code` runs instead of `-m korvane.structural`, with
    the arguments in sys.argv[1:]. Its own process group, killed whole on a timeout."""
    argv = [sys.executable, "-c", code, *args] if code else [
        sys.executable, "-m", "korvane.structural", *args]
    process = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, text=True, start_new_session=True)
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
from korvane.structural import _api, _cli

with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
limit = held + int(sys.argv[1]) * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
sys.exit(_cli.main(sys.argv[2:]))
"""


def json_lines(text):
    """The JSON documents of the lines of `text`."""
    return [json.loads(line) for line in text.splitlines()]


WITHOUT = """
import sys
import threading
for name in sys.argv[1].split(","):
    sys.modules[name] = None  # as if it were not installed
from korvane.structural._cli import main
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
