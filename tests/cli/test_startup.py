"""`korvane-ssim --help` starts without the heavy modules: NumPy and the engine, the decoders,
the image, plot and progress libraries load only for the runs that use them."""

import os

import numpy as np
import pytest

from fresh_interpreter import run

HEAVY = ("numpy", "av", "PIL", "matplotlib", "tqdm", "dask", "imagecodecs", "tifffile",
         "korvane.structural._api", "korvane.structural._kernel", "urllib.request",
         "importlib.metadata")

ENTRIES = {
    "console script": "from korvane.structural.cli.command import main\nstatus = main(['--help'])",
    "python -m": "import runpy\nsys.argv = ['korvane-ssim', '--help']\n"
                 "runpy.run_module('korvane.structural', run_name='__main__')",
}


@pytest.mark.parametrize("entry", list(ENTRIES))
def test_help_loads_no_heavy_module(entry):
    code = f"""\
import sys
try:
{chr(10).join('    ' + line for line in ENTRIES[entry].splitlines())}
except SystemExit as done:
    assert done.code in (0, None), done.code
heavy = {HEAVY!r}
print("loaded:", sorted(m for m in sys.modules if m in heavy or m.startswith(
    tuple(h + "." for h in heavy))), file=sys.stderr)
"""
    done = run(code, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "--psnr" in done.stdout  # the whole help was printed
    assert done.stderr.strip().splitlines()[-1] == "loaded: []"


def test_a_run_starts_no_blas_thread_per_core(tmp_path):
    """NumPy's OpenBLAS would start a thread per core as the run imports NumPy; the command
    asks it for one. With --threads 1 the engine starts none, so the process holds a single
    thread."""
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}
    code = f"""\
import os, sys
from korvane.structural.cli.command import main
status = main(["--threads", "1", {str(tmp_path / "a.npy")!r}, {str(tmp_path / "a.npy")!r}])
print("threads:", len(os.listdir("/proc/self/task")), file=sys.stderr)
sys.exit(status)
"""
    np.save(tmp_path / "a.npy", np.zeros((32, 32), np.uint8))
    done = run(code, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stderr.strip().splitlines()[-1] == "threads: 1"
