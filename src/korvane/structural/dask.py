"""SSIM and MS-SSIM of Dask arrays: lazy, one value per image, the bits of the eager functions.

`ssim(x, y, ...)` and `ms_ssim(x, y, ...)` take the keywords of `korvane.structural.ssim` and
`korvane.structural.ms_ssim` and return a lazy float64 Dask array of the batch shape (0-d for
one image). Each block of images is scored by the eager function, and an image's value does
not depend on the other images of its call, so every value is bitwise the eager one whatever
the chunking, scheduler or number of workers. Arguments are checked at once, as by the eager
functions, without computing anything.

Chunks: a block holds whole images, that is, the two image axes and the channel axis each in
one chunk; the batch axes may be chunked freely. Inputs whose images are split across chunks
are rechunked, their batch chunks split where needed so that no block outgrows Dask's
`array.chunk-size`; an image larger than that limit is refused with a ValueError that says how
to rechunk it, rather than merged without being asked. NumPy arrays and other array-likes are
wrapped with whole images and batch chunks of about `array.chunk-size`.

Threads: with `num_threads=None` each block computes on at most the threads of the worker that
runs it (see `task_threads`); an explicit `num_threads` is used by every block as it is. The
blocks that a worker runs at once share its process's pool of engine threads, which keeps the
threads computing at once within that number: in a busy worker each block computes on its own
thread, and a block that runs alone (one large image) uses them all.
"""

try:
    import dask
    import dask.array as da
except ModuleNotFoundError as error:
    from ._extras import install_hint

    raise ModuleNotFoundError(
        f"korvane.structural.dask needs Dask ({error.name!r} is not installed): "
        f"{install_hint('dask')}", name=error.name) from error

import functools
import math
import multiprocessing
import sys
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt
from dask.utils import format_bytes, parse_bytes

from . import _api
from ._api import ms_ssim as _eager_ms_ssim
from ._api import ssim as _eager_ssim

__all__ = ["ms_ssim", "ssim"]


def ssim(x: npt.ArrayLike, y: npt.ArrayLike, *, data_range: float | None = None,
         win_size: int = 11, sigma: float = 1.5, gaussian: bool = True, k1: float = 0.01,
         k2: float = 0.03, channel_axis: int | None = None,
         num_threads: int | None = None) -> da.Array:
    """`korvane.structural.ssim` of Dask arrays, as a lazy float64 Dask array of the batch shape.

    Parameters
    ----------
    x, y : dask.array.Array or array_like
        Dask arrays (or NumPy arrays, which are wrapped) of the same shape (..., H, W), or
        with `channel_axis` colour images. Blocks must hold whole images: inputs whose image
        or channel axes are split are rechunked (see the module documentation).
    num_threads : int, optional
        The most threads of each block's computation; None: the threads of the worker (or
        scheduler) that runs it, shared by the blocks it runs at once.
    data_range, win_size, sigma, gaussian, k1, k2, channel_axis
        Those of `korvane.structural.ssim`.

    Returns
    -------
    dask.array.Array
        Lazy float64 values of the batch shape (0-d for one image).

    Raises
    ------
    TypeError, ValueError
        Those of `korvane.structural.ssim`, at once, before anything is computed.
    """
    def check(x, y):
        return _api.ssim_arguments(x, y, data_range, win_size, sigma, gaussian, k1, k2,
                                   channel_axis, num_threads)[0]

    options = dict(data_range=data_range, win_size=win_size, sigma=sigma, gaussian=gaussian,
                   k1=k1, k2=k2, channel_axis=channel_axis)
    return _lazy(_eager_ssim, "korvane-ssim", x, y, options, num_threads, check)


def ms_ssim(x: npt.ArrayLike, y: npt.ArrayLike, *, data_range: float | None = None,
            weights: Sequence[float] = _api.MS_SSIM_WEIGHTS, win_size: int = 11,
            sigma: float = 1.5, k1: float = 0.01, k2: float = 0.03,
            channel_axis: int | None = None, num_threads: int | None = None) -> da.Array:
    """`korvane.structural.ms_ssim` of Dask arrays, as a lazy float64 Dask array.

    Parameters
    ----------
    x, y : dask.array.Array or array_like
        As for `ssim` of this module.
    num_threads : int, optional
        As for `ssim` of this module.
    data_range, weights, win_size, sigma, k1, k2, channel_axis
        Those of `korvane.structural.ms_ssim`.

    Returns
    -------
    dask.array.Array
        Lazy float64 values of the batch shape (0-d for one image).

    Raises
    ------
    TypeError, ValueError
        Those of `korvane.structural.ms_ssim`, at once, before anything is computed.
    """
    def check(x, y):
        return _api.ms_ssim_arguments(x, y, data_range, weights, win_size, sigma, k1, k2,
                                      channel_axis, num_threads)[0]

    options = dict(data_range=data_range, weights=weights, win_size=win_size, sigma=sigma,
                   k1=k1, k2=k2, channel_axis=channel_axis)
    return _lazy(_eager_ms_ssim, "korvane-ms-ssim", x, y, options, num_threads, check)


def _lazy(metric, token, x, y, options, num_threads, check):
    """The graph of `metric` over the blocks of whole images of x and y, checked first.

    `check(x, y)` runs the eager function's own checks of the arguments, in its order, and
    returns the layout of the images; their values are looked at only by the blocks.
    """
    x, y = _as_array(x, "x"), _as_array(y, "y")
    # Zero-stride stand-ins of the real shapes and dtypes: the eager checks and their
    # messages, without reading or allocating a pixel.
    pair = check(_stand_in(x), _stand_in(y))
    axes = [axis for axis in range(x.ndim) if axis != pair.channel_axis]
    batch_axes = tuple(axes[:-2])
    image_axes = tuple(sorted(set(range(x.ndim)) - set(batch_axes)))
    x = _whole_images(x, "x", image_axes, pair)
    y = _whole_images(y, "y", image_axes, pair)
    index = tuple(range(x.ndim))
    score = functools.partial(_score, metric=metric, num_threads=num_threads, options=options)
    return da.blockwise(score, batch_axes, x, index, y, index, dtype=np.float64,
                        meta=np.empty((0,) * len(batch_axes)), concatenate=True, token=token)


def _score(x_block, y_block, *, metric, num_threads, options):
    """The eager metric of one block of whole images."""
    values = metric(x_block, y_block, num_threads=task_threads(num_threads), **options)
    return np.asarray(values, dtype=np.float64)


def task_threads(num_threads: int | None = None) -> int | None:
    """The `num_threads` for the eager calls of one task: an explicit one as it is; for None,
    the threads of the process that runs the task:

    - in a task of a `distributed` worker, the worker's thread count (`threads_per_worker`);
    - in a process started by `multiprocessing`, such as a worker of Dask's process scheduler
      (one of a pool of processes that each run one task at a time), one thread;
    - otherwise (the threaded or the synchronous scheduler, in the calling process), None:
      every core this process may use.
    """
    if num_threads is not None:
        return num_threads
    worker = _distributed_worker()
    if worker is not None:
        return worker.state.nthreads
    if multiprocessing.parent_process() is not None:
        return 1
    return None


def _distributed_worker():
    # A process that has not imported distributed runs no task of a distributed worker.
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return None
    try:
        return distributed.get_worker()
    except ValueError:  # this thread is not running a worker's task
        return None


def _as_array(array, name):
    """A Dask array as it is, anything else as a NumPy array (wrapped later)."""
    if not isinstance(array, da.Array):
        return np.asarray(array)
    if any(math.isnan(size) for size in array.shape):
        raise ValueError(f"{name} has unknown chunk sizes (shape {array.shape}): call "
                         f"{name}.compute_chunk_sizes() first")
    return array


def _stand_in(array):
    return np.broadcast_to(np.zeros((), array.dtype), array.shape)


def _whole_images(array, name, image_axes, pair):
    """`array` as a Dask array whose blocks hold whole images."""
    if not isinstance(array, da.Array):
        chunks = {axis: -1 if axis in image_axes else "auto" for axis in range(array.ndim)}
        return da.from_array(array, chunks=chunks)
    if all(len(array.chunks[axis]) == 1 for axis in image_axes):
        return array
    limit = parse_bytes(dask.config.get("array.chunk-size"))
    image_bytes = math.prod(array.shape[axis] for axis in image_axes) * array.dtype.itemsize
    if image_bytes > limit:
        whole = ", ".join(f"{axis}: -1" for axis in image_axes)
        channels = f" with {pair.channels} channels" if pair.channel_axis is not None else ""
        raise ValueError(
            f"the images of {name} are split across chunks, and one image ({pair.height}x"
            f"{pair.width} pixels{channels}, {format_bytes(image_bytes)}) is larger than Dask's "
            f"array.chunk-size ({format_bytes(limit)}), so korvane does not merge them on its "
            f"own: pass {name}.rechunk({{{whole}}}) (whole images in each chunk) if the workers "
            f"have the memory for it, or raise the limit with "
            f"dask.config.set({{'array.chunk-size': '{-(-image_bytes // 2**20)}MiB'}})")
    batch_axes = [axis for axis in range(array.ndim) if axis not in image_axes]
    batch_chunks = _batch_chunks([array.chunks[axis] for axis in batch_axes],
                                 limit // image_bytes)
    chunks = {axis: -1 for axis in image_axes} | dict(zip(batch_axes, batch_chunks))
    return array.rechunk(chunks)


def _batch_chunks(chunks, images_per_block):
    """The batch chunks split so that no block holds more than `images_per_block` images.

    The last batch axis is split first; the axes before it get what that leaves.
    """
    split = []
    for sizes in reversed(chunks):
        most = max(1, min(max(sizes), images_per_block))
        split.append(tuple(part for size in sizes for part in _even_parts(size, most)))
        images_per_block = max(1, images_per_block // most)
    return split[::-1]


def _even_parts(size, most):
    """`size` as the fewest parts of at most `most`, differing by one at most."""
    count = max(1, -(-size // most))
    base, extra = divmod(size, count)
    return [base + 1] * extra + [base] * (count - extra)
