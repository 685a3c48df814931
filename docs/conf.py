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
from docutils import nodes  # noqa: E402
from sphinxarg.ext import ArgParseDirective  # noqa: E402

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
# Options are written with two hyphens: "--scale" must not turn into an en dash.
smartquotes = False
# A block without a language is output, not code to colour.
highlight_language = "text"

# Types are given in the numpydoc sections; the signatures show names and defaults.
autodoc_typehints = "none"
autodoc_preserve_defaults = False
numpydoc_show_class_members = False
numpydoc_xref_param_type = False

nitpicky = True

html_theme = "furo"
html_title = f"korvane {release}"
html_static_path = ["_static"]
html_css_files = ["contents.css"]


class OptionReference(ArgParseDirective):
    """sphinx-argparse's reference of a parser, each option with its placeholder as --help
    writes it (`--scales N`, `-o, --output FILE`), which sphinx-argparse leaves out."""

    def run(self):
        result = super().run()
        parser = self._parser()
        invocations = {}
        for action in parser._actions:
            if action.option_strings and action.nargs != 0:
                names = ", ".join(action.option_strings)
                invocations[names] = f"{names} {action.metavar or action.dest.upper()}"
        for top in result:
            for option in top.findall(nodes.option_string):
                text = option.astext()
                if text in invocations:
                    option.replace_self(nodes.option_string(text=invocations[text]))
        return result

    def _parser(self):
        module = __import__(self.options["module"], fromlist=[self.options["func"]])
        return getattr(module, self.options["func"])()


def setup(app):
    app.add_directive("option-reference", OptionReference)
