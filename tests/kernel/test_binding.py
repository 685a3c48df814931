"""ssim_plane_sums: binding by position and keyword, conversion of c1, c2 and num_threads,
validation of shapes and window, the exact failures with their traceback entries, and the
reference counts of the argument objects."""

import contextlib
import gc
import re
import sys
import warnings
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
import pytest

import ssim_model
from kernel_checks import (
    C1, C2, FUNCTION, SOURCE, RecordingNumpy, assert_bitwise, entry_after_module, module_entry,
    pair,
)
from korvane.structural._kernel._ssim_kernels import ssim_plane_sums as f
from korvane_testsupport._vectorcall import call as vectorcall

NAMES = ("planes1", "planes2", "kernel", "c1", "c2", "num_threads")
F32 = np.float32
DEPRECATED_INT = (
    "__int__ returned non-int (type {}).  The ability to return an instance of a strict "
    "subclass of int is deprecated, and may be removed in a future version of Python."
)


class Args:
    """Six valid arguments: two (2, 8, 8) batches, a 3-tap kernel, c1, c2 and 2 threads."""

    def __init__(self, rng):
        self.p1, self.p2 = pair(rng, (2, 8, 8))
        self.k = ssim_model.gaussian_kernel(3, 1.0)
        self.c1, self.c2, self.nt = C1, C2, 2
        self.six = (self.p1, self.p2, self.k, self.c1, self.c2, self.nt)

    def kw(self, *positions):
        return {NAMES[i]: self.six[i] for i in positions}

    def expected(self, c1=None, c2=None):
        c1 = self.c1 if c1 is None else c1
        c2 = self.c2 if c2 is None else c2
        with np.errstate(all="ignore"):
            return ssim_model.plane_sums(self.p1, self.p2, self.k, c1, c2)


@pytest.fixture
def v(rng):
    return Args(rng)


def fresh(name):
    """An exact str equal to `name` but not the same object, its hash not yet computed."""
    return "".join(list(name))


# ---------------------------------------------------------------------------------------
# Keyword names of unusual kinds.


class Name(str):
    """A plain str subclass."""


class Caseless(str):
    """A str subclass whose equality ignores case."""

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    __hash__ = str.__hash__


class RefusesComparison(str):
    """A str subclass whose equality raises."""

    def __eq__(self, other):
        raise LookupError(f"comparison of {str.__str__(self)!r} refused")

    __hash__ = str.__hash__


class Disguised(str):
    """A str subclass whose str() is something else; messages show its own characters."""

    def __str__(self):
        return "disguise"


# ---------------------------------------------------------------------------------------
# Binding that succeeds.


def test_six_positional_bind(v):
    assert_bitwise(f(*v.six), v.expected())


def test_empty_keyword_names_count_as_none(v):
    assert_bitwise(vectorcall(f, v.six, ()), v.expected())


KEYWORD_ORDERS = {
    "table order": (0, 1, 2, 3, 4, 5),
    "reversed": (5, 4, 3, 2, 1, 0),
    "scalars first": (3, 4, 5, 0, 1, 2),
    "interleaved": (1, 3, 5, 0, 2, 4),
    "kernel first": (2, 0, 5, 1, 4, 3),
    "threads first": (5, 0, 1, 2, 3, 4),
}


@pytest.mark.parametrize("order", KEYWORD_ORDERS.values(), ids=KEYWORD_ORDERS.keys())
def test_all_six_by_keyword_in_any_order(v, order):
    assert_bitwise(f(**v.kw(*order)), v.expected())


@pytest.mark.parametrize("reverse", [False, True], ids=["keywords in order", "keywords reversed"])
@pytest.mark.parametrize("n", range(7), ids=[f"{n} positional" for n in range(7)])
def test_every_split_with_positional_first(v, n, reverse):
    rest = list(range(n, 6))
    if reverse:
        rest.reverse()
    assert_bitwise(f(*v.six[:n], **v.kw(*rest)), v.expected())


NAME_KINDS = {
    "interned": sys.intern,
    "equal copy, hash not cached": fresh,
    "equal copy, hash cached": lambda name: (s := fresh(name), hash(s))[0],
    "str subclass": Name,
    "str subclass with its own equality": lambda name: Caseless(name.upper()),
}


@pytest.mark.parametrize("make", NAME_KINDS.values(), ids=NAME_KINDS.keys())
@pytest.mark.parametrize("n", [0, 3, 5])
def test_keyword_names_bind_by_identity_equality_or_comparison(v, make, n):
    order = list(reversed(range(n, 6)))
    kwnames = tuple(make(NAMES[i]) for i in order)
    values = v.six[:n] + tuple(v.six[i] for i in order)
    assert_bitwise(vectorcall(f, values, kwnames), v.expected())


# ---------------------------------------------------------------------------------------
# Conversions that succeed, seen through the result and through the shapes the call asks of
# np.empty: num_threads is the first extent of prod (the fourth array) and vrow (the fifth).


class Stop(Exception):
    """Raised by the stand-in numpy instead of allocating scratch for a huge thread count."""


class ScratchRecorder(RecordingNumpy):
    def empty(self, shape, *, dtype):
        self.calls.append((shape, dtype))
        if isinstance(shape, tuple) and not 0 <= shape[0] <= 64:
            raise Stop(shape)
        return np.empty(shape, dtype=dtype)

    def scratch_rows(self):
        return [shape[0] for shape, _ in self.calls[3:5]]


class RealNumber(float):
    pass


class Threads(int):
    pass


class HasFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class HasIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class HasInt:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@dataclass(frozen=True)
class Conversion:
    c1: Any = C1
    c2: Any = C2
    num_threads: Any = 2
    want_c1: Any = C1  # the float32 value c1 must bind
    want_c2: Any = C2
    want_threads: int | None = 2  # None: whatever an int 0 binds, the default team
    warning: str | None = None


CONVERSIONS = {
    "c1 int 1 binds 1.0": Conversion(c1=1, want_c1=F32(1.0)),
    "c1 True binds 1.0": Conversion(c1=True, want_c1=F32(1.0)),
    "c1 1e39 binds +inf": Conversion(c1=1e39, want_c1=F32(np.inf)),
    "c1 -1e39 binds -inf": Conversion(c1=-1e39, want_c1=F32(-np.inf)),
    "c1 -1.0 binds -1.0": Conversion(c1=-1.0, want_c1=F32(-1.0)),
    "c1 int -1 binds -1.0": Conversion(c1=-1, want_c1=F32(-1.0)),
    "c1 0.1 rounds to nearest": Conversion(c1=0.1, want_c1=F32(0.1)),
    "c1 tie rounds to even, down": Conversion(c1=1 + 2**-24, want_c1=F32(1.0)),
    "c1 tie rounds to even, up": Conversion(c1=1 + 3 * 2**-24, want_c1=F32(1 + 2**-22)),
    "c1 tiny becomes zero": Conversion(c1=1e-50, want_c1=F32(0.0)),
    "c1 small becomes subnormal": Conversion(c1=2.0**-140, want_c1=F32(2.0**-140)),
    "c1 nan stays nan": Conversion(c1=float("nan"), want_c1=F32(np.nan)),
    "c1 float subclass": Conversion(c1=RealNumber(2.5), want_c1=F32(2.5)),
    "c1 through __float__": Conversion(c1=HasFloat(2.5), want_c1=F32(2.5)),
    "c1 through __index__": Conversion(c1=HasIndex(3), want_c1=F32(3.0)),
    "c1 large int": Conversion(c1=2**100, want_c1=F32(2.0**100)),
    "c1 numpy float32": Conversion(c1=np.float32(0.75), want_c1=F32(0.75)),
    "c2 int 58": Conversion(c2=58, want_c2=F32(58.0)),
    "c2 -1.0 binds -1.0": Conversion(c2=-1.0, want_c2=F32(-1.0)),
    "num_threads True binds 1": Conversion(num_threads=True, want_threads=1),
    "num_threads False binds 0": Conversion(num_threads=False, want_threads=None),
    "num_threads 0": Conversion(num_threads=0, want_threads=None),
    "num_threads 2.9 binds 2": Conversion(num_threads=2.9, want_threads=2),
    "num_threads 7.0 binds 7": Conversion(num_threads=7.0, want_threads=7),
    "num_threads -2.9 binds -2": Conversion(num_threads=-2.9, want_threads=-2),
    "num_threads -1 binds -1": Conversion(num_threads=-1, want_threads=-1),
    "num_threads int subclass": Conversion(num_threads=Threads(3), want_threads=3),
    "num_threads 2**30 - 1": Conversion(num_threads=2**30 - 1, want_threads=2**30 - 1),
    "num_threads 2**30": Conversion(num_threads=2**30, want_threads=2**30),
    "num_threads -(2**30)": Conversion(num_threads=-(2**30), want_threads=-(2**30)),
    "num_threads 2**31 - 1": Conversion(num_threads=2**31 - 1, want_threads=2**31 - 1),
    "num_threads -2**31": Conversion(num_threads=-(2**31), want_threads=-(2**31)),
    "num_threads int subclass 2**31 - 1": Conversion(
        num_threads=Threads(2**31 - 1), want_threads=2**31 - 1
    ),
    "num_threads through __int__": Conversion(num_threads=HasInt(4), want_threads=4),
    "num_threads numpy int64": Conversion(num_threads=np.int64(3), want_threads=3),
    "num_threads numpy float32 2.5": Conversion(num_threads=np.float32(2.5), want_threads=2),
    "num_threads __int__ returns an int subclass": Conversion(
        num_threads=HasInt(Threads(5)), want_threads=5, warning=DEPRECATED_INT.format("Threads")
    ),
    "num_threads __int__ returns bool": Conversion(
        num_threads=HasInt(True), want_threads=1, warning=DEPRECATED_INT.format("bool")
    ),
}


def default_scratch_rows(module_np, v):
    recorder = ScratchRecorder()
    module_np["np"] = recorder
    f(*v.six[:5], 0)
    return recorder.scratch_rows()


@pytest.mark.parametrize("case", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_conversion(module_np, v, case):
    want_rows = (
        default_scratch_rows(module_np, v) if case.want_threads is None
        else [case.want_threads] * 2
    )
    recorder = ScratchRecorder()
    module_np["np"] = recorder
    args = v.six[:3] + (case.c1, case.c2, case.num_threads)
    expect_warning = (
        pytest.warns(DeprecationWarning, match=f"^{re.escape(case.warning)}$")
        if case.warning else contextlib.nullcontext()
    )
    if 0 <= want_rows[0] <= 64:
        with expect_warning:
            got = f(*args)
        assert recorder.scratch_rows() == want_rows
        assert_bitwise(got, v.expected(case.want_c1, case.want_c2))
    else:
        with expect_warning, pytest.raises(Stop) as excinfo:
            f(*args)
        assert recorder.calls[3][0][0] == want_rows[0]
        assert module_entry(excinfo).lineno == 72


# ---------------------------------------------------------------------------------------
# Validation that passes: out_h and out_w as small as 1, no planes at all.

PASSING_SHAPES = {
    "width equals taps": ((1, 12, 7), 7),
    "height equals taps": ((1, 7, 12), 7),
    "single output pixel": ((2, 7, 7), 7),
    "one tap on a single pixel": ((1, 1, 1), 1),
    "no planes": ((0, 8, 8), 3),
}


@pytest.mark.parametrize("case", PASSING_SHAPES.values(), ids=PASSING_SHAPES.keys())
def test_validation_passes(module_np, rng, case):
    shape, taps = case
    n_planes, height, width = shape
    a, b = pair(rng, shape)
    kernel = ssim_model.gaussian_kernel(taps, 1.5) if taps > 1 else np.ones(1, np.float32)
    recorder = RecordingNumpy()
    module_np["np"] = recorder
    got = f(a, b, kernel, C1, C2, 2)
    out_h, out_w = height - taps + 1, width - taps + 1
    shapes = [shape for shape, _ in recorder.calls]
    assert shapes == [n_planes, n_planes, (height, 5, out_w), (2, 3, width), (2, 5, out_w),
                      out_h, out_h]
    assert_bitwise(got, ssim_model.plane_sums(a, b, kernel, C1, C2))


# ---------------------------------------------------------------------------------------
# Every failure: exception type, exact message, the module's one traceback entry.


@dataclass(frozen=True)
class Failure:
    call: Callable[[Args], Any]
    exc: type
    message: str
    line: int
    raised_in: str | None = None  # the Python method that raised, called by the module


def count(n):
    return f"ssim_plane_sums() takes exactly 6 positional arguments ({n} given)"


def duplicate(name):
    return f"ssim_plane_sums() got multiple values for keyword argument '{name}'"


def unexpected(name):
    return f"ssim_plane_sums() got an unexpected keyword argument '{name}'"


NOT_STR = "ssim_plane_sums() keywords must be strings"


def planes(*shape):
    return np.ones(shape, np.float32)


def taps(n):
    return np.ones(n, np.float32)


def with_planes(a, b, k=None):
    return lambda v: f(a, b, taps(3) if k is None else k, v.c1, v.c2, v.nt)


class NotANumber:
    pass


class FloatRaises:
    def __float__(self):
        raise ArithmeticError("no float today")


class FloatReturnsInt:
    def __float__(self):
        return 1


class IndexRaises:
    def __index__(self):
        raise ArithmeticError("no index today")


class IntRaises:
    def __int__(self):
        raise ArithmeticError("no int today")


REFUSED = "comparison of 'num_threads' refused"

FAILURES = {
    # Step 1, binding.
    "no keywords, 5 positional": Failure(lambda v: f(*v.six[:5]), TypeError, count(5), 14),
    "no keywords, 7 positional": Failure(lambda v: f(*v.six, v.nt), TypeError, count(7), 14),
    "no arguments at all": Failure(lambda v: f(), TypeError, count(0), 14),
    "empty keyword names, 5 positional": Failure(
        lambda v: vectorcall(f, v.six[:5], ()), TypeError, count(5), 14
    ),
    "7 positional with a valid keyword": Failure(
        lambda v: f(*v.six, v.nt, c1=v.c1), TypeError, count(7), 14
    ),
    "7 positional with an unexpected keyword": Failure(
        lambda v: f(*v.six, v.nt, threads=1), TypeError, count(7), 14
    ),
    "7 positional with a name that is not a str": Failure(
        lambda v: vectorcall(f, v.six + (v.nt, 1), (1,)), TypeError, count(7), 14
    ),
    "3 positional, c1 and c2 by keyword": Failure(
        lambda v: f(*v.six[:3], **v.kw(3, 4)), TypeError, count(5), 14
    ),
    "planes2 to num_threads by keyword": Failure(
        lambda v: f(**v.kw(1, 2, 3, 4, 5)), TypeError, count(0), 14
    ),
    "kernel missing among keywords": Failure(
        lambda v: f(**v.kw(5, 4, 3, 1, 0)), TypeError, count(2), 14
    ),
    "4 positional and num_threads": Failure(
        lambda v: f(*v.six[:4], num_threads=v.nt), TypeError, count(4), 14
    ),
    "planes1 by position and keyword": Failure(
        lambda v: f(v.p1, planes1=v.p1), TypeError, duplicate("planes1"), 14
    ),
    "c2 by position and keyword, num_threads missing": Failure(
        lambda v: f(*v.six[:5], c2=v.c2), TypeError, duplicate("c2"), 14
    ),
    "unexpected keyword before a duplicate": Failure(
        lambda v: f(v.p1, threads=1, planes1=v.p1), TypeError, unexpected("threads"), 14
    ),
    "duplicate before an unexpected keyword": Failure(
        lambda v: f(v.p1, planes1=v.p1, threads=1), TypeError, duplicate("planes1"), 14
    ),
    "unexpected keyword with parameters missing": Failure(
        lambda v: f(v.p1, v.p2, threads=1), TypeError, unexpected("threads"), 14
    ),
    "unexpected keyword after all six": Failure(
        lambda v: f(**v.kw(0, 1, 2, 3, 4, 5), threads=1), TypeError, unexpected("threads"), 14
    ),
    "name differing only in case": Failure(
        lambda v: f(*v.six[:5], NUM_THREADS=v.nt), TypeError, unexpected("NUM_THREADS"), 14
    ),
    "non-ASCII name": Failure(
        lambda v: f(*v.six[:5], **{"nüm_threads": v.nt}), TypeError, unexpected("nüm_threads"), 14
    ),
    "name beyond the BMP": Failure(
        lambda v: f(*v.six[:5], **{"c\U0001d7d9": v.c1}), TypeError, unexpected("c\U0001d7d9"), 14
    ),
    "name that is bytes": Failure(
        lambda v: vectorcall(f, v.six, (b"num_threads",)), TypeError, NOT_STR, 14
    ),
    "name that is an int": Failure(lambda v: vectorcall(f, v.six, (5,)), TypeError, NOT_STR, 14),
    "non-str name before an unexpected one": Failure(
        lambda v: vectorcall(f, v.six[:4] + (v.c2, v.nt), (5, "threads")), TypeError, NOT_STR, 14
    ),
    "unexpected name before a non-str one": Failure(
        lambda v: vectorcall(f, v.six[:4] + (v.c2, v.nt), ("threads", 5)),
        TypeError, unexpected("threads"), 14,
    ),
    "str subclass naming a positional parameter": Failure(
        lambda v: vectorcall(f, (v.p1, v.p1), (Name("planes1"),)),
        TypeError, duplicate("planes1"), 14,
    ),
    "str subclass with own equality naming a positional parameter": Failure(
        lambda v: vectorcall(f, (v.p1, v.p1), (Caseless("PLANES1"),)),
        TypeError, duplicate("PLANES1"), 14,
    ),
    "str subclass naming no parameter": Failure(
        lambda v: vectorcall(f, v.six, (Name("threads"),)), TypeError, unexpected("threads"), 14
    ),
    "str subclass whose str() differs": Failure(
        lambda v: vectorcall(f, v.six, (Disguised("threads"),)),
        TypeError, unexpected("threads"), 14,
    ),
    "str subclass whose comparison raises": Failure(
        lambda v: vectorcall(f, v.six, (RefusesComparison("num_threads"),)),
        LookupError, REFUSED, 14, "__eq__",
    ),
    "duplicate before a name whose comparison raises": Failure(
        lambda v: vectorcall(f, (v.p1, v.p1, v.p2), ("planes1", RefusesComparison("num_threads"))),
        TypeError, duplicate("planes1"), 14,
    ),
    "name whose comparison raises before an unexpected one": Failure(
        lambda v: vectorcall(
            f, v.six[:4] + (v.c2, v.nt), (RefusesComparison("num_threads"), "threads")
        ),
        LookupError, REFUSED, 14, "__eq__",
    ),
    # Step 2, views.
    "planes1 with one axis": Failure(
        with_planes(planes(8), planes(1, 8, 8)),
        ValueError, "Buffer has wrong number of dimensions (expected 3, got 1)", 15,
    ),
    "planes1 not a buffer": Failure(
        with_planes([[[1.0]]], planes(1, 8, 8)),
        TypeError, "a bytes-like object is required, not 'list'", 15,
    ),
    "planes2 with two axes": Failure(
        with_planes(planes(1, 8, 8), planes(8, 8)),
        ValueError, "Buffer has wrong number of dimensions (expected 3, got 2)", 16,
    ),
    "kernel with two axes": Failure(
        with_planes(planes(1, 8, 8), planes(1, 8, 8), np.ones((1, 3), np.float32)),
        ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)", 17,
    ),
    "kernel not a buffer": Failure(
        with_planes(planes(1, 8, 8), planes(1, 8, 8), 3),
        TypeError, "a bytes-like object is required, not 'int'", 17,
    ),
    "planes1 and kernel both refused": Failure(
        with_planes(planes(8, 8), planes(1, 8, 8), np.ones((1, 3), np.float32)),
        ValueError, "Buffer has wrong number of dimensions (expected 3, got 2)", 15,
    ),
    "planes2 refused and c1 not a number": Failure(
        lambda v: f(v.p1, planes(8, 8), v.k, "x", v.c2, v.nt),
        ValueError, "Buffer has wrong number of dimensions (expected 3, got 2)", 16,
    ),
    # Step 3, c1 and c2.
    "c1 a string": Failure(
        lambda v: f(*v.six[:3], "0.1", v.c2, v.nt), TypeError, "must be real number, not str", 18
    ),
    "c1 None": Failure(
        lambda v: f(*v.six[:3], None, v.c2, v.nt),
        TypeError, "must be real number, not NoneType", 18,
    ),
    "c1 an object without a number protocol": Failure(
        lambda v: f(*v.six[:3], NotANumber(), v.c2, v.nt),
        TypeError, "must be real number, not NotANumber", 18,
    ),
    "c1 int beyond the double range": Failure(
        lambda v: f(*v.six[:3], 10**400, v.c2, v.nt),
        OverflowError, "int too large to convert to float", 18,
    ),
    "c1 __float__ raises": Failure(
        lambda v: f(*v.six[:3], FloatRaises(), v.c2, v.nt),
        ArithmeticError, "no float today", 18, "__float__",
    ),
    "c1 __float__ returns an int": Failure(
        lambda v: f(*v.six[:3], FloatReturnsInt(), v.c2, v.nt),
        TypeError, "FloatReturnsInt.__float__ returned non-float (type int)", 18,
    ),
    "c1 __index__ raises": Failure(
        lambda v: f(*v.six[:3], IndexRaises(), v.c2, v.nt),
        ArithmeticError, "no index today", 18, "__index__",
    ),
    "c2 a string": Failure(
        lambda v: f(*v.six[:4], "0.1", v.nt), TypeError, "must be real number, not str", 19
    ),
    "c1 and c2 both strings": Failure(
        lambda v: f(*v.six[:3], "a", "b", v.nt), TypeError, "must be real number, not str", 18
    ),
    "c1 a string with mismatched shapes": Failure(
        lambda v: f(planes(2, 8, 8), planes(2, 8, 7), v.k, "x", v.c2, v.nt),
        TypeError, "must be real number, not str", 18,
    ),
    # Step 4, num_threads.
    "num_threads 2**31": Failure(
        lambda v: f(*v.six[:5], 2**31), OverflowError, "value too large to convert to int", 20
    ),
    "num_threads -2**31 - 1": Failure(
        lambda v: f(*v.six[:5], -(2**31) - 1),
        OverflowError, "value too large to convert to int", 20,
    ),
    "num_threads 2**60 - 1": Failure(
        lambda v: f(*v.six[:5], 2**60 - 1), OverflowError, "value too large to convert to int", 20
    ),
    "num_threads -(2**60 - 1)": Failure(
        lambda v: f(*v.six[:5], -(2**60 - 1)),
        OverflowError, "value too large to convert to int", 20,
    ),
    "num_threads int subclass 2**31": Failure(
        lambda v: f(*v.six[:5], Threads(2**31)),
        OverflowError, "value too large to convert to int", 20,
    ),
    "num_threads 2**60": Failure(
        lambda v: f(*v.six[:5], 2**60),
        OverflowError, "Python int too large to convert to C int", 20,
    ),
    "num_threads -2**60": Failure(
        lambda v: f(*v.six[:5], -(2**60)),
        OverflowError, "Python int too large to convert to C int", 20,
    ),
    "num_threads 2**70": Failure(
        lambda v: f(*v.six[:5], 2**70),
        OverflowError, "Python int too large to convert to C int", 20,
    ),
    "num_threads float 3e9": Failure(
        lambda v: f(*v.six[:5], 3e9), OverflowError, "value too large to convert to int", 20
    ),
    "num_threads float 1e30": Failure(
        lambda v: f(*v.six[:5], 1e30),
        OverflowError, "Python int too large to convert to C int", 20,
    ),
    "num_threads float nan": Failure(
        lambda v: f(*v.six[:5], float("nan")),
        ValueError, "cannot convert float NaN to integer", 20,
    ),
    "num_threads float inf": Failure(
        lambda v: f(*v.six[:5], float("inf")),
        OverflowError, "cannot convert float infinity to integer", 20,
    ),
    "num_threads a string": Failure(
        lambda v: f(*v.six[:5], "2"), TypeError, "an integer is required", 20
    ),
    "num_threads None": Failure(
        lambda v: f(*v.six[:5], None), TypeError, "an integer is required", 20
    ),
    "num_threads with __index__ but no __int__": Failure(
        lambda v: f(*v.six[:5], HasIndex(2)), TypeError, "an integer is required", 20
    ),
    "num_threads __int__ raises": Failure(
        lambda v: f(*v.six[:5], IntRaises()), ArithmeticError, "no int today", 20, "__int__"
    ),
    "num_threads __int__ returns a float": Failure(
        lambda v: f(*v.six[:5], HasInt(2.0)),
        TypeError, "__int__ returned non-int (type float)", 20,
    ),
    "num_threads __int__ returns a str": Failure(
        lambda v: f(*v.six[:5], HasInt("2")), TypeError, "__int__ returned non-int (type str)", 20
    ),
    "num_threads __int__ returns an int subclass, warnings as errors": Failure(
        lambda v: f(*v.six[:5], HasInt(Threads(2))),
        DeprecationWarning, DEPRECATED_INT.format("Threads"), 20,
    ),
    "num_threads a string with mismatched shapes": Failure(
        lambda v: f(planes(2, 8, 8), planes(2, 8, 7), v.k, v.c1, v.c2, "2"),
        TypeError, "an integer is required", 20,
    ),
    # Step 5, validation.
    "shapes differ in width": Failure(
        with_planes(planes(2, 64, 64), planes(2, 64, 63)),
        ValueError, "planes1 and planes2 must have the same shape, got (2, 64, 64) vs (2, 64, 63).",
        53,
    ),
    "shapes differ in plane count": Failure(
        with_planes(planes(2, 8, 8), planes(3, 8, 8)),
        ValueError, "planes1 and planes2 must have the same shape, got (2, 8, 8) vs (3, 8, 8).", 53,
    ),
    "shapes differ in height": Failure(
        with_planes(planes(2, 9, 8), planes(2, 8, 8)),
        ValueError, "planes1 and planes2 must have the same shape, got (2, 9, 8) vs (2, 8, 8).", 53,
    ),
    "shapes of no planes differ": Failure(
        with_planes(planes(0, 8, 8), planes(0, 8, 9)),
        ValueError, "planes1 and planes2 must have the same shape, got (0, 8, 8) vs (0, 8, 9).", 53,
    ),
    "shapes differ and the window does not fit": Failure(
        with_planes(planes(1, 5, 5), planes(1, 5, 6), taps(7)),
        ValueError, "planes1 and planes2 must have the same shape, got (1, 5, 5) vs (1, 5, 6).", 53,
    ),
    "window larger than the planes": Failure(
        with_planes(planes(1, 5, 5), planes(1, 5, 5), taps(7)),
        ValueError, "Planes of size 5x5 are smaller than the 7x7 window.", 59,
    ),
    "window wider than the planes": Failure(
        with_planes(planes(1, 9, 5), planes(1, 9, 5), taps(7)),
        ValueError, "Planes of size 9x5 are smaller than the 7x7 window.", 59,
    ),
    "window taller than the planes": Failure(
        with_planes(planes(1, 5, 9), planes(1, 5, 9), taps(7)),
        ValueError, "Planes of size 5x9 are smaller than the 7x7 window.", 59,
    ),
    "large sizes in plain decimal": Failure(
        with_planes(planes(0, 12345, 12), planes(0, 12345, 12), taps(1000)),
        ValueError, "Planes of size 12345x12 are smaller than the 1000x1000 window.", 59,
    ),
    "window too large with no planes": Failure(
        with_planes(planes(0, 5, 5), planes(0, 5, 5), taps(7)),
        ValueError, "Planes of size 5x5 are smaller than the 7x7 window.", 59,
    ),
    "empty kernel": Failure(
        with_planes(planes(1, 64, 64), planes(1, 64, 64), taps(0)),
        ValueError, "Planes of size 64x64 are smaller than the 0x0 window.", 59,
    ),
    "planes1 None": Failure(
        with_planes(None, planes(2, 8, 8)),
        ValueError, "planes1 and planes2 must have the same shape, got (0, 0, 0) vs (2, 8, 8).", 53,
    ),
    "planes2 None": Failure(
        with_planes(planes(2, 8, 8), None),
        ValueError, "planes1 and planes2 must have the same shape, got (2, 8, 8) vs (0, 0, 0).", 53,
    ),
    "kernel None": Failure(
        lambda v: f(v.p1, v.p2, None, v.c1, v.c2, v.nt),
        ValueError, "Planes of size 8x8 are smaller than the 0x0 window.", 59,
    ),
    "both planes None": Failure(
        with_planes(None, None),
        ValueError, "Planes of size 0x0 are smaller than the 3x3 window.", 59,
    ),
    "all three None": Failure(
        lambda v: f(None, None, None, v.c1, v.c2, v.nt),
        ValueError, "Planes of size 0x0 are smaller than the 0x0 window.", 59,
    ),
}


@pytest.mark.parametrize("case", FAILURES.values(), ids=FAILURES.keys())
def test_failure(v, case):
    with warnings.catch_warnings(), pytest.raises(case.exc) as excinfo:
        warnings.simplefilter("error")
        case.call(v)
    assert type(excinfo.value) is case.exc
    assert str(excinfo.value) == case.message
    entry = module_entry(excinfo)
    assert (entry.name, entry.filename, entry.lineno) == (FUNCTION, SOURCE, case.line)
    assert entry_after_module(excinfo) == case.raised_in


def test_nothing_allocated_when_validation_fails(module_np, v):
    recorder = RecordingNumpy()
    module_np["np"] = recorder
    with pytest.raises(ValueError):
        f(v.p1, v.p2, taps(9), v.c1, v.c2, v.nt)
    assert recorder.calls == []


# ---------------------------------------------------------------------------------------
# Reference counts of the argument objects after many calls of each outcome.


class Objects:
    """Argument objects that are not immortal, so that their reference counts move."""

    def __init__(self, rng):
        self.p1, self.p2 = pair(rng, (1, 8, 8))
        self.k = ssim_model.gaussian_kernel(3, 1.0)
        # Fresh floats: C1 itself is shared with whatever else holds it, garbage of earlier
        # tests included, whose collection would move its count during the loop.
        self.c1, self.c2 = np.float64(C1).item(), float(C2) + 0.5
        self.nt = Threads(2)
        self.nt_float = 2.5
        self.wide = np.ones((1, 8, 8))
        self.odd = planes(1, 8, 7)
        self.bad_number = NotANumber()
        self.int_raises = IntRaises()
        self.int_subclass = HasInt(Threads(2))
        self.negative = Threads(-1)
        self.name = Name("num_threads")
        self.refusing = RefusesComparison("num_threads")
        self.unknown = fresh("threads")
        self.not_str = object()

    def all(self):
        return list(vars(self).values())


OUTCOMES = {
    "success by position": lambda o: f(o.p1, o.p2, o.k, o.c1, o.c2, o.nt),
    "success by keyword": lambda o: f(
        num_threads=o.nt, c2=o.c2, c1=o.c1, kernel=o.k, planes2=o.p2, planes1=o.p1
    ),
    "success with a float thread count": lambda o: f(o.p1, o.p2, o.k, o.c1, o.c2, o.nt_float),
    "success with a str subclass name": lambda o: vectorcall(
        f, (o.p1, o.p2, o.k, o.c1, o.c2, o.nt), (o.name,)
    ),
    "too many positional": lambda o: f(o.p1, o.p2, o.k, o.c1, o.c2, o.nt, o.nt),
    "missing parameter": lambda o: f(o.p1, o.p2, o.k, c1=o.c1, c2=o.c2),
    "duplicate keyword": lambda o: f(o.p1, o.p2, o.k, o.c1, o.c2, planes1=o.p1),
    "unexpected keyword": lambda o: vectorcall(
        f, (o.p1, o.p2, o.k, o.c1, o.c2, o.nt), (o.unknown,)
    ),
    "name not a str": lambda o: vectorcall(f, (o.p1, o.p2, o.k, o.c1, o.c2, o.nt), (o.not_str,)),
    "comparison raises": lambda o: vectorcall(
        f, (o.p1, o.p2, o.k, o.c1, o.c2, o.nt), (o.refusing,)
    ),
    "planes1 refused": lambda o: f(o.wide, o.p2, o.k, o.c1, o.c2, o.nt),
    "kernel refused": lambda o: f(o.p1, o.p2, o.wide, o.c1, o.c2, o.nt),
    "c1 not a number": lambda o: f(o.p1, o.p2, o.k, o.bad_number, o.c2, o.nt),
    "c2 not a number": lambda o: f(o.p1, o.p2, o.k, o.c1, o.bad_number, o.nt),
    "num_threads not an integer": lambda o: f(o.p1, o.p2, o.k, o.c1, o.c2, o.bad_number),
    "num_threads __int__ raises": lambda o: f(o.p1, o.p2, o.k, o.c1, o.c2, o.int_raises),
    "num_threads deprecated __int__ result": lambda o: f(
        o.p1, o.p2, o.k, o.c1, o.c2, o.int_subclass
    ),
    "shapes differ": lambda o: f(o.p1, o.odd, o.k, o.c1, o.c2, o.nt),
    "window too large": lambda o: f(o.odd, o.odd, planes(8), o.c1, o.c2, o.nt),
    "planes None": lambda o: f(None, o.p2, o.k, o.c1, o.c2, o.nt),
    "allocation fails": lambda o: f(o.p1, o.p2, o.k, o.c1, o.c2, o.negative),
}


@pytest.mark.parametrize("outcome", OUTCOMES.values(), ids=OUTCOMES.keys())
def test_reference_counts_unchanged(rng, outcome):
    objects = Objects(rng)
    tracked = objects.all()
    gc.collect()
    before = [sys.getrefcount(obj) for obj in tracked]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for _ in range(200):
            try:
                outcome(objects)
            except Exception:
                pass
    gc.collect()
    after = [sys.getrefcount(obj) for obj in tracked]
    assert after == before
