"""korvane-ssim --report: the page of a run, opened in a real headless browser (Debian's
chromium driven by Playwright; no browser is downloaded) from file:// with every request that
would leave the machine refused, and its figures checked against the JSON output of the same
run."""

import base64
import io
import json
import math
import os
import re

import numpy as np
import pytest
import skimage.metrics
from PIL import Image

from cli_support import json_lines, run, run_without, write_y4m
from korvane.structural._extras import install_hint
from korvane.structural.cli.writers.maps import colours_of

CHROMIUM = "/usr/bin/chromium"
FRAMES, WORST = 12, 3
# Mean absolute difference of the opened map's colours from those of scikit-image's map: the
# JPEG's loss, measured at 4.3 on these frames.
MAP_COLOUR_BOUND = 6.0


def _clip(rng, base, sigma):
    return np.clip(base + rng.normal(0, sigma, base.shape), 0, 255).astype(np.uint8)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A clip and two noisy copies (noise rising and falling over the frames), and the
    samples' images."""
    root = tmp_path_factory.mktemp("report")
    rng = np.random.default_rng(31)
    y, x = np.mgrid[0:48, 0:64]
    lumas = [(96 + 60 * np.sin((x + 3 * k) / 6.0) * np.cos(y / 5.0)).astype(np.uint8)
             for k in range(FRAMES)]
    chroma = [(np.full((24, 32), 100 + k, np.uint8), np.full((24, 32), 150, np.uint8))
              for k in range(FRAMES)]
    write_y4m(root / "ref.y4m", [(luma, *uv) for luma, uv in zip(lumas, chroma)])
    for name, sigmas in (("up", range(2, 2 + FRAMES)), ("down", range(2 + FRAMES, 2, -1))):
        # V is left as it is: its PSNR is inf.
        write_y4m(root / f"{name}.y4m", [(_clip(rng, luma, s), _clip(rng, u, 2), v)
                                         for luma, (u, v), s in zip(lumas, chroma, sigmas)])
    assert run(["--make-samples", "samples"], root).returncode == 0
    return root


@pytest.fixture(scope="module")
def video_run(files):
    done = run(["ref.y4m", "up.y4m", "down.y4m", "--per-channel", "--psnr", "--json",
                "--report", "videos.html", "--report-worst", str(WORST)], files)
    assert done.returncode == 0, done.stderr
    documents = json_lines(done.stdout)
    frames = {name: [d for d in documents if d.get("distorted") == name and "frame" in d]
              for name in ("up.y4m", "down.y4m")}
    summaries = [d["video"] for d in documents if "video" in d]
    return files / "videos.html", frames, summaries


@pytest.fixture(scope="module")
def image_run(files):
    names = ["samples/blur.png", "samples/noise.png", "samples/jpeg.jpg"]
    done = run(["samples/reference.png", *names, "--psnr", "--json", "--report", "images.html"],
               files)
    assert done.returncode == 0, done.stderr
    rows = [d for d in json_lines(done.stdout) if "distorted" in d]
    return files / "images.html", rows


@pytest.fixture(scope="module")
def browser():
    if not os.path.exists(CHROMIUM):
        pytest.skip(f"the browser tests need Debian's chromium at {CHROMIUM}")
    sync_api = pytest.importorskip("playwright.sync_api",
                                   reason="the browser tests need Playwright's Python package")
    with sync_api.sync_playwright() as playwright:
        # As root (CI's containers) chromium runs only without its sandbox.
        browser = playwright.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        yield browser
        browser.close()


class Opened:
    """A page loaded from its file, with the requests that left file:// and data: refused
    and counted, and the console's errors."""

    def __init__(self, browser, path):
        self.page = browser.new_page(viewport={"width": 1280, "height": 900})
        self.page.set_default_timeout(20_000)
        self.outside, self.errors = [], []
        self.page.route("**/*", self._route)
        self.page.on("console", lambda m: m.type == "error" and self.errors.append(m.text))
        self.page.on("pageerror", lambda e: self.errors.append(str(e)))
        self.page.goto(path.as_uri())
        self.page.wait_for_function("() => window.Bokeh === undefined || "
                                    "(Bokeh.documents.length > 0 && Bokeh.documents[0].is_idle)")

    def _route(self, route):
        url = route.request.url
        if url.startswith(("file:", "data:")):
            route.continue_()
        else:
            self.outside.append(url)
            route.abort()

    def close(self):
        self.page.close()


@pytest.fixture
def video_page(browser, video_run):
    opened = Opened(browser, video_run[0])
    yield opened
    opened.close()


@pytest.fixture
def image_page(browser, image_run):
    opened = Opened(browser, image_run[0])
    yield opened
    opened.close()


def test_pages_load_from_disk_alone_without_console_errors(video_page, image_page):
    for opened in (video_page, image_page):
        assert opened.outside == [] and opened.errors == []
    # The charts are drawn: Bokeh ran from the page itself. All videos on one, then SSIM's
    # and PSNR's of each video.
    assert video_page.page.evaluate(FIGURES) == 5


FIGURES = """() => [...Bokeh.documents[0].all_models].filter((m) => m.type === "Figure")
  .filter((m) => Bokeh.index.get(m).canvas_view.el.getBoundingClientRect().height > 100).length"""


SERIES = """() => {
  const models = [...Bokeh.documents[0].all_models];
  const out = {};
  for (const source of models.filter((m) => m.type === "ColumnDataSource")) {
    const points = models.filter((m) => m.type === "GlyphRenderer" && m.data_source === source
                                  && m.glyph.type === "Scatter");
    out[source.name] = {frame: [...source.data.frame], time: [...source.data.time],
                        series: Object.fromEntries(points.map((p) => [p.glyph.y.field,
                                                          [...source.data[p.glyph.y.field]]]))};
  }
  return out;
}"""


def _number(value):
    """A value of the JSON output as a number: PSNR's "inf" is identical planes'."""
    return math.inf if value == "inf" else value


def _columns(rows):
    """Every series of per-channel rows: each plane's and the planes' combination."""
    columns = {}
    for metric in ("ssim", "psnr"):
        for plane in range(3):
            columns[f"{metric}_{plane}"] = [_number(r[f"{metric}_per_channel"][plane])
                                            for r in rows]
        columns[f"{metric}_all"] = [r[f"{metric}_all"] for r in rows]
    return columns


def test_each_series_has_a_point_per_frame_with_the_json_values(video_page, video_run):
    _, frames, _ = video_run
    charted = video_page.page.evaluate(SERIES)
    for number, name in enumerate(("up.y4m", "down.y4m"), 1):
        rows = frames[name]
        assert len(rows) == FRAMES
        chart = charted[f"video-{number}"]
        assert chart["frame"] == [r["frame"] for r in rows]
        assert chart["time"] == [r["time"] for r in rows]
        assert chart["series"] == _columns(rows)
        # All videos on one chart: the headline values of each.
        both = charted[f"all-{number}"]["series"]
        assert both == {"ssim": [r["ssim"] for r in rows]}


def _cell_value(text):
    return None if text == "–" else json.loads(text)


def test_the_pooled_statistics_are_the_json_output_s(video_page, video_run):
    _, _, summaries = video_run
    for number, summary in enumerate(summaries, 1):
        table = video_page.page.locator(f"#video-{number} table.pooled")
        shown = {}
        for row in table.locator("tr[data-key]").all():
            key = row.get_attribute("data-key")
            shown[key] = {cell.get_attribute("data-stat"): _cell_value(cell.inner_text())
                          for cell in row.locator("td[data-stat]").all()}
        expected = {}
        for metric in ("ssim", "psnr"):
            expected[metric] = summary[metric]
            for plane, stats in enumerate(summary[f"{metric}_per_channel"]):
                expected[f"{metric}_per_channel.{plane}"] = stats
            expected[f"{metric}_all"] = summary[f"{metric}_all"]
        assert shown == expected


POINT = """([number, position, column]) => {
  const models = [...Bokeh.documents[0].all_models];
  const source = models.find((m) => m.name === "video-" + number);
  const plot = models.find((m) => m.type === "Figure" && m.renderers.some(
      (r) => r.data_source === source && r.glyph.y.field === column));
  const view = Bokeh.index.get(plot);
  view.canvas_view.el.scrollIntoView({block: "center"});
  const box = view.canvas_view.el.getBoundingClientRect();
  return [box.left + view.frame.x_scale.compute(source.data.frame[position]),
          box.top + view.frame.y_scale.compute(source.data[column][position])];
}"""


def _point(page, number, position, column="ssim_0"):
    return page.evaluate(POINT, [number, position, column])


@pytest.mark.parametrize("position", [0, 7, FRAMES - 1])
def test_hovering_a_point_shows_its_frame_time_and_values(video_page, video_run, position):
    row = video_run[1]["up.y4m"][position]
    page = video_page.page
    page.mouse.move(*_point(page, 1, position))
    tooltip = page.locator(".bk-tooltip-content").filter(visible=True)
    tooltip.wait_for()
    text = " ".join(tooltip.inner_text().split())
    assert f"frame: {row['frame']} " in text
    assert f"time: {row['time']:.3f} s" in text
    assert f"SSIM Y: {row['ssim_per_channel'][0]:.6f}" in text


def _worst(rows, count):
    return sorted(rows, key=lambda r: r["ssim"])[:count]


def _decoded(url):
    head, data = url.split(",", 1)
    assert head in ("data:image/jpeg;base64", "data:image/png;base64")
    return np.asarray(Image.open(io.BytesIO(base64.b64decode(data))).convert("RGB"))


def _reference_map(files, name, frame):
    """scikit-image's SSIM map of a frame's Y planes, where the whole window fits."""
    planes = []
    for path in ("ref.y4m", name):
        data = (files / path).read_bytes()
        start = data.index(b"FRAME\n") + 6
        step = 6 + 64 * 48 * 3 // 2
        offset = start + frame * step
        planes.append(np.frombuffer(data, np.uint8, 64 * 48, offset).reshape(48, 64))
    _, full = skimage.metrics.structural_similarity(
        *planes, data_range=255, gaussian_weights=True, sigma=1.5,
        use_sample_covariance=False, full=True)
    return full[5:-5, 5:-5]


@pytest.mark.parametrize("name, number", [("up.y4m", 1), ("down.y4m", 2)])
def test_the_worst_frames_are_shown_and_their_map_opens_full_size(video_page, video_run, files,
                                                                  name, number):
    page = video_page.page
    worst = _worst(video_run[1][name], WORST)
    shown = page.locator(f"#video-{number} .worst")
    assert [int(w.get_attribute("data-frame")) for w in shown.all()] == [r["frame"]
                                                                          for r in worst]
    frame = worst[0]["frame"]
    page.locator(f"#video-{number} .worst[data-frame='{frame}'] img.thumb").nth(2).click()
    viewer = page.locator("dialog#viewer")
    viewer.wait_for()
    assert viewer.locator("p").inner_text() == f"SSIM map, frame {frame}"
    opened = _decoded(viewer.locator("img").get_attribute("src"))
    expected = colours_of(_reference_map(files, name, frame))
    assert opened.shape == expected.shape == (38, 54, 3)
    assert np.abs(opened.astype(float) - expected).mean() < MAP_COLOUR_BOUND
    # The bound tells frames apart: the next worst frame's map is far from it.
    other = colours_of(_reference_map(files, name, worst[1]["frame"]))
    assert np.abs(opened.astype(float) - other).mean() > 2 * MAP_COLOUR_BOUND


@pytest.mark.parametrize("kept", [True, False], ids=["worst-frame", "other-frame"])
def test_a_click_on_a_point_shows_its_map_or_how_to_get_it(video_page, video_run, kept):
    expect = pytest.importorskip("playwright.sync_api").expect
    page = video_page.page
    rows = video_run[1]["up.y4m"]
    worst = {r["frame"] for r in _worst(rows, WORST)}
    # One click per page: a second one soon after would make a double tap.
    frame = min(worst) if kept else next(r["frame"] for r in rows if r["frame"] not in worst)
    panel = page.locator("#map-1")
    page.mouse.click(*_point(page, 1, frame))
    if kept:
        expect(panel.locator("p")).to_have_text(f"SSIM map of frame {frame}")
        held = page.locator(f"#video-1 .worst[data-frame='{frame}'] img.thumb").nth(2)
        assert panel.locator("img").get_attribute("src") == held.get_attribute("data-full")
    else:
        expect(panel).to_have_text(re.compile(
            rf"^Frame {frame}: .* --frames {frame}:{frame + 1} --report FILE\.html$"))


def test_the_image_table_holds_the_json_values_and_sorts_by_each_column(image_page, image_run):
    page = image_page.page
    _, rows = image_run
    table = page.locator("table.pairs")

    def shown():
        return [(r.locator("td").nth(1).inner_text(),
                 _cell_value(r.locator("td[data-key='ssim']").inner_text()),
                 _cell_value(r.locator("td[data-key='psnr']").inner_text()))
                for r in table.locator("tbody tr").all()]

    expected = [(r["distorted"], r["ssim"], r["psnr"]) for r in rows]
    assert shown() == expected
    for column, key in ((3, 1), (4, 2)):
        heading = table.locator("thead th").nth(column)
        heading.click()
        assert shown() == sorted(expected, key=lambda e: e[key])
        heading.click()
        assert shown() == sorted(expected, key=lambda e: e[key], reverse=True)
    table.locator("thead th").nth(1).click()
    assert shown() == sorted(expected)
    # A thumbnail and a map per pair; the map opens at the map's size.
    assert table.locator("img.thumb").count() == 2 * len(rows)
    table.locator("tbody tr").first.locator("img.thumb").nth(1).click()
    opened = _decoded(page.locator("dialog#viewer img").get_attribute("src"))
    assert opened.shape == (256 - 10, 320 - 10, 3)


@pytest.mark.parametrize(("args", "message"), [
    pytest.param(["--report", "r.txt", "ref.y4m", "up.y4m"],
                 r"--report writes an \.html file, got 'r\.txt'$", id="format"),
    pytest.param(["--report", "up.y4m", "ref.y4m", "up.y4m"],
                 r"--report 'up\.y4m' would write over the input file$", id="over-an-input"),
    pytest.param(["--report", "r.html", "--scheduler", "local:1", "samples/reference.png",
                  "samples/blur.png"],
                 r"--report is written here, not on a cluster: leave out --scheduler$",
                 id="cluster"),
])
def test_bad_reports_are_refused_before_any_work(files, args, message):
    done = run(args, files)
    assert (done.returncode, done.stdout) == (2, "")
    assert re.search(message, done.stderr.rstrip("\n")), done.stderr


def test_without_bokeh_the_report_is_refused_with_the_extra_to_install(files):
    done = run_without("bokeh", ["--report", "r.html", "ref.y4m", "up.y4m"], files)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"korvane-ssim: error: --report needs Bokeh; {install_hint('report')}\n"


def test_a_report_that_cannot_be_written_fails_the_run_and_leaves_no_file(files):
    done = run(["--report", "absent/r.html", "--json", "ref.y4m", "up.y4m"], files)
    assert done.returncode == 1
    assert len([d for d in json_lines(done.stdout) if "frame" in d]) == FRAMES
    assert re.fullmatch(r"korvane-ssim: cannot write 'absent/r\.html': .+\n", done.stderr)
    assert not (files / "absent").exists()


def _data_urls(page_text):
    """The full-size images the thumbnails of a page open, in the page's order."""
    return re.findall(r'data-full="(data:image/[a-z]+;base64,[A-Za-z0-9+/=]+)"', page_text)


# Integers are shown over their type's range, floats from 0 to the data range.
@pytest.mark.parametrize(("dtype", "low", "high", "options"), [
    pytest.param(np.uint8, 0, 255, [], id="uint8"),
    pytest.param(np.uint16, 0, 65535, [], id="uint16"),
    pytest.param(np.int16, -32768, 32767, [], id="int16"),
    pytest.param(np.float32, 0.0, 1.0, ["--data-range", "1"], id="float32"),
])
def test_a_batch_s_thumbnails_show_each_type_over_its_range(tmp_path, dtype, low, high, options):
    ramp = np.linspace(0.0, 1.0, 96)[None, :] * np.linspace(0.3, 1.0, 64)[:, None]
    picture = (low + ramp * (high - low)).astype(dtype)
    rng = np.random.default_rng(7)
    noisy = np.clip(picture + rng.normal(0, 0.02 * (high - low), picture.shape), low,
                    high).astype(dtype)
    np.save(tmp_path / "ref.npy", picture)
    np.save(tmp_path / "dist.npy", noisy)
    done = run([*options, "--report", "r.html", "ref.npy", "dist.npy"], tmp_path)
    assert done.returncode == 0, done.stderr
    thumbnail, _ = _data_urls((tmp_path / "r.html").read_text())
    shown = _decoded(thumbnail)[..., 0].astype(float)
    expected = (noisy.astype(float) - low) * (255.0 / (high - low))
    # The JPEG's loss on noise of 2% of the range, measured at 3.4 levels of 255.
    assert np.abs(shown - expected).mean() < 5.0


def _encode_ffv1(path, frames):
    """A lossless 10-bit FFV1 video of RGB frames."""
    av = pytest.importorskip("av")
    with av.open(str(path), "w") as container:
        stream = container.add_stream("ffv1", rate=25)
        stream.codec_context.width, stream.codec_context.height = 64, 48
        stream.codec_context.pix_fmt = "yuv420p10le"
        for frame in frames:
            container.mux(stream.encode(av.VideoFrame.from_ndarray(frame, format="rgb24")))
        container.mux(stream.encode())


def _decoded_lumas(path):
    import av

    with av.open(str(path)) as container:
        return [np.frombuffer(f.planes[0], "<u2").reshape(48, -1)[:, :64].copy()
                for f in container.decode(video=0)]


def test_the_worst_frames_of_a_compressed_selection_are_read_again_at_their_index(tmp_path):
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:48, 0:64]
    clean = [np.repeat((120 + 100 * np.sin((x + 4 * k) / 7.0))[..., None], 3, -1)
             .astype(np.uint8) for k in range(12)]
    noisy = [np.clip(f + rng.normal(0, 1 + 2 * (k % 5), f.shape), 0, 255).astype(np.uint8)
             for k, f in enumerate(clean)]
    _encode_ffv1(tmp_path / "ref.mkv", clean)
    _encode_ffv1(tmp_path / "dist.mkv", noisy)
    done = run(["--frames", "2:11", "--every", "2", "--json", "--report", "r.html",
                "--report-worst", "2", "ref.mkv", "dist.mkv"], tmp_path)
    assert done.returncode == 0, done.stderr
    rows = [d for d in json_lines(done.stdout) if "frame" in d]
    assert [r["frame"] for r in rows] == [2, 4, 6, 8, 10]
    page = (tmp_path / "r.html").read_text()
    shown = re.findall(r'<div class="worst" data-frame="(\d+)">(.*?)</div>', page)
    assert [int(f) for f, _ in shown] == [r["frame"] for r in _worst(rows, 2)]
    lumas = {name: _decoded_lumas(tmp_path / name) for name in ("ref.mkv", "dist.mkv")}
    for frame, figures in shown:
        reference, distorted, _ = (_decoded(url)[..., 0].astype(float)
                                   for url in _data_urls(figures))
        for opened, name in ((reference, "ref.mkv"), (distorted, "dist.mkv")):
            # 10-bit samples shown over 0 to 1023, within the JPEG's loss (measured at up to
            # 3.5 levels of 255 on the noisiest frame); the frame after it is 30 levels off.
            loss = [np.abs(opened - lumas[name][k] * (255.0 / 1023.0)).mean()
                    for k in (int(frame), int(frame) + 1)]
            assert loss[0] < 6.0 and loss[1] > 12.0


def test_psnr_alone_ranks_the_worst_frames_by_psnr_and_shows_no_map(files, tmp_path):
    done = run(["--metrics", "psnr", "--json", "--report", str(tmp_path / "p.html"),
                "--report-worst", "2", "ref.y4m", "up.y4m"], files)
    assert done.returncode == 0, done.stderr
    rows = [d for d in json_lines(done.stdout) if "frame" in d]
    page = (tmp_path / "p.html").read_text()
    shown = re.findall(r'<div class="worst" data-frame="(\d+)">(.*?)</div>', page)
    lowest = sorted(rows, key=lambda r: r["psnr"])[:2]
    assert [int(f) for f, _ in shown] == [r["frame"] for r in lowest]
    assert all(len(_data_urls(figures)) == 2 for _, figures in shown)  # the two frames
