"""The typed buffer views of ssim_plane_sums: which exporters are accepted, the exact message
of every refusal, and that every buffer a call requests is released exactly once."""

import array
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import format_model

from korvane.structural._kernel._ssim_kernels import ssim_plane_sums
from korvane_testsupport.exporter import Exporter, request

C1, C2 = 1e-4, 9e-4
PLANE = (1, 8, 8)
TAPS = 3
READ_FLAGS = 60  # C-contiguous with format, no write access


def planes(shape=PLANE):
    return np.ones(shape, np.float32)


def kernel(taps=TAPS):
    return np.ones(taps, np.float32) / 3


def call(planes1=None, planes2=None, kernel_=None, c1=C1, c2=C2, num_threads=1):
    return ssim_plane_sums(planes1, planes2, kernel_, c1, c2, num_threads)


def call_with(slot, obj):
    """ssim_plane_sums with `obj` in one slot and valid arrays in the other two."""
    args = {"planes1": planes(), "planes2": planes(), "kernel": kernel()}
    args[slot] = obj
    return call(args["planes1"], args["planes2"], args["kernel"])


def fmt(format, shape=PLANE, itemsize=4, **kw):
    return lambda: Exporter(shape, format=format, itemsize=itemsize, **kw)


def kernel_fmt(format, itemsize=4, **kw):
    return fmt(format, (TAPS,), itemsize, **kw)


def mismatch(expected, got):
    return (ValueError, f"Buffer dtype mismatch, expected {expected} but got {got}")


def end_but(got):
    return mismatch("end", got)


def float_but(got):
    return mismatch("'const float'", got)


def dims(expected, got):
    return (ValueError, f"Buffer has wrong number of dimensions (expected {expected}, got {got})")


def offset(n):
    return (ValueError, f"Buffer dtype mismatch; next field is at offset {n} but 0 expected")


def understand(ch):
    return (ValueError, f"Does not understand character buffer dtype format string ('{ch}')")


def value_error(msg):
    return (ValueError, msg)


ACCEPT = None
BIG_ENDIAN = value_error("Big-endian buffer not supported on little-endian compiler")
NOT_C = value_error("Buffer not C contiguous.")
NOT_SAME = value_error("Buffer and memoryview are not contiguous in the same dimension.")
SUB_AFTER = end_but("a sub-array")


def readonly(arr):
    arr.flags.writeable = False
    return arr


# (id, slot, factory, expected): expected is ACCEPT or (exception type, exact message).
CASES = [
    # Ordinary exporters.
    ("float32-planes", "planes1", planes, ACCEPT),
    ("float32-planes-readonly", "planes1", lambda: readonly(planes()), ACCEPT),
    ("float32-kernel", "kernel", kernel, ACCEPT),
    ("float32-kernel-readonly", "kernel", lambda: readonly(kernel()), ACCEPT),
    ("memoryview-planes", "planes2", lambda: memoryview(planes()), ACCEPT),
    ("memoryview-readonly-planes", "planes2", lambda: memoryview(readonly(planes())), ACCEPT),
    ("memoryview-kernel", "kernel", lambda: memoryview(kernel()), ACCEPT),
    ("float64-planes", "planes1", lambda: planes().astype(np.float64), float_but("'double'")),
    ("int32-planes", "planes1", lambda: planes().astype(np.int32), float_but("'int'")),
    ("int64-planes", "planes1", lambda: planes().astype(np.int64), float_but("'long'")),
    ("bool-planes", "planes1", lambda: planes().astype(np.bool_), float_but("'bool'")),
    ("complex64-planes", "planes1", lambda: planes().astype(np.complex64),
     float_but("'complex float'")),
    ("float16-planes", "planes1", lambda: planes().astype(np.float16), understand("e")),
    ("two-axis-planes", "planes1", lambda: np.ones((8, 8), np.float32), dims(3, 2)),
    ("two-axis-float64-planes", "planes1", lambda: np.ones((8, 8), np.float64), dims(3, 2)),
    ("three-axis-kernel", "kernel", lambda: np.ones((1, 1, 3), np.float32), dims(1, 3)),
    ("bytes-kernel", "kernel", lambda: b"abc", float_but("'unsigned char'")),
    ("bytes-planes", "planes1", lambda: b"abc", dims(3, 1)),
    ("array-f-kernel", "kernel", lambda: array.array("f", [1.0, 1.0, 1.0]), ACCEPT),
    ("array-d-kernel", "kernel", lambda: array.array("d", [1.0, 1.0, 1.0]), float_but("'double'")),
    # Byte order and packing marks.
    (">f", "planes1", fmt(">f"), BIG_ENDIAN),
    ("!f", "planes1", fmt("!f"), BIG_ENDIAN),
    ("<f", "planes1", fmt("<f"), ACCEPT),
    ("=f", "planes1", fmt("=f"), ACCEPT),
    ("@f", "planes1", fmt("@f"), ACCEPT),
    ("^f", "planes1", fmt("^f"), ACCEPT),
    # Structures, repeats and surplus items.
    ("T{f:x:}", "planes1", fmt("T{f:x:}"), ACCEPT),
    ("T{f}", "kernel", kernel_fmt("T{f}"), ACCEPT),
    ("T{f:a:f:b:}", "planes1", fmt("T{f:a:f:b:}"), end_but("'float'")),
    ("ff", "planes1", fmt("ff"), end_but("'float'")),
    ("2f", "planes1", fmt("2f"), end_but("'float'")),
    ("0f", "planes1", fmt("0f"), end_but("'float'")),
    ("T{f:a:i:b:}", "planes1", fmt("T{f:a:i:b:}"), end_but("'int'")),
    ("fi", "planes1", fmt("fi"), end_but("'int'")),
    ("T{}", "planes1", fmt("T{}"), float_but("end")),
    ("empty-format", "planes1", fmt(""), float_but("end")),
    ("Zd-kernel", "kernel", kernel_fmt("Zd"), float_but("'complex double'")),
    ("s", "planes1", fmt("s"), float_but("a string")),
    ("O", "planes1", fmt("O"), float_but("Python object")),
    # Pad bytes.
    ("xf", "planes1", fmt("xf"), offset(4)),
    ("=xf", "planes1", fmt("=xf"), offset(1)),
    ("^xf", "planes1", fmt("^xf"), offset(1)),
    ("fx-itemsize-5", "planes1", fmt("fx", itemsize=5),
     value_error("Item size of buffer (5 bytes) does not match size of 'const float' (4 bytes)")),
    ("f-itemsize-1", "planes1", fmt("f", itemsize=1),
     value_error("Item size of buffer (1 byte) does not match size of 'const float' (4 bytes)")),
    # A chunk is matched only when the next one begins.
    ("dd>", "planes1", fmt("dd>"), BIG_ENDIAN),
    ("d-tab", "planes1", fmt("d\t"), understand("\t")),
    ("d", "planes1", fmt("d"), float_but("'double'")),
    ("f-space-newline-return", "planes1", fmt(" f\n\r"), ACCEPT),
    ("Zx", "planes1", fmt("Zx"), value_error("Unexpected format string character: 'Z'")),
    ("Z-at-end", "planes1", fmt("fZ"), value_error("Unexpected format string character: 'Z'")),
    ("Tf", "planes1", fmt("Tf"), value_error("Buffer acquisition: Expected '{' after 'T'")),
    # Sub-array prefixes.
    ("(2)f", "planes1", fmt("(2)f"), value_error("Expected 0 dimension(s), got 1")),
    ("(2,3)f", "planes1", fmt("(2,3)f"), value_error("Expected 0 dimension(s), got 2")),
    ("2(2)f", "planes1", fmt("2(2)f"), value_error("Cannot handle repeated arrays in format string")),
    ("(", "planes1", fmt("("), value_error("Unexpected end of format string, expected ')'")),
    ("()f", "planes1", fmt("()f"), ACCEPT),
    ("( )f", "planes1", fmt("( )f"), ACCEPT),
    ("(\\t\\v)f", "planes1", fmt("(\t\v)f"), ACCEPT),
    ("()ff", "planes1", fmt("()ff"), end_but("'float'")),
    ("(2", "planes1", fmt("(2"), value_error("Expected a comma in format string, got '\0'")),
    ("(2;)f", "planes1", fmt("(2;)f"), value_error("Expected a comma in format string, got ';'")),
    ("(,)f", "planes1", fmt("(,)f"), understand(",")),
    # Layout rules, from an exporter that ignores the request flags.
    ("extent-1-any-stride", "planes1", fmt("f", (1, 8, 8), strides=(12345, 32, 4)), ACCEPT),
    ("extent-1-negative-stride", "planes1", fmt("f", (1, 8, 8), strides=(-4, 32, 4)), ACCEPT),
    ("kernel-strides", "kernel", kernel_fmt("f", strides=(4,)), ACCEPT),
    ("no-strides", "planes1", fmt("f", strides=None), ACCEPT),
    ("padded-rows", "planes1", fmt("f", strides=(320, 40, 4), len=320), NOT_C),
    ("negative-axis-0", "planes1", fmt("f", (2, 8, 8), strides=(-256, 32, 4)), NOT_C),
    ("last-axis-stride-8", "planes1", fmt("f", strides=(256, 32, 8)), NOT_SAME),
    ("middle-axis-stride-2", "planes1", fmt("f", strides=(256, 2, 4)), NOT_SAME),
    ("kernel-stride-8", "kernel", kernel_fmt("f", strides=(8,)), NOT_SAME),
    ("suboffset-axis-1", "planes1", fmt("f", strides=(256, 32, 4), suboffsets=(-1, 0, -1)),
     value_error("Buffer not compatible with direct access in dimension 1.")),
    ("suboffsets-no-strides", "planes1", fmt("f", suboffsets=(-1, -1, -1)),
     value_error("Buffer exposes suboffsets but no strides")),
]


@pytest.mark.parametrize(("slot", "factory", "expected"),
                         [pytest.param(*c[1:], id=c[0]) for c in CASES])
def test_view_acceptance(slot, factory, expected):
    obj = factory()
    if expected is ACCEPT:
        sums = call_with(slot, obj)
        assert [s.shape for s in sums] == [(PLANE[0],), (PLANE[0],)]
        assert all(s.dtype == np.float64 for s in sums)
        return
    exc_type, message = expected
    with pytest.raises(exc_type) as info:
        call_with(slot, obj)
    assert type(info.value) is exc_type
    assert str(info.value) == message


# The choices for format strings the exporters in use never write.
DECISION_CASES = [
    ("no-format-planes", "planes1", fmt(None), float_but("'unsigned char'")),
    ("no-format-kernel", "kernel", kernel_fmt(None), float_but("'unsigned char'")),
    ("open-field-name", "planes1", fmt("f:abc"),
     value_error("Unexpected end of format string, expected ':'")),
    ("f(2)f", "planes1", fmt("f(2)f"), SUB_AFTER),
    ("f()", "planes1", fmt("f()"), SUB_AFTER),
    ("T{f:a:(2)f:b:}", "planes1", fmt("T{f:a:(2)f:b:}"), SUB_AFTER),
    ("lone-}", "planes1", fmt("}"), float_but("end")),
    ("}f", "planes1", fmt("}f"), float_but("end")),
    ("f}", "planes1", fmt("f}"), ACCEPT),
    ("ff}", "planes1", fmt("ff}"), end_but("'float'")),
    ("0T{f}", "planes1", fmt("0T{f}"),
     value_error("Cannot handle a structure repeated 0 times in format string")),
    ("2T{f}", "planes1", fmt("2T{f}"), end_but("'float'")),
    ("2T{x}f", "planes1", fmt("2T{x}f"), offset(4)),
    ("^3T{2x}f", "planes1", fmt("^3T{2x}f"), offset(6)),
    ("count-carried-into-readings", "planes1", fmt("^3T{T{x}2}xf"), offset(7)),
    ("T{f-unclosed", "planes1", fmt("T{f"),
     value_error("Unexpected end of format string, expected '}'")),
    ("2T{f-unclosed", "planes1", fmt("2T{f"),
     value_error("Unexpected end of format string, expected '}'")),
    ("count-2^31-1", "planes1", fmt("2147483647f"), end_but("'float'")),
    ("count-2^31", "planes1", fmt("2147483648f"),
     value_error("Repeat count or extent too large in format string")),
    ("extent-2^31", "planes1", fmt("(2147483648)f"),
     value_error("Repeat count or extent too large in format string")),
    ("pads-beyond-32-bits", "planes1", fmt("^2147483647x2147483647xf"), offset(4294967294)),
    ("pads-beyond-64-bits", "planes1", fmt("2147483647T{2147483647T{2147483647T{2147483647x}}}f"),
     value_error("Item described by format string too large")),
    ("huge-empty-repeat", "planes1", fmt("2000000000T{}f"), ACCEPT),
    ("huge-repeat", "planes1", fmt("2000000000T{f}"), end_but("'float'")),
    # Nesting is bounded only by the length of the string.
    ("nested-1000", "planes1", fmt("T{" * 1000 + "f" + "}" * 1000), ACCEPT),
    ("nested-100000-x", "planes1", fmt("^" + "T{" * 100000 + "x" + "}" * 100000 + "f"),
     offset(1)),
    ("nested-1000-unclosed", "planes1", fmt("T{" * 1000 + "f" + "}" * 999),
     value_error("Unexpected end of format string, expected '}'")),
    ("nested-1000-repeated", "planes1", fmt("T{" * 999 + "2T{f}" + "}" * 999),
     end_but("'float'")),
    ("no-shape", "planes1", lambda: Exporter(None, ndim=3, len=256),
     value_error("Buffer exposes no shape")),
    ("row-major-product-beyond-64-bits", "planes1",
     fmt("f", (1, 2**62, 2**62), strides=(4, 8, 4), len=4), NOT_C),
    ("row-major-strides-beyond-64-bits", "planes1", fmt("f", (2**40, 2**40, 2**40), len=4),
     value_error("Buffer shape too large to address")),
    ("most-negative-stride", "planes1", fmt("f", (2, 8, 8), strides=(-(2**63), 32, 4)), NOT_C),
]


@pytest.mark.parametrize(("slot", "factory", "expected"),
                         [pytest.param(*c[1:], id=c[0]) for c in DECISION_CASES])
def test_format_decisions(slot, factory, expected):
    test_view_acceptance(slot, factory, expected)


def test_zero_extent_skips_the_layout_rules():
    empty = Exporter((0, 8, 8), strides=(7, 3, 1), suboffsets=(0, 0, 0))
    sums = call(empty, planes((0, 8, 8)), kernel())
    assert [s.shape for s in sums] == [(0,), (0,)]
    assert (empty.requests, empty.exports, empty.releases) == (1, 1, 1)


def test_none_gives_the_empty_view():
    with pytest.raises(ValueError) as info:
        call(None, planes((2, 8, 8)), kernel())
    assert str(info.value) == (
        "planes1 and planes2 must have the same shape, got (0, 0, 0) vs (2, 8, 8).")
    with pytest.raises(ValueError) as info:
        call(planes(), planes(), None)
    assert str(info.value) == "Planes of size 8x8 are smaller than the 0x0 window."


@pytest.mark.parametrize("slot", ["planes1", "planes2", "kernel"])
def test_inputs_are_requested_read_only(slot):
    shape = (TAPS,) if slot == "kernel" else PLANE
    exporter = Exporter(shape, readonly=True, strict=True)
    call_with(slot, exporter)
    assert exporter.last_flags == READ_FLAGS
    assert (exporter.requests, exporter.exports, exporter.releases) == (1, 1, 1)


def test_inputs_are_read_in_place():
    """The exporter's own memory is what the passes read, and read-only arrays are used as
    they are: all forms of the same samples give the same bits."""
    rng = np.random.default_rng(20240611)
    p1 = rng.random((2, 9, 10), dtype=np.float32)
    p2 = rng.random((2, 9, 10), dtype=np.float32)
    k = np.array([0.25, 0.5, 0.25], np.float32)
    expected = call(p1, p2, k)
    forms = [
        (readonly(p1.copy()), readonly(p2.copy()), readonly(k.copy())),
        (memoryview(readonly(p1.copy())), memoryview(p2), memoryview(k)),
        (Exporter(p1.shape, data=p1.tobytes(), readonly=True, strict=True),
         Exporter(p2.shape, data=p2.tobytes(), readonly=True, strict=True),
         Exporter(k.shape, data=k.tobytes(), readonly=True, strict=True)),
    ]
    for a, b, w in forms:
        got = call(a, b, w)
        for g, e in zip(got, expected):
            assert g.tobytes() == e.tobytes()


@pytest.mark.parametrize("make", [
    pytest.param(lambda: np.asfortranarray(np.ones((2, 8, 8), np.float32)), id="column-major"),
    pytest.param(lambda: np.ones((1, 8, 16), np.float32)[:, :, ::2], id="step-2-last-axis"),
    pytest.param(lambda: Exporter(PLANE, strides=(256, 32, 8), len=512, strict=True),
                 id="strict-exporter-strided"),
    pytest.param(lambda: [[[1.0]]], id="list"),
])
def test_refused_requests_pass_the_exporters_exception(make):
    with pytest.raises(BaseException) as direct:
        request(make(), READ_FLAGS)
    with pytest.raises(BaseException) as info:
        call_with("planes1", make())
    assert type(info.value) is type(direct.value)
    assert str(info.value) == str(direct.value)


@pytest.mark.parametrize("slot", ["planes1", "planes2", "kernel"])
def test_raising_exporter_passes_its_exception(slot):
    error = KeyError("from the exporter")
    exporter = Exporter((TAPS,) if slot == "kernel" else PLANE, error=error)
    with pytest.raises(KeyError) as info:
        call_with(slot, exporter)
    assert info.value is error
    assert (exporter.requests, exporter.exports, exporter.releases) == (1, 0, 0)


def counting_inputs():
    return {"planes1": Exporter(PLANE), "planes2": Exporter(PLANE), "kernel": Exporter((TAPS,))}


# (id, replacements of the valid arguments, expected exception, slots that are requested)
RELEASE_CASES = [
    ("success", lambda: {}, None, ("planes1", "planes2", "kernel")),
    ("bad-planes1", lambda: {"planes1": Exporter(PLANE, format="d", itemsize=8)}, ValueError,
     ("planes1",)),
    ("bad-planes2", lambda: {"planes2": Exporter(PLANE, format="d", itemsize=8)}, ValueError,
     ("planes1", "planes2")),
    ("bad-kernel", lambda: {"kernel": Exporter((TAPS,), format="i")}, ValueError,
     ("planes1", "planes2", "kernel")),
    ("raising-kernel", lambda: {"kernel": Exporter((TAPS,), error=RuntimeError)}, RuntimeError,
     ("planes1", "planes2", "kernel")),
    ("list-kernel", lambda: {"kernel": [1.0, 1.0, 1.0]}, TypeError, ("planes1", "planes2")),
    ("bad-c1", lambda: {"c1": "0.01"}, TypeError, ("planes1", "planes2", "kernel")),
    ("bad-c2", lambda: {"c2": None}, TypeError, ("planes1", "planes2", "kernel")),
    ("bad-num-threads", lambda: {"num_threads": "1"}, TypeError, ("planes1", "planes2", "kernel")),
    ("shape-mismatch", lambda: {"planes2": Exporter((1, 8, 9))}, ValueError,
     ("planes1", "planes2", "kernel")),
    ("window-too-large", lambda: {"kernel": Exporter((9,))}, ValueError,
     ("planes1", "planes2", "kernel")),
    ("numpy-failure-in-driver", lambda: {"num_threads": -1}, ValueError,
     ("planes1", "planes2", "kernel")),
]


@pytest.mark.parametrize(("replace", "error", "requested"),
                         [pytest.param(*c[1:], id=c[0]) for c in RELEASE_CASES])
def test_every_requested_buffer_is_released_once(replace, error, requested):
    args = {**counting_inputs(), "c1": C1, "c2": C2, "num_threads": 1, **replace()}
    if error is None:
        ssim_plane_sums(**args)
    else:
        with pytest.raises(error):
            ssim_plane_sums(**args)
    for slot in ("planes1", "planes2", "kernel"):
        obj = args[slot]
        if not isinstance(obj, Exporter):
            continue
        n = 1 if slot in requested else 0
        succeeded = n if obj.exports else 0
        assert (obj.requests, obj.exports, obj.releases) == (n, succeeded, succeeded), slot


@pytest.mark.parametrize("c1", [pytest.param(C1, id="success"), pytest.param("x", id="bad-c1")])
def test_same_object_as_both_planes_is_requested_twice(c1):
    shared = Exporter(PLANE)
    if c1 == C1:
        call(shared, shared, kernel(), c1=c1)
    else:
        with pytest.raises(TypeError):
            call(shared, shared, kernel(), c1=c1)
    assert (shared.requests, shared.exports, shared.releases) == (2, 2, 2)


# The driver's seven arrays come from np.empty in the module namespace; replacing that name,
# in a fresh interpreter, lets an exporter stand in for one of them and every other array be
# a counting exporter too.
DRIVER_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy
    from korvane.structural._kernel import _ssim_kernels as module
    from korvane_testsupport.exporter import Exporter

    target, format, itemsize, readonly = json.loads(sys.argv[1])
    made = []

    class FakeNumpy:
        float32 = numpy.float32
        float64 = numpy.float64

        def empty(self, shape, dtype):
            arr = numpy.empty(shape, dtype=dtype)
            if len(made) == target:
                exp = Exporter(arr.shape, format=format, itemsize=itemsize, len=arr.nbytes,
                               readonly=readonly, strict=True)
            else:
                exp = Exporter(arr.shape, format=arr.dtype.char, itemsize=arr.itemsize)
            made.append(exp)
            return exp

    module.np = FakeNumpy()
    planes = numpy.ones((1, 8, 8), numpy.float32)
    weights = numpy.ones(3, numpy.float32) / 3
    try:
        result = module.ssim_plane_sums(planes, planes, weights, 1e-4, 9e-4, 1)
        outcome = ["ok", result[0] is made[0] and result[1] is made[1]]
        del result
    except Exception as exc:
        outcome = [type(exc).__name__, str(exc)]
    counts = [[e.requests, e.exports, e.releases, e.last_flags] for e in made]
    print(json.dumps([outcome, counts]))
""")

WRITE_FLAGS = 61
SUM_ARRAYS = (0, 1, 5, 6)


@pytest.mark.parametrize(("target", "format", "itemsize", "readonly", "outcome"), [
    pytest.param(-1, "", 0, False, ["ok", True], id="all-accepted"),
    pytest.param(0, "xd", 8, False,
                 ["ValueError", "Buffer dtype mismatch; next field is at offset 8 but 0 expected"],
                 id="sum-xd"),
    pytest.param(1, "f", 4, False,
                 ["ValueError", "Buffer dtype mismatch, expected 'double' but got 'float'"],
                 id="sum-float"),
    pytest.param(2, "d", 8, False,
                 ["ValueError", "Buffer dtype mismatch, expected 'float' but got 'double'"],
                 id="scratch-double"),
    pytest.param(4, "f", 8, False,
                 ["ValueError", "Item size of buffer (8 bytes) does not match size of 'float' "
                  "(4 bytes)"], id="scratch-itemsize"),
    pytest.param(6, "d", 8, True, ["BufferError", "Exporter is read-only"],
                 id="sum-read-only"),
])
def test_driver_views(target, format, itemsize, readonly, outcome):
    proc = subprocess.run(
        [sys.executable, "-c", DRIVER_SCRIPT, json.dumps([target, format, itemsize, readonly])],
        capture_output=True, text=True, check=True)
    got, counts = json.loads(proc.stdout)
    assert got == outcome
    # Allocation runs ahead of the views, so all seven arrays exist; each is requested once
    # up to the failing one, with write access, and every exported buffer is released.
    n_requested = 7 if target < 0 else target + 1
    assert len(counts) == 7
    for i, (requests, exports, releases, flags) in enumerate(counts):
        assert requests == (1 if i < n_requested else 0), i
        assert exports == releases == (0 if i == target and readonly else requests), i
        if requests:
            assert flags == WRITE_FLAGS, i


FORMAT_ALPHABET = "fffddiZTx{{}}()::,23 0\t@^=<>s"


@settings(max_examples=600, deadline=None, derandomize=True)
@given(st.text(alphabet=FORMAT_ALPHABET, max_size=14))
def test_format_check_agrees_with_the_literal_model(format):
    """Structure bodies are read again only while a reading can differ from the last; the
    model reads every repetition, so both must decide every string alike."""
    try:
        expected = format_model.check_format(format, "f", "const float", 4)
    except format_model.TooLong:
        assume(False)
    if expected is None:
        call_with("planes1", Exporter(PLANE, format=format))
        return
    with pytest.raises(ValueError) as info:
        call_with("planes1", Exporter(PLANE, format=format))
    assert str(info.value) == expected
