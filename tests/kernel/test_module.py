"""Module import and initialisation, and the function object ssim_plane_sums.

The module's state is process-wide (one module object, one interpreter per process), so every
test that imports or initialises it runs in a fresh interpreter; only the read-only checks of
the function object run in the test process.
"""

import gc
import inspect
import json
import pickle
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

from korvane.structural._kernel import _ssim_kernels
from korvane.structural._kernel._ssim_kernels import ssim_plane_sums

NAME = "korvane.structural._kernel._ssim_kernels"
INIT = "init korvane.structural._kernel._ssim_kernels"
SOURCE = "korvane/structural/_kernel/_ssim_kernels.cpp"
ALREADY_IMPORTED = (
    "Module '_ssim_kernels' has already been imported. Re-initialisation is not supported."
)
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per "
    "process."
)
PARAMS = ("planes1", "planes2", "kernel", "c1", "c2", "num_threads")
VARNAMES = PARAMS + (
    "n_planes", "height", "width", "taps", "out_h", "out_w",
    "sum_l_cs_arr", "sum_cs_arr", "hsum_arr", "prod_arr", "vrow_arr", "row_l_cs_arr",
    "row_cs_arr", "sum_l_cs", "sum_cs", "hsum", "prod", "vrow", "row_l_cs", "row_cs",
    "n", "h", "ho", "w", "wo", "j", "t", "r", "k0", "kj", "a", "b",
    "mu1", "mu2", "e11", "e22", "e12", "mu12", "mu11", "mu22", "lum", "cs", "two",
    "acc_l_cs", "acc_cs", "total_l_cs", "total_cs",
)  # fmt: skip

# (indent, text) per line of the function's documentation, between the leading newline and
# the closing line of four spaces.
DOC_ROWS = [
    (4, "Reduce the SSIM component maps of aligned image planes to per-plane sums."),
    (0, ""),
    (4, "For every plane pair the five local moments are estimated under the"),
    (4, 'separable window ``kernel x kernel`` in "valid" mode, the luminance and'),
    (4, "contrast-structure values are formed per output pixel, and their products"),
    (4, "and the contrast-structure values are summed over the whole map. Dividing"),
    (4, "the sums by ``(H - k + 1) * (W - k + 1)`` yields the map means used by"),
    (4, "SSIM (``luminance * contrast_structure``) and MS-SSIM"),
    (4, "(``contrast_structure`` at intermediate scales)."),
    (0, ""),
    (4, ":param planes1: ``(N, H, W)`` C-contiguous ``float32`` image planes."),
    (4, ":param planes2: ``(N, H, W)`` planes aligned with ``planes1``."),
    (4, ":param kernel: One-dimensional, symmetric window kernel of length ``k``."),
    (4, ":param c1: Luminance stabilization constant ``(k1 * L) ** 2``."),
    (4, ":param c2: Contrast stabilization constant ``(k2 * L) ** 2``."),
    (4, ":return: A ``(sum_l_cs, sum_cs)`` tuple of ``(N,)`` ``float64`` arrays"),
    (8, "holding the map sums of ``luminance * contrast_structure`` and of"),
    (8, "``contrast_structure``."),
    (4, ":raises ValueError: If the plane batches differ in shape or a plane is"),
    (8, "smaller than the window."),
]


def run_python(code, *options):
    """Runs `code` in a fresh interpreter and returns the JSON it prints last."""
    proc = subprocess.run(
        [sys.executable, *options, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


# Shared by the subprocess scripts: the module's traceback entries of an exception.
ENTRIES = """
import traceback
def entries(exc):
    return [[e.filename, e.lineno, e.name] for e in traceback.extract_tb(exc.__traceback__)
            if e.filename.startswith("korvane") or e.name.startswith("init ")]
"""


def test_namespace_after_import():
    got = run_python(
        """
        import builtins, json, sys
        import korvane.structural._kernel._ssim_kernels as m
        ns = vars(m)
        spec = m.__spec__
        print(json.dumps({
            "doc": m.__doc__,
            "keys": list(ns),
            "np": m.np is sys.modules["numpy"],
            "builtins": ns["__builtins__"] is builtins,
            "test": type(ns["__test__"]) is dict and ns["__test__"] == {},
            "spec": [m.__loader__ is spec.loader, m.__file__ == spec.origin,
                     m.__package__ == spec.parent],
            "function": type(m.ssim_plane_sums).__name__,
        }))
        """,
        "-W",
        "error",
    )
    assert got["doc"] == "Compiled kernels for the structural similarity metrics."
    own = ["__builtins__", "np", "ssim_plane_sums", "__test__"]
    assert [k for k in got["keys"] if k in own] == own
    assert set(got["keys"]) - set(own) == {
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"
    }
    assert got["np"] and got["builtins"] and got["test"]
    assert got["spec"] == [True, True, True]


def test_package_init_files_import_nothing():
    got = run_python(
        """
        import json, sys
        import korvane.structural._kernel
        print(json.dumps(sorted(m for m in sys.modules
                                if m.startswith(("numpy", "korvane.structural._kernel.")))))
        """
    )
    assert got == []


def test_reimport_and_reload_give_the_same_objects():
    got = run_python(
        """
        import _imp, importlib, json, sys
        import korvane.structural._kernel._ssim_kernels as m
        f = m.ssim_plane_sums
        del sys.modules[m.__name__]
        import korvane.structural._kernel._ssim_kernels as again
        reloaded = importlib.reload(m)
        print(json.dumps({
            "reimport": again is m,
            "reload": reloaded is m,
            "function": m.ssim_plane_sums is f,
            "exec again": _imp.exec_dynamic(m),
            "function after exec": m.ssim_plane_sums is f,
            "created again": _imp.create_dynamic(m.__spec__) is m,
        }))
        """
    )
    assert got == {
        "reimport": True,
        "reload": True,
        "function": True,
        "exec again": 0,
        "function after exec": True,
        "created again": True,
    }


def test_exec_on_a_second_module_object_is_refused():
    got = run_python(
        ENTRIES
        + """
import _imp, importlib.util, json, sys
spec = importlib.util.find_spec("korvane.structural._kernel._ssim_kernels")
first = _imp.create_dynamic(spec)
second = _imp.create_dynamic(spec)
_imp.exec_dynamic(first)
try:
    _imp.exec_dynamic(second)
    outcome = None
except RuntimeError as exc:
    outcome = [str(exc), entries(exc)]
print(json.dumps({
    "distinct": first is not second,
    "outcome": outcome,
    "registered": sys.modules.get(spec.name) is first,
    "first works": first.ssim_plane_sums.__globals__ is vars(first),
    "second empty": "ssim_plane_sums" not in vars(second),
}))
"""
    )
    assert got["outcome"] == [ALREADY_IMPORTED, []]
    # _imp does not touch sys.modules; the exec step registers the module itself.
    assert got["distinct"] and got["registered"] and got["first works"] and got["second empty"]


# The subinterpreters use the legacy configuration: under the isolated default the interpreter
# itself refuses the module (it declares no per-interpreter lock support) before its create
# step runs, which would hide the module's own check.
SUBINTERPRETER = """
import _interpreters, json
IMPORT = "import korvane.structural._kernel._ssim_kernels"
def import_in_sub(interp):
    failure = _interpreters.run_string(interp, IMPORT)
    return None if failure is None else [failure.type.__name__, failure.msg]
def import_in_main():
    try:
        exec(IMPORT, {})
        return None
    except ImportError as exc:
        return [type(exc).__name__, str(exc)]
"""

INTERPRETER_ORDERS = {
    "main first, then a subinterpreter": """
        main = import_in_main()
        sub = _interpreters.create("legacy")
        result = {"first": main, "later": import_in_sub(sub)}
        _interpreters.destroy(sub)
        """,
    "a subinterpreter first, then main": """
        sub = _interpreters.create("legacy")
        first = import_in_sub(sub)
        result = {"first": first, "later": import_in_main()}
        _interpreters.destroy(sub)
        """,
    "a subinterpreter that has ended, then main": """
        sub = _interpreters.create("legacy")
        first = import_in_sub(sub)
        _interpreters.destroy(sub)
        result = {"first": first, "later": import_in_main()}
        """,
    "two subinterpreters": """
        one, two = _interpreters.create("legacy"), _interpreters.create("legacy")
        result = {"first": import_in_sub(one), "later": import_in_sub(two)}
        _interpreters.destroy(one)
        _interpreters.destroy(two)
        """,
}


@pytest.mark.parametrize("order", INTERPRETER_ORDERS.values(), ids=INTERPRETER_ORDERS.keys())
def test_only_the_first_interpreter_may_load_it(order):
    got = run_python(
        SUBINTERPRETER + textwrap.dedent(order) + "print(json.dumps(result))\n",
        "-W",
        "ignore::UserWarning",  # NumPy's note about subinterpreters
    )
    assert got == {"first": None, "later": ["ImportError", INTERPRETER_CHANGE]}


# Runs the create step with hand-made spec objects through the module's own definition,
# taken from a module object that is created but never executed.
CREATE_WITH_SPEC = """
import _imp, ctypes, importlib.util, json
api = ctypes.pythonapi
api.PyModule_GetDef.restype = ctypes.c_void_p
api.PyModule_GetDef.argtypes = [ctypes.py_object]
api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
real_spec = importlib.util.find_spec("korvane.structural._kernel._ssim_kernels")
definition = api.PyModule_GetDef(_imp.create_dynamic(real_spec))
def create(spec):
    return api.PyModule_FromDefAndSpec2(definition, spec, 1013)
def make_spec(attributes):
    class Spec:
        pass
    for key, value in attributes.items():
        if value == "raise ValueError":
            def fail(self):
                raise ValueError("spec attribute")
            setattr(Spec, key, property(fail))
        elif value == "raise AttributeError":
            def missing(self):
                raise AttributeError(key)
            setattr(Spec, key, property(missing))
    spec = Spec()
    for key, value in attributes.items():
        if not str(value).startswith("raise "):
            setattr(spec, key, value)
    return spec
MODULE_ATTRS = ["__loader__", "__file__", "__package__", "__path__"]
SPEC_ATTRS = ["loader", "origin", "parent", "submodule_search_locations"]
def outcome(attributes):
    spec = make_spec(attributes)
    try:
        module = create(spec)
    except Exception as exc:
        return [type(exc).__name__, str(exc)]
    ns = vars(module)
    shown = {a: ns[a] for a in MODULE_ATTRS if a in ns and ns[a] is not None}
    same = all(ns[a] is getattr(spec, s) for a, s in zip(MODULE_ATTRS, SPEC_ATTRS) if a in shown)
    return {"name": module.__name__, "same objects": same,
            **{a: ns.get(a, "<unset>") for a in MODULE_ATTRS}}
"""

FULL_SPEC = {
    "name": "made.by_hand",
    "loader": "a loader",
    "origin": "/somewhere/_ssim_kernels.so",
    "parent": "made",
    "submodule_search_locations": None,
}

SPEC_CASES = {
    "search locations None leave __path__ unset": (
        {},
        {"__loader__": "a loader", "__file__": "/somewhere/_ssim_kernels.so",
         "__package__": "made", "__path__": "<unset>"},
    ),
    "search locations given set __path__": (
        {"submodule_search_locations": ["/a", "/b"]},
        {"__loader__": "a loader", "__file__": "/somewhere/_ssim_kernels.so",
         "__package__": "made", "__path__": ["/a", "/b"]},
    ),
    "no origin attribute leaves __file__ unset": (
        {"origin": "omit"},
        {"__loader__": "a loader", "__file__": "<unset>", "__package__": "made",
         "__path__": "<unset>"},
    ),
    # A new module starts with __loader__ and __package__ set to None.
    "no attributes but the name": (
        {"loader": "omit", "origin": "omit", "parent": "omit",
         "submodule_search_locations": "omit"},
        {"__loader__": None, "__file__": "<unset>", "__package__": None, "__path__": "<unset>"},
    ),
    "None is stored for loader, origin and parent": (
        {"loader": None, "origin": None, "parent": None},
        {"__loader__": None, "__file__": None, "__package__": None, "__path__": "<unset>"},
    ),
    "AttributeError from a property counts as missing": (
        {"origin": "raise AttributeError"},
        {"__loader__": "a loader", "__file__": "<unset>", "__package__": "made",
         "__path__": "<unset>"},
    ),
    "another error fails the create step": (
        {"parent": "raise ValueError"},
        ["ValueError", "spec attribute"],
    ),
}  # fmt: skip


@pytest.fixture(scope="module")
def spec_outcomes():
    cases = {}
    for case_id, (changes, _) in SPEC_CASES.items():
        attributes = {**FULL_SPEC, **changes}
        cases[case_id] = {k: v for k, v in attributes.items() if v != "omit"}
    return run_python(
        CREATE_WITH_SPEC
        + f"print(json.dumps({{k: outcome(v) for k, v in {cases!r}.items()}}))\n"
    )


@pytest.mark.parametrize("case_id", SPEC_CASES)
def test_create_copies_the_spec_attributes(spec_outcomes, case_id):
    expected = SPEC_CASES[case_id][1]
    got = spec_outcomes[case_id]
    if isinstance(expected, dict):
        expected = {"name": "made.by_hand", "same objects": True, **expected}
    assert got == expected


def test_create_returns_the_loaded_module_without_reading_the_spec():
    got = run_python(
        CREATE_WITH_SPEC
        + """
import korvane.structural._kernel._ssim_kernels as loaded
class Unreadable:
    name = "made.by_hand"
    def __getattr__(self, attr):
        raise RuntimeError(attr)
print(json.dumps(create(Unreadable()) is loaded))
"""
    )
    assert got is True


def test_numpy_not_importable_fails_in_init_and_a_later_import_succeeds():
    got = run_python(
        ENTRIES
        + """
import json, sys
sys.modules["numpy"] = None
try:
    import korvane.structural._kernel._ssim_kernels
    failure = None
except ImportError as exc:
    failure = {"type": type(exc).__name__, "name": exc.name, "message": str(exc),
               "entries": entries(exc)}
packages = sorted(m for m in sys.modules if m.startswith("korvane"))
del sys.modules["numpy"]
import numpy
import korvane.structural._kernel._ssim_kernels as m
print(json.dumps({"failure": failure, "packages": packages, "np": m.np is numpy,
                  "works": callable(m.ssim_plane_sums)}))
"""
    )
    assert got["failure"] == {
        "type": "ModuleNotFoundError",
        "name": "numpy",
        "message": "import of numpy halted; None in sys.modules",
        # The package __init__ files import nothing, so the failure lies in the module's init.
        "entries": [[SOURCE, 9, INIT]],
    }
    assert got["packages"] == ["korvane", "korvane.structural", "korvane.structural._kernel"]
    assert got["np"] and got["works"]


# Test-only builds of the module that see a faked interpreter version.
FAKE_3_14 = "korvane_testsupport.runtime_3_14._ssim_kernels"
FAKE_3_13_7A2 = "korvane_testsupport.runtime_3_13_7a2._ssim_kernels"
MISMATCH = (
    "compile time Python version 3.13 of module 'korvane.structural._kernel._ssim_kernels' "
    "does not match runtime version 3.14"
)

IMPORT_RECORDING_WARNINGS = """
import importlib, json, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    module = importlib.import_module({name!r})
print(json.dumps({{"warnings": [[w.category.__name__, str(w.message)] for w in caught],
                   "works": callable(module.ssim_plane_sums)}}))
"""


@pytest.mark.parametrize(
    "name, warnings",
    [
        (NAME, []),
        (FAKE_3_13_7A2, []),
        (FAKE_3_14, [["RuntimeWarning", MISMATCH]]),
    ],
    ids=["running 3.13", "3.13 of another micro version and release level", "3.14"],
)
def test_version_check_warns_only_for_another_minor_version(name, warnings):
    got = run_python(IMPORT_RECORDING_WARNINGS.format(name=name))
    assert got == {"warnings": warnings, "works": True}


def test_version_warning_as_error_fails_the_import_without_an_init_entry():
    got = run_python(
        ENTRIES
        + f"""
import importlib, json, warnings
warnings.simplefilter("error")
try:
    importlib.import_module({FAKE_3_14!r})
    failure = None
except RuntimeWarning as exc:
    failure = [str(exc), entries(exc)]
warnings.simplefilter("ignore")
# The failed exec step left the module unloaded, so a new import runs both steps again.
module = importlib.import_module({FAKE_3_14!r})
print(json.dumps({{"failure": failure, "works": callable(module.ssim_plane_sums)}}))
"""
    )
    assert got == {"failure": [MISMATCH, []], "works": True}


# The function object, read in the test process.

FUNCTION_ATTRIBUTES = {
    "__name__": "ssim_plane_sums",
    "__qualname__": "ssim_plane_sums",
    "__module__": NAME,
    "__defaults__": None,
    "__kwdefaults__": None,
    "__closure__": None,
    "__annotations__": {},
}


@pytest.mark.parametrize("attr", FUNCTION_ATTRIBUTES)
def test_function_attribute(attr):
    assert getattr(ssim_plane_sums, attr) == FUNCTION_ATTRIBUTES[attr]


def test_function_doc_text():
    lines = [" " * indent + text for indent, text in DOC_ROWS]
    assert ssim_plane_sums.__doc__ == "\n".join(["", *lines, "    "])
    assert "num_threads" not in ssim_plane_sums.__doc__


def test_function_globals_and_own_dict():
    assert ssim_plane_sums.__globals__ is vars(_ssim_kernels)
    assert ssim_plane_sums.__dict__ == {}
    ssim_plane_sums.marker = 1
    try:
        assert ssim_plane_sums.__dict__ == {"marker": 1}
    finally:
        del ssim_plane_sums.marker


def test_function_signature():
    sig = inspect.signature(ssim_plane_sums)
    assert str(sig) == "(planes1, planes2, kernel, c1, c2, num_threads)"
    assert all(
        p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty and p.annotation is p.empty
        for p in sig.parameters.values()
    )


def test_function_code_object():
    code = ssim_plane_sums.__code__
    assert isinstance(code, types.CodeType)
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (6, 0, 0)
    assert code.co_nlocals == 53 and code.co_varnames == VARNAMES
    assert (code.co_name, code.co_qualname) == ("ssim_plane_sums", "ssim_plane_sums")
    assert (code.co_firstlineno, code.co_filename) == (14, SOURCE)


def test_running_the_code_object_by_hand_fails_cleanly():
    with pytest.raises(AssertionError):
        types.FunctionType(ssim_plane_sums.__code__, {})(*range(6))


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_function_pickles_by_reference(protocol):
    data = pickle.dumps(ssim_plane_sums, protocol)
    assert b"ssim_plane_sums" in data and NAME.encode() in data
    assert pickle.loads(data) is ssim_plane_sums


def test_function_repr_and_type():
    assert repr(ssim_plane_sums) == "<compiled function ssim_plane_sums>"
    assert not isinstance(ssim_plane_sums, types.BuiltinFunctionType | types.FunctionType)
    with pytest.raises(TypeError):
        type(ssim_plane_sums)()


def test_call_through_tp_call_matches_vectorcall():
    a = np.arange(2 * 9 * 9, dtype=np.float32).reshape(2, 9, 9)
    b = a[:, ::-1, :].copy()
    kernel = np.array([0.25, 0.5, 0.25], np.float32)
    args = (a, b, kernel, 6.5, 58.5, 2)
    direct = ssim_plane_sums(*args)
    through_call = type(ssim_plane_sums).__call__(ssim_plane_sums, *args[:3], c1=6.5, c2=58.5,
                                                  num_threads=2)
    for got, want in zip(through_call, direct, strict=True):
        np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64))


def test_function_is_visible_to_the_gc():
    assert gc.is_tracked(ssim_plane_sums)
    referents = gc.get_referents(ssim_plane_sums)
    assert any(r is ssim_plane_sums.__globals__ for r in referents)
    assert any(r is ssim_plane_sums.__code__ for r in referents)
    gc.collect()
    assert ssim_plane_sums.__globals__ is vars(_ssim_kernels)
