"""korvane.structural.dask: lazy metrics of Dask arrays, bit for bit the eager functions."""

import concurrent.futures
import logging
import multiprocessing
import os
import re
import signal
import subprocess
import sys

import dask
import dask.array as da
import numpy as np
import pytest
import skimage.data
import worker_probes
from distributed import Client, LocalCluster

from korvane.structural import ms_ssim, ssim
from korvane.structural import dask as lazy
from korvane.structural._extras import install_hint

SEED = 1515
FRAMES, HEIGHT, WIDTH = 64, 168, 176  # large enough for the five scales of MS-SSIM
EAGER = {"ssim": ssim, "ms_ssim": ms_ssim}


@pytest.fixture(scope="module")
def stacks():
    """A panning shot of 64 colour frames and its noisy copy, in four layouts."""
    photo = skimage.data.astronaut()
    rng = np.random.default_rng(SEED)
    x = np.stack([photo[5 * i : 5 * i + HEIGHT, 4 * i : 4 * i + WIDTH] for i in range(FRAMES)])
    noise = rng.normal(0.0, 1.0, x.shape) * (4.0 + np.arange(FRAMES) % 16)[:, None, None, None]
    y = np.clip(np.rint(x + noise), 0, 255).astype(np.uint8)
    return {  # layout: (x, y, channel_axis)
        "grey": (x[..., 1], y[..., 1], None),
        "colour-last": (x, y, -1),
        "colour-first": (np.moveaxis(x, -1, 1), np.moveaxis(y, -1, 1), 1),
        "grid": (x[..., 0].reshape(8, 8, HEIGHT, WIDTH), y[..., 0].reshape(8, 8, HEIGHT, WIDTH),
                 None),
    }


@pytest.fixture(scope="module")
def expected(stacks):
    """The eager values of each layout and metric, computed once (on one thread, which gives
    the bits of every thread count)."""
    cache = {}

    def values(layout, metric):
        if (layout, metric) not in cache:
            x, y, axis = stacks[layout]
            cache[layout, metric] = EAGER[metric](x, y, channel_axis=axis, num_threads=1)
        return cache[layout, metric]

    return values


@pytest.fixture(scope="module")
def client():
    """A real cluster on this machine: two spawned worker processes of two threads each."""
    with LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR) as cluster:
        with Client(cluster, set_as_default=False) as connected:
            yield connected


@pytest.fixture(scope="module")
def process_pool():
    """The process scheduler's pool, spawned once for all the tests that use it."""
    with concurrent.futures.ProcessPoolExecutor(
            2, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield pool


@pytest.fixture(params=["threads", "processes", "distributed"])
def scheduler(request):
    """Keywords of `compute` for each kind of scheduler."""
    if request.param == "distributed":
        return {"scheduler": request.getfixturevalue("client")}
    if request.param == "processes":
        return {"scheduler": "processes", "pool": request.getfixturevalue("process_pool")}
    return {"scheduler": "threads", "num_workers": 4}


def wrap(array, chunks):
    return array if chunks is None else da.from_array(array, chunks=chunks)


def assert_same_bits(got, want):
    assert got.dtype == np.float64 and got.shape == want.shape
    np.testing.assert_array_equal(got, want)
    assert got.tobytes() == want.tobytes()


# id, layout, chunks of x, chunks of y (None: a NumPy array)
CHUNKINGS = [
    ("grey-per-frame", "grey", (1, -1, -1), (1, -1, -1)),
    ("grey-uneven-against-16", "grey", ((5,) * 12 + (4,), -1, -1), (16, -1, -1)),
    ("grey-one-block", "grey", -1, -1),
    ("grey-tiles", "grey", (16, 64, 64), (64, 100, -1)),
    ("grey-numpy", "grey", None, None),
    ("colour-split-channels", "colour-last", (8, -1, -1, 1), (3, -1, -1, -1)),
    ("colour-first-tiles", "colour-first", (7, 1, 100, -1), (64, -1, -1, -1)),
    ("colour-numpy-against-tiles", "colour-last", None, (10, 84, 88, 3)),
    ("grid-of-frames", "grid", (3, 5, -1, -1), (8, 1, 50, -1)),
]


# NumPy inputs travel inside the graph; distributed says so for a graph of this size.
@pytest.mark.filterwarnings("ignore:Sending large graph:UserWarning")
@pytest.mark.parametrize("metric", ["ssim", "ms_ssim"])
@pytest.mark.parametrize(("layout", "x_chunks", "y_chunks"),
                         [pytest.param(*case[1:], id=case[0]) for case in CHUNKINGS])
def test_values_are_bitwise_the_eager_ones(stacks, expected, scheduler, metric, layout,
                                           x_chunks, y_chunks):
    x, y, axis = stacks[layout]
    result = getattr(lazy, metric)(wrap(x, x_chunks), wrap(y, y_chunks), channel_axis=axis)
    assert isinstance(result, da.Array) and result.shape == x.shape[:2 if layout == "grid" else 1]
    assert_same_bits(result.compute(**scheduler), expected(layout, metric))


def test_the_graph_is_built_without_computing_the_inputs():
    def unread():
        raise AssertionError("the inputs were computed")

    x = da.from_delayed(dask.delayed(unread)(), (FRAMES, HEIGHT, WIDTH), np.uint8)
    result = lazy.ssim(x, x)
    assert result.shape == (FRAMES,) and result.dtype == np.float64
    assert result.name.startswith("korvane-ssim-")
    with pytest.raises(AssertionError, match="inputs were computed"):
        result.compute(scheduler="sync")


@pytest.mark.parametrize("metric", ["ssim", "ms_ssim"])
def test_one_image_gives_a_zero_dimensional_array(stacks, metric):
    x, y, _ = stacks["colour-last"]
    result = getattr(lazy, metric)(da.from_array(x[3], chunks=(50, 50, 1)), y[3], channel_axis=-1)
    assert result.shape == ()
    assert float(result.compute(scheduler="sync")) == EAGER[metric](x[3], y[3], channel_axis=-1)


def test_an_empty_stack_gives_an_empty_array():
    empty = np.zeros((0, 20, 20), np.uint8)
    result = lazy.ssim(da.from_array(empty, chunks=(5, 10, 10)), empty)
    assert result.shape == (0,) and result.compute(scheduler="sync").shape == (0,)


U8 = np.zeros((20, 20), np.uint8)

BAD_ARGUMENTS = [
    ("shape-mismatch", ssim, (U8, U8[:, :19]), {}),
    ("complex", ssim, (U8 + 0j, U8 + 0j), {}),
    ("strings", ms_ssim, (U8.astype(str), U8.astype(str)), {}),
    ("float-without-range", ssim, (U8 / 1.0, U8 / 1.0), {}),
    ("window-too-large", ssim, (U8[:8], U8[:8]), {}),
    ("even-window", ssim, (U8, U8), {"win_size": 8}),
    ("too-small-for-scales", ms_ssim, (U8, U8), {}),
    ("negative-weight", ms_ssim, (U8, U8), {"weights": (0.5, -0.5)}),
    ("channel-axis-out-of-range", ssim, (U8[None], U8[None]), {"channel_axis": 3}),
    ("threads-before-scales", ms_ssim, (U8, U8), {"num_threads": 0}),
    ("bool-threads", ssim, (U8, U8), {"num_threads": True}),
]


@pytest.mark.parametrize(("metric", "args", "options"),
                         [pytest.param(*case[1:], id=case[0]) for case in BAD_ARGUMENTS])
def test_bad_arguments_raise_the_eager_error_at_once(metric, args, options):
    with pytest.raises((TypeError, ValueError)) as eager:
        metric(*args, **options)
    # Small chunks: the checks come before any rechunking.
    inputs = [da.from_array(array, chunks=7) for array in args]
    with pytest.raises(type(eager.value), match=re.escape(str(eager.value))):
        getattr(lazy, metric.__name__)(*inputs, **options)


def test_unknown_chunk_sizes_are_refused():
    frames = da.from_array(np.arange(3 * 20 * 20, dtype=np.uint8).reshape(3, 20, 20))
    some = frames[frames[:, 0, 0] > 0]
    with pytest.raises(ValueError, match=r"x has unknown chunk sizes \(shape \(nan, 20, 20\)\): "
                       r"call x\.compute_chunk_sizes\(\) first"):
        lazy.ssim(some, some)


# One grey image is 168 * 176 = 29568 bytes; the limit below holds four.
FOUR_IMAGES = f"{4 * HEIGHT * WIDTH}B"


@pytest.mark.parametrize(("layout", "chunks", "result_chunks"), [
    pytest.param("grey", (64, 64, 64), ((4,) * 16,), id="split-to-the-limit"),
    pytest.param("grey", ((10, 54), 100, -1), ((4, 3, 3) + (4,) * 12 + (3, 3),),
                 id="uneven-parts"),
    pytest.param("grey", (3, -1, 100), ((3,) * 21 + (1,),), id="small-chunks-kept"),
    pytest.param("grid", (8, 8, 50, 50), ((1,) * 8, (4, 4)), id="last-batch-axis-first"),
    pytest.param("grey", (64, -1, -1), ((64,),), id="whole-images-not-rechunked"),
])
def test_split_images_are_rechunked_within_the_chunk_size(stacks, expected, layout, chunks,
                                                          result_chunks):
    x, y, _ = stacks[layout]
    with dask.config.set({"array.chunk-size": FOUR_IMAGES}):
        result = lazy.ssim(da.from_array(x, chunks=chunks), da.from_array(y, chunks=chunks))
    assert result.chunks == result_chunks
    assert_same_bits(result.compute(scheduler="threads"), expected(layout, "ssim"))


def test_an_image_larger_than_the_limit_is_not_merged_unasked(stacks, expected):
    x, y, _ = stacks["colour-last"]
    tiles = da.from_array(x, chunks=(1, 84, 88, 3))
    with dask.config.set({"array.chunk-size": "64KiB"}):
        with pytest.raises(ValueError) as refused:
            lazy.ssim(tiles, y, channel_axis=-1)
        message = str(refused.value)
        assert re.search(r"the images of x are split across chunks, and one image \(168x176 "
                         r"pixels with 3 channels, [\d.]+ kiB\) is larger than Dask's "
                         r"array.chunk-size \(64.00 kiB\)", message), message
        assert "pass x.rechunk({1: -1, 2: -1, 3: -1}) (whole images in each chunk)" in message
        assert "dask.config.set({'array.chunk-size': '1MiB'})" in message
        asked = lazy.ssim(tiles.rechunk({1: -1, 2: -1, 3: -1}), y, channel_axis=-1)
        assert_same_bits(asked.compute(scheduler="sync"), expected("colour-last", "ssim"))
    with dask.config.set({"array.chunk-size": "1MiB"}):
        raised = lazy.ssim(tiles, y, channel_axis=-1)
        assert_same_bits(raised.compute(scheduler="sync"), expected("colour-last", "ssim"))


def test_threaded_blocks_share_one_pool_of_engine_threads(stacks, expected):
    """Blocks computed at once by the threaded scheduler each allow every core, and share the
    engine's one pool: its threads never outnumber the cores."""
    cores = len(os.sched_getaffinity(0))
    before = set(os.listdir("/proc/self/task"))
    x, y, _ = stacks["grey"]
    result = lazy.ssim(da.from_array(x, chunks=(4, -1, -1)), da.from_array(y, chunks=(4, -1, -1)))
    assert_same_bits(result.compute(scheduler="threads", num_workers=4), expected("grey", "ssim"))
    started = set(os.listdir("/proc/self/task")) - before
    assert len(started) <= (cores - 1) + 4, started


def test_an_explicit_thread_count_reaches_every_block(monkeypatch, stacks):
    grants = []
    monkeypatch.setattr(lazy, "_eager_ms_ssim",
                        lambda x, y, *, num_threads, **options: grants.append(num_threads)
                        or np.zeros(x.shape[0]))
    x = da.from_array(stacks["grey"][0], chunks=(8, -1, -1))
    lazy.ms_ssim(x, x, num_threads=3).compute(scheduler="threads")
    assert grants == [3] * 8


def test_a_distributed_worker_task_computes_on_the_workers_threads(client):
    nthreads = client.scheduler_info()["workers"]
    threads = client.gather([client.submit(worker_probes.threads_of_task, pure=False)
                             for _ in range(4)])
    assert set(threads) == {w["nthreads"] for w in nthreads.values()}


def test_a_process_scheduler_task_computes_on_one_thread(process_pool):
    threads = dask.delayed(worker_probes.threads_of_task)()
    assert threads.compute(scheduler="processes", pool=process_pool) == 1


def test_the_threaded_scheduler_leaves_the_thread_count_to_the_engine():
    assert dask.delayed(worker_probes.threads_of_task)().compute(scheduler="threads") is None


def run_fresh(code, timeout=120):
    """`code` in a fresh interpreter of its own process group, killed whole on a timeout."""
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        pytest.fail(f"the interpreter did not finish within {timeout} s")
    return child.returncode, out, err


WITHOUT_DASK = """
import importlib.abc
import sys

class NotInstalled(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] in ("dask", "distributed"):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None

sys.meta_path.insert(0, NotInstalled())
import numpy as np
import korvane.structural as structural
image = np.arange(256, dtype=np.uint8).reshape(16, 16)
assert structural.ssim(image, image) == 1.0
try:
    import korvane.structural.dask
except ModuleNotFoundError as error:
    print(type(error).__name__, error.name, error, sep="|")
else:
    raise AssertionError("imported without Dask")
"""


def test_without_dask_the_error_names_the_extra():
    returncode, out, err = run_fresh(WITHOUT_DASK)
    assert returncode == 0, err
    assert out == ("ModuleNotFoundError|dask|korvane.structural.dask needs Dask ('dask' is not "
                   f"installed): {install_hint('dask')}\n")
