"""Malformed buffers, hostile arguments and extreme data end in a result or a clear error."""

import gc
import json
import os
import pathlib
import re
import tempfile

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import fresh_interpreter
import ssim_model
from kernel_checks import C1, C2, assert_bitwise, module_entry, pair
from korvane.structural._kernel._ssim_kernels import ssim_plane_sums
from korvane_testsupport.exporter import Exporter

CORPUS = sorted((pathlib.Path(__file__).parents[2] / "fuzz" / "corpus").iterdir())
SEEDS = [p.read_bytes().decode("latin-1") for p in CORPUS]
FORMAT_ALPHABET = "fdiBhqxsTZ{}():ab0123456789 <>=@^!?g,\t\n"

# Every message a refused buffer may carry.
REFUSALS = [
    r"Buffer has wrong number of dimensions \(expected [13], got -?\d+\)",
    r"Big-endian buffer not supported on little-endian compiler",
    r"Does not understand character buffer dtype format string \('.'\)",
    r"Unexpected format string character: 'Z'",
    r"Buffer acquisition: Expected '\{' after 'T'",
    r"Buffer dtype mismatch, expected ('const float'|end) but got "
    r"('[a-z ]+'|end|a string|Python object|a sub-array)",
    r"Buffer dtype mismatch; next field is at offset \d+ but 0 expected",
    r"Cannot handle repeated arrays in format string",
    r"Expected 0 dimension\(s\), got \d+",
    r"Expected a comma in format string, got '.'",
    r"Unexpected end of format string, expected '[):}]'",
    r"Cannot handle a structure repeated 0 times in format string",
    r"Repeat count or extent too large in format string",
    r"Item described by format string too large",
    r"Item size of buffer \(\d+ bytes?\) does not match size of 'const float' \(4 bytes\)",
    r"Buffer and memoryview are not contiguous in the same dimension\.",
    r"Buffer exposes suboffsets but no strides",
    r"Buffer not compatible with direct access in dimension \d\.",
    r"Buffer not C contiguous\.",
    r"Buffer exposes no shape",
    r"Buffer has a negative extent \(-\d+\) in dimension [0-2]",
    r"Buffer shape too large to address",
    r"Buffer of \d+ bytes is too small for its extents",
    # Accepted views that the call's own checks then refuse.
    r"planes1 and planes2 must have the same shape, got \(.*\) vs \(.*\)\.",
    r"Planes of size \d+x\d+ are smaller than the \d+x\d+ window\.",
    r"negative dimensions are not allowed",
]
REFUSAL = re.compile("|".join(f"(?:{r})" for r in REFUSALS), re.DOTALL)


def insert(seed, text, at):
    at = min(at, len(seed))
    return seed[:at] + text + seed[at:]


formats = st.one_of(
    st.sampled_from(SEEDS),
    st.text(FORMAT_ALPHABET, max_size=24),
    st.builds(insert, st.sampled_from(SEEDS), st.text(FORMAT_ALPHABET, max_size=4),
              st.integers(0, 32)),
    st.none(),
)


@st.composite
def exporters(draw):
    ndim = draw(st.integers(0, 4))
    axes = st.lists(st.integers(0, 3), min_size=ndim, max_size=ndim)
    return dict(
        shape=draw(st.one_of(axes, st.none())),
        format=draw(formats),
        itemsize=draw(st.sampled_from([0, 1, 2, 4, 5, 8])),
        strides=draw(st.one_of(st.none(), st.lists(st.integers(-16, 16), min_size=ndim,
                                                    max_size=ndim))),
        suboffsets=draw(st.one_of(st.none(), st.lists(st.sampled_from([-1, 0, 4]),
                                                       min_size=ndim, max_size=ndim))),
        ndim=ndim,
        len=draw(st.one_of(st.none(), st.integers(0, 256))),
    )


FUZZ_EXAMPLES = int(os.environ.get("KORVANE_FUZZ_EXAMPLES", "400"))


@settings(max_examples=FUZZ_EXAMPLES, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(config=exporters(), role=st.sampled_from(["kernel", "planes"]))
def test_any_exported_buffer_is_used_or_refused_cleanly(config, role):
    exporter = Exporter(config.pop("shape"), **config)
    planes = np.ones((1, 4, 4), np.float32)
    args = ([planes, planes, exporter] if role == "kernel"
            else [exporter, exporter, np.ones(1, np.float32)])
    try:
        sums = ssim_plane_sums(*args, C1, C2, 2)
    except ValueError as exc:
        assert REFUSAL.fullmatch(str(exc)), str(exc)
    else:
        assert all(s.dtype == np.float64 for s in sums)
    assert exporter.releases == exporter.exports


LYING_EXPORTERS = {
    "planes claim 256 bytes in none": ("planes", dict(shape=(1, 8, 8), len=0), 0),
    "planes claim 256 bytes in 252": ("planes", dict(shape=(1, 8, 8), len=252), 252),
    "kernel claims 5 floats in 2": ("kernel", dict(shape=(5,), len=8), 8),
}


@pytest.mark.parametrize("role, config, length", LYING_EXPORTERS.values(),
                         ids=LYING_EXPORTERS.keys())
def test_buffer_shorter_than_its_extents_is_refused(role, config, length):
    exporter = Exporter(config.pop("shape"), **config)
    planes = np.ones((1, 8, 8), np.float32)
    args = [planes, planes, exporter] if role == "kernel" else [exporter, planes, np.ones(3)]
    with pytest.raises(ValueError) as excinfo:
        ssim_plane_sums(*args, C1, C2, 1)
    assert str(excinfo.value) == f"Buffer of {length} bytes is too small for its extents"
    assert module_entry(excinfo).lineno == (17 if role == "kernel" else 15)
    assert exporter.releases == exporter.exports == 1


def test_buffer_longer_than_its_extents_is_accepted():
    data = np.arange(64, dtype=np.float32).reshape(1, 8, 8)
    exporter = Exporter((1, 8, 8), len=512, data=data.tobytes())
    kernel = np.ones(3, np.float32)
    assert_bitwise(ssim_plane_sums(exporter, data, kernel, C1, C2, 1),
                   ssim_model.plane_sums(data, data, kernel, C1, C2))


def assert_same_with_nan(actual, expected):
    for got, want in zip(actual, expected, strict=True):
        np.testing.assert_array_equal(got, want)


NON_FINITE = {
    "nan": np.nan,
    "inf": np.inf,
    "-inf": -np.inf,
    "overflowing square": np.float32(3e30),
}


@pytest.mark.parametrize("value", NON_FINITE.values(), ids=NON_FINITE.keys())
def test_non_finite_samples_follow_ieee(rng, value):
    a, b = pair(rng, (3, 16, 16))
    a[1, 4, 4] = value
    b[2, 0, 15] = value
    kernel = ssim_model.gaussian_kernel(5, 1.0)
    got = ssim_plane_sums(a, b, kernel, C1, C2, 3)
    assert np.isfinite(got[0][0]) and np.isfinite(got[1][0])
    assert_same_with_nan(got, ssim_model.plane_sums(a, b, kernel, C1, C2))


@pytest.mark.parametrize("num_threads", [0, 1, os.cpu_count(), 10**6])
def test_thread_counts_give_the_same_bits(rng, num_threads):
    a, b = pair(rng, (2, 30, 20))
    kernel = ssim_model.gaussian_kernel(7, 1.5)
    assert_bitwise(ssim_plane_sums(a, b, kernel, C1, C2, num_threads),
                   ssim_model.plane_sums(a, b, kernel, C1, C2))


@pytest.mark.parametrize("num_threads", [-1, -(2**31)])
def test_negative_thread_counts_are_numpys_error(num_threads):
    planes = np.ones((1, 8, 8), np.float32)
    with pytest.raises(ValueError, match="negative dimensions") as excinfo:
        ssim_plane_sums(planes, planes, np.ones(3, np.float32), C1, C2, num_threads)
    assert module_entry(excinfo).lineno == 72


ZERO_SIZED = {
    "no planes": ((0, 9, 9), None),
    "no rows": ((2, 0, 9), "Planes of size 0x9 are smaller than the 3x3 window."),
    "no columns": ((2, 9, 0), "Planes of size 9x0 are smaller than the 3x3 window."),
}


@pytest.mark.parametrize("shape, message", ZERO_SIZED.values(), ids=ZERO_SIZED.keys())
def test_zero_sized_axes(shape, message):
    planes = np.zeros(shape, np.float32)
    kernel = np.ones(3, np.float32)
    if message is None:
        sums = ssim_plane_sums(planes, planes, kernel, C1, C2, 2)
        assert [s.shape for s in sums] == [(0,), (0,)]
    else:
        with pytest.raises(ValueError, match=re.escape(message)):
            ssim_plane_sums(planes, planes, kernel, C1, C2, 2)


def test_scratch_too_large_for_memory_is_numpys_error():
    # A sparse file maps a plane of 1 TiB; the call's scratch would need five times that.
    with tempfile.TemporaryDirectory() as folder:
        plane = np.memmap(os.path.join(folder, "plane"), np.float32, "w+",
                          shape=(1, 2**19, 2**19))
        with pytest.raises(MemoryError) as excinfo:
            ssim_plane_sums(plane, plane, np.ones(1, np.float32), C1, C2, 1)
        del plane
    assert module_entry(excinfo).lineno == 71


def misaligned(arr):
    """A read-only copy of `arr` whose data starts at an odd address."""
    raw = b"\0" + arr.tobytes()
    view = np.frombuffer(raw, np.float32, count=arr.size, offset=1).reshape(arr.shape)
    assert not view.flags.aligned and not view.flags.writeable
    return view


def test_misaligned_read_only_inputs(rng):
    a, b = pair(rng, (2, 21, 19))
    kernel = ssim_model.gaussian_kernel(7, 1.5)
    got = ssim_plane_sums(misaligned(a), misaligned(b), misaligned(kernel), C1, C2, 3)
    assert_bitwise(got, ssim_model.plane_sums(a, b, kernel, C1, C2))


def test_results_outlive_the_exporters(rng):
    a, b = pair(rng, (2, 12, 12))
    kernel = np.ones(3, np.float32) / 3
    exporters = [Exporter(a.shape, data=a.tobytes()), Exporter(b.shape, data=b.tobytes())]
    sums = ssim_plane_sums(*exporters, kernel, C1, C2, 2)
    assert [e.releases for e in exporters] == [1, 1]
    del exporters
    gc.collect()
    assert_bitwise(sums, ssim_model.plane_sums(a, b, kernel, C1, C2))


# An `np` whose `empty` hands back fewer elements than asked for one of the seven arrays; the
# passes would write past it. Run in a fresh interpreter, since that corrupts the heap.
WRONG_EMPTY = """
import json, sys, traceback, weakref
import numpy
from korvane.structural._kernel import _ssim_kernels as module

target, wrong = json.loads(sys.argv[1])
made = []

class ShortNumpy:
    float32 = numpy.float32
    float64 = numpy.float64

    def empty(self, shape, dtype):
        arr = numpy.empty(wrong if len(made) == target else shape, dtype=dtype)
        made.append(weakref.ref(arr))
        return arr

module.np = ShortNumpy()
planes = numpy.ones((2, 12, 10), numpy.float32)
weights = numpy.ones(3, numpy.float32) / 3
try:
    module.ssim_plane_sums(planes, planes, weights, 1e-4, 9e-4, 4)
    outcome = ["ok"]
except ValueError as exc:
    line = [e.lineno for e in traceback.extract_tb(exc.__traceback__)
            if e.name.endswith("ssim_plane_sums")]
    outcome = [str(exc), line]
print(json.dumps([outcome, [ref() is None for ref in made]]))
"""

# (array, its index, a wrong shape, the shape asked for): planes (2, 12, 10), 3 taps, 4 threads.
WRONG_SHAPES = [
    ("sum_l_cs_arr", 0, 1, "(2,)"),
    ("sum_cs_arr", 1, 0, "(2,)"),
    ("hsum_arr", 2, (11, 5, 8), "(12, 5, 8)"),
    ("prod_arr", 3, (1, 3, 10), "(4, 3, 10)"),
    ("vrow_arr", 4, (4, 5, 7), "(4, 5, 8)"),
    ("row_l_cs_arr", 5, 9, "(10,)"),
    ("row_cs_arr", 6, 1, "(10,)"),
]


@pytest.mark.parametrize(("name", "target", "wrong", "asked"), WRONG_SHAPES,
                         ids=[c[0] for c in WRONG_SHAPES])
def test_np_empty_of_the_wrong_shape_is_refused(name, target, wrong, asked):
    done = fresh_interpreter.run(WRONG_EMPTY, json.dumps([target, wrong]), timeout=60)
    assert done.returncode == 0, done.stderr
    (message, lines), freed = json.loads(done.stdout)
    got = str(tuple(wrong) if isinstance(wrong, tuple) else (wrong,))
    assert message == f"np.empty returned an array of shape {got} for {name}, expected {asked}"
    assert lines == [77 + target]
    assert freed == [True] * 7  # all seven were made before the views; none is kept


@pytest.mark.parametrize(("slot", "shape", "axis"), [
    ("kernel", (-3,), 0), ("planes1", (2, -1, 8), 1), ("planes2", (-2, 8, 8), 0)])
def test_negative_extents_are_refused(slot, shape, axis):
    args = {"planes1": np.ones((1, 8, 8), np.float32), "planes2": np.ones((1, 8, 8), np.float32),
            "kernel": np.ones(3, np.float32)}
    args[slot] = Exporter(shape, format="f", itemsize=4, len=0)
    with pytest.raises(ValueError) as excinfo:
        ssim_plane_sums(args["planes1"], args["planes2"], args["kernel"], C1, C2, 1)
    assert str(excinfo.value) == (f"Buffer has a negative extent ({shape[axis]}) in dimension "
                                  f"{axis}")
