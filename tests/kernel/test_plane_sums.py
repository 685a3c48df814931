"""ssim_plane_sums against the NumPy model, bit for bit, and the driver's behaviour."""

import os
import sys
import threading
import time

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import ssim_model
from kernel_checks import (
    C1, C2, FUNCTION, SOURCE, RecordingNumpy, assert_bitwise, module_entry, pair,
)
from korvane.structural._kernel import _ssim_kernels
from korvane.structural._kernel._ssim_kernels import ssim_plane_sums

SHAPES = {
    "one tap": ((2, 9, 7), np.array([0.75], np.float32)),
    "height equals taps": ((2, 5, 12), ssim_model.gaussian_kernel(5, 1.0)),
    "width equals taps": ((2, 12, 5), ssim_model.gaussian_kernel(5, 1.0)),
    "single pixel map": ((3, 7, 7), ssim_model.gaussian_kernel(7, 1.5)),
    "no planes": ((0, 16, 16), ssim_model.gaussian_kernel(7, 1.5)),
    "non-square": ((3, 23, 41), ssim_model.gaussian_kernel(11, 1.5)),
    "odd non-symmetric kernel": ((2, 20, 17), np.array([0.1, 0.5, 0.2, 0.15, 0.05], np.float32)),
    "unnormalised kernel": ((1, 13, 13), np.array([1.0, 2.0, 3.0], np.float32)),
    "wide": ((1, 12, 300), ssim_model.gaussian_kernel(11, 1.5)),
}


@pytest.mark.parametrize("num_threads", [1, 2, 3, 7, 64])
@pytest.mark.parametrize("case", SHAPES.values(), ids=SHAPES.keys())
def test_matches_model_bitwise(rng, case, num_threads):
    shape, kernel = case
    a, b = pair(rng, shape)
    got = ssim_plane_sums(a, b, kernel, C1, C2, num_threads)
    assert_bitwise(got, ssim_model.plane_sums(a, b, kernel, C1, C2))


@settings(max_examples=60, deadline=None)
@given(
    n_planes=st.integers(0, 3),
    height=st.integers(1, 24),
    width=st.integers(1, 24),
    taps=st.integers(1, 9),
    c1=st.floats(0.0, 10.0, width=32),
    c2=st.floats(0.0, 10.0, width=32),
    num_threads=st.integers(1, 9),
    seed=st.integers(0, 2**32 - 1),
)
def test_property_matches_model(n_planes, height, width, taps, c1, c2, num_threads, seed):
    taps = min(taps, height, width)
    rng = np.random.default_rng(seed)
    kernel = rng.random(taps, dtype=np.float32)
    a, b = pair(rng, (n_planes, height, width), scale=4.0)
    got = ssim_plane_sums(a, b, kernel, c1, c2, num_threads)
    assert_bitwise(got, ssim_model.plane_sums(a, b, kernel, c1, c2))


@pytest.mark.parametrize("num_threads", [1, 4])
def test_identical_planes_sum_to_the_pixel_count(rng, num_threads):
    a, _ = pair(rng, (2, 40, 33))
    kernel = ssim_model.gaussian_kernel(7, 1.5)
    sum_l_cs, sum_cs = ssim_plane_sums(a, a.copy(), kernel, C1, C2, num_threads)
    out_pixels = (40 - 7 + 1) * (33 - 7 + 1)
    assert sum_l_cs.tolist() == [out_pixels] * 2
    assert sum_cs.tolist() == [out_pixels] * 2


def test_zero_constants_on_zero_planes_give_nan():
    zeros = np.zeros((1, 8, 8), np.float32)
    sum_l_cs, sum_cs = ssim_plane_sums(zeros, zeros, np.ones(3, np.float32), 0.0, 0.0, 2)
    assert np.isnan(sum_l_cs).all() and np.isnan(sum_cs).all()


def test_nan_sample_reaches_only_its_windows(rng):
    a, b = pair(rng, (2, 12, 12))
    a[1, 5, 6] = np.nan
    kernel = ssim_model.gaussian_kernel(3, 1.0)
    got = ssim_plane_sums(a, b, kernel, C1, C2, 3)
    assert np.isfinite(got[0][0]) and np.isnan(got[0][1]) and np.isnan(got[1][1])
    lum, cs = ssim_model.ssim_maps(a[1], b[1], kernel, C1, C2)
    # Output pixels (ho, wo) whose window covers row 5 and column 6: ho, wo in 4..5 and 3..6.
    expected = np.zeros_like(cs, dtype=bool)
    expected[3:6, 4:7] = True
    assert (np.isnan(cs) == expected).all()
    assert_bitwise(got, ssim_model.plane_sums(a, b, kernel, C1, C2))


def test_every_call_returns_new_arrays(rng):
    a, b = pair(rng, (2, 10, 10))
    kernel = ssim_model.gaussian_kernel(3, 1.0)
    first = ssim_plane_sums(a, b, kernel, C1, C2, 1)
    second = ssim_plane_sums(a, b, kernel, C1, C2, 1)
    assert isinstance(first, tuple) and len(first) == 2
    assert not any(np.shares_memory(x, y) for x in first for y in second)
    assert all(x.flags.c_contiguous and x.flags.writeable for x in first)


def test_seven_arrays_made_through_module_np(module_np, rng):
    recorder = RecordingNumpy()
    module_np["np"] = recorder
    a, b = pair(rng, (2, 10, 12))
    got = ssim_plane_sums(a, b, np.ones(3, np.float32), C1, C2, 4)
    f32, f64 = np.float32, np.float64
    assert recorder.calls == [
        (2, f64), (2, f64), ((10, 5, 10), f32), ((4, 3, 12), f32), ((4, 5, 10), f32),
        (8, f64), (8, f64),
    ]
    assert_bitwise(got, ssim_model.plane_sums(a, b, np.ones(3, np.float32), C1, C2))


def test_zero_threads_size_scratch_for_the_default_team(module_np):
    recorder = RecordingNumpy()
    module_np["np"] = recorder
    planes = np.ones((1, 6, 6), np.float32)
    ssim_plane_sums(planes, planes, np.ones(3, np.float32), C1, C2, 0)
    rows = {shape[0] for shape, _ in recorder.calls[3:5]}
    assert len(rows) == 1 and rows.pop() >= 1


def test_missing_np_is_a_name_error_at_line_66(module_np):
    del module_np["np"]
    planes = np.ones((1, 6, 6), np.float32)
    with pytest.raises(NameError, match="^name 'np' is not defined$") as excinfo:
        ssim_plane_sums(planes, planes, np.ones(3, np.float32), C1, C2, 1)
    entry = module_entry(excinfo)
    assert (entry.name, entry.filename, entry.lineno) == (FUNCTION, SOURCE, 66)


def test_np_from_builtins_when_absent_from_the_module(module_np, monkeypatch):
    import builtins

    del module_np["np"]
    recorder = RecordingNumpy()
    monkeypatch.setattr(builtins, "np", recorder, raising=False)
    planes = np.ones((1, 6, 6), np.float32)
    ssim_plane_sums(planes, planes, np.ones(3, np.float32), C1, C2, 1)
    assert len(recorder.calls) == 7


@pytest.mark.parametrize("failing", range(7))
def test_allocation_failure_lines(module_np, failing):
    class FailingNumpy(RecordingNumpy):
        def empty(self, shape, *, dtype):
            if len(self.calls) == failing:
                raise MemoryError("no room")
            return super().empty(shape, dtype=dtype)

    module_np["np"] = FailingNumpy()
    planes = np.ones((1, 6, 6), np.float32)
    with pytest.raises(MemoryError, match="no room") as excinfo:
        ssim_plane_sums(planes, planes, np.ones(3, np.float32), C1, C2, 1)
    assert module_entry(excinfo).lineno == [66, 67, 71, 72, 73, 74, 75][failing]


def test_lock_released_while_computing(rng):
    # Long enough that the other thread, if the lock is free, is scheduled during the call even
    # on a busy machine; with the lock held it could never run then.
    a, b = pair(rng, (64, 512, 512))
    kernel = ssim_model.gaussian_kernel(11, 1.5)
    done = threading.Event()
    ticks = []

    def ticker():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        time.sleep(0.01)
        start = time.perf_counter()
        ssim_plane_sums(a, b, kernel, C1, C2, 1)
        end = time.perf_counter()
    finally:
        done.set()
        thread.join()
    assert any(start < t < end for t in ticks)


def test_module_imports_with_doc_and_numpy():
    assert _ssim_kernels.__name__ == "korvane.structural._kernel._ssim_kernels"
    assert _ssim_kernels.__doc__ == "Compiled kernels for the structural similarity metrics."
    assert _ssim_kernels.np is sys.modules["numpy"]


def test_installed_package_not_source_tree():
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    assert not os.path.abspath(_ssim_kernels.__file__).startswith(os.path.join(here, "src"))
