"""The Python examples of the README and of the documentation site run as written, each in a
fresh interpreter, in a folder that holds the sample images of `korvane-ssim --make-samples`;
every block names its language, and no block of the site is wider than its text column."""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

import fresh_interpreter

ROOT = Path(__file__).resolve().parent.parent
SITE = sorted((ROOT / "docs").glob("*.md"))
PAGES = [ROOT / "README.md", *SITE]
# The characters of a line that furo's text column shows at a window width of 1280 px.
COLUMN = 88
FENCE = re.compile(r"^(?P<indent> *)```(?P<info>[^\n]*)\n(?P<body>.*?)^(?P=indent)```$",
                   re.MULTILINE | re.DOTALL)


def _blocks(page):
    text = page.read_text(encoding="utf-8")
    for match in FENCE.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        yield line, match["info"].strip(), match["body"]


# Examples of the PyTorch face run where torch is installed (its extra), else are skipped.
NEEDS_TORCH = re.compile(r"^(import torch|from korvane\.structural(\.torch)? import torch)",
                         re.MULTILINE)
HAS_TORCH = importlib.util.find_spec("torch") is not None


def _example(page, line, body):
    skip = pytest.mark.skipif(NEEDS_TORCH.search(body) is not None and not HAS_TORCH,
                              reason="needs torch, the torch extra")
    return pytest.param(body, id=f"{page.name}:{line}", marks=skip)


EXAMPLES = [_example(page, line, body)
            for page in PAGES for line, info, body in _blocks(page) if info == "python"]


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    folder = tmp_path_factory.mktemp("samples")
    made = subprocess.run([sys.executable, "-m", "korvane.structural", "--make-samples",
                           str(folder)], capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stderr
    return folder


def test_the_pages_have_examples():
    assert len(EXAMPLES) >= 5


@pytest.mark.parametrize("code", EXAMPLES)
def test_example_runs_as_written(code, samples):
    ran = fresh_interpreter.run(f"import os\nos.chdir({str(samples)!r})\n{code}", timeout=120)
    assert ran.returncode == 0, ran.stderr


@pytest.mark.parametrize("page", SITE, ids=lambda page: page.name)
def test_blocks_fit_the_text_column(page):
    wide = [f"{page.name}:{line + number}: {len(text)} characters"
            for line, _, body in _blocks(page)
            for number, text in enumerate(body.splitlines(), start=1) if len(text) > COLUMN]
    assert not wide, "\n".join(wide)


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_blocks_name_their_language(page):
    bare = [f"{page.name}:{line}" for line, info, _ in _blocks(page) if not info]
    assert not bare, "blocks without a language (```text for output): " + ", ".join(bare)
