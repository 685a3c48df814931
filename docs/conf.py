"""Sphinx configuration of korvane's documentation site (make docs)."""

import pathlib
import sys
import types

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "src"))

# The pages are built from the sources, without compiling them: a stand-in takes the engine's
# place, so that the API and the command line's parser import; no page calls a metric.
_ENGINE = "korvane.structural._kernel._ssim_engine"
sys.modules.setdefault(_ENGINE, types.ModuleType(_ENGINE))

import korvane  # noqa: E402

project = "korvane"
author = "the korvane developers"
copyright = "the korvane developers"
release = version = korvane.__version__

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "numpydoc",
    "sphinxarg.ext",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "requirements.txt"]
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

# Types are given in the numpydoc sections; the signatures show names and defaults.
autodoc_typehints = "none"
autodoc_preserve_defaults = False
numpydoc_show_class_members = False
numpydoc_xref_param_type = False

nitpicky = True

html_theme = "furo"
html_title = f"korvane {release}"
html_static_path = ["_static"]
