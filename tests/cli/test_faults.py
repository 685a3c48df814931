"""korvane-ssim under real files: no misleading number, no lost or overwritten file, no hang.
Each test names the fault it keeps away."""

import csv
import io
import json
import os
import re
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest
import skimage.data
import tifffile
from PIL import Image

import api_model
from cli_support import MEMORY_LIMITED, TIMEOUT, json_lines, run, write_y4m

PROG = "korvane-ssim"
WIN = api_model.gaussian()


def model(x, y, data_range):
    """The tests' model of SSIM of one grey pair (or the mean over colour channels)."""
    axis = -1 if np.ndim(x) == 3 else None
    return float(np.mean(api_model.ssim(x, y, data_range, WIN, channel_axis=axis)))


def rows_and_summary(stdout):
    *rows, last = json_lines(stdout)
    return rows, last["summary"]


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    root = tmp_path_factory.mktemp("faults")
    rng = np.random.default_rng(20)
    cam = skimage.data.camera()[:120, :140]
    noisy = np.clip(cam + rng.normal(0, 12, cam.shape), 0, 255).astype(np.uint8)
    Image.fromarray(cam).save(root / "cam8.png")
    Image.fromarray(noisy).save(root / "noisy.png")
    tifffile.imwrite(root / "noisy16.tif", noisy.astype(np.uint16) * 257)
    Image.fromarray(np.stack([cam] * 3, axis=-1)).save(root / "cam_rgb.png")
    return root


# ---- fault 1: different bit depths on one scale, never raw values under one given range

def test_images_of_different_depths_are_compared_each_on_its_full_range(root):
    done = run(["--json", "cam8.png", "noisy16.tif", "noisy.png"], root)
    assert done.returncode == 0, done.stderr
    (mixed, same), _ = rows_and_summary(done.stdout)
    cam = np.array(Image.open(root / "cam8.png"))
    noisy16 = tifffile.imread(root / "noisy16.tif")
    assert mixed["data_range"] == 255.0 and "each divided by its full range" in mixed["note"]
    assert mixed["ssim"] == pytest.approx(model(cam, noisy16 / 65535 * 255, 255), abs=1e-7)
    assert mixed["ssim"] == pytest.approx(same["ssim"], abs=1e-6)  # the same picture
    table = run(["cam8.png", "noisy16.tif"], root)
    assert "(16-bit against the 8-bit reference: each divided by its full range (65535, 255))" \
        in table.stdout


def test_one_data_range_for_mixed_depths_is_refused(root):
    done = run(["--json", "--data-range", "255", "cam8.png", "noisy16.tif"], root)
    row, summary = rows_and_summary(done.stdout)
    assert done.returncode == 1 and row[0]["ssim"] is None
    assert "one --data-range would compare their raw values" in row[0]["error"]


def y4m_frames(rng, count=6, size=(64, 80)):
    luma = [rng.integers(0, 256, size, np.uint8) for _ in range(count)]
    grey = np.full((size[0] // 2, size[1] // 2), 128, np.uint8)
    return [(y, grey, grey) for y in luma]


def test_videos_of_different_depths_are_compared_each_on_its_full_range(tmp_path, rng):
    frames = y4m_frames(rng)
    write_y4m(tmp_path / "ref.y4m", frames)
    deep = [tuple(p.astype(np.uint16) * 4 + (p >> 6) for p in f) for f in frames]
    write_y4m(tmp_path / "deep.y4m", deep, colour="420p10", dtype="<u2")
    done = run(["--json", "ref.y4m", "deep.y4m"], tmp_path)
    assert done.returncode == 0, done.stderr
    documents = json_lines(done.stdout)
    rows = [d for d in documents if "frame" in d]
    video = next(d["video"] for d in documents if "video" in d)
    assert video["notes"] == ["10-bit against the 8-bit reference: each divided by its full "
                              "range (1023, 255)"]
    for row, ref, dist in zip(rows, frames, deep):
        assert row["ssim"] == pytest.approx(model(ref[0], dist[0] * (255 / 1023), 255),
                                            abs=1e-7)
    refused = run(["--json", "--data-range", "1023", "ref.y4m", "deep.y4m"], tmp_path)
    assert refused.returncode == 1 and "would compare their raw values" in refused.stdout


# ---- faults 2, 3, 13, 16: every whole frame compared, and a video that fails says why

def test_no_frame_compared_is_a_failure_with_its_reason(tmp_path, rng):
    write_y4m(tmp_path / "a.y4m", y4m_frames(rng))
    for output in ([], ["--json"]):
        done = run([*output, "--frames", "40:", "a.y4m", "a.y4m"], tmp_path)
        assert done.returncode == 1
        assert "no frame compared: the videos end before frame 40, the first selected" \
            in done.stdout


def damaged(path, frames, tail):
    write_y4m(path, frames)
    with open(path, "ab") as file:
        file.write(tail)


DAMAGED = [
    # (case, bytes after the whole frames, the reason the row gives)
    ("cut-short", b"FRAME\n" + bytes(3000), r"frame 20 is cut short \(3000 of its 7680 bytes\)"),
    ("cut-in-chroma", b"FRAME\n" + bytes(5200), r"frame 20 is cut short \(5200 of its 7680"),
    ("junk", b"this is no frame at all\n" * 20, r"480 bytes after frame 19 that are no frame"),
    ("stray-byte", b"\x00", r"1 byte after frame 19 that is no frame \(no FRAME header\)"),
]


@pytest.mark.parametrize(("tail", "reason"), [pytest.param(*c[1:], id=c[0]) for c in DAMAGED])
@pytest.mark.parametrize("side", ["reference", "distorted"])
def test_a_damaged_y4m_keeps_its_whole_frames_and_names_the_damage(tmp_path, rng, tail, reason,
                                                                   side):
    frames = y4m_frames(rng, 20)
    write_y4m(tmp_path / "good.y4m", frames)
    damaged(tmp_path / "bad.y4m", frames, tail)
    pair = ["good.y4m", "bad.y4m"] if side == "distorted" else ["bad.y4m", "good.y4m"]
    done = run(["--json", *pair], tmp_path)
    assert done.returncode == 1
    documents = json_lines(done.stdout)
    rows = [d for d in documents if "frame" in d]
    video = next(d["video"] for d in documents if "video" in d)
    assert [r["frame"] for r in rows] == list(range(20)) and video["frames"] == 20
    assert all(r["ssim"] == 1.0 for r in rows)
    assert re.search(reason, video["error"]), video["error"]
    table = run(pair, tmp_path)
    assert table.returncode == 1 and re.search(rf"\.y4m: error: cannot read .bad\.y4m.: {reason}",
                                               table.stdout)
    as_csv = run(["--csv", *pair], tmp_path)
    lines = list(csv.DictReader(io.StringIO(as_csv.stdout)))
    assert len(lines) == 21 and re.search(reason, lines[-1]["error"])


Y4M_HEADERS = [
    ("zero-width", "W0 H48", r"gives the width W0: not a whole number of pixels from 1"),
    ("negative-width", "W-64 H48", r"gives the width W-64: not a whole number of pixels"),
    ("negative-height", "W64 H-48", r"gives the height H-48: not a whole number of pixels"),
    ("no-height", "W64", r"its Y4M header has no height \(H\)"),
    ("long-rate", "W64 H48 F" + "9" * 400 + ":1", r"gives the frame rate F9{20}: not a rate"),
    ("zero-rate-denominator", "W64 H48 F25:0", r"gives the frame rate F25:0: not a rate"),
    ("colour", "W64 H48 C999", r"gives the colour space C999, which is not supported"),
]


@pytest.mark.parametrize(("fields", "reason"),
                         [pytest.param(*c[1:], id=c[0]) for c in Y4M_HEADERS])
def test_each_y4m_header_fault_is_named(tmp_path, rng, fields, reason):
    write_y4m(tmp_path / "good.y4m", y4m_frames(rng, 2, (48, 64)))
    (tmp_path / "bad.y4m").write_bytes(f"YUV4MPEG2 {fields}\n".encode() + b"FRAME\n" + bytes(99))
    done = run(["good.y4m", "bad.y4m"], tmp_path)
    assert done.returncode == 1
    assert re.search(rf"distorted bad\.y4m  error: cannot read 'bad\.y4m': .*{reason}",
                     done.stdout), done.stdout
    done = run(["bad.y4m", "good.y4m"], tmp_path)
    assert done.returncode == 2 and done.stderr.count("\n") == 1
    assert re.search(reason, done.stderr), done.stderr


@pytest.mark.parametrize(("pixels", "photometric"), [
    pytest.param(np.float32, "rgb", id="rgb-float32"),
    pytest.param(np.float64, "minisblack", id="grey-float64"),
])
def test_floating_point_tiffs_are_read_with_tifffile(tmp_path, rng, pixels, photometric):
    shape = (40, 50, 3) if photometric == "rgb" else (40, 50)
    x = rng.random(shape).astype(pixels)
    y = np.clip(x + rng.normal(0, 0.05, shape), 0, 1).astype(pixels)
    tifffile.imwrite(tmp_path / "x.tif", x, photometric=photometric)
    tifffile.imwrite(tmp_path / "y.tif", y, photometric=photometric)
    done = run(["--json", "--data-range", "1", "x.tif", "y.tif"], tmp_path)
    assert done.returncode == 0, done.stdout
    rows, _ = rows_and_summary(done.stdout)
    assert rows[0]["ssim"] == pytest.approx(model(x, y, 1.0), abs=1e-12)


# ---- fault 5, 9: an output that cannot be written: one line, exit 1, no file half-written

def test_a_full_device_as_output_is_one_line_and_exit_1(root):
    done = run(["-o", "/dev/full", "cam8.png", "noisy.png"], root)
    assert done.returncode == 1
    assert done.stderr == (f"{PROG}: cannot write the results to '/dev/full': No space left on "
                           f"device\n")


def test_standard_output_on_a_full_device_is_one_line_and_exit_1(root):
    with open("/dev/full", "w") as full:
        done = subprocess.run([sys.executable, "-m", "korvane.structural", "cam8.png",
                               "noisy.png"], cwd=root, stdout=full, stderr=subprocess.PIPE,
                              text=True, timeout=TIMEOUT)
    assert done.returncode == 1
    assert done.stderr == (f"{PROG}: cannot write the results to standard output: No space "
                           f"left on device\n")


FILE_LIMITED = """
import resource, sys
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]), int(sys.argv[1])))
from korvane.structural.cli.command import main
sys.exit(main(sys.argv[2:]))
"""


@pytest.mark.parametrize(("args", "output", "message"), [
    pytest.param(["--csv", "-o", "out.csv"], "out.csv",
                 r"cannot write the results to 'out\.csv': File too large", id="csv"),
    pytest.param(["--json", "-o", "out.json"], "out.json",
                 r"cannot write the results to 'out\.json': File too large", id="json"),
    pytest.param(["--map", "maps/{index}.npy"], "maps/1.npy",
                 r"cannot write the map 'maps/1\.npy': File too large", id="npy-map"),
    pytest.param(["--map", "maps/{index}.png"], "maps/1.png",
                 r"cannot write the map 'maps/1\.png': File too large", id="png-map"),
    pytest.param(["--stats-file", "stats.txt"], "stats.txt",
                 r"cannot write 'stats\.txt': File too large", id="stats-file"),
])
def test_a_file_size_limit_leaves_no_file_under_the_final_name(root, tmp_path, args, output,
                                                               message):
    for name in ("cam8.png", "noisy.png"):
        (tmp_path / name).write_bytes((root / name).read_bytes())
    pairs = ["cam8.png", *["noisy.png"] * 40]
    done = run(["300", *args, *pairs], tmp_path, code=FILE_LIMITED)
    assert done.returncode == 1
    assert re.search(message, done.stdout + done.stderr), (done.stdout, done.stderr)
    assert not (tmp_path / output).exists()
    left = [p.name for p in tmp_path.rglob("*") if p.name.endswith(".part")]
    assert left == []


def test_an_interrupted_write_leaves_nothing_under_the_final_name(tmp_path):
    from korvane.structural.cli.output_files import written

    with pytest.raises(KeyboardInterrupt):
        with written(str(tmp_path / "map.png")) as file:
            file.write(b"\x89PNG half")
            raise KeyboardInterrupt
    assert list(tmp_path.iterdir()) == []


def test_an_interrupted_run_keeps_its_finished_rows_in_the_output_file(root, tmp_path):
    from cli_support import interrupted_run

    for name in ("cam8.png", "noisy.png"):
        (tmp_path / name).write_bytes((root / name).read_bytes())
    # The rows go to a file, so the first line to wait for is the progress on stderr: run
    # with --json to stdout and -o both is not possible; the file is read after the run.
    process = subprocess.Popen([sys.executable, "-m", "korvane.structural", "--json",
                                "--threads", "1", "-o", "out.json", "--pairs",
                                *["cam8.png", "noisy.png"] * 3000], cwd=tmp_path,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        for _ in range(600):
            partial = [p for p in tmp_path.iterdir() if p.name.endswith(".part")]
            if partial and partial[0].stat().st_size > 2000:
                break
            threading.Event().wait(0.05)
        os.killpg(process.pid, signal.SIGINT)
        _, stderr = process.communicate(timeout=TIMEOUT)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    assert process.returncode == 130, stderr
    rows = json_lines((tmp_path / "out.json").read_text())
    assert rows[-1]["summary"]["interrupted"] is True
    assert len(rows) - 1 == rows[-1]["summary"]["compared"] > 0
    assert interrupted_run  # the same promise as for standard output


# ---- fault 8: no output replaces an input, under any name

@pytest.mark.parametrize(("option", "target"), [
    pytest.param("-o", "noisy.png", id="output-is-an-input"),
    pytest.param("-o", "hard.png", id="output-is-a-hard-link"),
    pytest.param("-o", "soft.png", id="output-is-a-symbolic-link"),
    pytest.param("--map", "hard.png", id="map-is-a-hard-link"),
    pytest.param("--plot", "hard.png", id="plot-is-a-hard-link"),
    pytest.param("--stats-file", "hard.png", id="stats-file-is-a-hard-link"),
])
def test_no_output_may_replace_an_input(root, tmp_path, option, target):
    for name in ("cam8.png", "noisy.png"):
        (tmp_path / name).write_bytes((root / name).read_bytes())
    os.link(tmp_path / "noisy.png", tmp_path / "hard.png")
    os.symlink("noisy.png", tmp_path / "soft.png")
    before = (tmp_path / "noisy.png").read_bytes()
    done = run(["--csv", option, target, "cam8.png", "noisy.png"], tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert re.fullmatch(rf"{PROG}: error: {re.escape(option)} '{target}' would write over the "
                        rf"input file.*\n", done.stderr), done.stderr
    assert (tmp_path / "noisy.png").read_bytes() == before


# ---- fault 7: NaN scores are reported as such and counted apart

def test_a_nan_score_is_null_and_the_summary_pools_the_others(tmp_path, rng):
    clean = rng.random((40, 40))
    spoilt = clean.copy()
    spoilt[3, 3] = np.nan
    np.save(tmp_path / "a.npy", clean)
    np.save(tmp_path / "b.npy", spoilt)
    np.save(tmp_path / "c.npy", np.clip(clean + 0.1, 0, 1))
    colour = np.stack([clean, spoilt, clean], axis=-1)
    np.save(tmp_path / "rgb.npy", np.stack([clean] * 3, axis=-1))
    np.save(tmp_path / "rgb_nan.npy", colour)
    done = run(["--json", "--data-range", "1", "a.npy", "b.npy", "c.npy"], tmp_path)
    assert done.returncode == 1
    rows, summary = rows_and_summary(done.stdout)
    expected = model(clean, np.clip(clean + 0.1, 0, 1), 1.0)
    assert rows[0]["ssim"] is None and rows[0]["error"] is None
    assert rows[1]["ssim"] == pytest.approx(expected, abs=1e-12)
    assert summary["nan"] == 1 and summary["ssim_mean"] == rows[1]["ssim"]
    assert done.stderr == f"{PROG}: 1 of 2 pairs scored NaN (their images hold NaN or " \
                          f"infinite values)\n"
    per_channel = run(["--json", "--per-channel", "--data-range", "1", "rgb.npy",
                       "rgb_nan.npy"], tmp_path)
    rows, _ = rows_and_summary(per_channel.stdout)
    assert rows[0]["ssim_per_channel"][1] is None and rows[0]["ssim_per_channel"][0] == 1.0


# ---- fault 10: pipes and FIFOs as inputs

def test_a_pipe_as_input_is_read_once(root):
    read, write = os.pipe()
    data = (root / "noisy.png").read_bytes()
    feeder = threading.Thread(target=lambda: (os.write(write, data), os.close(write)))
    feeder.start()
    try:
        done = subprocess.run([sys.executable, "-m", "korvane.structural", "--json", "cam8.png",
                               f"/dev/fd/{read}", "noisy.png"], cwd=root, capture_output=True,
                              text=True, timeout=TIMEOUT, pass_fds=(read,))
    finally:
        os.close(read)
        feeder.join()
    rows, _ = rows_and_summary(done.stdout)
    assert done.returncode == 0, done.stdout
    assert rows[0]["ssim"] == rows[1]["ssim"] < 1.0


FIFO_WAIT = """
import sys
from korvane.structural.cli import input_files
input_files.FIFO_WAIT_SECONDS = 0.5
from korvane.structural.cli.command import main
sys.exit(main(sys.argv[1:]))
"""


def test_a_fifo_with_no_writer_is_an_error_row_not_a_hang(root, tmp_path):
    (tmp_path / "cam8.png").write_bytes((root / "cam8.png").read_bytes())
    (tmp_path / "noisy.png").write_bytes((root / "noisy.png").read_bytes())
    os.mkfifo(tmp_path / "fifo.png")
    done = run(["--json", "cam8.png", "fifo.png", "noisy.png"], tmp_path, code=FIFO_WAIT)
    rows, _ = rows_and_summary(done.stdout)
    assert done.returncode == 1
    assert rows[0]["error"] == ("cannot read 'fifo.png': nothing wrote to it within 0.5 s (a "
                                "FIFO with no writer?)")
    assert rows[1]["error"] is None


def test_a_video_through_a_fifo_is_refused_in_one_line(tmp_path, rng):
    write_y4m(tmp_path / "a.y4m", y4m_frames(rng, 2))
    os.mkfifo(tmp_path / "fifo.y4m")
    done = run(["a.y4m", "fifo.y4m"], tmp_path)
    assert done.returncode == 1
    assert ("cannot read 'fifo.y4m': it is a pipe, FIFO or device, and videos are read from "
            "files; save it to a file first") in done.stdout


# ---- fault 12: a file's decoded size is checked before it is decoded

def bmp_header(width, height):
    import struct

    return (b"BM" + struct.pack("<IHHI", 154, 0, 0, 54)
            + struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)
            + bytes(100))


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves far more address space than the limit")
@pytest.mark.parametrize(("name", "content", "estimate"), [
    pytest.param("bomb.bmp", bmp_header(65536, 65536), r"65536x65536, 3 samples per pixel",
                 id="bmp-header"),
    pytest.param("bomb.npy", b"\x93NUMPY\x01\x00v\x00{'descr': '|u1', 'fortran_order': False, "
                 b"'shape': (100000, 100000), }" + b" " * 50 + b"\n", r"shape 100000x100000",
                 id="npy-header"),
])
def test_a_huge_decoded_size_is_an_error_row_with_the_estimate(root, tmp_path, name, content,
                                                               estimate):
    (tmp_path / "cam8.png").write_bytes((root / "cam8.png").read_bytes())
    header = bytearray(content)
    if name.endswith(".npy"):  # the header's length field, then padding to 64 bytes
        body = content[10:].rstrip(b" \n")
        body += b" " * (-(10 + len(body) + 1) % 64) + b"\n"
        header = bytearray(b"\x93NUMPY\x01\x00" + len(body).to_bytes(2, "little") + body)
    (tmp_path / name).write_bytes(bytes(header))
    done = run(["500", "--json", "cam8.png", name], tmp_path, code=MEMORY_LIMITED)
    rows, _ = rows_and_summary(done.stdout)
    assert done.returncode == 1
    assert re.fullmatch(rf"not enough memory to read '{name}' \({estimate}: about \d+\.\d GiB "
                        rf"needed, \d+\.\d GiB available\)", rows[0]["error"]), rows[0]["error"]


# ---- the confusing messages (fault 17 and the others are in test_cli_commands' table)

ESCAPE = "y\x1b[31mRED\x1b[0m.png"
FORGER = "x\nfake.png     1.000000\n.png"


@pytest.fixture
def hostile_names(root, tmp_path):
    """Two directories sharing files whose names hold escape codes and line breaks, and a
    file on one side only with a tab in its name."""
    for side, content in (("a", "cam8.png"), ("b", "noisy.png")):
        (tmp_path / side).mkdir()
        for name in (ESCAPE, FORGER):
            (tmp_path / side / name).write_bytes((root / content).read_bytes())
    (tmp_path / "a" / "only\there.png").write_bytes((root / "cam8.png").read_bytes())
    return tmp_path


@pytest.mark.parametrize("args", [["a", "b"], ["--pairs", f"a/{ESCAPE}", f"b/{FORGER}",
                                                f"a/{FORGER}", "a/absent\x07.png"]],
                         ids=["directories", "pairs"])
def test_names_are_shown_inert_in_the_table_and_messages(hostile_names, args):
    done = run(args, hostile_names)
    assert done.returncode == 1
    for output in (done.stdout, done.stderr):
        assert all(c.isprintable() for line in output.splitlines() for c in line), output
    lines = done.stdout.splitlines()
    # The titles, a row per pair, the mean: no line of a name's own.
    assert len(lines) == (5 if args[0] == "a" else 4)
    if args[0] == "a":
        names = ["only\\there.png", "x\\nfake.png     1.000000\\n.png",
                 "y\\x1b[31mRED\\x1b[0m.png"]
        assert all(line.startswith(f"{name}  ") for line, name in zip(lines[1:4], names))
    else:
        assert "a/y\\x1b[31mRED\\x1b[0m.png" in lines[1] and "b/x\\nfake.png" in lines[1]
        assert "cannot read 'a/absent\\x07.png': no such file" in lines[2]


def test_luma_compares_a_grey_reference_with_a_colour_copy(root):
    done = run(["--json", "--luma", "cam_rgb.png", "cam8.png", "noisy.png"], root)
    assert done.returncode == 0, done.stdout
    (same, noisy), _ = rows_and_summary(done.stdout)
    cam = np.array(Image.open(root / "cam8.png")).astype(np.float64)
    noise = np.array(Image.open(root / "noisy.png"))
    assert same["ssim"] == pytest.approx(1.0, abs=1e-6)
    assert noisy["ssim"] == pytest.approx(model(cam, noise, 255), abs=1e-9)


def test_small_chroma_planes_get_the_scales_hint(tmp_path, rng):
    write_y4m(tmp_path / "a.y4m", y4m_frames(rng, 1, (200, 200)))
    done = run(["--ms", "--per-channel", "a.y4m", "a.y4m"], tmp_path)
    assert done.returncode == 2
    assert done.stderr.rstrip().endswith("its U planes are 100x100 in 'a.y4m': pass --scales 4")


def test_help_groups_the_options():
    done = run(["--help"], ".")
    groups = re.findall(r"^(\w[\w ]*):$", done.stdout, re.M)
    assert groups[:7] == ["options", "inputs", "comparison", "videos", "outputs", "cluster",
                          "other"]
    assert re.search(r"--frames A:B\s+compare frames A to B - 1 \(B itself is not", done.stdout)
    assert re.search(r"into a PNG, SVG or PDF file", done.stdout.replace("\n", " ").replace(
        "  ", " "))


PLOT_CAPTURED = """
import json, sys
from korvane.structural.cli import command
from korvane.structural.cli.writers import plots
plots.plot_pairs = lambda path, *data: print(json.dumps(data), file=sys.stderr)
sys.exit(command.main(sys.argv[1:]))
"""


def test_the_plot_numbers_pairs_as_index_does(root):
    done = run(["--plot", "p.png", "cam8.png", "absent.png", "noisy.png", "cam8.png"], root,
                code=PLOT_CAPTURED)
    numbers, labels, values = json.loads(done.stderr.splitlines()[0])
    assert numbers == [2, 3] and labels == ["noisy.png", "cam8.png"]


def rendered_lines(output):
    """The lines a terminal shows for `output`: carriage returns overwrite, ESC [K clears to
    the end of the line."""
    lines = []
    for raw in output.split(b"\n"):
        line = bytearray()
        column = 0
        for part in re.split(rb"(\r|\x1b\[K)", raw):
            if part == b"\r":
                column = 0
            elif part == b"\x1b[K":
                del line[column:]
            else:
                line[column:column + len(part)] = part
                column += len(part)
        lines.append(bytes(line).rstrip())
    return lines


def test_ctrl_c_at_the_terminal_leaves_a_clean_line_under_the_progress_bar(root):
    """A real Ctrl-C typed at a terminal (which echoes ^C) while the bar is drawn: the last
    line shown is the command's own, with nothing of the bar or the ^C left on it."""
    import fcntl
    import pty
    import select
    import struct
    import termios
    import time

    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))

    def controlling_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    process = subprocess.Popen([sys.executable, "-m", "korvane.structural", "--threads", "1",
                                "-o", os.devnull, "--pairs", *["cam8.png", "noisy.png"] * 3000],
                               cwd=root, stdin=slave, stdout=subprocess.DEVNULL, stderr=slave,
                               preexec_fn=controlling_terminal)
    os.close(slave)
    shown = b""

    def read_for(seconds):
        nonlocal shown
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if select.select([master], [], [], 0.05)[0]:
                try:
                    shown += os.read(master, 65536)
                except OSError:  # the other side is closed
                    return

    try:
        read_for(1.5)
        os.write(master, b"\x03")
        process.wait(TIMEOUT)
        read_for(0.5)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
        os.close(master)
    assert b"pair/s" in shown and process.returncode == 130
    *_, last, after = rendered_lines(shown)
    assert after == b"" and re.fullmatch(rb"korvane-ssim: interrupted after \d+ of 3000 pairs",
                                         last), shown[-300:]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves far more address space than the limit")
def test_huge_y4m_frames_are_refused_before_any_is_decoded(tmp_path, rng):
    write_y4m(tmp_path / "ref.y4m", y4m_frames(rng, 2))
    (tmp_path / "bomb.y4m").write_bytes(b"YUV4MPEG2 W60000 H60000 F25:1 C420jpeg\nFRAME\n"
                                        + bytes(1000))
    estimate = (r"not enough memory to compare the frames of 'bomb\.y4m' \(60000x60000: about "
                r"\d+\.\d GiB needed, \d+\.\d GiB available\)")
    done = run(["500", "--json", "ref.y4m", "bomb.y4m"], tmp_path, code=MEMORY_LIMITED)
    assert done.returncode == 1
    video = json_lines(done.stdout)[0]["video"]
    assert re.fullmatch(estimate, video["error"]), video
    done = run(["500", "bomb.y4m", "ref.y4m"], tmp_path, code=MEMORY_LIMITED)
    assert done.returncode == 2 and re.fullmatch(rf"korvane-ssim: error: {estimate}\n",
                                                 done.stderr), done.stderr
