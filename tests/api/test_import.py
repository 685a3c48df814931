"""Importing korvane.structural stays cheap until a metric is looked up; the metrics need the
engine, not the kernel module."""

import subprocess
import sys

import pytest

from kernel_checks import KERNEL_BUILT, KERNEL_PYTHON, needs_kernel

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


KERNEL_ELSEWHERE = f"""
import sys
import korvane.structural as structural
try:
    import {KERNEL}
except ImportError as error:
    print(error.name)
    print(error)
else:
    raise AssertionError("the kernel module imported on an interpreter it is not built for")
assert "{KERNEL}" not in sys.modules
print(structural.ssim([[1, 2], [3, 4]], [[1, 2], [3, 5]], data_range=4.0, win_size=1) < 1.0)
"""


@pytest.mark.skipif(KERNEL_BUILT, reason="the kernel module is built for this interpreter")
def test_kernel_module_elsewhere_raises_import_error_naming_its_version():
    done = subprocess.run([sys.executable, "-c", KERNEL_ELSEWHERE], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    name, message, works = done.stdout.splitlines()
    assert name == KERNEL
    this = "%d.%d" % sys.version_info[:2]
    assert message == (f"{KERNEL} is built for CPython {'.'.join(map(str, KERNEL_PYTHON))} "
                       f"only, not for this CPython {this}; the metrics (korvane.structural."
                       "ssim, ms_ssim), the command line and the Dask functions work without it")
    assert works == "True"


@needs_kernel
def test_kernel_module_is_the_compiled_one_on_its_interpreter():
    """No stand-in beside it: the wheel for the kernel's interpreter carries the module alone,
    with its type stub."""
    import importlib.machinery
    from pathlib import Path

    from korvane.structural._kernel import _ssim_kernels

    assert isinstance(_ssim_kernels.__loader__, importlib.machinery.ExtensionFileLoader)
    package = Path(_ssim_kernels.__file__).parent
    # Its type stub travels beside it, and is no module.
    assert sorted(p.name for p in package.glob("_ssim_kernels*")) == sorted([
        Path(_ssim_kernels.__file__).name, "_ssim_kernels.pyi"])
