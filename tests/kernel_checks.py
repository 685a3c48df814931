"""Helpers shared by the tests of the compiled kernel: its traceback entries, a stand-in for
its `np`, test data and bitwise comparison."""

import sys
import traceback

import numpy as np
import pytest

# The kernel module is built for CPython 3.13 only; the rest of the package runs everywhere.
# Decided by the version, not by whether the import works, so that a broken kernel module on
# its own interpreter fails its tests instead of skipping them.
KERNEL_PYTHON = (3, 13)
KERNEL_BUILT = sys.version_info[:2] == KERNEL_PYTHON
needs_kernel = pytest.mark.skipif(not KERNEL_BUILT, reason="the kernel module is built for "
                                  "CPython 3.13 only")

C1, C2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
SOURCE = "korvane/structural/_kernel/_ssim_kernels.cpp"
FUNCTION = "korvane.structural._kernel._ssim_kernels.ssim_plane_sums"


def pair(rng, shape, scale=255.0):
    a = (rng.random(shape, dtype=np.float32) * np.float32(scale)).astype(np.float32)
    noise = rng.normal(0.0, scale / 10, shape).astype(np.float32)
    return a, (a + noise).astype(np.float32)


def assert_bitwise(actual, expected):
    for got, want in zip(actual, expected, strict=True):
        assert got.dtype == np.float64 and got.shape == want.shape
        np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64))


def assert_same_bits(actual, expected, err_msg=""):
    """Equal bit patterns; NaNs only need to sit in the same places (their sign and payload
    may legitimately differ with the order of the operands of a commutative operation)."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.dtype == expected.dtype and actual.shape == expected.shape, err_msg
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(actual), nan, err_msg=err_msg)
    uint = np.uint32 if actual.dtype == np.float32 else np.uint64
    np.testing.assert_array_equal(actual[~nan].view(uint), expected[~nan].view(uint),
                                  err_msg=err_msg)


def module_entry(excinfo):
    """The one traceback entry that the module adds for a failed call."""
    entries = traceback.extract_tb(excinfo.tb)
    ours = [e for e in entries if e.name == FUNCTION or e.filename == SOURCE]
    assert len(ours) == 1, entries
    assert (ours[0].name, ours[0].filename) == (FUNCTION, SOURCE)
    return ours[0]


def entry_after_module(excinfo):
    """The name of the traceback entry below the module's, None if the module's is last."""
    names = [e.name for e in traceback.extract_tb(excinfo.tb)]
    below = names[names.index(FUNCTION) + 1 :]
    return below[0] if below else None


class RecordingNumpy:
    """Stands in for the module's `np` and records every np.empty call."""

    float32, float64 = np.float32, np.float64

    def __init__(self):
        self.calls = []

    def empty(self, shape, *, dtype):
        self.calls.append((shape, dtype))
        return np.empty(shape, dtype=dtype)


def caller_layouts(image):
    """(N, C, H, W) images as callers hand them over: as they are, the channel axis moved,
    every second column, reversed rows, unaligned samples."""
    yield "C order", image
    yield "channels last", np.moveaxis(np.ascontiguousarray(np.moveaxis(image, 1, -1)), -1, 1)
    yield "every second column", np.repeat(image, 2, axis=-1)[..., ::2]
    yield "reversed rows", np.ascontiguousarray(image[..., ::-1, :])[..., ::-1, :]
    raw = np.empty(image.nbytes + 1, np.uint8)
    unaligned = raw[1:].view(image.dtype).reshape(image.shape)
    unaligned[...] = image
    yield "unaligned", unaligned
