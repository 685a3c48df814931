"""korvane-ssim's metrics as FFmpeg's: --psnr (PSNR in every row, per plane with FFmpeg's
psnr_avg, its pooled values, its stats file and its inf) against a NumPy model and FFmpeg's
psnr filter, and --like ffmpeg against FFmpeg's ssim filter."""

import csv
import io
import json
import math
import re
import shutil
import subprocess

import numpy as np
import pytest

from cli_support import TIMEOUT, json_lines, run, write_y4m

# Chroma of Y4M clips: its Y4M colour tag and the planes' subsampling (None: grey).
CHROMA = {"420": (2, 2), "422": (2, 1), "444": (1, 1), "mono": None}


def read_inf(value):
    """A JSON document with PSNR's "inf" read as the number."""
    if value == "inf":
        return math.inf
    if isinstance(value, dict):
        return {k: read_inf(v) for k, v in value.items()}
    if isinstance(value, list):
        return [read_inf(v) for v in value]
    return value


def documents_of(stdout):
    return [read_inf(d) for d in json_lines(stdout)]


def model_psnr(x, y, data_range):
    mse = np.mean((np.asarray(x, np.float64) - np.asarray(y, np.float64)) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(data_range**2 / mse), mse


def planes_of(rng, chroma, bits, height=48, width=64):
    top = 2**bits - 1
    sizes = [(height, width)]
    if CHROMA[chroma]:
        sx, sy = CHROMA[chroma]
        sizes += [(height // sy, width // sx)] * 2
    return [rng.integers(0, top + 1, size) for size in sizes]


def noisy(rng, planes, bits):
    return [np.clip(p + rng.integers(-20, 21, p.shape) * 2 ** (bits - 8), 0, 2**bits - 1)
            for p in planes]


def write_clip(root, name, frames, chroma, bits):
    colour = chroma + (f"p{bits}" if bits > 8 and chroma != "mono" else
                       str(bits) if bits > 8 else "")
    write_y4m(root / name, frames, colour=colour, dtype=np.uint8 if bits == 8 else "<u2")


@pytest.fixture(scope="module")
def clip_pairs(tmp_path_factory):
    """(chroma, bits) -> (folder, reference planes, distorted planes) of 4 frames, the last
    one identical."""
    root = tmp_path_factory.mktemp("psnr")
    rng = np.random.default_rng(30)
    made = {}
    for chroma in CHROMA:
        for bits in (8, 10):
            ref = [planes_of(rng, chroma, bits) for _ in range(4)]
            dist = [noisy(rng, planes, bits) for planes in ref[:3]] + [ref[3]]
            write_clip(root, f"ref_{chroma}_{bits}.y4m", ref, chroma, bits)
            write_clip(root, f"dist_{chroma}_{bits}.y4m", dist, chroma, bits)
            made[chroma, bits] = (ref, dist)
    return root, made


CASES = [pytest.param(chroma, bits, id=f"{chroma}-{bits}bit")
         for chroma in CHROMA for bits in (8, 10)]


# PSNR beside SSIM, and PSNR alone, which reads each frame once for it.
MODES = [pytest.param(["--psnr"], id="beside-ssim"),
         pytest.param(["--metrics", "psnr"], id="alone")]


def names(chroma, bits):
    return f"ref_{chroma}_{bits}.y4m", f"dist_{chroma}_{bits}.y4m"


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(("chroma", "bits"), CASES)
def test_rows_hold_the_models_psnr_per_plane_and_ffmpegs_average(clip_pairs, chroma, bits,
                                                                 mode):
    root, made = clip_pairs
    done = run(["--json", *mode, "--per-channel", *names(chroma, bits)], root)
    assert done.returncode == 0, done.stderr
    documents = documents_of(done.stdout)
    rows = [d for d in documents if "frame" in d]
    assert all(("ssim" in row) == (mode[0] == "--psnr") for row in rows)
    ref, dist = made[chroma, bits]
    top = 2**bits - 1
    for row, x, y in zip(rows, ref, dist, strict=True):
        expected = [model_psnr(a, b, top) for a, b in zip(x, y)]
        assert row["psnr_per_channel"] == pytest.approx([p for p, _ in expected], rel=1e-14)
        assert row["psnr"] == row["psnr_per_channel"][0]
        if len(x) > 1:
            weights = [a.size for a in x]
            mse = sum(w * m for w, (_, m) in zip(weights, expected)) / sum(weights)
            want = math.inf if mse == 0 else 10 * math.log10(top**2 / mse)
            assert row["psnr_all"] == pytest.approx(want, rel=1e-14)
    assert rows[-1]["psnr"] == math.inf  # identical frames
    video = next(d["video"] for d in documents if "video" in d)
    frame_mse = [model_psnr(x[0], y[0], top)[1] for x, y in zip(ref, dist)]
    assert video["psnr"]["of_mean_mse"] == pytest.approx(
        10 * math.log10(top**2 / np.mean(frame_mse)), rel=1e-14)
    assert video["psnr"]["max"] == video["psnr"]["mean"] == math.inf


def test_inf_in_the_table_csv_and_for_jq(clip_pairs):
    root, _ = clip_pairs
    ref = names("420", 8)[0]
    table = run(["--psnr", ref, ref], root).stdout.splitlines()
    assert table[2].split() == ["frame", "time", "SSIM", "PSNR"]
    assert table[3].split()[2:] == ["1.000000", "inf"]
    lines = list(csv.DictReader(io.StringIO(run(["--csv", "--psnr", ref, ref], root).stdout)))
    assert {line["psnr"] for line in lines} == {"inf"}
    output = run(["--json", "--psnr", ref, ref], root).stdout
    json.loads(output.splitlines()[0], parse_constant=pytest.fail)
    if shutil.which("jq"):
        parsed = subprocess.run(["jq", "-c", "select(.frame == 0) | .psnr"], input=output,
                                capture_output=True, text=True, check=True, timeout=TIMEOUT)
        assert parsed.stdout == '"inf"\n'


def test_db_gives_no_second_db_of_psnr(clip_pairs):
    root, _ = clip_pairs
    done = run(["--csv", "--db", "--psnr", *names("420", 8)], root)
    assert done.stdout.splitlines()[0] == \
        "reference,distorted,frame,time,ssim,ssim_db,psnr,error"


def test_pooled_text_names_ffmpegs_pooled_psnr_apart(clip_pairs):
    root, made = clip_pairs
    done = run(["--psnr", "--per-channel", *names("444", 8)], root)
    line = next(line for line in done.stdout.splitlines() if "mean MSE" in line)
    ref, dist = made["444", 8]
    expected = [10 * math.log10(255**2 / np.mean([model_psnr(x[k], y[k], 255)[1]
                                                  for x, y in zip(ref, dist)]))
                for k in range(3)]
    values = dict(re.findall(r"(Y|U|V|All) (\d+\.\d{6})", line))
    assert [float(values[k]) for k in "YUV"] == pytest.approx(expected, abs=5e-7)


@pytest.mark.parametrize("mode", MODES)
def test_images_get_the_psnr_of_all_their_channels(tmp_path, mode):
    rng = np.random.default_rng(31)
    x = rng.integers(0, 256, (40, 50, 3)).astype(np.uint8)
    y = np.clip(x + rng.integers(-9, 10, x.shape), 0, 255).astype(np.uint8)
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "y.npy", y)
    row = documents_of(run(["--json", *mode, "--per-channel", "x.npy", "y.npy"],
                         tmp_path).stdout)[0]
    assert row["psnr"] == pytest.approx(model_psnr(x, y, 255)[0], rel=1e-14)
    assert row["psnr_per_channel"] == pytest.approx(
        [model_psnr(x[..., k], y[..., k], 255)[0] for k in range(3)], rel=1e-14)


@pytest.mark.parametrize("dtype", ["int16", "uint16", "float32"])
def test_psnr_alone_takes_images_smaller_than_any_window(tmp_path, dtype):
    rng = np.random.default_rng(32)
    x = rng.integers(0, 1000, (3, 5)).astype(dtype)
    y = (x + rng.integers(-20, 21, x.shape)).astype(dtype)
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "y.npy", y)
    done = run(["--json", "--metrics", "psnr", "--data-range", "1000", "x.npy", "y.npy"],
               tmp_path)
    assert done.returncode == 0, done.stderr
    row, summary = documents_of(done.stdout)
    assert "ssim" not in row and "ssim_mean" not in summary["summary"]
    assert row["psnr"] == pytest.approx(model_psnr(x, y, 1000)[0], rel=1e-14)


def test_psnr_alone_in_every_writer(clip_pairs):
    root, made = clip_pairs
    pair = names("420", 8)
    alone = ["--metrics", "psnr", "--per-channel", *pair]
    table = run([*alone, "--percentiles"], root).stdout
    assert "SSIM" not in table and "PSNR All" in table and "PSNR      percentiles: p1 " in table
    lines = run(["--csv", *alone], root).stdout.splitlines()
    assert lines[0] == "reference,distorted,frame,time,psnr,psnr_y,psnr_u,psnr_v,psnr_all,error"
    assert len(lines) == 5
    summary = next(csv.DictReader(io.StringIO(run(["--csv", "--summary-only", *alone],
                                                  root).stdout)))
    assert not any(key.startswith("ssim") for key in summary)
    assert float(summary["psnr_of_mean_mse"]) > 0
    video = next(d["video"] for d in documents_of(run(["--json", *alone], root).stdout)
                 if "video" in d)
    assert not any(key.startswith("ssim") for key in video)
    assert video["psnr_per_channel"][1]["min"] == pytest.approx(
        min(model_psnr(x[1], y[1], 255)[0] for x, y in zip(*made["420", 8])), rel=1e-14)


def test_the_psnr_stats_file_of_identical_images_says_inf(tmp_path):
    np.save(tmp_path / "x.npy", np.zeros((20, 20), np.uint8))
    done = run(["--psnr-stats-file", "s.log", "x.npy", "x.npy"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "s.log").read_text() == (
        "n:1 mse_avg:0.00 mse_y:0.00 psnr_avg:inf psnr_y:inf \n")


FFMPEG_FORMATS = {("420", 8): "yuv420p", ("422", 8): "yuv422p", ("444", 8): "yuv444p",
                  ("mono", 8): "gray", ("420", 10): "yuv420p10le",
                  ("422", 10): "yuv422p10le", ("444", 10): "yuv444p10le",
                  ("mono", 10): "gray10le"}


def ffmpeg_psnr(root, reference, distorted, pix_fmt, stats):
    """FFmpeg's psnr filter on the pair: per frame its metadata (six decimals) and its
    printed summary."""
    metadata = root / f"{stats}.meta"
    done = subprocess.run(
        ["ffmpeg", "-hide_banner", "-nostats", "-strict", "-1", "-i", distorted, "-strict",
         "-1", "-i", reference, "-lavfi",
         f"[0]format={pix_fmt}[a];[1]format={pix_fmt}[b];[a][b]psnr=stats_file={stats},"
         f"metadata=print:file={metadata.name}", "-f", "null", "-"],
        cwd=root, capture_output=True, text=True, check=True, timeout=TIMEOUT)
    frames: list[dict[str, float]] = []
    for line in metadata.read_text().splitlines():
        if line.startswith("frame:"):
            frames.append({})
        elif line.startswith("lavfi.psnr."):
            key, value = line.removeprefix("lavfi.psnr.").split("=")
            frames[-1][key] = float(value)
    summary = re.search(r"PSNR (.*)", done.stderr)[1]
    return frames, {k: float(v) for k, v in re.findall(r"(\w+):(\S+)", summary)}


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed")
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(("chroma", "bits"), CASES)
def test_values_and_stats_file_are_ffmpegs(clip_pairs, chroma, bits, mode):
    root, _ = clip_pairs
    reference, distorted = names(chroma, bits)
    stats = f"ffmpeg_{chroma}_{bits}.log"
    theirs, printed = ffmpeg_psnr(root, reference, distorted,
                                  FFMPEG_FORMATS[chroma, bits], stats)
    ours_log = f"ours_{chroma}_{bits}_{len(mode)}.log"
    # The stats file asks for PSNR by itself.
    given = [option for option in mode if option != "--psnr"]
    done = run(["--json", *given, "--psnr-stats-file", ours_log, reference, distorted], root)
    assert done.returncode == 0, done.stderr
    assert (root / ours_log).read_text() == (root / stats).read_text()
    documents = documents_of(done.stdout)
    rows = [d for d in documents if "frame" in d]
    letters = "yuv" if CHROMA[chroma] else "y"
    assert len(rows) == len(theirs) == 4
    for row, frame in zip(rows, theirs):
        ours = row["psnr_per_channel"]
        ours_avg = row.get("psnr_all", ours[0])
        for value, letter in zip(ours, letters):
            assert value == pytest.approx(frame[f"psnr.{letter}"], abs=1e-5, rel=0)
        assert ours_avg == pytest.approx(frame["psnr_avg"], abs=1e-5, rel=0)
    video = next(d["video"] for d in documents if "video" in d)
    pooled = [video["psnr_per_channel"][k]["of_mean_mse"] for k in range(len(letters))]
    assert pooled == pytest.approx([printed[k] for k in letters], abs=1e-5, rel=0)
    if len(letters) == 3:
        assert video["psnr_all"]["of_mean_mse"] == pytest.approx(printed["average"],
                                                                 abs=1e-5, rel=0)


def ssim_stats(text):
    """FFmpeg's ssim stats file: per line its planes' values and All."""
    lines = []
    for line in text.splitlines():
        fields = dict(re.findall(r"(\w+):(\S+)", line))
        lines.append({k: float(v) for k, v in fields.items() if k != "n"})
    return lines


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed")
@pytest.mark.parametrize(("chroma", "bits"), CASES)
def test_like_ffmpeg_gives_ffmpegs_ssim(clip_pairs, chroma, bits):
    root, _ = clip_pairs
    reference, distorted = names(chroma, bits)
    pix_fmt = FFMPEG_FORMATS[chroma, bits]
    theirs = f"ffssim_{chroma}_{bits}.log"
    done = subprocess.run(
        ["ffmpeg", "-hide_banner", "-nostats", "-strict", "-1", "-i", distorted, "-strict",
         "-1", "-i", reference, "-lavfi",
         f"[0]format={pix_fmt}[a];[1]format={pix_fmt}[b];[a][b]ssim=stats_file={theirs}",
         "-f", "null", "-"], cwd=root, capture_output=True, text=True, check=True,
        timeout=TIMEOUT)
    ours = f"ourssim_{chroma}_{bits}.log"
    run_done = run(["--json", "--like", "ffmpeg", "--stats-file", ours, reference, distorted],
                   root)
    assert run_done.returncode == 0, run_done.stderr
    expected = ssim_stats((root / theirs).read_text())
    rows = [d for d in json_lines(run_done.stdout) if "frame" in d]
    letters = "YUV" if CHROMA[chroma] else "Y"
    assert len(rows) == len(expected) == 4
    for row, line in zip(rows, expected):
        values = [*row["ssim_per_channel"], row.get("ssim_all", row["ssim"])]
        assert values == pytest.approx([line[k] for k in (*letters, "All")], abs=1e-6, rel=0)
    video = next(d["video"] for d in json_lines(run_done.stdout) if "video" in d)
    printed = dict(re.findall(r"(\w+):(\d\.\d+)", re.search(r"SSIM (.*)", done.stderr)[1]))
    pooled = [p["mean"] for p in video["ssim_per_channel"]]
    if len(letters) == 3:
        pooled.append(video["ssim_all"]["mean"])
    assert pooled == pytest.approx([float(printed[k]) for k in (*letters, "All")[:len(pooled)]],
                                   abs=1e-6, rel=0)


def test_like_ffmpeg_refuses_other_windows(clip_pairs):
    root, _ = clip_pairs
    done = run(["--like", "ffmpeg", "--ms", *names("420", 8)], root)
    assert done.returncode == 2 and "--like ffmpeg has FFmpeg's own window" in done.stderr


def nearest_rank(values, p):
    ordered = sorted(values)
    return ordered[max(math.ceil(p / 100 * len(ordered)) - 1, 0)]


@pytest.mark.parametrize("given", [["--percentiles"], ["--percentiles", "0,50,99.5"]],
                         ids=["default", "given"])
def test_percentiles_of_the_frames_in_every_format(clip_pairs, given):
    root, _ = clip_pairs
    percentiles = [1, 5, 10, 25, 50] if len(given) == 1 else [0, 50, 99.5]
    pair = names("422", 10)
    # Without a list the option goes last, or it would take the next file for its list.
    done = run(["--json", "--psnr", "--ms", "--scales", "2", "--per-channel", *pair, *given],
               root)
    assert done.returncode == 0, done.stderr
    documents = documents_of(done.stdout)
    rows = [d for d in documents if "frame" in d]
    video = next(d["video"] for d in documents if "video" in d)
    for key in ("ssim", "ms_ssim", "psnr"):
        for stats, values in [(video[key], [r[key] for r in rows]),
                              (video[f"{key}_per_channel"][2],
                               [r[f"{key}_per_channel"][2] for r in rows])]:
            assert [stats[f"p{p:g}"] for p in percentiles] == \
                [nearest_rank(values, p) for p in percentiles]
    summary = run(["--csv", "--summary-only", "--psnr", *pair, *given], root).stdout
    line = next(csv.DictReader(io.StringIO(summary)))
    assert float(line[f"ssim_p{percentiles[1]:g}"]) == video["ssim"][f"p{percentiles[1]:g}"]
    assert f"psnr_p{percentiles[-1]:g}" in line
    table = run(["--psnr", *pair, *given], root).stdout
    assert f"SSIM      percentiles: p{percentiles[0]:g} " in table
    assert f"PSNR      percentiles: p{percentiles[0]:g} " in table


@pytest.mark.parametrize("value", ["5,x", "101", "-1"])
def test_percentiles_out_of_range_are_refused(clip_pairs, value):
    root, _ = clip_pairs
    done = run(["--percentiles", value, *names("420", 8)], root)
    assert done.returncode == 2 and "--percentiles" in done.stderr


def test_percentiles_before_the_files_say_where_the_list_goes(clip_pairs):
    root, _ = clip_pairs
    done = run(["--percentiles", *names("420", 8)], root)
    assert done.returncode == 2 and done.stdout == ""
    assert "put --percentiles after the files" in done.stderr
