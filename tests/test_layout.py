"""The package's layout holds: the dependencies point one way (command line -> API -> engine),
the readers and the writers of the command line know nothing of each other, and every module
imports on its own in a fresh interpreter."""

import ast
import pathlib
import subprocess
import sys

import pytest

import korvane.structural

PACKAGE = "korvane.structural"
ROOT = pathlib.Path(korvane.structural.__file__).parent


def _module_name(path):
    parts = path.relative_to(ROOT).with_suffix("").parts
    if parts[-1] == "__init__":
        parts = parts[:-1]
    return ".".join((PACKAGE, *parts))


MODULES = {_module_name(path): path for path in sorted(ROOT.rglob("*.py"))}


def _imported(name, path):
    """The modules `name` imports anywhere in its source, inside functions too, resolved."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = package.rsplit(".", node.level - 1)[0] if node.level else ""
            module = ".".join(filter(None, (base, node.module)))
            found.add(module)
            # "from . import x" names a submodule when there is one.
            found.update(f"{module}.{alias.name}" for alias in node.names
                         if f"{module}.{alias.name}" in MODULES)
    return found


IMPORTS = {name: _imported(name, path) for name, path in MODULES.items()}


def _inside(name, package):
    return name == package or name.startswith(package + ".")


def _edges(source, target):
    return sorted(f"{name} -> {imported}" for name, found in IMPORTS.items()
                  if _inside(name, source) for imported in found if _inside(imported, target))


CLI = f"{PACKAGE}.cli"


def test_the_modules_are_found():
    assert {f"{CLI}.command", f"{CLI}.readers.images", f"{CLI}.writers.table",
            f"{PACKAGE}._api", f"{PACKAGE}.dask"} <= set(MODULES)


@pytest.mark.parametrize(("source", "target"), [
    (f"{CLI}.readers", f"{CLI}.writers"),
    (f"{CLI}.writers", f"{CLI}.readers"),
    # The command line reaches the engine through the API only.
    (CLI, f"{PACKAGE}._kernel"),
    # Scorers return, writers write: they meet only in the command.
    (f"{CLI}.pair_scoring", f"{CLI}.writers"),
    (f"{CLI}.video_scoring", f"{CLI}.writers"),
    (f"{CLI}.writers", f"{CLI}.pair_scoring"),
    (f"{CLI}.writers", f"{CLI}.video_scoring"),
    # The command wires the two runs; they share what their outputs need, not each other.
    (f"{CLI}.image_run", f"{CLI}.video_run"),
    (f"{CLI}.video_run", f"{CLI}.image_run"),
    *((f"{CLI}.{run}", f"{CLI}.command") for run in ("image_run", "video_run", "run_outputs",
                                                       "run_settings")),
    *((f"{CLI}.run_outputs", f"{CLI}.{run}") for run in ("image_run", "video_run")),
], ids=lambda name: name.removeprefix(f"{PACKAGE}."))
def test_no_import_against_the_layout(source, target):
    assert _edges(source, target) == []


def test_the_api_and_the_engine_know_nothing_of_the_command_line():
    outside = [name for name in MODULES
               if not _inside(name, CLI) and name != f"{PACKAGE}.__main__"]
    assert [f"{name} -> {imported}" for name in outside for imported in IMPORTS[name]
            if _inside(imported, CLI)] == []


def test_every_module_imports_alone():
    alone = {name: subprocess.Popen([sys.executable, "-c", f"import {name}"],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
             for name in MODULES if not name.endswith("__main__")}
    failed = {}
    for name, process in alone.items():
        output, _ = process.communicate(timeout=120)
        if process.returncode:
            failed[name] = output.splitlines()[-1:]
    assert failed == {}
