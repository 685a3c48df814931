"""korvane-ssim on videos: a row per frame, pooled statistics, the checks of the pair, Y4M."""

import csv
import io
import re

import av
import numpy as np
import pytest
import skimage.data

from cli_support import interrupted_run, json_lines, run, run_without, write_y4m
from korvane.structural import ms_ssim, ssim
from korvane.structural._extras import install_hint

RATE = 25
FRAMES = 24
DISTORTED = 9  # the one frame of "spoilt" that differs from the reference
HEIGHT, WIDTH = 176, 192


def scene(count, rng=None, noise=None):
    """Frames of a view panning over a photograph; `noise(k)` is the noise of frame k."""
    photo = skimage.data.astronaut()
    frames = []
    for k in range(count):
        frame = photo[100:100 + HEIGHT, 3 * k:3 * k + WIDTH].astype(np.float64)
        sigma = noise(k) if noise else 0.0
        if sigma:
            frame += rng.normal(0, sigma, frame.shape)
        frames.append(np.clip(frame, 0, 255).astype(np.uint8))
    return frames


def encode(path, frames, codec="libx264", rate=RATE, pix_fmt="yuv420p"):
    """A video of RGB frames; libx264 at QP 0 and FFV1 are lossless, so equal frames stay
    equal after decoding."""
    with av.open(str(path), "w") as container:
        stream = container.add_stream(codec, rate=rate)
        context = stream.codec_context
        context.width, context.height = frames[0].shape[1], frames[0].shape[0]
        context.pix_fmt = pix_fmt
        if codec == "libx264":
            context.options = {"qp": "0", "preset": "ultrafast"}
        for frame in frames:
            for packet in stream.encode(av.VideoFrame.from_ndarray(frame, format="rgb24")):
                container.mux(packet)
        for packet in stream.encode():
            container.mux(packet)


def decoded_planes(path):
    """Every frame's Y, U and V planes, decoded by PyAV here, as arrays of their own."""
    frames = []
    with av.open(str(path)) as container:
        for frame in container.decode(video=0):
            planes = []
            for plane in frame.planes[:3]:
                itemsize = 2 if frame.format.components[0].bits > 8 else 1
                raw = np.frombuffer(plane, np.uint8 if itemsize == 1 else "<u2")
                planes.append(raw.reshape(plane.height, -1)[:, :plane.width].copy())
            frames.append(planes)
    return frames


@pytest.fixture(scope="module")
def videos(tmp_path_factory):
    root = tmp_path_factory.mktemp("videos")
    rng = np.random.default_rng(14)
    clean = scene(FRAMES)
    spoilt = scene(FRAMES, rng, noise=lambda k: 45.0 if k == DISTORTED else 0.0)
    encode(root / "ref.mp4", clean)
    encode(root / "spoilt.mkv", spoilt, codec="ffv1")
    encode(root / "varied.mkv", scene(FRAMES, rng, noise=lambda k: 2.0 * k), codec="ffv1")
    encode(root / "short.mkv", clean[:15], codec="ffv1")
    encode(root / "fast.mkv", clean, codec="ffv1", rate=30)
    encode(root / "small.mkv", [f[:96, :128] for f in clean], codec="ffv1")
    encode(root / "deep.mkv", spoilt, codec="ffv1", pix_fmt="yuv420p10le")
    encode(root / "deep_ref.mkv", clean, codec="ffv1", pix_fmt="yuv420p10le")
    write_y4m(root / "ref.y4m", decoded_planes(root / "ref.mp4"))
    write_y4m(root / "spoilt.y4m", decoded_planes(root / "spoilt.mkv"))
    write_y4m(root / "deep_ref.y4m", decoded_planes(root / "deep_ref.mkv"), colour="420p10",
              dtype="<u2")
    write_y4m(root / "deep.y4m", decoded_planes(root / "deep.mkv"), colour="420p10",
              dtype="<u2")
    (root / "broken.mp4").write_bytes(b"\x00\x00\x00\x18ftypmp42" + bytes(64))
    return root


def video_rows(stdout):
    documents = json_lines(stdout)
    frames = [d for d in documents if "frame" in d]
    videos = [d["video"] for d in documents if "video" in d]
    return frames, videos, documents[-1]["summary"]


def api_values(ref_path, dist_path, plane=0, data_range=255, ms=False):
    metric = ms_ssim if ms else ssim
    return [metric(r[plane], d[plane], data_range=data_range)
            for r, d in zip(decoded_planes(ref_path), decoded_planes(dist_path))]


@pytest.mark.parametrize("files", [("ref.mp4", "spoilt.mkv"), ("ref.y4m", "spoilt.y4m")],
                         ids=["pyav", "y4m"])
def test_the_distorted_frame_scores_low_at_its_index_and_time(videos, files):
    done = run(["--json", "--ms", *files], videos)
    assert (done.returncode, done.stderr) == (0, "")
    frames, (video,), summary = video_rows(done.stdout)
    assert [row["frame"] for row in frames] == list(range(FRAMES))
    assert [row["time"] for row in frames] == pytest.approx([k / RATE for k in range(FRAMES)])
    assert [row["ssim"] for row in frames] == api_values(videos / "ref.mp4",
                                                         videos / "spoilt.mkv")
    assert [row["ms_ssim"] for row in frames] == api_values(videos / "ref.mp4",
                                                            videos / "spoilt.mkv", ms=True)
    low = [row["frame"] for row in frames if row["ssim"] < 0.9]
    assert low == [DISTORTED] and frames[0]["ssim"] == 1.0
    assert video["ssim"]["min_frame"] == DISTORTED and video["frames"] == FRAMES
    assert (video["width"], video["height"], video["frame_rate"]) == (WIDTH, HEIGHT, RATE)
    assert video["frames_per_second"] > 0
    assert summary == {"videos": 1, "compared": 1, "failed": 0, "frames": FRAMES}


def test_pooled_statistics_are_numpys_of_the_frame_values(videos):
    done = run(["--json", "--per-channel", "ref.mp4", "varied.mkv"], videos)
    frames, (video,), _ = video_rows(done.stdout)
    columns = {"ssim": [row["ssim"] for row in frames]}
    for plane in range(3):
        columns[plane] = [row["ssim_per_channel"][plane] for row in frames]
    pooled = {"ssim": video["ssim"], **dict(enumerate(video["ssim_per_channel"]))}
    for key, values in columns.items():
        v = np.array(values)
        assert len(set(values)) == FRAMES  # noise grows frame by frame
        assert pooled[key] == {
            "mean": np.mean(v), "min": v.min(), "min_frame": int(np.argmin(v)),
            "max": v.max(), "max_frame": int(np.argmax(v)), "std": np.std(v),
            "harmonic_mean": pytest.approx(len(v) / np.sum(1 / (1 + v)) - 1, rel=1e-14),
            "nan": 0}
    assert columns["ssim"] == columns[0]  # the headline value is the luma's


def test_chroma_planes_are_compared_at_their_own_size(videos):
    done = run(["--json", "--per-channel", "ref.mp4", "spoilt.mkv"], videos)
    frames, (video,), _ = video_rows(done.stdout)
    assert video["mode"] == "Y, U, V" and video["chroma"] == "4:2:0"
    for plane in (1, 2):
        assert [row["ssim_per_channel"][plane] for row in frames] == api_values(
            videos / "ref.mp4", videos / "spoilt.mkv", plane)


@pytest.mark.parametrize("files", [("deep_ref.mkv", "deep.mkv"), ("deep_ref.y4m", "deep.y4m")],
                         ids=["pyav", "y4m"])
def test_ten_bit_video_has_the_range_of_ten_bits(videos, files):
    done = run(["--json", *files], videos)
    frames, (video,), _ = video_rows(done.stdout)
    assert (video["bits"], video["data_range"]) == (10, 1023.0)
    assert [row["ssim"] for row in frames] == api_values(
        videos / "deep_ref.mkv", videos / "deep.mkv", data_range=1023)


@pytest.mark.parametrize(("options", "indices"), [
    pytest.param(["--frames", "5:12"], list(range(5, 12)), id="range"),
    pytest.param(["--frames", "20:"], [20, 21, 22, 23], id="to-the-end"),
    pytest.param(["--frames", ":3"], [0, 1, 2], id="from-the-start"),
    pytest.param(["--every", "5"], [0, 5, 10, 15, 20], id="every"),
    pytest.param(["--frames", "3:20", "--every", "6"], [3, 9, 15], id="both"),
])
@pytest.mark.parametrize("files", [("ref.mp4", "spoilt.mkv"), ("ref.y4m", "spoilt.y4m")],
                         ids=["pyav", "y4m"])
def test_frames_and_every_sample_the_videos(videos, files, options, indices):
    done = run(["--json", *options, *files], videos)
    assert done.returncode == 0, done.stderr
    frames, (video,), _ = video_rows(done.stdout)
    assert [row["frame"] for row in frames] == indices
    assert [row["time"] for row in frames] == pytest.approx([k / RATE for k in indices])
    assert video["frames"] == len(indices)
    expected = api_values(videos / "ref.mp4", videos / "spoilt.mkv")
    assert [row["ssim"] for row in frames] == [expected[k] for k in indices]


def test_table_shows_frames_then_the_pooled_statistics(videos):
    done = run(["--ms", "ref.y4m", "spoilt.y4m"], videos)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == (f"reference ref.y4m ({WIDTH}x{HEIGHT} 4:2:0 8-bit, 25 frames/s, "
                        f"{FRAMES} frames; luma, data range 255)")
    assert lines[1] == "distorted spoilt.y4m"
    assert re.fullmatch(r"\s*frame\s+time\s+SSIM\s+MS-SSIM", lines[2])
    assert re.fullmatch(rf"\s+{DISTORTED}\s+0\.360\s+0\.\d{{6}}\s+0\.\d{{6}}",
                        lines[3 + DISTORTED])
    assert re.fullmatch(rf"spoilt\.y4m: {FRAMES} frames compared in \d+\.\d\d s, "
                        r"\d+\.\d frames/s", lines[3 + FRAMES])
    assert lines[4 + FRAMES].split() == ["pooled", "mean", "min", "at", "frame", "max", "at",
                                         "frame", "std", "harmonic", "mean"]
    ssim_line = lines[5 + FRAMES].split()
    assert ssim_line[0] == "SSIM" and ssim_line[3] == str(DISTORTED)
    assert lines[6 + FRAMES].startswith("MS-SSIM")


def test_each_per_channel_column_of_the_table_has_its_own_label(videos):
    done = run(["--per-channel", "--ms", "--scales", "2", "--json", "ref.y4m", "spoilt.y4m"],
               videos)
    first = video_rows(done.stdout)[0][0]
    table = run(["--per-channel", "--ms", "--scales", "2", "ref.y4m", "spoilt.y4m"], videos)
    titles, values = table.stdout.splitlines()[2:4]
    labels = re.split(r"\s{2,}", titles.strip())
    assert labels == ["frame", "time", "SSIM", "MS-SSIM", "SSIM Y", "SSIM U", "SSIM V",
                      "SSIM All", "MS-SSIM Y", "MS-SSIM U", "MS-SSIM V", "MS-SSIM All"]
    numbers = values.split()
    assert len(numbers) == len(labels)
    # Each label ends where its value does.
    label_ends, start = [], 0
    for label in labels:
        start = titles.index(label, start) + len(label)
        label_ends.append(start)
    assert label_ends == [m.end() for m in re.finditer(r"\S+", values)]
    expected = [*first["ssim_per_channel"], first["ssim_all"], *first["ms_ssim_per_channel"],
                first["ms_ssim_all"]]
    assert numbers[4:] == [f"{value:.6f}" for value in expected]


def test_csv_has_a_line_per_frame_and_the_statistics_on_stderr(videos):
    done = run(["--csv", "--per-channel", "ref.mp4", "spoilt.mkv"], videos)
    assert done.returncode == 0
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    assert list(rows[0]) == ["reference", "distorted", "frame", "time", "ssim", "ssim_y",
                             "ssim_u", "ssim_v", "ssim_all", "error"]
    assert [int(r["frame"]) for r in rows] == list(range(FRAMES))
    assert all(r["ssim"] == r["ssim_y"] and r["error"] == "" for r in rows)
    assert float(rows[DISTORTED]["ssim_u"]) < 0.9
    assert re.search(rf"spoilt\.mkv: {FRAMES} frames compared in .* frames/s\n", done.stderr)
    assert re.search(r"\nSSIM V\s+0\.\d{6}", done.stderr)


def test_frame_counts_that_differ_stop_at_the_shorter_with_a_warning(videos):
    done = run(["--json", "ref.mp4", "short.mkv"], videos)
    assert done.returncode == 0
    frames, (video,), _ = video_rows(done.stdout)
    assert len(frames) == video["frames"] == 15
    warning = ("'short.mkv' ends after frame 14, but 'ref.mp4' goes on: compared the 15 frames "
               "both have")
    assert video["warning"] == warning
    assert done.stderr == f"korvane-ssim: warning: {warning}\n"
    done = run(["--json", "short.mkv", "ref.mp4"], videos)
    assert "'short.mkv' ends after frame 14, but 'ref.mp4' goes on" in done.stderr


MISMATCHED = [
    ("size", "small.mkv", r"'small\.mkv' is 128x96 but the reference 'ref\.mp4' is 192x176: "
     r"pass --scale to scale it to the reference's size$"),
    ("frame-rate", "fast.mkv", r"'fast\.mkv' has 30 frames/s but the reference 'ref\.mp4' has "
     r"25: frames of the same index would show different moments"),
    ("unreadable", "broken.mp4", r"cannot read 'broken\.mp4': "),
    ("missing", "absent.mkv", r"cannot read 'absent\.mkv': no such file$"),
]


def test_mismatched_videos_give_their_error_and_the_run_goes_on(videos):
    names = [case[1] for case in MISMATCHED]
    done = run(["--json", "ref.mp4", *names, "spoilt.mkv"], videos)
    assert done.returncode == 1
    assert done.stderr == (f"korvane-ssim: {len(names)} of {len(names) + 1} video pairs could "
                           f"not be compared\n")
    frames, videos_done, summary = video_rows(done.stdout)
    assert len(frames) == FRAMES and all(row["distorted"] == "spoilt.mkv" for row in frames)
    for (case, name, message), video in zip(MISMATCHED, videos_done):
        assert video["distorted"] == name and video["frames"] == 0, case
        assert re.search(message, video["error"]), (case, video["error"])
    assert summary == {"videos": 5, "compared": 1, "failed": 4, "frames": FRAMES}


def test_mismatch_in_the_table(videos):
    done = run(["ref.mp4", "small.mkv"], videos)
    assert done.returncode == 1
    assert done.stdout.splitlines()[1] == ("distorted small.mkv  error: 'small.mkv' is 128x96 "
                                           "but the reference 'ref.mp4' is 192x176: pass "
                                           "--scale to scale it to the reference's size")


FATAL = [
    ("unreadable-reference", ["broken.mp4", "ref.mp4"], r"cannot read 'broken\.mp4': "),
    ("too-small-for-ms", ["--ms", "small.mkv", "small.mkv"],
     r"MS-SSIM with 5 scales and a 11x11 window needs planes of at least 161x161 pixels: its "
     r"frames are 128x96 in 'small\.mkv': pass --scales 4$"),
    ("chroma-too-small", ["--per-channel", "--win-size", "51", "small.mkv", "small.mkv"],
     r"needs planes of at least 51x51 pixels: its U planes are 64x48 in 'small\.mkv': pass "
     r"a smaller --win-size$"),
    ("bad-range", ["--frames", "5:3", "ref.mp4", "spoilt.mkv"],
     r"--frames: must be A:B with 0 <= A < B, got '5:3'"),
    ("not-a-range", ["--frames", "5", "ref.mp4", "spoilt.mkv"], r"--frames: must be A:B"),
    ("every-zero", ["--every", "0", "ref.mp4", "spoilt.mkv"],
     r"--every: must be between 1 and"),
    ("frames-of-images", ["--frames", "1:2", "a.png", "b.png"],
     r"--frames selects or pools frames of videos$"),
    ("map-of-video", ["--map", "m.png", "ref.mp4", "spoilt.mkv"], r"--map writes the maps of "
     r"images; videos are compared frame by frame$"),
    ("video-from-stdin", ["ref.mp4", "-"], r"videos are read from files, not from standard "
     r"input$"),
]


@pytest.mark.parametrize(("args", "message"), [pytest.param(*c[1:], id=c[0]) for c in FATAL])
def test_bad_input_exits_2_with_one_line(videos, args, message):
    done = run(args, videos)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr.startswith("korvane-ssim: error: ") and done.stderr.count("\n") == 1
    assert re.search(message, done.stderr.rstrip("\n")), done.stderr


def test_without_pyav_y4m_still_works(videos):
    done = run_without("av", ["ref.mp4", "spoilt.mkv"], videos)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == ("korvane-ssim: error: reading the video 'ref.mp4' needs PyAV; "
                           f"{install_hint('video')} (Y4M and raw YUV files are read without "
                           f"it)\n")
    done = run_without("av", ["--json", "ref.y4m", "spoilt.y4m"], videos)
    assert done.returncode == 0
    assert len(video_rows(done.stdout)[0]) == FRAMES


def test_progress_bar_counts_frames_of_the_known_total(videos):
    done = run(["--progress", "--frames", "2:22", "--every", "2", "ref.mp4", "spoilt.mkv"],
               videos)
    assert done.returncode == 0
    steps = done.stderr.replace("\r", "\n").split("\n")
    assert any(re.search(r"\b10/10\b.*frame/s", step) for step in steps), done.stderr


def test_an_interrupt_keeps_the_rows_and_pools_them(tmp_path):
    rng = np.random.default_rng(3)
    planes = [(rng.integers(0, 256, (64, 64), np.uint8), np.zeros((32, 32), np.uint8),
               np.zeros((32, 32), np.uint8))]
    write_y4m(tmp_path / "a.y4m", planes * 3000)
    write_y4m(tmp_path / "b.y4m", [(255 - planes[0][0], *planes[0][1:])] * 3000)
    first, rest, stderr, status = interrupted_run(["--json", "--threads", "1", "a.y4m",
                                                   "b.y4m"], tmp_path)
    assert '"frame": 0' in first
    frames, (video,), summary = video_rows(first + rest)
    assert status == 130
    assert video["interrupted"] is True and video["frames"] == len(frames) < 3000
    assert summary["interrupted"] is True and summary["frames"] == len(frames)
    assert re.fullmatch(rf"korvane-ssim: interrupted after {len(frames)} frames\n", stderr)


@pytest.mark.parametrize(("options", "indices"), [
    pytest.param(["--frames", "3:20", "--every", "6"], [3, 9, 15], id="frames-and-every"),
    pytest.param(["--frames", "5:"], list(range(5, FRAMES)), id="frames"),
])
def test_the_frames_of_the_least_and_greatest_values_are_the_videos_indices(videos, options,
                                                                          indices):
    done = run(["--json", *options, "ref.mp4", "varied.mkv"], videos)
    frames, (video,), _ = video_rows(done.stdout)
    expected = api_values(videos / "ref.mp4", videos / "varied.mkv")
    chosen = {k: expected[k] for k in indices}
    assert video["ssim"]["min_frame"] == min(chosen, key=chosen.get)
    assert video["ssim"]["max_frame"] == max(chosen, key=chosen.get)
    assert video["ssim"]["min"] == min(chosen.values())


def test_csv_columns_hold_their_own_metric(videos):
    done = run(["--csv", "--ms", "ref.mp4", "varied.mkv"], videos)
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    assert list(rows[0]) == ["reference", "distorted", "frame", "time", "ssim", "ms_ssim",
                             "error"]
    assert [float(r["ssim"]) for r in rows] == api_values(videos / "ref.mp4",
                                                          videos / "varied.mkv")
    assert [float(r["ms_ssim"]) for r in rows] == api_values(videos / "ref.mp4",
                                                             videos / "varied.mkv", ms=True)
