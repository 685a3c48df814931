"""Importing korvane.structural stays cheap until a metric is looked up; the metrics need the
engine, not the kernel module."""

import subprocess
import sys

EXTENSION = "korvane.structural._kernel._ssim_engine"
KERNEL = "korvane.structural._kernel._ssim_kernels"

LAZY = f"""
import sys
import korvane.structural as structural
assert "numpy" not in sys.modules, "numpy imported with the package"
assert "{EXTENSION}" not in sys.modules, "extension imported with the package"
assert {{"ssim", "ms_ssim"}} <= set(dir(structural))
ssim = structural.ssim
assert "numpy" in sys.modules and "{EXTENSION}" in sys.modules
assert "dask" not in sys.modules, "dask imported with the metrics"
assert "{KERNEL}" not in sys.modules, "the kernel module imported with the metrics"
assert structural.ssim is ssim and ssim.__module__ == "korvane.structural._api"
try:
    structural.no_such_metric
except AttributeError as error:
    assert "no_such_metric" in str(error)
else:
    raise AssertionError("unknown attribute looked up without error")
print("ok")
"""


def test_package_import_loads_neither_numpy_nor_the_extension():
    done = subprocess.run([sys.executable, "-c", LAZY], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ok\n"


def test_from_import_of_a_metric_works_in_a_fresh_interpreter():
    code = "from korvane.structural import ms_ssim, ssim; print(ssim.__name__, ms_ssim.__name__)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ssim ms_ssim\n"
