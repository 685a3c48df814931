"""korvane-ssim: invocations, exit status and output."""

import csv
import importlib.metadata
import io
import json
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import skimage.data
import tifffile
from PIL import Image, ImageFilter, ImageOps

import api_model
import cli_support
from cli_support import interrupted_run, rows_and_summary, save_with_orientation, write_png16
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
    Image.fromarray(noisy[:100, :100]).save(root / "small_noisy.png")
    Image.fromarray(colour[:8, :8]).save(root / "tiny.png")
    Image.fromarray(colour[:, :180]).save(root / "narrow.png")
    np.save(root / "float.npy", colour / 255.0)
    np.save(root / "float_noisy.npy", noisy / 255.0)
    np.save(root / "complex.npy", np.zeros((20, 20), complex))
    np.save(root / "objects.npy", np.array([None, 1], dtype=object))
    (root / "garbage.png").write_text("this is not an image\n")
    (root / "truncated.png").write_bytes((root / "ref.png").read_bytes()[:400])
    for dtype in ("int32", "uint32", "int64", "uint64"):
        np.save(root / f"grey_{dtype}.npy", grey.astype(dtype))
    np.save(root / "grey64.npy", grey.astype(np.int64))
    np.save(root / "chw.npy", np.moveaxis(colour[:, :180], -1, 0))
    write_png16(root / "ref16.png", colour.astype(np.uint16) * 257)
    tifffile.imwrite(root / "ref16.tif", colour.astype(np.uint16) * 257, photometric="rgb")
    (root / "rgb16.ppm").write_bytes(b"P6\n20 20\n65535\n" + bytes(20 * 20 * 6))
    upright = colour[:, :120]
    Image.fromarray(upright).save(root / "upright.png")
    save_with_orientation(np.rot90(upright), 6, root / "rotated6.png")
    (root / "dirs" / "ref").mkdir(parents=True)
    return root


def arrays(root, *names):
    return [np.array(Image.open(root / name).convert("RGB")) for name in names]


OK = [
    ("two-distorted", ["ref.png", "noisy.png", "blur.png"],
     r"^reference ref\.png \(200x200 with 3 channels, per channel, data range 255\)\n"
     r"distorted\s+SSIM\nnoisy\.png\s+0\.\d{6}\nblur\.png\s+0\.\d{6}\nmean\s+0\.\d{6}  "
     r"\(of 2 pairs\)\n$"),
    ("ms", ["--ms", "ref.png", "low.jpg"],
     r"distorted\s+SSIM\s+MS-SSIM\nlow\.jpg(\s+0\.\d{6}){2}\n$"),
    ("itself", ["ref.png", "ref.tif"], r"ref\.tif\s+1\.000000\n$"),
    ("alpha-ignored", ["ref_rgba.png", "ref.png"], r"ref\.png\s+1\.000000\n$"),
    ("luma", ["--luma", "ref.png", "noisy.png"],
     r"\(200x200 with 3 channels, luma, data range 255\)"),
    ("grey", ["grey.png", "grey_rot.png"], r"\(200x200, grey, data range 255\)"),
    ("width-first", ["narrow.png", "narrow.png"], r"\(180x200 with 3 channels"),
    ("npy-vs-png", ["grey.npy", "grey.png"], r"grey\.png\s+1\.000000\n$"),
    ("sixteen-bit", ["grey16.png", "grey16.png"], r"data range 65535\)"),
    ("float-npy", ["--data-range", "1", "float.npy", "float_noisy.npy"], r"data range 1\)"),
    ("wide-int-npy", ["--data-range", "255", "grey64.npy", "grey64.npy"],
     r"grey64\.npy\s+1\.000000\n$"),
    ("threads", ["--threads", "3", "ref.png", "noisy.png"], r"noisy\.png\s+0\.\d{6}\n$"),
    ("options-after-files", ["ref.png", "--ms", "noisy.png"], r"SSIM\s+MS-SSIM\n"),
    ("per-channel", ["--per-channel", "ref.png", "noisy.png"],
     r"SSIM  per channel\nnoisy\.png\s+0\.\d{6}(\s+0\.\d{6}){3}\n$"),
    ("upright-exif", ["upright.png", "rotated6.png"], r"rotated6\.png\s+1\.000000\n$"),
    ("small-ms-fewer-scales", ["--ms", "--scales", "4", "small.png", "small.png"],
     r"small\.png\s+1\.000000\s+1\.000000\n$"),
]


def bt601_luma(rgb):
    """BT.601 luma in float64, each product and sum in this order."""
    rgb = rgb.astype(np.float64)
    return rgb[..., 0] * 0.299 + rgb[..., 1] * 0.587 + rgb[..., 2] * 0.114


def model_value(root, reference, distorted, args=()):
    """The SSIM of two files from the tests' model of the API (the kernel on whole planes),
    read here with Pillow or NumPy: the mean of the channels' values, or of BT.601 luma."""
    def pixels(name):
        path = root / name
        if name.endswith(".npy"):
            return np.load(path)
        with Image.open(path) as image:
            image = ImageOps.exif_transpose(image)
            return np.array(image.convert("RGB") if image.mode in ("RGBA", "P") else image)

    x, y = pixels(reference), pixels(distorted)
    if "--luma" in args:
        x, y = bt601_luma(x), bt601_luma(y)
    data_range = 255 if x.dtype == np.uint8 or "--luma" in args else 65535
    if "--data-range" in args:
        data_range = float(args[args.index("--data-range") + 1])
    win = int(args[args.index("--win-size") + 1]) if "--win-size" in args else 11
    axis = -1 if x.ndim == 3 else None
    return float(np.mean(api_model.ssim(x, y, data_range, api_model.gaussian(win),
                                        channel_axis=axis)))


@pytest.mark.parametrize(("args", "stdout"), [pytest.param(*c[1:], id=c[0]) for c in OK])
def test_good_invocations(files, args, stdout):
    done = run(args, files)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert re.search(stdout, done.stdout), done.stdout
    # Every value row's SSIM is the model's of its pair, to the digits shown.
    names = [a for a in args if "." in a and not a.replace(".", "").isdigit()]
    reference = names[0]
    for line in done.stdout.splitlines()[2:]:
        label, *values = line.split()
        if label in names[1:]:
            assert values[0] == f"{model_value(files, reference, label, args):.6f}", line


FATAL = [
    ("no-arguments", [], r"give a REFERENCE and at least one DISTORTED image"),
    ("one-file", ["ref.png"], r"give a REFERENCE and at least one DISTORTED image"),
    ("missing-reference", ["absent.png", "ref.png"], r"cannot read 'absent\.png': no such file"),
    ("unreadable-reference", ["truncated.png", "ref.png"], r"cannot read 'truncated\.png': "),
    ("float-needs-range", ["float.npy", "float_noisy.npy"],
     r"'float\.npy' holds float64 values, .* pass --data-range"),
    *((f"{t}-needs-range", [f"grey_{t}.npy", f"grey_{t}.npy"],
       rf"'grey_{t}\.npy' holds {t} values, whose range cannot be told from the file")
      for t in ("int32", "uint32", "int64", "uint64")),
    ("complex-npy", ["complex.npy", "complex.npy"], r"holds complex128 values"),
    ("object-npy", ["objects.npy", "objects.npy"], r"cannot read 'objects\.npy': not a \.npy"),
    ("too-small-ms", ["--ms", "small.png", "small.png"],
     r"MS-SSIM with 5 scales and a 11x11 window needs images of at least 161x161 pixels, "
     r"'small\.png' is 100x100 with 3 channels: pass --scales 4$"),
    ("too-small", ["tiny.png", "tiny.png"], r"11x11 window needs images of at least 11x11"),
    ("too-small-window", ["--win-size", "21", "tiny.png", "tiny.png"],
     r"SSIM with a 21x21 window needs images of at least 21x21 pixels, 'tiny\.png' is 8x8 "
     r"with 3 channels: pass a smaller --win-size$"),
    ("channels-first-hint", ["chw.npy", "chw.npy"],
     r"'chw\.npy' is 200x3 with 180 channels: if the array is \(C, H, W\), pass "
     r"--channels-first$"),
    ("luma-needs-rgb", ["--luma", "ref_rgba.npy", "ref_rgba.npy"], r"--luma needs RGB images, "
     r"'ref_rgba\.npy' has 4 channels"),
    ("sixteen-bit-colour-netpbm", ["rgb16.ppm", "rgb16.ppm"],
     r"cannot read 'rgb16\.ppm' at its full depth: .* convert it to a 16-bit PNG or TIFF"),
    ("bad-threads", ["--threads", "0", "ref.png", "noisy.png"],
     r"--threads: must be between 1 and 2147483647, got 0"),
    ("too-many-threads", ["--threads", "99999999999", "ref.png", "noisy.png"],
     r"--threads: must be between 1 and 2147483647, got 99999999999"),
    ("even-window", ["--win-size", "8", "ref.png", "noisy.png"], r"--win-size: must be odd"),
    ("bad-sigma", ["--sigma", "-1", "ref.png", "noisy.png"], r"--sigma: must be positive"),
    ("bad-scales", ["--scales", "6", "--ms", "ref.png", "noisy.png"],
     r"--scales: must be between 1 and 5, got 6"),
    ("bad-range", ["--data-range", "nan", "ref.png", "noisy.png"],
     r"--data-range: must be positive and finite"),
    ("csv-and-json", ["--csv", "--json", "ref.png", "noisy.png"], r"not allowed with"),
    ("odd-pairs", ["--pairs", "ref.png", "noisy.png", "blur.png"],
     r"--pairs takes files in pairs, REF DIST \[REF DIST \.\.\.\], got 3 files"),
    ("directory-and-file", ["dirs/ref", "ref.png"], r"'dirs/ref' is a directory: give two"),
    ("stdin-twice", ["-", "-"], r"standard input \('-'\) can stand for one file only"),
    ("unwritable-output", ["-o", "absent/out.txt", "ref.png", "noisy.png"],
     r"cannot write 'absent/out\.txt'"),
    ("unknown-option", ["--fast", "ref.png", "noisy.png"], r"unrecognized arguments: --fast"),
    ("samples-and-files", ["--make-samples", "s", "ref.png"], r"--make-samples takes no image"),
    # Options are never abbreviated (--scal could be --scale or --scales), and the messages
    # that used to mislead.
    ("abbreviated-option", ["--scal", "2", "ref.png", "noisy.png"],
     r"unrecognized arguments: --scal"),
    ("abbreviated-win-size", ["--win", "7", "ref.png", "noisy.png"],
     r"unrecognized arguments: --win"),
    ("second-directory-missing", [".", "absent"],
     r"'absent' does not exist: give two directories to compare the files they share$"),
    ("scheduler-local-without-count", ["--scheduler", "local", "ref.png", "noisy.png"],
     r"--scheduler local needs a number of workers: local:N, N from 1 to \d+$"),
    ("scheduler-without-port", ["--scheduler", "tcp://127.0.0.1", "ref.png", "noisy.png"],
     r"--scheduler 'tcp://127\.0\.0\.1' has no port: give HOST:PORT"),
    ("scheduler-ucx", ["--scheduler", "ucx://127.0.0.1:8786", "ref.png", "noisy.png"],
     r"the scheme ucx:// is not one korvane-ssim reaches"),
    ("uniform-ms", ["--uniform", "--ms", "ref.png", "noisy.png"],
     r"MS-SSIM always uses the Gaussian window: leave out --uniform or --ms$"),
    ("unknown-metric", ["--metrics", "ssim,vmaf", "ref.png", "noisy.png"],
     r"--metrics: not a list of metrics: 'ssim,vmaf' \(give some of ssim, ms-ssim, psnr"),
    *((f"psnr-alone-{option[2:]}", ["--metrics", "psnr", option, value, "ref.png", "noisy.png"],
       rf"{option} writes SSIM values: add ssim to --metrics or leave out {option}$")
      for option, value in (("--stats-file", "s.log"), ("--map", "m.npy"))),
    *((f"psnr-alone-{given[0][2:]}", ["--metrics", "psnr", *given, "ref.png", "noisy.png"],
       rf"{given[0]} sets how SSIM is computed, and --metrics asks for PSNR alone: leave it "
       rf"out$") for given in (["--like", "ffmpeg"], ["--win-size", "7"], ["--uniform"])),
    ("psnr-alone-plot", ["--metrics", "psnr", "--plot", "p.png", "ref.png", "noisy.png"],
     r"--plot draws SSIM and MS-SSIM, and --metrics asks for PSNR alone: leave out --plot"),
    # Every malformed size gets the option's message, not int()'s.
    *((f"size-{i}", [f"--size={size}", "a.yuv", "b.yuv"],
       rf"--size: must be WIDTHxHEIGHT in pixels, such as 1920x1080, got {re.escape(repr(size))} \(see")
      for i, size in enumerate(["²x48", "64x٤٨", "64×48", "64x", "x48", "0x48", "64x0", "-64x48",
                                " 64x48", "64x48x2", "64 x 48", "6_4x48", "+64x48", ""])),
]


@pytest.mark.parametrize(("args", "stderr"), [pytest.param(*c[1:], id=c[0]) for c in FATAL])
def test_bad_input_exits_2_with_one_line(files, args, stderr):
    done = run(args, files)
    assert done.returncode == 2, done.stderr
    assert done.stdout == ""
    assert done.stderr.startswith(f"{PROG}: error: ") and done.stderr.count("\n") == 1
    assert re.search(stderr, done.stderr.rstrip("\n")), done.stderr


PER_FILE = [
    ("missing", "absent.png", r"cannot read 'absent\.png': no such file"),
    ("sizes-differ", "narrow.png",
     r"'narrow\.png' is 180x200 with 3 channels but the reference 'ref\.png' is 200x200 with 3 "
     r"channels: pass --scale to scale it to the reference's size$"),
    ("grey-vs-colour", "grey.png",
     r"'grey\.png' is 200x200 grey but the reference 'ref\.png' is 200x200 with 3 channels$"),
    ("not-an-image", "garbage.png", r"cannot read 'garbage\.png': not an image format Pillow"),
    ("truncated", "truncated.png", r"cannot read 'truncated\.png': "),
    ("directory", ".", r"cannot read '\.': it is a directory"),
    ("orientation-in-size-message", "rotated6.png",
     r"'rotated6\.png' is 120x200 with 3 channels \(upright after its EXIF orientation 6, "
     r"rotated 90° clockwise\) but the reference"),
]


def test_each_failed_file_gets_its_row_and_the_run_goes_on(files):
    names = [case[1] for case in PER_FILE]
    done = run(["ref.png", "noisy.png", *names, "blur.png"], files)
    assert done.returncode == 1
    assert done.stderr == f"{PROG}: {len(names)} of {len(names) + 2} pairs could not be compared\n"
    lines = done.stdout.splitlines()[2:]
    assert [line.split()[0] for line in lines] == ["noisy.png", *names, "blur.png", "mean"]
    assert lines[0].split() == ["noisy.png", f"{model_value(files, 'ref.png', 'noisy.png'):.6f}"]
    assert lines[-2].split() == ["blur.png", f"{model_value(files, 'ref.png', 'blur.png'):.6f}"]
    for (case, name, reason), line in zip(PER_FILE, lines[1:]):
        label, _, error = line.partition("  ")
        assert label == name and error.lstrip().startswith("error: "), case
        assert re.search(reason, error), (case, error)


def test_a_tiny_data_range_is_refused_per_pair_instead_of_nan(files):
    done = run(["--json", "--data-range", "1e-17", "ref.png", "noisy.png"], files)
    row = json.loads(done.stdout.splitlines()[0])
    assert done.returncode == 1 and row["ssim"] is None
    assert re.search(r"more than 2\*\*62 times data_range=1e-17", row["error"])


def test_luma_of_colour_npy_arrays(files):
    done = run(["--luma", "--data-range", "1", "--json", "float.npy", "float_noisy.npy"], files)
    assert done.returncode == 0, done.stderr
    luma = [bt601_luma(np.load(files / n)) for n in ("float.npy", "float_noisy.npy")]
    rows, _ = rows_and_summary(done.stdout)
    assert rows[0]["mode"] == "luma"
    assert rows[0]["ssim"] == ssim(*luma, data_range=1.0)


def test_json_lines_values_are_those_of_the_api(files):
    done = run(["--json", "--ms", "--per-channel", "ref.png", "noisy.png", "absent.png",
                "low.jpg"], files)
    assert done.returncode == 1
    rows, summary = rows_and_summary(done.stdout)
    reference, noisy, low = arrays(files, "ref.png", "noisy.png", "low.jpg")
    assert [r["distorted"] for r in rows] == ["noisy.png", "absent.png", "low.jpg"]
    good = [rows[0], rows[2]]
    for row, distorted in zip(good, (noisy, low)):
        assert row["reference"] == "ref.png" and row["error"] is None
        assert (row["width"], row["height"], row["channels"]) == (200, 200, 3)
        assert row["data_range"] == 255 and row["mode"] == "per channel"
        assert row["ssim"] == ssim(reference, distorted, channel_axis=-1)
        assert row["ms_ssim"] == ms_ssim(reference, distorted, channel_axis=-1)
        assert row["ssim_per_channel"] == [ssim(reference[..., c], distorted[..., c])
                                           for c in range(3)]
    assert rows[1]["ssim"] is None and "no such file" in rows[1]["error"]
    assert summary == {"pairs": 3, "compared": 2, "failed": 1,
                       "ssim_mean": (good[0]["ssim"] + good[1]["ssim"]) / 2,
                       "ssim_min": min(r["ssim"] for r in good),
                       "ms_ssim_mean": (good[0]["ms_ssim"] + good[1]["ms_ssim"]) / 2,
                       "ms_ssim_min": min(r["ms_ssim"] for r in good)}


def test_csv_rows_parse_back_as_numbers(files):
    done = run(["--csv", "--per-channel", "-o", "out.csv", "ref.png", "noisy.png",
                "narrow.png"], files)
    assert done.returncode == 1 and done.stdout == ""
    with open(files / "out.csv", newline="") as stream:
        rows = list(csv.DictReader(stream))
    reference, noisy = arrays(files, "ref.png", "noisy.png")
    assert [(r["distorted"], r["channel"]) for r in rows] == [
        ("noisy.png", ""), ("noisy.png", "0"), ("noisy.png", "1"), ("noisy.png", "2"),
        ("narrow.png", "")]
    assert [int(rows[0][k]) for k in ("width", "height", "channels")] == [200, 200, 3]
    assert float(rows[0]["ssim"]) == ssim(reference, noisy, channel_axis=-1)
    assert [float(r["ssim"]) for r in rows[1:4]] == [ssim(reference[..., c], noisy[..., c])
                                                     for c in range(3)]
    assert rows[4]["ssim"] == "" and "is 180x200 with 3 channels" in rows[4]["error"]


def test_csv_header_names_every_column(files):
    done = run(["--csv", "--ms", "--db", "ref.png", "noisy.png"], files)
    header, line = done.stdout.splitlines()
    assert header.split(",") == ["reference", "distorted", "width", "height", "channels",
                                 "mode", "data_range", "ssim", "ssim_db", "ms_ssim",
                                 "ms_ssim_db", "note", "error"]
    values = dict(zip(header.split(","), line.split(",")))
    expected = model_value(files, "ref.png", "noisy.png")
    assert float(values["ssim"]) == pytest.approx(expected, abs=1e-12)
    assert float(values["ssim_db"]) == pytest.approx(-10 * np.log10(1 - expected), abs=1e-9)


def test_sixteen_bit_pgm_is_read_as_uint16(tmp_path, rng):
    from korvane.structural.cli.readers.images import read_image

    pixels = rng.integers(0, 65536, (30, 40), dtype=np.uint16)
    (tmp_path / "a.pgm").write_bytes(b"P5\n40 30\n65535\n" + pixels.astype(">u2").tobytes())
    picture = read_image(str(tmp_path / "a.pgm"))
    assert picture.pixels.dtype == np.uint16
    np.testing.assert_array_equal(picture.pixels, pixels)
    done = run(["--json", "a.pgm", "a.pgm"], tmp_path)
    assert rows_and_summary(done.stdout)[0][0]["data_range"] == 65535


def test_pairs_each_reference_with_the_file_after_it(files):
    done = run(["--pairs", "ref.png", "noisy.png", "grey.png", "grey_rot.png", "ref.png",
                "grey.png"], files)
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert lines[0].split() == ["reference", "distorted", "SSIM"]
    grey, grey_rot = (np.array(Image.open(files / n)) for n in ("grey.png", "grey_rot.png"))
    assert lines[2].split() == ["grey.png", "grey_rot.png", f"{ssim(grey, grey_rot):.6f}"]
    assert lines[3].split()[:3] == ["ref.png", "grey.png", "error:"]


def test_two_directories_matched_by_relative_path(files, tmp_path):
    ref_dir, dist_dir = tmp_path / "ref", tmp_path / "dist"
    for directory in (ref_dir / "sub", dist_dir / "sub", ref_dir / ".hidden"):
        directory.mkdir(parents=True)
    for name in ("a.png", "sub/b.png", "only_ref.png"):
        (ref_dir / name).write_bytes((files / "ref.png").read_bytes())
    for name in ("a.png", "sub/b.png", "only_dist.npy"):
        (dist_dir / name).write_bytes((files / ("noisy.png" if name != "only_dist.npy"
                                                 else "grey.npy")).read_bytes())
    (ref_dir / "notes.txt").write_text("not an image\n")
    (ref_dir / ".hidden" / "c.png").write_bytes((files / "ref.png").read_bytes())
    done = run(["--json", str(ref_dir), str(dist_dir)], tmp_path)
    rows, summary = rows_and_summary(done.stdout)
    relative = [os.path.relpath(r["distorted"], dist_dir) for r in rows]
    assert relative == ["a.png", "only_dist.npy", "only_ref.png", os.path.join("sub", "b.png")]
    reference, noisy = arrays(files, "ref.png", "noisy.png")
    assert rows[0]["ssim"] == rows[3]["ssim"] == ssim(reference, noisy, channel_axis=-1)
    assert rows[1]["error"] == (f"{str(dist_dir / 'only_dist.npy')!r} has no counterpart: "
                                f"there is no {str(ref_dir / 'only_dist.npy')!r}")
    assert rows[2]["error"].startswith(f"{str(ref_dir / 'only_ref.png')!r} has no counterpart")
    assert (done.returncode, summary["failed"]) == (1, 2)
    table = run([str(ref_dir), str(dist_dir)], tmp_path)
    assert [line.split()[0] for line in table.stdout.splitlines()] == [
        "file", "a.png", "only_dist.npy", "only_ref.png", os.path.join("sub", "b.png"), "mean"]


@pytest.mark.parametrize("args", [["--pairs-file", "-"], ["ref.png", "-"], ["-", "ref.png"]],
                         ids=["pairs-file", "distorted", "reference"])
def test_closed_standard_input_is_one_line(files, args):
    done = cli_support.run(args, files, closed_stdin=True)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"{PROG}: error: cannot read standard input: it is closed\n"


def test_standard_input_as_reference_or_distorted(files):
    data = (files / "noisy.png").read_bytes()
    for args in (["ref.png", "-"], ["-", "ref.png"]):
        done = subprocess.run([sys.executable, "-m", "korvane.structural", "--json", *args],
                              cwd=files, input=data, capture_output=True, timeout=120)
        rows, _ = rows_and_summary(done.stdout.decode())
        reference, noisy = arrays(files, "ref.png", "noisy.png")
        assert done.returncode == 0 and rows[0]["ssim"] == ssim(reference, noisy, channel_axis=-1)
    npy = io.BytesIO()
    np.save(npy, np.load(files / "grey.npy"))
    done = subprocess.run([sys.executable, "-m", "korvane.structural", "grey.png", "-"],
                          cwd=files, input=npy.getvalue(), capture_output=True, timeout=120)
    assert done.stdout.decode().splitlines()[-1].split() == ["-", "1.000000"]


@pytest.mark.parametrize(("options", "api_options"), [
    pytest.param(["--win-size", "7"], {"win_size": 7}, id="win-size"),
    pytest.param(["--sigma", "2.5"], {"sigma": 2.5}, id="sigma"),
    pytest.param(["--ms", "--scales", "3"], {"weights": (0.0448, 0.2856, 0.3001)}, id="scales"),
])
def test_window_and_scale_options_are_those_of_the_api(files, options, api_options):
    done = run(["--json", *options, "small.png", "small_noisy.png"], files)
    rows, _ = rows_and_summary(done.stdout)
    x, y = arrays(files, "small.png", "small_noisy.png")
    if "weights" in api_options:
        weights = np.array(api_options["weights"])
        api_options = {"weights": tuple(weights * (1.0001 / weights.sum()))}
        assert rows[0]["ms_ssim"] == pytest.approx(ms_ssim(x, y, channel_axis=-1, **api_options),
                                                   abs=1e-15)
    else:
        assert rows[0]["ssim"] == ssim(x, y, channel_axis=-1, **api_options)


def test_version_is_that_of_the_installed_distribution():
    done = run(["--version"], ".")
    assert done.returncode == 0
    assert done.stdout == f"{PROG} {importlib.metadata.version('korvane')}\n"


def test_channels_first_npy(files):
    done = run(["--json", "--channels-first", "chw.npy", "narrow.png"], files)
    rows, _ = rows_and_summary(done.stdout)
    assert (rows[0]["width"], rows[0]["height"], rows[0]["ssim"]) == (180, 200, 1.0)


def test_progress_bar_on_request_only(files):
    args = ["ref.png", "noisy.png", "blur.png", "low.jpg"]
    assert run(args, files).stderr == ""  # not a terminal
    shown = run(["--progress", *args], files)
    assert shown.returncode == 0
    steps = shown.stderr.replace("\r", "\n").split("\n")
    assert any(re.search(r"\b3/3\b.*pair/s", step) for step in steps), shown.stderr
    assert any(re.search(r"\b1/3\b", step) for step in steps), shown.stderr
    assert shown.stdout == run(args, files).stdout


def test_rows_are_printed_as_they_come_and_an_interrupt_keeps_them(files):
    # Enough pairs that the run is still going when the first row is out, however fast.
    pairs = ["ref.png", "noisy.png"] * 4000
    first, rest, stderr, status = interrupted_run(["--json", "--threads", "1", "--pairs",
                                                   *pairs], files)
    first = json.loads(first)  # before the run has ended
    rows, summary = rows_and_summary(rest)
    assert first["error"] is None
    assert status == 130
    assert summary["interrupted"] is True and summary["compared"] == len(rows) + 1 < 4000
    assert all(row["ssim"] == first["ssim"] for row in rows)
    assert re.fullmatch(rf"{PROG}: interrupted after \d+ of 4000 pairs\n", stderr)


# The console script ends the process without the interpreter's teardown: its output and
# exit status are still those of main.
@pytest.mark.parametrize("args", [["ref.png", "noisy.png"], ["--json", "ref.png", "absent.png"],
                                  ["ref.png"], ["-o", "out.csv", "--csv", "ref.png", "blur.png"]],
                         ids=["compared", "failed-pair", "bad-input", "output-file"])
def test_console_script_gives_mains_output_and_status(files, args):
    script = Path(sys.executable).with_name(PROG)
    done = run(args, files, command=(str(script),))
    written = (files / "out.csv").read_text() if "-o" in args else None
    expected = run(args, files)
    assert (done.returncode, done.stdout, done.stderr) == (
        expected.returncode, expected.stdout, expected.stderr)
    if written is not None:
        assert written == (files / "out.csv").read_text() and written.count("\n") == 2


def test_console_script_and_help(files):
    shown = run(["--help"], files)
    assert shown.returncode == 0 and "--luma" in shown.stdout and "--make-samples" in shown.stdout


WITHOUT = """
import sys
for name in sys.argv[1].split(","):
    sys.modules[name] = None  # as if it were not installed
from korvane.structural.cli.command import main
sys.exit(main(sys.argv[2:]))
"""


@pytest.mark.parametrize(("missing", "args", "exit_status", "output"), [
    pytest.param("PIL", ["ref.png", "noisy.png"], 2, r"reading 'ref\.png' needs Pillow; install "
                 r"it with: pip install \S+\[cli\]'?, or use \.npy files\n$", id="png"),
    pytest.param("PIL", ["--make-samples", "s"], 2, r"needs Pillow; install it with: pip "
                 r"install \S+\[cli\]'?\n$", id="samples"),
    pytest.param("PIL", ["grey.npy", "grey.npy"], 0, r"^$", id="npy-still-works"),
    pytest.param("tqdm", ["--progress", "ref.png", "noisy.png"], 2,
                 r"--progress needs tqdm; install it with: pip install \S+\[cli\]'?\n$",
                 id="progress"),
    pytest.param("tqdm", ["ref.png", "noisy.png"], 0, r"^$", id="no-bar-without-tqdm"),
    pytest.param("imagecodecs", ["ref.png", "ref16.png"], 1, r"reading 'ref16\.png' at its "
                 r"full depth of 16 bits needs imagecodecs; install it with", id="png16"),
    pytest.param("tifffile", ["ref16.tif", "ref16.tif"], 2, r"reading 'ref16\.tif' at its "
                 r"full depth of 16 bits needs tifffile; install it with", id="tiff16"),
])
def test_without_optional_modules(files, missing, args, exit_status, output):
    done = run([missing, *args], files, code=WITHOUT)
    assert done.returncode == exit_status
    assert re.search(output, done.stderr if exit_status != 1 else done.stdout), done


@pytest.mark.parametrize(("record", "hint"), [
    pytest.param(lambda tmp: {"url": (tmp / "clone").as_uri(), "dir_info": {}},
                 "install it with: pip install '{tmp}/clone[cli]'", id="clone"),
    pytest.param(lambda tmp: {"url": (tmp / "k-0.1-py3-none-any.whl").as_uri(),
                              "archive_info": {}},
                 "install it with: pip install '{tmp}/k-0.1-py3-none-any.whl[cli]'", id="wheel"),
    pytest.param(lambda tmp: {"url": (tmp / "gone").as_uri(), "dir_info": {}},
                 "install korvane with its cli extra (from a clone: pip install '.[cli]' in "
                 "the clone)", id="clone-removed"),
    pytest.param(lambda tmp: {"url": "https://example.org/k.whl", "archive_info": {}},
                 "install korvane with its cli extra (from a clone: pip install '.[cli]' in "
                 "the clone)", id="remote-wheel"),
    pytest.param(lambda tmp: None,
                 "install korvane with its cli extra (from a clone: pip install '.[cli]' in "
                 "the clone)", id="no-record"),
])
def test_the_missing_extra_hint_works_for_how_korvane_was_installed(tmp_path, monkeypatch,
                                                                    record, hint):
    from korvane.structural import _extras

    (tmp_path / "clone").mkdir()
    (tmp_path / "k-0.1-py3-none-any.whl").write_bytes(b"")
    text = None if record(tmp_path) is None else json.dumps(record(tmp_path))

    class Distribution:
        def read_text(self, name):
            return text if name == "direct_url.json" else None

    monkeypatch.setattr(importlib.metadata, "distribution", lambda name: Distribution())
    assert _extras.install_hint("cli") == hint.format(tmp=tmp_path)


def test_make_samples_then_compare(tmp_path):
    made = run(["--make-samples", "samples"], tmp_path)
    names = ["reference.png", "noise.png", "blur.png", "jpeg.jpg", "ref.y4m", "dist.y4m"]
    assert (made.returncode, made.stderr) == (0, "")
    assert made.stdout.split() == [os.path.join("samples", n) for n in names]
    paths = [os.path.join("samples", n) for n in names]
    done = run(["--json", "--ms", paths[0], *paths[:4]], tmp_path)
    values = [(r["ssim"], r["ms_ssim"]) for r in rows_and_summary(done.stdout)[0]]
    assert values[0] == pytest.approx((1.0, 1.0), abs=1e-6)
    assert all(0.2 < s < 0.99 and s < m < 0.99 for s, m in values[1:])
    again = run(["--make-samples", "again"], tmp_path)
    assert again.returncode == 0
    assert all((tmp_path / "samples" / n).read_bytes() == (tmp_path / "again" / n).read_bytes()
               for n in names)


def readme_command_lines():
    """The korvane-ssim lines of the README's Command line section."""
    readme = (Path(__file__).parents[2] / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Command line\n", 1)[1].split("\n## ", 1)[0]
    block = section.split("```sh\n", 1)[1].split("```", 1)[0]
    return [shlex.split(line)[1:] for line in block.splitlines() if line.startswith(PROG)]


def test_every_readme_command_line_runs_on_the_samples(tmp_path):
    assert run(["--make-samples", "."], tmp_path).returncode == 0
    lines = readme_command_lines()
    assert any(arg.endswith(".y4m") for args in lines for arg in args)
    for args in lines:
        done = run(args, tmp_path)
        assert (done.returncode, done.stderr) == (0, ""), args
    video = run(["--json", "--per-channel", "ref.y4m", "dist.y4m"], tmp_path)
    frames = [row for row in rows_and_summary(video.stdout)[0] if "frame" in row]
    assert len(frames) == 8 and all(0.5 < row["ssim"] < 0.99 for row in frames)


def test_unwritable_sample_directory(tmp_path):
    (tmp_path / "file").write_text("")
    done = run(["--make-samples", "file/sub"], tmp_path)
    assert done.returncode == 2
    assert re.fullmatch(r"korvane-ssim: error: cannot write the samples into 'file/sub': .+\n",
                        done.stderr)
