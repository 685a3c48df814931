"""The workflows of video and image quality people: raw YUV, full bit depth, scaling to the
reference's size, dB, FFmpeg's "All" and stats file, pairs from a file, map ranges, mean rows
and summaries, and the API's window options."""

import csv
import io
import math
import re
import shutil
import subprocess
import sys

import av
import numpy as np
import pytest
import skimage.data
from PIL import Image

import api_model
from cli_support import TIMEOUT, json_lines, run, write_y4m
from korvane.structural import ssim

# FFmpeg's ssim stats-file line: n, a value per plane, All and its dB.
STATS_LINE = re.compile(r"n:(\d+) ((?:[YUVRGB]:\d+\.\d{6} )+)All:(\d+\.\d{6}) \((inf|\d+\.\d{6})\)")
WIN = api_model.gaussian()


def model(x, y, data_range, **options):
    axis = -1 if np.ndim(x) == 3 else None
    return float(np.mean(api_model.ssim(x, y, data_range, options.pop("taps", WIN),
                                        channel_axis=axis, **options)))


def frames_of(rng, count, height=64, width=80, bits=8, noise=0.0, base=None):
    """YUV 4:2:0 frames of a panning photograph (luma), with smooth chroma, and noise."""
    photo = skimage.data.camera().astype(np.float64) * (2**bits - 1) / 255
    frames = []
    for k in range(count):
        y = photo[100:100 + height, 2 * k:2 * k + width]
        u = photo[300:300 + height // 2:, 200:200 + width // 2] * 0.5 + 2 ** (bits - 2)
        v = photo[200:200 + height // 2:, 300:300 + width // 2] * 0.5 + 2 ** (bits - 2)
        planes = []
        for plane in (y, u, v):
            if noise:
                plane = plane + rng.normal(0, noise, plane.shape)
            dtype = np.uint8 if bits == 8 else np.uint16
            planes.append(np.clip(np.rint(plane), 0, 2**bits - 1).astype(dtype))
        frames.append(tuple(planes))
    return frames


def write_raw(path, frames):
    with open(path, "wb") as file:
        for planes in frames:
            for plane in planes:
                file.write(np.ascontiguousarray(plane).astype(plane.dtype.newbyteorder("<"))
                           .tobytes())


def video_rows(stdout):
    documents = json_lines(stdout)
    return ([d for d in documents if "frame" in d], [d["video"] for d in documents
                                                     if "video" in d])


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    root = tmp_path_factory.mktemp("clips")
    rng = np.random.default_rng(21)
    for bits in (8, 10):
        clean = frames_of(rng, 10, bits=bits)
        noisy = frames_of(rng, 10, bits=bits, noise=3.0 * 2 ** (bits - 8))
        colour, dtype = ("420jpeg", np.uint8) if bits == 8 else ("420p10", "<u2")
        write_y4m(root / f"ref{bits}.y4m", clean, colour=colour, dtype=dtype)
        write_y4m(root / f"dist{bits}.y4m", noisy, colour=colour, dtype=dtype)
        write_raw(root / f"ref{bits}.yuv", clean)
        write_raw(root / f"dist{bits}.yuv", noisy)
        np.save(root / f"frames{bits}.npy", np.array([f[0] for f in clean]))
        np.save(root / f"noisy{bits}.npy", np.array([f[0] for f in noisy]))
    return root


def luma(root, name):
    return np.load(root / name)


@pytest.mark.parametrize(("bits", "pix_fmt"), [(8, "yuv420p"), (10, "yuv420p10le")])
def test_raw_yuv_is_read_at_its_depth_as_its_y4m_twin(clips, bits, pix_fmt):
    raw = run(["--json", "--size", "80x64", "--pix-fmt", pix_fmt, "--rate", "25",
               f"ref{bits}.yuv", f"dist{bits}.yuv"], clips)
    assert raw.returncode == 0, raw.stderr
    rows, (video,) = video_rows(raw.stdout)
    assert (video["bits"], video["data_range"], video["frame_rate"]) == (bits, 2**bits - 1, 25)
    ref, dist = luma(clips, f"frames{bits}.npy"), luma(clips, f"noisy{bits}.npy")
    assert [r["ssim"] for r in rows] == pytest.approx(
        [model(a, b, 2**bits - 1) for a, b in zip(ref, dist)], abs=1e-12)
    twin = run(["--json", f"ref{bits}.y4m", f"dist{bits}.y4m"], clips)
    assert [r["ssim"] for r in rows] == [r["ssim"] for r in video_rows(twin.stdout)[0]]


@pytest.mark.parametrize(("args", "message"), [
    pytest.param(["--size", "80x64", "ref8.yuv", "cut.yuv"],
                 r"'cut\.yuv' holds 10000 bytes, not a whole number of 80x64 yuv420p frames of "
                 r"7680 bytes \(1\.30 frames\): give its --size and --pix-fmt", id="cut"),
    pytest.param(["--size", "80x64", "--pix-fmt", "yuv422p", "ref8.yuv", "dist8.yuv"],
                 r"'ref8\.yuv' holds 76800 bytes, not a whole number of 80x64 yuv422p frames",
                 id="wrong-format"),
])
def test_raw_yuv_that_is_not_whole_frames_is_refused(clips, args, message):
    (clips / "cut.yuv").write_bytes((clips / "ref8.yuv").read_bytes()[:10000])
    done = run(args, clips)
    assert done.returncode in (1, 2)
    assert re.search(message, done.stdout + done.stderr), (done.stdout, done.stderr)


def test_raw_yuv_needs_its_size(clips):
    done = run(["ref8.yuv", "dist8.yuv"], clips)
    assert done.returncode == 2
    assert "'ref8.yuv' is raw YUV, which says nothing of its frames: give their --size WxH" \
        in done.stderr


def write_deep_mkv(path, frames):
    """An FFV1 (lossless) yuv420p10le video of the frames, through PyAV."""
    from korvane.structural.cli.av_support import frame_of
    from korvane.structural.cli.readers.frames import VideoInfo

    height, width = frames[0][0].shape
    info = VideoInfo(width, height, None, None, "4:2:0", (), 10)
    with av.open(str(path), "w") as container:
        stream = container.add_stream("ffv1", rate=25)
        stream.codec_context.width, stream.codec_context.height = width, height
        stream.codec_context.pix_fmt = "yuv420p10le"
        for planes in frames:
            for packet in stream.encode(frame_of(av, planes, "yuv420p10le", info)):
                container.mux(packet)
        for packet in stream.encode():
            container.mux(packet)


@pytest.mark.parametrize("kind", ["y4m", "yuv", "mkv"])
def test_a_difference_in_the_two_low_bits_shows_at_full_depth(tmp_path, rng, kind):
    clean = frames_of(rng, 4, bits=10)
    low = [tuple(p ^ rng.integers(0, 4, p.shape, dtype=np.uint16) for p in f) for f in clean]
    if kind == "y4m":
        write_y4m(tmp_path / "a.y4m", clean, colour="420p10", dtype="<u2")
        write_y4m(tmp_path / "b.y4m", low, colour="420p10", dtype="<u2")
        args = ["a.y4m", "b.y4m"]
    elif kind == "yuv":
        write_raw(tmp_path / "a.yuv", clean)
        write_raw(tmp_path / "b.yuv", low)
        args = ["--size", "80x64", "--pix-fmt", "yuv420p10le", "a.yuv", "b.yuv"]
    else:
        write_deep_mkv(tmp_path / "a.mkv", clean)
        write_deep_mkv(tmp_path / "b.mkv", low)
        args = ["a.mkv", "b.mkv"]
    done = run(["--json", *args], tmp_path)
    assert done.returncode == 0, done.stderr
    rows, (video,) = video_rows(done.stdout)
    expected = [model(a[0], b[0], 1023) for a, b in zip(clean, low)]
    assert max(expected) < 0.9999  # truncated to 8 bits, the pairs would be equal
    assert [r["ssim"] for r in rows] == pytest.approx(expected, abs=1e-12)
    assert video["data_range"] == 1023


# ---- --scale

@pytest.fixture(scope="module")
def photos(tmp_path_factory):
    root = tmp_path_factory.mktemp("scaled")
    rng = np.random.default_rng(22)
    photo = np.asarray(Image.fromarray(skimage.data.astronaut()).resize((256, 256),
                                                                         Image.Resampling.BOX))
    noisy = np.clip(photo + rng.normal(0, 6, photo.shape), 0, 255).astype(np.uint8)
    Image.fromarray(photo).save(root / "ref.png")
    Image.fromarray(noisy).save(root / "full.png")
    Image.fromarray(noisy).resize((128, 128), Image.Resampling.BOX).save(root / "half.png")
    for name in ("ref", "full", "half"):
        image = np.array(Image.open(root / f"{name}.png").convert("L"))
        grey = np.full((image.shape[0] // 2, image.shape[1] // 2), 128, np.uint8)
        write_y4m(root / f"{name}.y4m", [(image, grey, grey)] * 3)
    return root


# The bound: a half-size copy scaled back differs from its full-size twin by what the halving
# took (fine detail, part of the noise) and what the filter adds; measured on this photograph
# from -0.011 (lanczos, PNG) to +0.058 (bilinear and area, Y4M through swscale). A scaler that
# shifts or mangles the picture loses far more.
SCALE_BOUND = 0.08


@pytest.mark.parametrize("scale_filter", ["bicubic", "bilinear", "lanczos", "area"])
@pytest.mark.parametrize("kind", ["png", "y4m"])
def test_a_half_size_copy_scaled_back_scores_close_to_its_full_size_twin(photos, kind,
                                                                         scale_filter):
    done = run(["--json", "--scale", "--scale-filter", scale_filter, f"ref.{kind}",
                f"full.{kind}", f"half.{kind}"], photos)
    assert done.returncode == 0, done.stdout
    documents = json_lines(done.stdout)
    if kind == "png":
        full, half = documents[:2]
        assert half["note"] == f"scaled from 128x128 to 256x256, {scale_filter}"
        full_value, half_value = full["ssim"], half["ssim"]
    else:
        videos = [d["video"] for d in documents if "video" in d]
        assert videos[1]["notes"] == [f"scaled from 128x128 to 256x256, {scale_filter}"]
        full_value, half_value = videos[0]["ssim"]["mean"], videos[1]["ssim"]["mean"]
    assert abs(full_value - half_value) < SCALE_BOUND, (full_value, half_value)


def swscale_y(planes, width, height, interpolation):
    """The luma of a yuv420p frame of `planes` scaled by swscale (PyAV's reformat)."""
    frame = av.VideoFrame.from_ndarray(np.concatenate(
        [planes[0], *(p.reshape(-1, planes[0].shape[1]) for p in planes[1:])]), format="yuv420p")
    scaled = frame.reformat(width=width, height=height, format="yuv420p",
                            interpolation=interpolation)
    return scaled.to_ndarray()[:height]


@pytest.mark.parametrize(("scale_filter", "interpolation"), [
    ("bicubic", "BICUBIC"), ("bilinear", "BILINEAR"), ("lanczos", "LANCZOS"), ("area", "AREA")])
def test_a_video_is_scaled_with_the_filter_asked_for(photos, scale_filter, interpolation):
    done = run(["--json", "--scale", "--scale-filter", scale_filter, "ref.y4m", "half.y4m"],
               photos)
    assert done.returncode == 0, done.stdout
    values = [d["ssim"] for d in json_lines(done.stdout) if "frame" in d]
    ref = np.array(Image.open(photos / "ref.png").convert("L"))
    half = np.array(Image.open(photos / "half.png").convert("L"))
    grey = np.full((64, 64), 128, np.uint8)
    expected = ssim(ref, swscale_y((half, grey, grey), 256, 256, interpolation), data_range=255)
    assert values == [expected] * 3


@pytest.mark.parametrize("kind", ["png", "y4m"])
def test_without_scale_a_size_mismatch_names_the_option(photos, kind):
    done = run([f"ref.{kind}", f"half.{kind}"], photos)
    assert done.returncode == 1
    assert "but the reference" in done.stdout and \
        "pass --scale to scale it to the reference's size" in done.stdout


def test_the_heading_of_a_scaled_pair_says_so(photos):
    done = run(["--scale", "ref.png", "half.png"], photos)
    assert re.search(r"half\.png\s+\d\.\d{6}  \(scaled from 128x128 to 256x256, bicubic\)",
                     done.stdout), done.stdout
    done = run(["--scale", "ref.y4m", "half.y4m"], photos)
    assert "distorted half.y4m (scaled from 128x128 to 256x256, bicubic)" in done.stdout


# ---- dB, All, stats file

def test_decibels_are_ffmpegs_of_the_value(clips):
    done = run(["--json", "--db", "--ms", "ref8.y4m", "dist8.y4m"], clips)
    rows, _ = video_rows(done.stdout)
    for row in rows:
        assert row["ssim_db"] == pytest.approx(-10 * math.log10(1 - row["ssim"]), rel=1e-12)
        assert row["ms_ssim_db"] == pytest.approx(-10 * math.log10(1 - row["ms_ssim"]), rel=1e-12)
    table = run(["--db", "ref8.y4m", "ref8.y4m"], clips).stdout.splitlines()
    assert table[2].split() == ["frame", "time", "SSIM", "dB"]
    assert table[3].split()[2:] == ["1.000000", "inf"]


def test_all_weights_the_planes_by_their_sizes(clips):
    done = run(["--json", "--per-channel", "ref8.y4m", "dist8.y4m"], clips)
    rows, (video,) = video_rows(done.stdout)
    for row in rows:
        y, u, v = row["ssim_per_channel"]
        assert row["ssim_all"] == pytest.approx((4 * y + u + v) / 6, abs=1e-15)
    values = np.array([r["ssim_all"] for r in rows])
    assert video["ssim_all"]["mean"] == pytest.approx(values.mean(), abs=1e-15)


def parse_stats(text):
    """The lines of a stats file as FFmpeg's own parsers read them."""
    parsed = []
    for line in text.splitlines():
        match = STATS_LINE.fullmatch(line)
        assert match, line
        planes = dict(item.split(":") for item in match[2].split())
        parsed.append((int(match[1]), {k: float(v) for k, v in planes.items()},
                       float(match[3]), float(match[4])))
    return parsed


def test_stats_file_lines_parse_back_as_ffmpegs(clips, tmp_path):
    done = run(["--json", "--frames", "2:", "--stats-file", str(tmp_path / "stats.log"),
                "ref8.y4m", "dist8.y4m"], clips)
    assert done.returncode == 0, done.stderr
    rows, _ = video_rows(done.stdout)
    parsed = parse_stats((tmp_path / "stats.log").read_text())
    assert [n for n, *_ in parsed] == [row["frame"] + 1 for row in rows] == list(range(3, 11))
    for (_, planes, combined, db), row in zip(parsed, rows):
        assert list(planes) == ["Y", "U", "V"]
        assert [planes[k] for k in "YUV"] == [round(v, 6) for v in row["ssim_per_channel"]]
        assert combined == round(row["ssim_all"], 6)
        assert db == pytest.approx(-10 * math.log10(1 - row["ssim_all"]), abs=1e-6)


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed")
def test_stats_file_has_the_shape_of_ffmpegs_own(clips, tmp_path):
    """FFmpeg's filter (a different SSIM: 8x8 windows) writes the same line format."""
    subprocess.run(["ffmpeg", "-loglevel", "error", "-i", "dist8.y4m", "-i", "ref8.y4m",
                    "-lavfi", f"ssim=stats_file={tmp_path / 'ffmpeg.log'}", "-f", "null", "-"],
                   cwd=clips, check=True, timeout=TIMEOUT)
    run(["--stats-file", str(tmp_path / "ours.log"), "ref8.y4m", "dist8.y4m"], clips)
    theirs = parse_stats((tmp_path / "ffmpeg.log").read_text())
    ours = parse_stats((tmp_path / "ours.log").read_text())
    assert [(n, list(p)) for n, p, *_ in ours] == [(n, list(p)) for n, p, *_ in theirs]
    for (_, a, all_a, _), (_, b, all_b, _) in zip(ours, theirs):
        assert abs(all_a - all_b) < 0.05 and all(abs(a[k] - b[k]) < 0.05 for k in a)


def test_stats_file_of_images_has_a_line_per_pair(photos, tmp_path):
    done = run(["--json", "--stats-file", str(tmp_path / "s.log"), "ref.png", "full.png",
                "absent.png", "ref.png"], photos)
    rows = json_lines(done.stdout)[:-1]
    parsed = parse_stats((tmp_path / "s.log").read_text())
    assert [n for n, *_ in parsed] == [1, 3]
    assert list(parsed[0][1]) == ["R", "G", "B"]
    assert parsed[0][2] == round(rows[0]["ssim"], 6) and parsed[1][3] == math.inf


@pytest.mark.parametrize("per_channel", [[], ["--per-channel"]], ids=["grey", "colour"])
def test_a_pair_that_scores_nan_writes_no_stats_line(tmp_path, per_channel):
    clean = np.random.default_rng(28).random((40, 40))
    spoilt = clean.copy()
    spoilt[3, 3] = np.nan
    np.save(tmp_path / "a.npy", clean)
    np.save(tmp_path / "b.npy", spoilt)
    np.save(tmp_path / "rgb.npy", np.stack([clean] * 3, axis=-1))
    np.save(tmp_path / "rgb_nan.npy", np.stack([clean, spoilt, clean], axis=-1))
    files = ["a.npy", "b.npy", "a.npy"] if not per_channel else ["rgb.npy", "rgb_nan.npy",
                                                                   "rgb.npy"]
    done = run(["--data-range", "1", *per_channel, "--stats-file", "s.log", files[0], *files],
               tmp_path)
    assert done.returncode == 1  # the NaN is reported
    text = (tmp_path / "s.log").read_text()
    assert "nan" not in text
    assert [n for n, *_ in parse_stats(text)] == [1, 3]


def test_several_video_pairs_need_a_stats_file_pattern(clips, tmp_path):
    done = run(["--stats-file", "s.log", "ref8.y4m", "dist8.y4m", "ref8.y4m"], clips)
    assert done.returncode == 2 and "put {name} or {index} in it" in done.stderr
    done = run(["--stats-file", str(tmp_path / "{index}.log"), "ref8.y4m", "dist8.y4m",
                "ref8.y4m"], clips)
    assert done.returncode == 0
    assert parse_stats((tmp_path / "2.log").read_text())[0][2] == 1.0


# ---- pairs from a file

def test_pairs_file_with_spaces_tabs_commas_and_comments(photos, tmp_path):
    for name in ("ref.png", "full.png"):
        (tmp_path / f"my {name}").write_bytes((photos / name).read_bytes())
    (tmp_path / "a, b.png").write_bytes((photos / "full.png").read_bytes())
    (tmp_path / "pairs.txt").write_text(
        "# reference, distorted\n"
        "my ref.png\tmy full.png\n\n"
        "my ref.png, \"a, b.png\"\n"
        "my full.png,my full.png\n")
    done = run(["--json", "--pairs-file", "pairs.txt"], tmp_path)
    assert done.returncode == 0, done.stdout
    rows = json_lines(done.stdout)[:-1]
    assert [(r["reference"], r["distorted"]) for r in rows] == [
        ("my ref.png", "my full.png"), ("my ref.png", "a, b.png"), ("my full.png", "my full.png")]
    ref, full = (np.array(Image.open(photos / n)) for n in ("ref.png", "full.png"))
    assert rows[0]["ssim"] == rows[1]["ssim"] == pytest.approx(model(ref, full, 255), abs=1e-12)
    assert rows[2]["ssim"] == 1.0


def test_pairs_file_lines_as_the_csv_module_reads_them(photos, tmp_path):
    names = ["full.png", " spaced .png", 'q"uote.png', "tab\tname.png", "a, b.png", "c.png"]
    (tmp_path / "ref.png").write_bytes((photos / "ref.png").read_bytes())
    for name in names:
        (tmp_path / name).write_bytes((photos / "full.png").read_bytes())
    # Each comment, if read as a line, would be a pair of files that exist.
    (tmp_path / "pairs.csv").write_text(
        "\ufeffref.png\tfull.png\n"
        "  # ref.png, c.png\n"
        "\t# ref.png\tc.png\n"
        '"ref.png"\t" spaced .png"\n'
        'ref.png, "q""uote.png"\n'
        '"ref.png"\t"tab\tname.png"\n'
        ' ref.png , "a, b.png"\n', encoding="utf-8")
    done = run(["--json", "--pairs-file", "pairs.csv"], tmp_path)
    assert done.returncode == 0, done.stdout
    rows = json_lines(done.stdout)[:-1]
    assert [(r["reference"], r["distorted"]) for r in rows] == [("ref.png", n) for n in names[:5]]
    assert len({r["ssim"] for r in rows}) == 1


def test_pairs_file_from_standard_input(photos):
    text = "ref.png\tfull.png\nref.png\tref.png\n" * 2
    done = subprocess.run([sys.executable, "-m", "korvane.structural", "--csv", "--pairs-file",
                           "-"], cwd=photos, input=text, capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    lines = list(csv.DictReader(io.StringIO(done.stdout)))
    assert [line["distorted"] for line in lines] == ["full.png", "ref.png"] * 2


@pytest.mark.parametrize(("text", "message"), [
    ("a.png\n", r"line 1 of 'pairs\.txt' is not a pair of paths separated by a tab or a comma"),
    ("# nothing\n\n", r"'pairs\.txt' holds no pairs"),
    ('a.png, b.png\n"a.png" x, b.png\n', r"line 2 of 'pairs\.txt' is not a pair .*: '\"a\.png\" x, b\.png'$"),
    ("a.png, b.png, c.png\n", r"line 1 of"),
])
def test_a_bad_pairs_file_is_one_line(tmp_path, text, message):
    (tmp_path / "pairs.txt").write_text(text)
    done = run(["--pairs-file", "pairs.txt"], tmp_path)
    assert done.returncode == 2 and re.search(message, done.stderr), done.stderr


# ---- maps that show a good encode

def map_area(path, height, width):
    return np.array(Image.open(path).convert("RGB"))[5:height - 5, 5:width - 5]


def test_map_range_spreads_a_good_encode_over_the_colours(photos, tmp_path):
    for option, name in ((["--map-range", "0:1"], "fixed"), (["--map-range", "auto"], "auto"),
                         (["--map-range", "0.9:1"], "narrow")):
        done = run(["--map", str(tmp_path / f"{name}.png"), *option, "ref.png", "full.png"],
                   photos)
        assert done.returncode == 0, done.stderr
    fixed, auto, narrow = (map_area(tmp_path / f"{n}.png", 256, 256).astype(int).sum(axis=-1)
                           for n in ("fixed", "auto", "narrow"))
    # On the fixed scale a good encode is almost black; its own range spreads it out.
    assert auto.mean() > fixed.mean() + 50 and auto.std() > 1.3 * fixed.std()
    assert narrow.mean() > fixed.mean()


def test_a_png_map_names_the_files_and_the_score(photos, tmp_path):
    run(["--map", str(tmp_path / "m.png"), "ref.png", "full.png"], photos)
    shown = np.array(Image.open(tmp_path / "m.png").convert("RGB"))
    assert shown.shape[0] > 256 + 30  # the caption's two lines under the map
    caption = shown[256:, :].min(axis=-1)
    assert (caption < 100).sum() > 200  # dark text on white


def test_a_bad_map_range_is_refused():
    done = run(["--map-range", "1:0", "a.png", "b.png"], ".")
    assert done.returncode == 2 and "must be auto or LO:HI with LO < HI" in done.stderr


# ---- summaries

def test_summary_only_gives_the_pooled_statistics_alone(clips):
    table = run(["--summary-only", "ref8.y4m", "dist8.y4m"], clips)
    lines = table.stdout.splitlines()
    assert lines[1] == "distorted dist8.y4m" and lines[2].startswith("dist8.y4m: 10 frames")
    assert not any(re.match(r"\s+\d+\s+\d\.\d{3}\s", line) for line in lines)
    full = run(["--json", "ref8.y4m", "dist8.y4m"], clips)
    summary = run(["--json", "--summary-only", "ref8.y4m", "dist8.y4m"], clips)
    documents = json_lines(summary.stdout)
    assert [list(d) for d in documents] == [["video"], ["summary"]]
    expected = video_rows(full.stdout)[1][0]
    assert documents[0]["video"]["ssim"] == expected["ssim"]
    as_csv = list(csv.DictReader(io.StringIO(run(["--csv", "--summary-only", "ref8.y4m",
                                                  "dist8.y4m"], clips).stdout)))
    assert len(as_csv) == 1 and float(as_csv[0]["ssim_mean"]) == expected["ssim"]["mean"]
    assert int(as_csv[0]["ssim_min_frame"]) == expected["ssim"]["min_frame"]


def test_summary_only_is_for_videos(photos):
    done = run(["--summary-only", "ref.png", "full.png"], photos)
    assert done.returncode == 2 and "--summary-only selects or pools frames of videos" in \
        done.stderr


# ---- the API's window options

@pytest.mark.parametrize(("args", "options"), [
    pytest.param(["--uniform", "--win-size", "7"],
                 {"taps": np.full(7, 1 / 7, np.float32)}, id="uniform"),
    pytest.param(["--k1", "0.02", "--k2", "0.05"], {"k1": 0.02, "k2": 0.05}, id="k1-k2"),
])
def test_window_and_constants_are_the_models(photos, clips, args, options):
    done = run(["--json", *args, "ref.png", "full.png"], photos)
    ref, full = (np.array(Image.open(photos / n)) for n in ("ref.png", "full.png"))
    assert json_lines(done.stdout)[0]["ssim"] == pytest.approx(model(ref, full, 255, **options),
                                                               abs=1e-12)
    video = run(["--json", *args, "ref8.y4m", "dist8.y4m"], clips)
    rows, _ = video_rows(video.stdout)
    x, y = luma(clips, "frames8.npy"), luma(clips, "noisy8.npy")
    assert rows[0]["ssim"] == pytest.approx(model(x[0], y[0], 255, **dict(options)), abs=1e-12)
    assert ssim  # the API is what the command calls
