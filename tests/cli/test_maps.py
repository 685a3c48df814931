"""korvane-ssim --map: the SSIM map of every pair as a colour PNG or as raw .npy values."""

import re

import numpy as np
import pytest
import skimage.data
from PIL import Image

from cli_support import run, run_without
from korvane.structural import ssim
from korvane.structural._extras import install_hint

WIN = 11
BORDER = (WIN - 1) // 2
GREY_EDGE = (128, 128, 128)


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    """A colour reference, a copy with noise in its top-left quarter only, and grey images."""
    root = tmp_path_factory.mktemp("maps")
    rng = np.random.default_rng(7)
    colour = skimage.data.astronaut()[:160, 100:300]
    patched = colour.astype(np.float64)
    patched[:80, :100] += rng.normal(0, 40, (80, 100, 3))
    Image.fromarray(colour).save(root / "ref.png")
    Image.fromarray(np.clip(patched, 0, 255).astype(np.uint8)).save(root / "patch.png")
    Image.fromarray(colour).save(root / "same.png")
    grey = skimage.data.camera()[:120, :140]
    np.save(root / "grey.npy", grey)
    np.save(root / "grey_noisy.npy", np.clip(grey + rng.normal(0, 20, grey.shape), 0, 255)
            .astype(np.uint8))
    for side in ("a", "b"):
        (root / side / "sub").mkdir(parents=True)
        Image.fromarray(colour).save(root / side / "x.png")
        Image.fromarray(colour[::-1].copy()).save(root / side / "sub" / "x.png")
    return root


def picture(path):
    return np.array(Image.open(path).convert("RGB"))


def test_npy_map_is_the_apis_map_channels_last(images):
    done = run(["--map", "patch.npy", "ref.png", "patch.png"], images)
    assert done.returncode == 0, done.stderr
    ref, dist = picture(images / "ref.png"), picture(images / "patch.png")
    value, expected = ssim(ref, dist, channel_axis=-1, full=True)
    written = np.load(images / "patch.npy")
    assert written.dtype == np.float32 and written.shape == (150, 190, 3)
    np.testing.assert_array_equal(written, expected)
    assert f"{value:.6f}" in done.stdout


def test_npy_map_of_grey_and_luma_images_is_one_plane(images):
    done = run(["--map", "g.npy", "grey.npy", "grey_noisy.npy"], images)
    assert done.returncode == 0, done.stderr
    grey, noisy = np.load(images / "grey.npy"), np.load(images / "grey_noisy.npy")
    np.testing.assert_array_equal(np.load(images / "g.npy"), ssim(grey, noisy, full=True)[1])
    assert run(["--map", "luma.npy", "--luma", "ref.png", "patch.png"], images).returncode == 0
    assert np.load(images / "luma.npy").shape == (150, 190)


def test_png_map_shows_where_the_images_differ(images):
    done = run(["--map", "patch_map.png", "ref.png", "patch.png"], images)
    assert (done.returncode, done.stderr) == (0, "")
    shown = picture(images / "patch_map.png")
    height, width = 160, 200
    # The map over the image's own size, the legend to its right, the caption under them.
    assert shown.shape[0] > height and shown.shape[1] > width + 40
    area = shown[:height, :width].astype(int)
    edge = np.ones((height, width), bool)
    edge[BORDER:height - BORDER, BORDER:width - BORDER] = False
    assert (area[edge] == GREY_EDGE).all()
    # Brightness grows as SSIM falls: the noisy quarter glows, the untouched rest stays dark.
    brightness = area.sum(axis=-1)
    noisy_quarter = brightness[BORDER:70, BORDER:90]
    untouched = brightness[100:height - BORDER, 120:width - BORDER]
    assert noisy_quarter.mean() > 300 and untouched.max() < 30
    legend = shown[:, width:]
    assert len(np.unique(legend.reshape(-1, 3), axis=0)) > 50  # a colour bar and its labels


def test_identical_images_give_a_black_map(images):
    assert run(["--map", "same_map.png", "ref.png", "same.png"], images).returncode == 0
    area = picture(images / "same_map.png")[BORDER:160 - BORDER, BORDER:200 - BORDER]
    assert (area == 0).all()


def test_small_images_get_a_legend_of_its_own_height(images):
    Image.fromarray(picture(images / "ref.png")[:20, :30]).save(images / "tiny.png")
    assert run(["--map", "tiny_map.png", "tiny.png", "tiny.png"], images).returncode == 0
    shown = picture(images / "tiny_map.png")
    assert shown.shape[0] >= 150 and (shown[20:150, :30] == 255).all()


@pytest.mark.parametrize(("pattern", "files", "written"), [
    pytest.param("out/{name}.png", ["ref.png", "patch.png", "same.png"],
                 ["out/patch.png", "out/same.png"], id="name"),
    pytest.param("out/map{index}.npy", ["ref.png", "patch.png", "same.png"],
                 ["out/map1.npy", "out/map2.npy"], id="index"),
    pytest.param("out/{name}.npy", ["a", "b"], ["out/x.npy", "out/sub/x.npy"],
                 id="directories-keep-relative-paths"),
    pytest.param("out/{name}-{index}.npy", ["--pairs", "ref.png", "patch.png", "a/x.png",
                                            "b/x.png"], ["out/patch-1.npy", "out/x-2.npy"],
                 id="pairs"),
])
def test_map_names(images, tmp_path, pattern, files, written):
    for name in ("ref.png", "patch.png", "same.png"):
        (tmp_path / name).write_bytes((images / name).read_bytes())
    for side in ("a", "b"):
        (tmp_path / side / "sub").mkdir(parents=True)
        for relative in ("x.png", "sub/x.png"):
            (tmp_path / side / relative).write_bytes((images / side / relative).read_bytes())
    done = run(["--map", pattern, *files], tmp_path)
    assert done.returncode == 0, done.stderr
    made = sorted(str(p.relative_to(tmp_path)) for p in (tmp_path / "out").rglob("*.*"))
    assert made == sorted(written)


@pytest.mark.parametrize(("args", "message"), [
    pytest.param(["--map", "m.png", "ref.png", "patch.png", "same.png"],
                 r"--map 'm\.png' names the maps of 'patch\.png' and 'same\.png' alike: put "
                 r"\{name\} or \{index\} in it$", id="several-pairs-one-file"),
    pytest.param(["--map", "{name}.npy", "--pairs", "ref.png", "a/x.png", "ref.png", "b/x.png"],
                 r"names the maps of 'a/x\.png' and 'b/x\.png' alike: put \{index\} in it$",
                 id="same-names"),
    pytest.param(["--map", "m.jpg", "ref.png", "patch.png"],
                 r"--map writes \.png or \.npy files, got 'm\.jpg'$", id="suffix"),
    pytest.param(["--map", "./{name}.png", "ref.png", "patch.png"],
                 r"--map '\./patch\.png' would write over the input file \(the same file as "
                 r"'patch\.png'\)$", id="over-an-input"),
])
def test_bad_map_names_are_refused_before_any_work(images, args, message):
    done = run(args, images)
    assert (done.returncode, done.stdout) == (2, "")
    assert re.search(message, done.stderr.rstrip("\n")), done.stderr


def test_a_map_that_cannot_be_written_fails_its_row(images):
    (images / "blocker").write_text("")
    done = run(["--map", "blocker/{name}.png", "ref.png", "patch.png"], images)
    assert done.returncode == 1
    assert re.search(r"patch\.png\s+error: cannot write the map 'blocker/patch\.png': ",
                     done.stdout), done.stdout


def test_png_maps_need_pillow_npy_maps_do_not(images):
    done = run_without("PIL", ["--map", "m.png", "grey.npy", "grey_noisy.npy"], images)
    assert done.returncode == 2
    assert f"--map writes PNG files with Pillow; {install_hint('cli')}" in done.stderr
    done = run_without("PIL", ["--map", "m.npy", "grey.npy", "grey_noisy.npy"], images)
    assert done.returncode == 0 and (images / "m.npy").exists()
