"""Running korvane-ssim in a fresh interpreter, for the tests of maps, videos and plots."""

import json
import os
import signal
import subprocess
import sys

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


def json_lines(text):
    """The JSON documents of the lines of `text`."""
    return [json.loads(line) for line in text.splitlines()]


WITHOUT = """
import sys
for name in sys.argv[1].split(","):
    sys.modules[name] = None  # as if it were not installed
from korvane.structural._cli import main
sys.exit(main(sys.argv[2:]))
"""


def run_without(modules, args, cwd):
    """The command run as if `modules` (comma-separated) were not installed."""
    return run([modules, *args], cwd, code=WITHOUT)
