"""korvane-ssim: invocations, exit status and output."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import skimage.data
from PIL import Image, ImageFilter

from korvane.structural import ms_ssim, ssim

SEED = 42
PROG = "korvane-ssim"


def run(args, cwd, command=(sys.executable, "-m", "korvane.structural"), code=None):
    argv = [sys.executable, "-c", code, *args] if code else [*command, *args]
    return subprocess.run(argv, cwd=cwd, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A directory of reference and distorted images in several formats, good and bad."""
    root = tmp_path_factory.mktemp("images")
    rng = np.random.default_rng(SEED)
    colour = skimage.data.astronaut()[:200, 150:350]
    noisy = np.clip(colour + rng.normal(0, 18, colour.shape), 0, 255).astype(np.uint8)
    reference = Image.fromarray(colour)
    reference.save(root / "ref.png")
    reference.save(root / "ref.tif")
    Image.fromarray(noisy).save(root / "noisy.png")
    reference.filter(ImageFilter.GaussianBlur(1.5)).save(root / "blur.png")
    reference.save(root / "low.jpg", quality=15)
    reference.putalpha(200)
    reference.save(root / "ref_rgba.png")
    np.save(root / "ref_rgba.npy", np.array(reference))
    grey = skimage.data.camera()[100:300, 100:300]
    Image.fromarray(grey).save(root / "grey.png")
    np.save(root / "grey.npy", grey)
    Image.fromarray(np.rot90(grey).copy()).save(root / "grey_rot.png")
    Image.fromarray(grey.astype(np.uint16) * 257).save(root / "grey16.png")
    Image.fromarray(colour[:100, :100]).save(root / "small.png")
    Image.fromarray(colour[:8, :8]).save(root / "tiny.png")
    Image.fromarray(colour[:, :180]).save(root / "narrow.png")
    np.save(root / "float.npy", colour / 255.0)
    np.save(root / "float_noisy.npy", noisy / 255.0)
    np.save(root / "complex.npy", np.zeros((20, 20), complex))
    np.save(root / "objects.npy", np.array([None, 1], dtype=object))
    (root / "garbage.png").write_text("this is not an image\n")
    (root / "truncated.png").write_bytes((root / "ref.png").read_bytes()[:400])
    return root


def arrays(root, *names):
    return [np.array(Image.open(root / name).convert("RGB")) for name in names]


OK = [
    ("two-distorted", ["ref.png", "noisy.png", "blur.png"],
     r"^reference ref\.png \(200x200 with 3 channels, per channel, data range 255\)\n"
     r"distorted\s+SSIM\nnoisy\.png\s+0\.\d{6}\nblur\.png\s+0\.\d{6}\n$"),
    ("ms", ["--ms", "ref.png", "low.jpg"],
     r"distorted\s+SSIM\s+MS-SSIM\nlow\.jpg(\s+0\.\d{6}){2}\n$"),
    ("itself", ["ref.png", "ref.tif"], r"ref\.tif\s+1\.000000\n$"),
    ("alpha-ignored", ["ref_rgba.png", "ref.png"], r"ref\.png\s+1\.000000\n$"),
    ("luma", ["--luma", "ref.png", "noisy.png"],
     r"\(200x200 with 3 channels, luma, data range 255\)"),
    ("grey", ["grey.png", "grey_rot.png"], r"\(200x200, grey, data range 255\)"),
    ("npy-vs-png", ["grey.npy", "grey.png"], r"grey\.png\s+1\.000000\n$"),
    ("sixteen-bit", ["grey16.png", "grey16.png"], r"data range 65535\)"),
    ("float-npy", ["--data-range", "1", "float.npy", "float_noisy.npy"], r"data range 1\)"),
    ("threads", ["--threads", "3", "ref.png", "noisy.png"], r"noisy\.png\s+0\.\d{6}\n$"),
]


@pytest.mark.parametrize(("args", "stdout"), [pytest.param(*c[1:], id=c[0]) for c in OK])
def test_good_invocations(files, args, stdout):
    done = run(args, files)
    assert (done.returncode, done.stderr) == (0, "")
    assert re.search(stdout, done.stdout), done.stdout


BAD = [
    ("no-arguments", [], r"give a REFERENCE and at least one DISTORTED image"),
    ("one-file", ["ref.png"], r"give a REFERENCE and at least one DISTORTED image"),
    ("missing-file", ["ref.png", "absent.png"], r"cannot read 'absent\.png': no such file"),
    ("missing-reference", ["absent.png", "ref.png"], r"cannot read 'absent\.png'"),
    ("sizes-differ", ["ref.png", "narrow.png"],
     r"'narrow\.png' is 200x180 with 3 channels but the reference 'ref\.png' is 200x200 with 3"),
    ("grey-vs-colour", ["grey.png", "ref.png"], r"'ref\.png' is 200x200 with 3 channels but the "
     r"reference 'grey\.png' is 200x200$"),
    ("not-an-image", ["ref.png", "garbage.png"],
     r"cannot read 'garbage\.png': not an image format Pillow knows"),
    ("truncated", ["truncated.png", "ref.png"], r"cannot read 'truncated\.png': "),
    ("directory", ["ref.png", "."], r"cannot read '\.'"),
    ("float-needs-range", ["float.npy", "float_noisy.npy"],
     r"'float\.npy' holds float64 values, .* pass --data-range"),
    ("bit-depths-differ", ["grey.png", "grey16.png"],
     r"'grey16\.png' holds uint16 values but the reference 'grey\.png' holds uint8"),
    ("complex-npy", ["complex.npy", "complex.npy"], r"holds complex128 values"),
    ("object-npy", ["objects.npy", "objects.npy"], r"cannot read 'objects\.npy': not a \.npy"),
    ("too-small-ms", ["--ms", "small.png", "small.png"],
     r"MS-SSIM needs images of at least 161x161 pixels, 'small\.png' is 100x100"),
    ("too-small", ["tiny.png", "tiny.png"], r"11x11 window needs images of at least 11x11"),
    ("luma-needs-rgb", ["--luma", "ref_rgba.npy", "ref_rgba.npy"], r"--luma needs RGB images, "
     r"'ref_rgba\.npy' has 4 channels"),
    ("bad-threads", ["--threads", "0", "ref.png", "noisy.png"], r"--threads: must be at least 1"),
    ("bad-range", ["--data-range", "nan", "ref.png", "noisy.png"],
     r"--data-range: must be positive and finite"),
    ("unknown-option", ["--fast", "ref.png", "noisy.png"], r"unrecognized arguments: --fast"),
    ("samples-and-files", ["--make-samples", "s", "ref.png"], r"--make-samples takes no image"),
]


@pytest.mark.parametrize(("args", "stderr"), [pytest.param(*c[1:], id=c[0]) for c in BAD])
def test_bad_input_exits_2_with_one_line(files, args, stderr):
    done = run(args, files)
    assert done.returncode == 2, done.stderr
    assert done.stdout == ""
    assert done.stderr.startswith(f"{PROG}: error: ") and done.stderr.count("\n") == 1
    assert re.search(stderr, done.stderr.rstrip("\n")), done.stderr


def test_luma_of_colour_npy_arrays(files):
    done = run(["--luma", "--data-range", "1", "--json", "float.npy", "float_noisy.npy"], files)
    assert done.returncode == 0, done.stderr
    luma = [np.load(files / n) @ np.array([0.299, 0.587, 0.114])
            for n in ("float.npy", "float_noisy.npy")]
    assert json.loads(done.stdout)["results"][0]["ssim"] == pytest.approx(
        ssim(*luma, data_range=1.0), abs=1e-12)


def test_json_values_are_those_of_the_api(files):
    done = run(["--json", "--ms", "ref.png", "noisy.png", "low.jpg"], files)
    assert (done.returncode, done.stderr) == (0, "")
    report = json.loads(done.stdout)
    reference, noisy, low = arrays(files, "ref.png", "noisy.png", "low.jpg")
    assert report["reference"] == "ref.png" and report["data_range"] == 255
    assert report["channels"] == "per channel"
    assert [r["file"] for r in report["results"]] == ["noisy.png", "low.jpg"]
    for row, distorted in zip(report["results"], (noisy, low)):
        assert row["ssim"] == ssim(reference, distorted, channel_axis=-1)
        assert row["ms_ssim"] == ms_ssim(reference, distorted, channel_axis=-1)


def test_table_values_are_rounded_api_values(files):
    done = run(["ref.png", "blur.png"], files)
    reference, blurred = arrays(files, "ref.png", "blur.png")
    assert done.stdout.splitlines()[-1].split() == [
        "blur.png", f"{ssim(reference, blurred, channel_axis=-1):.6f}"]


def test_progress_bar_on_request_only(files):
    args = ["ref.png", "noisy.png", "blur.png", "low.jpg"]
    assert run(args, files).stderr == ""  # not a terminal
    shown = run(["--progress", *args], files)
    assert shown.returncode == 0 and shown.stderr.endswith("] 3/3\n")
    assert "1/3" in shown.stderr and "2/3" in shown.stderr


def test_console_script_and_help(files):
    script = Path(sys.executable).with_name(PROG)
    done = run(["ref.png", "noisy.png"], files, command=(str(script),))
    assert done.returncode == 0 and done.stdout == run(["ref.png", "noisy.png"], files).stdout
    shown = run(["--help"], files)
    assert shown.returncode == 0 and "--luma" in shown.stdout and "--make-samples" in shown.stdout


NO_PILLOW = """
import sys
sys.modules["PIL"] = None  # as if Pillow were not installed
from korvane.structural._cli import main
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize(("args", "exit_status", "stderr"), [
    pytest.param(["ref.png", "noisy.png"], 2, r"reading 'ref\.png' needs Pillow; install Pillow "
                 r"with: pip install 'korvane\[cli\]', or use \.npy files\n$", id="png"),
    pytest.param(["--make-samples", "s"], 2, r"needs Pillow; install Pillow with: pip install "
                 r"'korvane\[cli\]'\n$", id="samples"),
    pytest.param(["grey.npy", "grey.npy"], 0, r"^$", id="npy-still-works"),
])
def test_without_pillow(files, args, exit_status, stderr):
    done = run(args, files, code=NO_PILLOW)
    assert done.returncode == exit_status
    assert re.search(stderr, done.stderr), done.stderr


def test_make_samples_then_compare(tmp_path):
    made = run(["--make-samples", "samples"], tmp_path)
    names = ["reference.png", "noise.png", "blur.png", "jpeg.jpg"]
    assert (made.returncode, made.stderr) == (0, "")
    assert made.stdout.split() == [os.path.join("samples", n) for n in names]
    paths = [os.path.join("samples", n) for n in names]
    done = run(["--json", "--ms", paths[0], *paths], tmp_path)
    values = [(r["ssim"], r["ms_ssim"]) for r in json.loads(done.stdout)["results"]]
    assert values[0] == pytest.approx((1.0, 1.0), abs=1e-6)
    assert all(0.2 < s < 0.99 and s < m < 0.99 for s, m in values[1:])
    again = run(["--make-samples", "again"], tmp_path)
    assert again.returncode == 0
    assert all((tmp_path / "samples" / n).read_bytes() == (tmp_path / "again" / n).read_bytes()
               for n in names)


def test_unwritable_sample_directory(tmp_path):
    (tmp_path / "file").write_text("")
    done = run(["--make-samples", "file/sub"], tmp_path)
    assert done.returncode == 2
    assert re.fullmatch(r"korvane-ssim: error: cannot write the samples into 'file/sub': .+\n",
                        done.stderr)
