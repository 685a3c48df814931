"""Code that may hang or crash the interpreter runs in a fresh one, in a process group of its
own, under a timeout that kills the whole group (forked children included)."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path
from dataclasses import dataclass


@dataclass
class Finished:
    returncode: int
    stdout: str
    stderr: str


class Hung(AssertionError):
    pass


def run(code, *args, timeout=120, env=None, send=None):
    """Runs `code` with `args` in a fresh interpreter; a run that outlives `timeout` seconds is
    killed with its whole process group and fails the test. `send` is (delay, signal): the
    signal is sent to the interpreter `delay` seconds after it starts."""
    # A script file rather than -c, so that spawned children can import its main module.
    with tempfile.TemporaryDirectory() as folder:
        script = Path(folder) / "scenario.py"
        script.write_text(textwrap.dedent(code))
        return _run(script, args, timeout, env, send)


def _run(script, args, timeout, env, send):
    proc = subprocess.Popen(
        [sys.executable, str(script), *map(str, args)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        start_new_session=True, env=env)
    try:
        if send is not None:
            delay, signum = send
            try:
                proc.wait(delay)
            except subprocess.TimeoutExpired:
                proc.send_signal(signum)
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        stdout, stderr = proc.communicate()
        raise Hung(f"still running after {timeout} s; killed.\nstdout:\n{stdout}\n"
                   f"stderr:\n{stderr}") from None
    finally:
        # Whatever the interpreter left behind (a hung forked child, say) goes too.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return Finished(proc.returncode, stdout, stderr)
