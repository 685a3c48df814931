"""korvane-ssim --plot: per-frame curves of videos and the values of a batch, as pictures."""

import re

import numpy as np
import pytest
import skimage.data
from PIL import Image

from cli_support import run, run_without, write_y4m
from korvane.structural._extras import install_hint

# matplotlib's figure of the plots: 10 x 4.8 inches at 110 dots per inch.
PLOT_SIZE = (1100, 528)


def write_grey_y4m(path, lumas):
    """Frames of these luma planes on grey chroma, at 29.97 frames per second."""
    height, width = lumas[0].shape
    grey = np.full((height // 2, width // 2), 128, np.uint8)
    write_y4m(path, [(luma, grey, grey) for luma in lumas], rate="30000:1001")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("plots")
    rng = np.random.default_rng(5)
    photo = skimage.data.camera()
    clean = [np.ascontiguousarray(photo[:176, 4 * k:4 * k + 192]) for k in range(40)]
    noisy = [np.clip(f + rng.normal(0, 3 + k % 10, f.shape), 0, 255).astype(np.uint8)
             for k, f in enumerate(clean)]
    write_grey_y4m(root / "ref.y4m", clean)
    write_grey_y4m(root / "dist.y4m", noisy)
    write_grey_y4m(root / "dist2.y4m", clean[:20])
    for k, sigma in enumerate((5, 15, 30)):
        Image.fromarray(np.clip(clean[0] + rng.normal(0, sigma, clean[0].shape), 0, 255)
                        .astype(np.uint8)).save(root / f"noisy{k}.png")
    Image.fromarray(clean[0]).save(root / "ref.png")
    return root


def colours(path):
    image = np.array(Image.open(path).convert("RGB"))
    return image, len(np.unique(image.reshape(-1, 3), axis=0))


@pytest.mark.parametrize("args", [
    pytest.param(["--ms", "ref.y4m", "dist.y4m"], id="video"),
    pytest.param(["ref.y4m", "dist.y4m", "dist2.y4m"], id="two-videos"),
    # PSNR (in dB, inf for identical frames) stays off the axis of SSIM.
    pytest.param(["--ms", "--psnr", "ref.y4m", "dist.y4m"], id="video-and-psnr"),
    pytest.param(["--ms", "ref.png", "noisy0.png", "noisy1.png", "noisy2.png"], id="batch"),
])
def test_plot_file_exists_has_its_size_and_is_not_blank(files, tmp_path, args):
    path = tmp_path / "plot.png"
    done = run(["--plot", str(path), *args], files)
    assert done.returncode == 0, done.stderr
    image, count = colours(path)
    assert image.shape[1::-1] == PLOT_SIZE
    assert count > 100  # curves, their means, labels and legend, anti-aliased
    # Something is drawn in the colours of the first two curves (matplotlib's default cycle).
    for colour in ((31, 119, 180), (255, 127, 14)):
        assert (np.abs(image.astype(int) - colour).sum(axis=-1) < 40).sum() > 200


def test_plot_draws_each_value_where_it_is(files, tmp_path):
    """The batch's points sit at heights in the order of their values."""
    path = tmp_path / "batch.png"
    assert run(["--plot", str(path), "ref.png", "noisy0.png", "noisy1.png", "noisy2.png"],
               files).returncode == 0
    image, _ = colours(path)
    blue = np.abs(image.astype(int) - (31, 119, 180)).sum(axis=-1) < 30
    columns = np.flatnonzero(blue.sum(axis=0) >= 6)  # the markers; the dashed mean is thin
    groups = np.split(columns, np.flatnonzero(np.diff(columns) > 3) + 1)
    heights = [np.flatnonzero(blue[:, g].sum(axis=1) >= 2).mean() for g in groups]
    *points, legend = heights  # the legend's marker is right of the axes
    assert len(points) == 3 and points == sorted(points)  # less noise, higher SSIM
    assert legend < min(points)


@pytest.mark.parametrize(("args", "message"), [
    pytest.param(["--plot", "p.jpg", "ref.png", "noisy0.png"],
                 r"--plot writes \.png, \.svg, \.pdf files, got 'p\.jpg'$", id="format"),
    pytest.param(["--plot", "noisy0.png", "ref.png", "noisy0.png"],
                 r"--plot 'noisy0\.png' would write over the input file$", id="over-an-input"),
])
def test_bad_plot_files_are_refused_before_any_work(files, args, message):
    done = run(args, files)
    assert (done.returncode, done.stdout) == (2, "")
    assert re.search(message, done.stderr.rstrip("\n")), done.stderr


def test_a_plot_that_cannot_be_written_fails_the_run(files):
    done = run(["--plot", "absent/plot.png", "ref.png", "noisy0.png"], files)
    assert done.returncode == 1 and "noisy0.png" in done.stdout
    assert re.fullmatch(r"korvane-ssim: cannot write the plot 'absent/plot\.png': .+\n",
                        done.stderr)


def test_without_matplotlib_the_plot_is_refused_with_the_extra_to_install(files):
    done = run_without("matplotlib", ["--plot", "p.png", "ref.y4m", "dist.y4m"], files)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == (f"korvane-ssim: error: --plot needs matplotlib; "
                           f"{install_hint('plot')}\n")
